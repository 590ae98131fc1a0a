/*
 * Runs loopback servers for HTTPS tests, each at a port the system picks, plus a curl wrapper that
 * trusts the test certificate. The file server is a child openssl process, while the trickling and
 * silent servers each run one thread inside the test process. Those threads poll with a 50 ms
 * timeout so that they notice stopping_; hang_up() sets that flag, joins the thread and only then
 * closes descriptors. The port is known before the child or thread starts, so origin() is valid
 * once a constructor returns.
 */
#include "support/tls_file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <optional>
#include <stdexcept>

#include "common/process.hpp"
#include "support/files.hpp"

extern char** environ;

namespace corvenly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 at a port the system picks; its port in `port`.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The port stays 0 here, which asks the system for a free one; getsockname() after the bind
  // reads back its choice. The caller owns the returned descriptor.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void run_or_throw(const std::string& program, std::vector<std::string> args) {
  auto out = process::SystemRunner::instance().run({program, std::move(args), std::nullopt, std::nullopt});
  if (!out || !out->success()) throw std::runtime_error(program + ": " + (out ? out->stderr_text : out.error()));
}

// Output to /dev/null, working folder `cwd`.
pid_t spawn_quiet(std::vector<std::string> args, const fs::path& cwd) {
  // The pointers refer to the strings in `args`, which is taken by value so that they are writable
  // and stay alive until posix_spawn() has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  // posix_spawn() does not search PATH, so the first argument must be a full path.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

https::Curl loopback_curl(const fs::path& dir, const fs::path& ca_cert) {
  const fs::path script = dir / "curl";
  std::string body = "exec /usr/bin/curl --noproxy '*' ";
  if (!ca_cert.empty()) body += "--cacert '" + ca_cert.string() + "' ";
  write_script(script, body + "\"$@\"\n");
  return https::Curl(process::SystemRunner::instance(), script.string());
}

TestCertificate make_test_certificate(const fs::path& dir) {
  TestCertificate made{dir / "cert.pem", dir / "key.pem"};
  // The IP subjectAltName is what a client checks when the URL holds an address, and -nodes leaves
  // the key unencrypted so that it loads without a prompt. Being self-signed, the certificate can
  // be its own --cacert.
  run_or_throw("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", made.key.string(),
                                    "-out", made.cert.string(), "-subj", "/CN=127.0.0.1", "-addext",
                                    "subjectAltName=IP:127.0.0.1", "-days", "1"});
  return made;
}

TlsFileServer::TlsFileServer(const fs::path& root) : www_(root / "www") {
  fs::create_directories(www_);
  const TestCertificate certificate = make_test_certificate(root);
  // Bound only to learn a free port number, then closed, because s_server has to bind that port
  // itself.
  const int probe = listen_on_loopback(port_);
  ::close(probe);
  // -WWW resolves requested paths against the working folder, hence the start in www_: a file put
  // at "a/b" is served at origin() + "/a/b".
  pid_ = spawn_quiet({"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept",
                      "127.0.0.1:" + std::to_string(port_), "-cert", certificate.cert.string(), "-key",
                      certificate.key.string()},
                     www_);
  // The child needs time before it listens; up to 100 tries with 100 ms between them sleep ten
  // seconds at most.
  for (int i = 0; i < 100 && !accepts(port_); ++i) std::this_thread::sleep_for(100ms);
  curl_ = loopback_curl(root, certificate.cert);
}

TlsFileServer::~TlsFileServer() {
  // With pid_ at -1 after a failed spawn, kill() would signal every process it may reach, so this
  // check must stay.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string TlsFileServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsFileServer::put(const std::string& path, const fs::path& file) {
  // `path` must be relative: joining an absolute one with / would drop www_ and write elsewhere.
  fs::create_directories((www_ / path).parent_path());
  fs::copy_file(file, www_ / path, fs::copy_options::overwrite_existing);
}

void TlsFileServer::put_text(const std::string& path, std::string_view text) { write_file(www_ / path, text); }

TlsTrickleServer::TlsTrickleServer(const fs::path& root, std::chrono::milliseconds interval)
    : interval_(interval) {
  fs::create_directories(root);
  const TestCertificate certificate = make_test_certificate(root);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate_file(context, certificate.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("cannot load the test certificate");
  }
  listener_ = listen_on_loopback(port_);
  curl_ = loopback_curl(root, certificate.cert);
  ::signal(SIGPIPE, SIG_IGN);
  thread_ = std::thread([this, context] {
    serve(context);
    SSL_CTX_free(context);
  });
}

TlsTrickleServer::~TlsTrickleServer() { hang_up(); }

void TlsTrickleServer::hang_up() {
  stopping_ = true;
  // Joined before the close because serve() polls listener_ until it returns. A second call, such
  // as the destructor's after a test's own, finds nothing left to join or close.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

std::string TlsTrickleServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsTrickleServer::serve(void* context) {
  while (!stopping_) {
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context));
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = SSL_read(ssl, buf, sizeof buf);
        if (got <= 0) break;
        request.append(buf, static_cast<std::size_t>(got));
      }
      // Counted before the head is written, so a test may see the count rise before its client
      // gets any of the answer.
      ++answered_;
      // The announced length keeps the body from finishing within a test: at 10 ms a byte,
      // 100000000 bytes take 1000000 seconds.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
      bool open = SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0;
      while (open && !stopping_) {
        std::this_thread::sleep_for(interval_);
        // The constructor made the whole process ignore SIGPIPE, so writing to a client that left
        // fails here and ends the loop instead of killing the test.
        open = SSL_write(ssl, "x", 1) > 0;
      }
    }
    // SSL_set_fd() leaves the socket to its caller, so freeing the SSL object does not close it.
    SSL_free(ssl);
    ::close(client);
  }
}

SilentServer::SilentServer() {
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      clients_.push_back(client);
      ++accepted_;
    }
  });
}

SilentServer::~SilentServer() { hang_up(); }

std::string SilentServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void SilentServer::hang_up() {
  stopping_ = true;
  // Joined before the lock is taken: the thread locks mutex_ for each client, so joining while
  // holding it could deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  for (const int fd : clients_) ::close(fd);
  clients_.clear();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

}  // namespace corvenly::testing
