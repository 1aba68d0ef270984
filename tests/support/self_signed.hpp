// A fresh self-signed certificate for 127.0.0.1 and "localhost", for test servers that speak TLS.
#pragma once

#include <string>

namespace zorv::test {

struct SelfSigned {
    std::string certificate_pem;
    std::string key_pem;
};

// A P-256 key and a certificate valid from an hour ago for a day.
SelfSigned make_self_signed();

}  // namespace zorv::test
