/*
 * Runs a private nginx on a loopback port, with its configuration, certificate, logs and temporary
 * files in one folder. The constructor writes a configuration, spawns the child and polls its pid
 * file and error log until it is listening, has lost the port or runs out of time. Only a lost
 * port leads to another attempt with a new port. The outcome is left in `started_` and `failure_`,
 * and the destructor kills the child.
 */
#include "tests/support/nginx.hpp"

#include "platform/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/self_signed.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace zorv::test {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace process = zorv_platform::process;

// The order of the members matters: they are destroyed in reverse, so the child goes before the
// io_context whose executor it was given.
struct Nginx::Impl {
    asio::io_context io;  // the child's operations complete here; none are awaited
    std::optional<process::Child> child;
};

namespace {

// nginx writes its pid file only after it has bound and listens on every address of its
// configuration, so the file with the child's id says that the port is nginx's own. (A
// connection test would also succeed against whoever took the port first.)
bool listening(std::filesystem::path const& pid_file, int pid)
{
    std::string const text = file_bytes(pid_file);
    // The line feed shows that the number is complete: "12" could be the start of "1234\n", and
    // `atoi` would accept it.
    return !text.empty() && text.find('\n') != std::string::npos && std::atoi(text.c_str()) == pid;
}

}  // namespace

// Returns only after nginx is listening or the start is given up. Callers check `started_`; on
// failure `failure_` holds the reason, with nginx's log if the process was spawned.
Nginx::Nginx(NginxOptions options) : impl_{std::make_unique<Impl>()}, tls_{options.tls}
{
    auto const dir = folder_.path();
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(dir / "tmp");
    auto const pair = make_self_signed();
    write_file(dir / "cert.pem", pair.certificate_pem);
    write_file(dir / "key.pem", pair.key_pem);

    constexpr int Attempts = 5;
    for (int attempt = 0; attempt < Attempts && !started_; ++attempt) {
        // A requested port is used for the first attempt only. A port from `free_port` can be
        // taken by someone else before nginx binds it, which is why there are several attempts.
        port_ = attempt == 0 && options.first_port != 0 ? options.first_port : free_port();
        // Files of an earlier attempt would mislead the polling below: an old "Address already in
        // use" in the log would make the new attempt look lost at once.
        std::filesystem::remove(dir / "nginx.pid");
        std::filesystem::remove(dir / "error.log");
        std::string listen = "127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl http2" : "");
        std::string tmp = (dir / "tmp").string();
        // Without daemon and master process, the spawned child is the server itself, so its id is
        // the one in the pid file and killing it stops the serving. The temporary paths point into
        // the folder so that nginx needs no system directories.
        std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " +
                           (dir / "nginx.pid").string() + ";\nerror_log " + (dir / "error.log").string() +
                           " warn;\nevents { worker_connections 256; }\nhttp {\n"
                           "  access_log off;\n  client_body_temp_path " +
                           tmp + "/body;\n  proxy_temp_path " + tmp +
                           "/proxy;\n"
                           "  fastcgi_temp_path " +
                           tmp + "/fastcgi;\n  uwsgi_temp_path " + tmp + "/uwsgi;\n  scgi_temp_path " + tmp +
                           "/scgi;\n"
                           "  sendfile on;\n  server {\n    listen " +
                           listen + ";\n    root " + root().string() + ";\n";
        if (tls_)
            conf += "    ssl_certificate " + (dir / "cert.pem").string() + ";\n    ssl_certificate_key " +
                    (dir / "key.pem").string() + ";\n";
        // The directive is left out for 0, which keeps the transfer unlimited.
        if (options.limit_rate > 0) conf += "    limit_rate " + std::to_string(options.limit_rate) + ";\n";
        conf += "  }\n}\n";
        write_file(dir / "nginx.conf", conf);

        // `-e` sends errors from before the configuration is read to the same log. The child's own
        // output is discarded, so that file is the only source for `failure_`.
        auto child = process::Child::spawn(
            impl_->io.get_executor(), {.argv = {"nginx", "-p", dir.string(), "-e", (dir / "error.log").string(), "-c",
                                                (dir / "nginx.conf").string()},
                                       .output = process::Output::null,
                                       .errors = process::Output::null});
        if (!child) {
            // Another port would not help when the program cannot be spawned, so there is no
            // retry.
            failure_ = "cannot start nginx: " + child.error();
            return;
        }
        impl_->child.emplace(std::move(*child));
        // nginx keeps trying a taken port for a few seconds; its log says so at the first try.
        bool taken = false;
        // Each attempt has its own ten seconds. Running out of them leaves `taken` false, which
        // ends the loop over the attempts as well.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (std::chrono::steady_clock::now() < deadline) {
            if (listening(dir / "nginx.pid", impl_->child->id())) {
                started_ = true;
                break;
            }
            if (file_bytes(dir / "error.log").find("Address already in use") != std::string::npos) {
                taken = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        if (!started_) {
            // The child must go before the next attempt, as it would otherwise keep trying for the
            // old port.
            impl_->child->kill();
            impl_->child.reset();
            failure_ = "nginx did not start: " + file_bytes(dir / "error.log");
            if (!taken) return;  // not a race for the port: another try would fail the same way
        }
    }
    // A later attempt may have succeeded after a lost port, whose message would still be here.
    if (started_) failure_.clear();
}

bool Nginx::required() { return real_servers_required(); }

Nginx::~Nginx()
{
    // There is no child when spawning failed or the last attempt was given up. The kill runs in
    // the destructor's body, before the members, among them the folder nginx works in, are
    // destroyed.
    if (impl_->child) impl_->child->kill();
    impl_->child.reset();
}

std::string Nginx::url(std::string const& path) const
{
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

}  // namespace zorv::test
