#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: every request gets the same
// canned reply; the raw requests are kept for inspection.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvenly::testing {

class LoopbackHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  explicit LoopbackHttpServer(Reply reply);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // Each request as received: head and body.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int client);

  Reply reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace corvenly::testing
