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

std::vector<std::string> release_request_args(const ReleaseRequest& request,
                                              const std::filesystem::path& response_file) {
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
  args.insert(args.end(), {"-D", "-", "-o", response_file.string(), "-w", "\n%{http_code}",
                           release_url(request.api_origin, request.manual)});
  return args;
}

ReleaseAnswer fetch_release_response(const ReleaseRequest& request,
                                     const std::filesystem::path& staging_folder,
                                     const https::Curl& curl) {
  std::error_code ec;
  std::filesystem::create_directories(staging_folder, ec);
  if (ec) {
    UpdateError error = UpdateError::unreachable(ec.message());
    return fail_update(disk_is_full(staging_folder.parent_path()) ? std::move(error).because(UpdateCause::NoRoom)
                                                                  : std::move(error));
  }
  const auto response_file = staging_folder / "latest.json.download";
  // The answer's file goes on every way out: one the size of the disk
  // would otherwise keep it full until the next check.
  struct Removed {
    const std::filesystem::path& file;
    ~Removed() { (void)remove_tree(file); }
  } removed{response_file};
  (void)remove_tree(response_file);

  auto run = curl.run({release_request_args(request, response_file), std::nullopt, response_file,
                       kMaxReleaseAnswerBytes, https::transfer_limits(kReleaseCheckMaxTime)});
  if (!run) return fail_update(UpdateError::unreachable("Could not run curl: " + run.error()));
  if (!run->completed()) {
    UpdateError error = UpdateError::unreachable(process::stderr_message(run->tool));
    // Checked before the file goes: a write that failed on a full disk.
    if (disk_is_full(staging_folder)) return fail_update(std::move(error).because(UpdateCause::NoRoom));
    return fail_update(std::move(error));
  }
  const auto output = https::split_status_output(text::lossy_utf8(run->tool.stdout_text));
  const auto status = https::parse_status_code(output.status);
  if (!status) return fail_update(UpdateError::unreachable("No status from the update server"));
  std::string body;
  // A body over the limit was read only in part; its size alone refuses it.
  if (run->body && (run->body->size() > kMaxReleaseAnswerBytes || text::is_valid_utf8(*run->body))) {
    body = std::move(*run->body);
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
