// A scripted loopback FTP server for tests.
//
// It listens on 127.0.0.1 (or [::1]) with a port the system picks, runs on a thread of its own
// and serves one file in passive mode (PASV and EPSV). Its replies are those of a plain server
// unless the test scripts them: a raw reply for any command, a command at which it hangs up, a
// lying host in the PASV reply, a data connection cut after some bytes, another final reply, a
// slow greeting, a slow data connection. Every command line is recorded with the connection it came on.
//
//   zorv::test::FtpServer server{{.file = "hello"}};
//   server.configure([](auto& o) { o.replies["REST"] = "502 Not implemented\r\n"; });
//   ... use server.url("/pub/file.bin") ...
//   EXPECT_EQ(server.commands().back(), "RETR /pub/file.bin");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::test {

struct FtpServerOptions {
    std::string file{};                       // the bytes of the one file served
    std::string file_path = "/pub/file.bin";  // where it is
    bool ipv6 = false;                        // listen on [::1] instead of 127.0.0.1
    std::string greeting = "220 Test server ready\r\n";
    std::string user{};        // the login accepted; empty accepts every user
    std::string password{};    // checked when `user` is set
    bool ask_password = true;  // USER is answered 331; false: 230 at once
    // Raw replies (with their CR LF) that replace the built-in answer to a command, by verb.
    std::map<std::string, std::string> replies{};
    // Verbs at which the server closes the control connection without a word.
    std::set<std::string> hang_up_on{};
    // Verbs the server reads and never answers.
    std::set<std::string> silent_on{};
    std::string pasv_host = "127,0,0,1";        // the host the PASV reply names
    std::optional<std::uint64_t> drop_after{};  // the data connection ends after this many bytes
    bool reset_data = false;                    // end the data connection with a reset instead of a normal close
    std::string final_reply = "226 Transfer complete\r\n";  // after the data; empty: none
    std::chrono::milliseconds greeting_delay{0};
    // The pace of each data connection; 0 sends as fast as the socket takes it.
    std::uint64_t bytes_per_second = 0;
};

class FtpServer {
public:
    explicit FtpServer(FtpServerOptions options = {});
    ~FtpServer();
    FtpServer(FtpServer const&) = delete;
    FtpServer& operator=(FtpServer const&) = delete;

    // Changes the options for connections accepted from now on.
    void configure(std::function<void(FtpServerOptions&)> change);

    std::uint16_t port() const;
    // "ftp://127.0.0.1:<port>" (or "ftp://[::1]:<port>") followed by `path`.
    std::string url(std::string_view path) const;

    struct Command {
        std::size_t connection = 0;  // counted from 0 in the order of acceptance
        std::string line;            // without CR LF
    };
    std::vector<Command> received() const;
    // The command lines of every connection, in arrival order.
    std::vector<std::string> commands() const;
    // The verbs of one connection.
    std::vector<std::string> verbs_of(std::size_t connection) const;
    std::size_t connections_accepted() const;
    // Waits until no control connection is open; false when `limit` passes first.
    bool wait_for_no_connections(std::chrono::milliseconds limit = std::chrono::seconds{10}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::test
