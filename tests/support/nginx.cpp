#include "tests/support/nginx.hpp"

#include "tests/support/files.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/self_signed.hpp"

#include <cstdlib>
#include <fstream>

namespace zorv::test {

namespace {

// nginx writes its pid file only after it has bound and listens on every address of its
// configuration, so the file with the child's id says that the port is nginx's own. (A
// connection test would also succeed against whoever took the port first.)
bool listening(std::filesystem::path const& pid_file, int pid)
{
    std::string const text = file_bytes(pid_file);
    return !text.empty() && text.find('\n') != std::string::npos && std::atoi(text.c_str()) == pid;
}

}  // namespace

Nginx::Nginx(NginxOptions options) : tls_{options.tls}
{
    auto const dir = folder_.path();
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(dir / "tmp");
    auto const pair = make_self_signed();
    write_file(dir / "cert.pem", pair.certificate_pem);
    write_file(dir / "key.pem", pair.key_pem);

    auto const started = daemon_.start_on_loopback({
        .name = "nginx",
        .prepare =
            [&](std::uint16_t port) {
                port_ = port;
                std::filesystem::remove(dir / "nginx.pid");
                std::filesystem::remove(dir / "error.log");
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
                write_file(dir / "nginx.conf", conf);
                return std::vector<std::string>{"nginx",
                                                "-p",
                                                dir.string(),
                                                "-e",
                                                (dir / "error.log").string(),
                                                "-c",
                                                (dir / "nginx.conf").string()};
            },
        .look =
            [&](int pid) {
                if (listening(dir / "nginx.pid", pid)) return Startup::ready;
                // nginx keeps trying a taken port for a few seconds; its log says so at the first try.
                if (file_bytes(dir / "error.log").find("Address already in use") != std::string::npos) {
                    return Startup::port_taken;
                }
                return Startup::starting;
            },
        .log = [&] { return file_bytes(dir / "error.log"); },
        .first_port = options.first_port,
        .limit = std::chrono::seconds{10},
    });
    started_ = started.has_value();
    if (!started_) failure_ = started.error();
}

bool Nginx::required() { return real_servers_required(); }

Nginx::~Nginx() = default;

std::string Nginx::url(std::string const& path) const
{
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

}  // namespace zorv::test
