// Debian's libcurl (the OpenSSL build, which we use) also needs librtmp and libldap, and both are
// linked against GnuTLS, so a second TLS stack is loaded into every process. We never speak RTMP
// or LDAP (libcurl is allowed HTTP and HTTPS only), and our own code never calls GnuTLS. Its
// library constructor would still initialise it at start (system priorities, p11-kit modules,
// the random generator), which costs about a megabyte of resident memory for nothing.
//
// GnuTLS asks for its constructor's start-up to be skipped when the program defines this symbol
// (the `GNUTLS_SKIP_GLOBAL_INIT` definition of its header, written out so the header is not
// needed to build). A library that does use GnuTLS calls `gnutls_global_init` itself first, as
// librtmp, libldap and GIO's TLS module do. The object is linked into each program directly,
// and the symbol exported, so that the library's call finds it.

extern "C" {
int _gnutls_global_init_skip();
int _gnutls_global_init_skip() { return 1; }
}
