// A loopback nginx for tests that need what the built-in test server does not speak: HTTP/2
// over TLS, and nginx's own per-connection rate limit. It serves the files put into `root()`.
//
//   zorv::test::Nginx nginx;                       // https + h2 with a self-signed certificate
//   if (!nginx.started()) GTEST_SKIP() << nginx.failure();
//   write_file(nginx.root() / "big.bin", bytes);
//   download(nginx.url("/big.bin"));
#pragma once

#include "tests/support/temp_folder.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zorv::test {

struct NginxOptions {
    bool tls = true;               // https with HTTP/2; false: plain HTTP/1.1
    std::uint64_t limit_rate = 0;  // bytes per second per connection; 0: unlimited
};

class Nginx {
public:
    explicit Nginx(NginxOptions options = {});
    ~Nginx();  // stops nginx
    Nginx(Nginx const&) = delete;
    Nginx& operator=(Nginx const&) = delete;

    bool started() const { return started_; }
    std::string const& failure() const { return failure_; }  // why it did not start
    std::filesystem::path root() const { return folder_ / "www"; }
    std::string url(std::string const& path) const;

private:
    struct Impl;
    TempFolder folder_;
    std::unique_ptr<Impl> impl_;
    bool tls_ = true;
    std::uint16_t port_ = 0;
    bool started_ = false;
    std::string failure_;
};

}  // namespace zorv::test
