#include "updater/release_check.hpp"

#include <system_error>

#include "common/json_record.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "updater/removal.hpp"
#include "updater/room.hpp"

namespace corvenly::updater {

std::string release_url(std::string_view api_origin, bool manual) {
  while (!api_origin.empty() && api_origin.back() == '/') api_origin.remove_suffix(1);
  std::string url(api_origin);
  url += "/api/v2/desktop/releases/latest.json";
  if (manual) url += "?manual=1";
  return url;
}

std::vector<std::string> release_request_args(const ReleaseRequest& request) {
  const std::string build = std::to_string(request.build);
  std::vector<std::string> args = {
      "-sS",
      "--proto", std::string(https::allowed_protocols(request.api_origin)),
      "--tlsv1.2",
      "--max-time", std::to_string(kReleaseCheckMaxTime.count()),
      "-A", "Corvenly/" + request.version + " (" + build + ")",
      "-H", "X-Corvenly-Desktop-Version: " + request.version,
      "-H", "X-Corvenly-Desktop-Build: " + build,
  };
  if (request.machine_hash) {
    args.push_back("-H");
    args.push_back("X-Corvenly-Machine-Hash: " + *request.machine_hash);
  }
  args.insert(args.end(), {"--max-filesize", std::to_string(kMaxReleaseAnswerBytes + 1), "-D", "-", "-o",
                           std::string(kReleaseAnswerStream), "-w", "\n%{http_code}",
                           release_url(request.api_origin, request.manual)});
  return args;
}

namespace {

// curl's exit status when the announced size is over --max-filesize.
constexpr int kCurlFileTooLarge = 63;

const std::string kTooLarge = "The update server's answer is larger than 4 MiB";

// curl's own message at the end of its standard error, after whatever of
// the body went there before it failed.
std::string curl_message(const process::Output& out) {
  std::string text = process::stderr_message(out);
  if (const auto at = text.rfind("curl: ("); at != std::string::npos && at != 0) text.erase(0, at);
  return text;
}

}  // namespace

ReleaseAnswer fetch_release_response(const ReleaseRequest& request,
                                     const std::filesystem::path& staging_folder,
                                     const https::Curl& curl) {
  // What earlier versions left: they wrote the answer there.
  (void)remove_tree(staging_folder / "latest.json.download");
  // The answer comes through the runner, bounded: a server that never ends
  // it fills no disk. Just past what is read, the run ends.
  process::Limits limits = https::transfer_limits(kReleaseCheckMaxTime);
  limits.output_cap = kMaxReleaseAnswerBytes + kReleaseAnswerSlack;
  limits.over_cap = process::OverCap::Fail;
  auto run = curl.run({release_request_args(request), std::nullopt, std::nullopt, std::nullopt, limits});
  if (!run) {
    // The runner's words for a child that said more than its cap.
    if (run.error().find("wrote more than") != std::string::npos) {
      return fail_update(UpdateError::unreachable(kTooLarge));
    }
    return fail_update(UpdateError::unreachable("Could not run curl: " + run.error()));
  }
  if (!run->completed()) {
    if (run->tool.exited && run->tool.exit_code == kCurlFileTooLarge) {
      return fail_update(UpdateError::unreachable(kTooLarge));
    }
    return fail_update(UpdateError::unreachable(curl_message(run->tool)));
  }
  const auto output = https::split_status_output(text::lossy_utf8(run->tool.stdout_text));
  const auto status = https::parse_status_code(output.status);
  if (!status) return fail_update(UpdateError::unreachable("No status from the update server"));
  std::string body;
  // A body over the limit is refused by its size alone.
  if (run->tool.stderr_text.size() > kMaxReleaseAnswerBytes || text::is_valid_utf8(run->tool.stderr_text)) {
    body = std::move(run->tool.stderr_text);
  }
  return interpret_release_response(*status, output.headers, body);
}

ReleaseAnswer interpret_release_response(std::uint16_t status, std::string_view headers,
                                         std::string_view body) {
  if (status == 204) return std::optional<ReleaseResponse>{};
  if (status != 200) {
    return fail_update(UpdateError::unreachable("The update server answered " + std::to_string(status)));
  }
  if (body.size() > kMaxReleaseAnswerBytes) {
    return fail_update(UpdateError::unreachable("The update server's answer is larger than 4 MiB"));
  }
  const std::string_view trimmed = text::trim(body);
  // Only "is it a JSON object" is asked here; duplicate keys are judged by
  // the manifest reader.
  const auto parsed = json::parse(trimmed, [](auto, auto) { return false; });
  if (!parsed || !parsed->is_object()) {
    return fail_update(UpdateError::unreachable("The update server sent an unreadable answer"));
  }
  ReleaseResponse response{std::string(trimmed), false};
  for (const auto& header : https::parse_headers(headers)) {
    if (text::to_lower_ascii(header.name) == "x-desktop-upgrade-required" && header.value == "1") {
      response.upgrade_required = true;
      break;
    }
  }
  return std::optional<ReleaseResponse>(std::move(response));
}

}  // namespace corvenly::updater
