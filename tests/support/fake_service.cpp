/*
 * Runs a Python server as a child process and drives it over HTTP with curl. Construction and
 * restart() both go through start(), which forks, runs the script and blocks on a pipe until the
 * child prints its port; control() builds its URLs from that port. stop() forgets the pid but
 * keeps the port, which restart() needs to return at the same address.
 */
#include "support/fake_service.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/process.hpp"

extern char** environ;

namespace corvenly::testing {

std::filesystem::path FakeService::script() {
  return std::filesystem::path(CORVENLY_SOURCE_DIR) / "tests/support/fake_service.py";
}

FakeService::FakeService(Options options) : options_(std::move(options)) { start(); }

FakeService::~FakeService() { stop(); }

std::string FakeService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool FakeService::start() {
  int out[2];
  if (::pipe(out) != 0) return false;
  std::vector<std::string> args = {"python3", script().string(), "--port", std::to_string(options_.port),
                                   "--seed", std::to_string(options_.seed)};
  if (options_.token) args.insert(args.end(), {"--token", *options_.token});
  if (!options_.log.empty()) args.insert(args.end(), {"--log", options_.log.string()});
  // These pointers reach into the strings of args, so args must stay unchanged until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  if (pid_ == 0) {
    // The server ends with the test, even when the test is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come; the changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // End of file also ends the wait: a child that exits without printing leaves the line empty.
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  ::close(out[0]);
  port_ = 0;
  // Only a line of pure digits counts: "8123" gives 8123, while an error message leaves 0 and the
  // child is reaped.
  if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) port_ = std::stoi(line);
  if (port_ == 0) stop();
  return port_ != 0;
}

void FakeService::stop() {
  // kill() with -1 would signal every process it may, so a second stop() must skip this.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

bool FakeService::restart() {
  stop();
  if (options_.port == 0 && port_ != 0) options_.port = port_;  // the same address again
  return start();
}

Result<json::Json> FakeService::control(std::string_view method, std::string_view path, const json::Json& body) {
  process::Spec spec;
  spec.program = "/usr/bin/curl";
  // The "*" keeps a proxy set in the environment from taking loopback calls.
  spec.args = {"-sS", "--noproxy", "*", "--max-time", "10", "-X", std::string(method)};
  if (method != "GET") {
    spec.args.insert(spec.args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
    spec.stdin_data = json::dump(body);
  }
  spec.args.push_back(origin() + "/__fake/" + std::string(path));
  // A runner of the test's own: the program's refuses every run once a
  // program run in this process has quit.
  static process::SystemRunner runner;
  auto out = runner.run(spec);
  if (!out) return fail(out.error());
  // Without --fail, curl exits 0 on an HTTP error status too, so such an answer is still parsed.
  if (!out->success()) return fail("curl: " + process::stderr_message(*out));
  return json::parse(out->stdout_text);
}

std::vector<json::Json> FakeService::requests(int since) {
  std::vector<json::Json> out;
  auto answer = control("GET", "requests?since=" + std::to_string(since));
  if (!answer || !answer->contains("requests")) return out;
  for (auto& record : (*answer)["requests"]) out.push_back(std::move(record));
  return out;
}

std::vector<json::Json> FakeService::requests_to(std::string_view path, int since) {
  std::vector<json::Json> out;
  for (auto& record : requests(since)) {
    if (record.value("path", "") == path) out.push_back(std::move(record));
  }
  return out;
}

}  // namespace corvenly::testing
