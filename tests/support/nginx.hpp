// A loopback nginx for tests that need what the built-in test server does not speak: HTTP/2
// over TLS, and nginx's own per-connection rate limit. It serves the files put into `root()`.
//
//   zorv::test::Nginx nginx;                       // https + h2 with a self-signed certificate
//   if (!nginx.started()) {                        // where nginx is required, a failure
//       if (zorv::test::Nginx::required()) FAIL() << nginx.failure();
//       GTEST_SKIP() << nginx.failure();
//   }
//   write_file(nginx.root() / "big.bin", bytes);
//   download(nginx.url("/big.bin"));
#pragma once

#include "tests/support/daemon.hpp"
#include "tests/support/temp_folder.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace zorv::test {

struct NginxOptions {
    bool tls = true;               // https with HTTP/2; false: plain HTTP/1.1
    std::uint64_t limit_rate = 0;  // bytes per second per connection; 0: unlimited
    std::uint16_t first_port = 0;  // the port to try first; 0: a free one (the fixture's own test sets it)
};

class Nginx {
public:
    explicit Nginx(NginxOptions options = {});
    ~Nginx();  // stops nginx
    Nginx(Nginx const&) = delete;
    Nginx& operator=(Nginx const&) = delete;

    // Whether a test must fail rather than skip when nginx does not start (real_servers_required).
    static bool required();

    bool started() const { return started_; }
    std::string const& failure() const { return failure_; }  // why it did not start
    std::filesystem::path root() const { return folder_ / "www"; }
    std::string url(std::string const& path) const;

private:
    TempFolder folder_;
    Daemon daemon_;
    bool tls_ = true;
    std::uint16_t port_ = 0;
    bool started_ = false;
    std::string failure_;
};

}  // namespace zorv::test
