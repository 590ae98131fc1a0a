/*
 * Answers each connection with the same canned reply, one at a time, on a single background
 * thread. The constructor has the socket listening before it starts that thread, so a client may
 * connect as soon as the object exists. answer() stores the request under the mutex before it
 * sends anything, so a client that has seen its reply will find its request in requests().
 */
#include "support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace corvenly::testing {

LoopbackHttpServer::LoopbackHttpServer(Reply reply) : reply_(std::move(reply)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads the choice back for origin().
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The flag must be set before the join, or serve() would never leave its loop. The listener is
  // closed last because the thread polls it until then.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string LoopbackHttpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::serve() {
  while (!stopping_) {
    pollfd pfd{listener_, POLLIN, 0};
    // The 50 ms limit makes an idle loop look at stopping_ again.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void LoopbackHttpServer::answer(int client) {
  std::string request;
  char buf[4096];
  // npos means the head is still incomplete, so the loop keeps reading.
  std::size_t wanted = std::string::npos;
  while (request.size() < wanted) {
    pollfd pfd{client, POLLIN, 0};
    // After 5 s of silence, whatever has arrived is recorded and answered, even an empty request.
    if (::poll(&pfd, 1, 5000) <= 0) break;
    const ssize_t got = ::read(client, buf, sizeof buf);
    if (got <= 0) break;
    request.append(buf, static_cast<std::size_t>(got));
    const auto head_end = request.find("\r\n\r\n");
    if (wanted == std::string::npos && head_end != std::string::npos) {
      std::size_t body_length = 0;
      const auto cl = request.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) {
        body_length = std::strtoul(request.c_str() + cl + 16, nullptr, 10);
      }
      // With head_end at 60 and a Content-Length of 5, reading stops at 60 + 4 + 5 = 69 bytes.
      wanted = head_end + 4 + body_length;
    }
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  std::string response = "HTTP/1.1 " + std::to_string(reply_.status) + " Canned\r\n";
  for (const auto& [name, value] : reply_.headers) response += name + ": " + value + "\r\n";
  response += "Content-Length: " + std::to_string(reply_.body.size()) + "\r\n";
  response += "Connection: close\r\n\r\n" + reply_.body;
  std::size_t sent = 0;
  // send may take only part of the data; MSG_NOSIGNAL turns a closed peer into an error instead of
  // a SIGPIPE that would end the process.
  while (sent < response.size()) {
    const ssize_t put = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
}

}  // namespace corvenly::testing
