#include "loopback_server.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace zarn::test::net {
namespace {

// The directory of the certificate, removed when the process ends.
struct CertificateDir {
  std::filesystem::path dir;
  TestCertificate files;

  CertificateDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-test-tls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a directory for the test certificate");
    dir = tmpl;
    files = {.cert_file = (dir / "cert.pem").string(), .key_file = (dir / "key.pem").string()};
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                files.key_file + "' -out '" + files.cert_file + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate");
    ::setenv("SSL_CERT_FILE", files.cert_file.c_str(), 1);
  }
  ~CertificateDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The compiled cpp-httplib keeps a function-local table of request methods that the first request any server
// parses fills in. Its guard is checked inline in the uninstrumented library, so ThreadSanitizer sees a second
// server's threads read the table without ordering and reports a race. One request, served and finished here
// before any test server starts, orders the table before all of their threads (each is started after it).
void fill_the_librarys_tables() {
  static const bool filled = [] {
    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    httplib::Client("127.0.0.1", port).Get("/");
    server.stop();
    thread.join();
    return true;
  }();
  (void)filled;
}

}  // namespace

const TestCertificate& test_certificate() {
  static const CertificateDir made;
  return made.files;
}

LoopbackServer::LoopbackServer(Scheme scheme) : scheme_(scheme == Scheme::Https ? "https" : "http") {
  fill_the_librarys_tables();
  if (scheme == Scheme::Https) {
    const TestCertificate& tls = test_certificate();
    server_ = std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("the loopback server could not be set up");
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the listening loop runs would be lost.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  release();
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::stall() {
  std::unique_lock lock(mutex_);
  gate_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
}

void LoopbackServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  gate_.notify_all();
}

}  // namespace zarn::test::net
