#pragma once
// The fake service of tests/support/fake_service.py, run as a child of the
// test on 127.0.0.1 and ended with it. Control calls (seed, modes, the
// request log) go through curl.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace corvenly::testing {

class FakeService {
 public:
  struct Options {
    int port = 0;                       // 0: a free port
    int seed = 0;                       // sample items to start with
    std::optional<std::string> token;   // a bearer token it accepts besides its own
    std::filesystem::path log;          // empty: no log file
  };

  // Starts the server and waits until it listens; started() says whether it does.
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool started() const { return port_ != 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // Ends the server (the service is then unreachable) and starts it again
  // with the same options: state begins anew.
  void stop();
  bool restart();

  // A control call: METHOD /__fake/<path> with `body` as JSON; the answer's JSON.
  Result<json::Json> control(std::string_view method, std::string_view path,
                             const json::Json& body = json::Json::object());
  // The request records of the service proper, after number `since`.
  std::vector<json::Json> requests(int since = 0);
  // The records whose path equals `path`.
  std::vector<json::Json> requests_to(std::string_view path, int since = 0);

  // The script, for programs that start it themselves.
  static std::filesystem::path script();

 private:
  bool start();

  Options options_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace corvenly::testing
