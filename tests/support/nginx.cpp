#include "tests/support/nginx.hpp"

#include "platform/process.hpp"
#include "tests/support/self_signed.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <thread>

namespace zorv::test {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace process = zorv_platform::process;

struct Nginx::Impl {
    asio::io_context io;  // the child's operations complete here; none are awaited
    std::optional<process::Child> child;
};

namespace {

void write_text(std::filesystem::path const& path, std::string const& text)
{
    std::ofstream out{path, std::ios::binary};
    out << text;
}

// A port nobody listens on right now (nginx cannot report a port the system picked).
std::uint16_t free_port()
{
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
    return acceptor.local_endpoint().port();
}

bool accepts_connections(std::uint16_t port)
{
    asio::io_context io;
    tcp::socket socket{io};
    boost::system::error_code ec;
    socket.connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

}  // namespace

Nginx::Nginx(NginxOptions options) : impl_{std::make_unique<Impl>()}, tls_{options.tls}
{
    auto const dir = folder_.path();
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(dir / "tmp");
    auto const pair = make_self_signed();
    write_text(dir / "cert.pem", pair.certificate_pem);
    write_text(dir / "key.pem", pair.key_pem);

    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
        port_ = free_port();
        std::string listen = "127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl http2" : "");
        std::string tmp = (dir / "tmp").string();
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
        if (options.limit_rate > 0) conf += "    limit_rate " + std::to_string(options.limit_rate) + ";\n";
        conf += "  }\n}\n";
        write_text(dir / "nginx.conf", conf);

        auto child = process::Child::spawn(
            impl_->io.get_executor(), {.argv = {"nginx", "-p", dir.string(), "-e", (dir / "error.log").string(), "-c",
                                                (dir / "nginx.conf").string()},
                                       .output = process::Output::null,
                                       .errors = process::Output::null});
        if (!child) {
            failure_ = "cannot start nginx: " + child.error();
            return;
        }
        impl_->child.emplace(std::move(*child));
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts_connections(port_)) {
                started_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        if (!started_) {
            impl_->child->kill();
            impl_->child.reset();
            std::ifstream log{dir / "error.log"};
            failure_ = "nginx did not start: " + std::string{std::istreambuf_iterator<char>{log}, {}};
        }
    }
}

Nginx::~Nginx()
{
    if (impl_->child) impl_->child->kill();
    impl_->child.reset();
}

std::string Nginx::url(std::string const& path) const
{
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

}  // namespace zorv::test
