#pragma once
// The release check: one GET of the release endpoint through curl, reduced
// to a manifest body, no release, or Unreachable. Stateless; any thread;
// blocks while curl runs (at most 30 seconds of transfer). The answer's
// body comes back through the process runner, never through a file, so an
// answer without end is cut at the runner's cap.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "https/curl.hpp"
#include "updater/update_error.hpp"

namespace corvenly::updater {

struct ReleaseRequest {
  std::string api_origin;
  std::string version;
  std::uint64_t build = 0;
  std::optional<std::string> machine_hash;
  bool manual = false;
};

struct ReleaseResponse {
  std::string body;  // trimmed; a JSON object
  bool upgrade_required = false;
  bool operator==(const ReleaseResponse&) const = default;
};

// The largest release answer read. A manifest is a few kilobytes; it is read
// before its signature is checked, so nothing larger is parsed.
inline constexpr std::size_t kMaxReleaseAnswerBytes = 4 * 1024 * 1024;

// curl's own bound on the release check (--max-time).
inline constexpr std::chrono::seconds kReleaseCheckMaxTime{30};

// Where curl writes the answer's body: its standard error, which the runner
// reads with a cap; curl's own message, when it fails, comes after it.
inline constexpr std::string_view kReleaseAnswerStream = "/dev/stderr";
// What the runner reads past kMaxReleaseAnswerBytes before it ends curl:
// room for curl's message after a body of the largest size taken.
inline constexpr std::size_t kReleaseAnswerSlack = 64 * 1024;

// nullopt: the server has no release (204).
using ReleaseAnswer = UpdateResult<std::optional<ReleaseResponse>>;

// Origin without its trailing "/", the release path, "?manual=1" for manual checks.
std::string release_url(std::string_view api_origin, bool manual);

// curl's arguments for the check, in their fixed order: the body to
// kReleaseAnswerStream, refused by curl at once when the server announces
// more than kMaxReleaseAnswerBytes.
std::vector<std::string> release_request_args(const ReleaseRequest& request);

// Runs the check; the answer file "latest.json.download" that earlier
// versions wrote in the staging folder is removed. Every failure is
// Unreachable; an answer over kMaxReleaseAnswerBytes is "The update
// server's answer is larger than 4 MiB".
ReleaseAnswer fetch_release_response(const ReleaseRequest& request,
                                     const std::filesystem::path& staging_folder,
                                     const https::Curl& curl = https::Curl());

// 200: the body must be at most kMaxReleaseAnswerBytes and a JSON object;
// 204: no release; else Unreachable.
ReleaseAnswer interpret_release_response(std::uint16_t status, std::string_view headers,
                                         std::string_view body);

}  // namespace corvenly::updater
