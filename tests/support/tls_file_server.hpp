#pragma once
// Loopback HTTPS for tests that run the real curl: static files served over
// TLS on 127.0.0.1 by `openssl s_server -WWW` with a certificate made for the
// test, a server whose answers trickle, one that accepts and never answers,
// and a curl that trusts the certificate.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "https/curl.hpp"

namespace corvenly::testing {

// /usr/bin/curl through a wrapper script in `dir` that ignores proxies and,
// given `ca_cert`, trusts that certificate.
https::Curl loopback_curl(const std::filesystem::path& dir, const std::filesystem::path& ca_cert = {});

struct TestCertificate {
  std::filesystem::path cert;  // PEM, for 127.0.0.1
  std::filesystem::path key;   // PEM, no passphrase
};
// A self-signed certificate for 127.0.0.1, made in `dir` by /usr/bin/openssl.
TestCertificate make_test_certificate(const std::filesystem::path& dir);

class TlsFileServer {
 public:
  // Serves the files of `root`/www; the certificate and curl wrapper go in `root`.
  explicit TlsFileServer(const std::filesystem::path& root);
  ~TlsFileServer();
  TlsFileServer(const TlsFileServer&) = delete;
  TlsFileServer& operator=(const TlsFileServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  void put(const std::string& path, const std::filesystem::path& file);
  void put_text(const std::string& path, std::string_view text);
  const https::Curl& curl() const { return curl_; }

 private:
  std::filesystem::path www_;
  int port_ = 0;
  pid_t pid_ = -1;
  https::Curl curl_;
};

// Answers every HTTPS request with a 200 announcing a large body that then
// comes one byte every `interval`, until the client goes away or hang_up().
// One client at a time.
class TlsTrickleServer {
 public:
  TlsTrickleServer(const std::filesystem::path& root, std::chrono::milliseconds interval);
  ~TlsTrickleServer();
  TlsTrickleServer(const TlsTrickleServer&) = delete;
  TlsTrickleServer& operator=(const TlsTrickleServer&) = delete;

  std::string origin() const;  // "https://127.0.0.1:<port>"
  const https::Curl& curl() const { return curl_; }
  int answered() const { return answered_.load(); }
  // Closes the connection and the listener, so a client fails at once.
  void hang_up();

 private:
  void serve(void* context);

  std::chrono::milliseconds interval_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> answered_{0};
  std::atomic<bool> stopping_{false};
  https::Curl curl_;
  std::thread thread_;
};

// Accepts connections on 127.0.0.1 and never reads or writes: a server
// that stalls in the TLS handshake. hang_up() closes everything, so a
// client still waiting fails at once.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string origin() const;  // "https://127.0.0.1:<port>"
  int accepted() const { return accepted_.load(); }
  void hang_up();

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace corvenly::testing
