#pragma once
// HTTPS transfers through the system curl. Callers give curl's whole
// argument list (their protocols, time limits and retries); this module runs
// it by absolute path on the shared process runner and hands back the tool's
// exit status, standard output, standard error and, when asked, the body file.
// Stateless; any thread; blocks while curl runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"

namespace corvenly::https {

// A bound of ours past curl's own time limits, for a curl that hangs
// anyway (a name lookup that never returns, a stalled TLS library).
inline constexpr std::chrono::seconds kBeyondCurlsOwnTime{15};

// Limits of a run whose arguments (--max-time, --retry-max-time) allow
// curl `curl_time` in all: that plus kBeyondCurlsOwnTime, and 1 MiB of
// output (headers, the status line, curl's messages; bodies go to files).
constexpr process::Limits transfer_limits(std::chrono::seconds curl_time) {
  return {curl_time + kBeyondCurlsOwnTime, 1024 * 1024, process::OverCap::Fail};
}

struct Transfer {
  std::vector<std::string> args;            // curl's arguments, program excluded
  std::optional<std::string> input;         // written to standard input and closed ("-K -"); nullopt: empty
  std::optional<std::filesystem::path> body_file;  // the "-o" file to read back after the run
  // Read back at most this many bytes and one more, so a caller can tell a
  // body over its limit without holding all of it; none: the whole file.
  std::optional<std::uintmax_t> body_limit;
  // The run's deadline and output cap: give transfer_limits() of the time
  // the arguments allow curl in all.
  process::Limits limits = transfer_limits(std::chrono::seconds(60));
  // process::Spec's watch of the running curl, when given.
  std::function<bool(pid_t)> still_wanted;
  std::chrono::milliseconds watch_every{std::chrono::seconds(1)};
};

struct Response {
  process::Output tool;                 // exit status, standard output, standard error
  std::optional<std::string> body;      // the body file's bytes; nullopt when not asked or unreadable
  bool completed() const { return tool.success(); }
};

class Curl {
 public:
  // The system runner and /usr/bin/curl.
  Curl();
  // Tests pass a fake script or another runner; both must outlive this object.
  Curl(process::Runner& runner, std::string program);

  // Runs curl once and waits for it. Fails only when curl cannot be started
  // (the system's error text); a non-zero exit is a Response. The body file
  // is read whatever the exit status and never removed here.
  Result<Response> run(const Transfer& transfer) const;

  const std::string& program() const { return program_; }

 private:
  process::Runner* runner_;
  std::string program_;
};

// Standard output of a run with "-D -" and "-w" "\n%{http_code}": the part
// before the last line feed is the header text, the part after it the status
// text. Without a line feed the header text is empty.
struct StatusOutput {
  std::string headers;
  std::string status;
};
StatusOutput split_status_output(std::string_view stdout_text);

// The status text trimmed and read as an unsigned 16-bit decimal number with
// an optional leading "+"; nullopt for anything else.
std::optional<std::uint16_t> parse_status_code(std::string_view text);

// Header lines split at the first ":" with both halves trimmed; lines end at
// a line feed, a carriage return before it is dropped, lines without ":" are
// skipped (the status line among them).
struct Header {
  std::string name;
  std::string value;
};
std::vector<Header> parse_headers(std::string_view header_text);

// The "--proto" value for requests to an origin: "=http,https" only when the
// origin is plain HTTP to the loopback host (localhost or 127.0.0.1, any
// port), "=https" otherwise.
std::string_view allowed_protocols(std::string_view origin);

}  // namespace corvenly::https
