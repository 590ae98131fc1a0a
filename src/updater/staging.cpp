#include "updater/staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "updater/minisign.hpp"
#include "updater/tree_check.hpp"
#include "updater/version.hpp"

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

bool is_blank_or_absent(const std::optional<std::string>& value) {
  return !value || text::is_blank(*value);
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

Result<void> create_tree(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return ok();
}

// Created, or emptied when it exists.
Result<void> write_empty_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::strerror(errno));
  ::close(fd);
  return ok();
}

// Refuses an archive that names an absolute path or a ".." step: tar would
// rewrite such names, so what lands is not what was signed. The listing
// gives the names as stored, one a line.
Result<void> refuse_escaping_names(const fs::path& archive, const Tools& tools) {
  auto listed = tools.runner->run(
      {tools.tar, {"-tzf", archive.string()}, std::nullopt, std::nullopt, false, false, tools.tar_limits});
  if (!listed) return fail("Failed to extract update archive: " + listed.error());
  if (!listed->success()) {
    return fail("tar extraction failed for update archive: " + text::lossy_utf8(listed->stderr_text));
  }
  std::string_view names = listed->stdout_text;
  while (!names.empty()) {
    const auto end = names.find('\n');
    const std::string_view name = names.substr(0, end);
    names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    bool escapes = name.starts_with('/');
    for (const auto& part : fs::path(name)) escapes = escapes || part == "..";
    if (escapes) {
      return fail("Update archive entry would be written outside the update folder: " +
                  text::lossy_utf8(name));
    }
  }
  return ok();
}

struct StagedBuild {
  std::string version;
  std::uint64_t build;
  fs::path path;
};

// Newest first: by tuple then build when both versions read, else by build.
bool newer_first(const StagedBuild& a, const StagedBuild& b) {
  return is_newer_build(a.version, a.build, b.version, b.build);
}

std::vector<std::string> download_arguments(std::string_view url, const fs::path& destination,
                                            const DownloadLimits& limits) {
  const auto seconds = [](std::chrono::seconds s) { return std::to_string(s.count()); };
  return {"-fsSL", "--proto", "=https", "--tlsv1.2",
          "--connect-timeout", seconds(limits.connect_timeout),
          "--speed-limit", std::to_string(limits.low_speed_bytes),
          "--speed-time", seconds(limits.low_speed_time),
          "--max-time", seconds(limits.max_time),
          "--retry", std::to_string(limits.retries),
          "--retry-max-time", seconds(limits.retry_window),
          "-o", destination.string(), std::string(url)};
}

}  // namespace

Result<fs::path> stage_dir_for(const fs::path& staging_area, std::string_view version,
                               std::uint64_t build) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  std::string kept;
  for (const char c : version) {
    const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ascii_alnum || c == '.' || c == '-' || c == '_') kept.push_back(c);
  }
  if (kept.empty() || kept.find("..") != std::string::npos) {
    return fail("Invalid update version identifier");
  }
  return staging_area / ("v" + kept + "-" + std::to_string(build));
}

UpdateResult<fs::path> download_and_stage_update(const DesktopUpdateStatus& status,
                                                 const fs::path& staging_area,
                                                 bool check_code_signature, const Tools& tools) {
  using E = UpdateError;
  if (!status.signature_verified) {
    return fail_update(E::verification("Cannot install update whose manifest signature was not verified"));
  }
  if (is_blank_or_absent(status.available_version)) {
    return fail_update(E::verification("No available update version to install"));
  }
  if (is_blank_or_absent(status.download_url)) {
    return fail_update(E::verification("Update status is missing artifact download_url"));
  }
  if (is_blank_or_absent(status.signature)) {
    return fail_update(E::verification("Update status is missing cryptographic minisign signature"));
  }
  if (auto envelope = verify_minisign_signature_envelope(*status.signature, tools.public_key); !envelope) {
    return fail_update(E::verification(std::move(envelope).error()));
  }
  auto stage = stage_dir_for(staging_area, *status.available_version, status.available_build.value_or(0));
  if (!stage) return fail_update(E::verification(std::move(stage).error()));

  // A link planted at the stage's name is removed, never followed.
  remove_tree(*stage);
  if (auto made = create_tree(*stage); !made) return fail_update(E::unreachable(std::move(made).error()));

  const fs::path archive = *stage / kArchiveName;
  if (auto got = download_update_archive(*status.download_url, archive, tools.curl, tools.download_limits); !got) {
    return fail_update(E::unreachable(std::move(got).error()));
  }
  if (auto signed_ok = verify_update_archive_signature(archive, *status.signature, tools.public_key);
      !signed_ok) {
    std::error_code ec;
    fs::remove(archive, ec);
    return fail_update(E::verification(std::move(signed_ok).error()));
  }
  auto bundle = extract_and_verify_update_archive(archive, *stage / kExtractedName,
                                                  check_code_signature, tools);
  if (!bundle) return fail_update(E::verification(std::move(bundle).error()));
  std::error_code ec;
  fs::remove(archive, ec);
  if (auto marked = write_empty_file(*stage / kVerifiedName); !marked) {
    return fail_update(E::unreachable(std::move(marked).error()));
  }
  return *bundle;
}

Result<void> download_update_archive(std::string_view url, const fs::path& destination,
                                     const https::Curl& curl, const DownloadLimits& limits) {
  url = text::trim(url);
  if (!url.starts_with("https://")) {
    return fail("Refusing to download desktop update over non-HTTPS URL");
  }
  if (destination.has_parent_path()) CORVENLY_TRY_VOID(create_tree(destination.parent_path()));
  const https::Transfer transfer{download_arguments(url, destination, limits), std::nullopt, std::nullopt,
                                 std::nullopt, https::transfer_limits(limits.retry_window + limits.max_time)};
  auto run = curl.run(transfer);
  if (!run) return fail("Failed to invoke curl for desktop update download: " + run.error());
  if (!run->completed()) {
    return fail("Failed to download desktop update archive: " + text::lossy_utf8(run->tool.stderr_text));
  }
  std::error_code ec;
  const auto size = fs::file_size(destination, ec);
  if (ec) return fail("Downloaded update archive is missing: " + ec.message());
  if (size == 0) return fail("Downloaded desktop update archive is empty");
  return ok();
}

Result<fs::path> extract_and_verify_update_archive(const fs::path& archive,
                                                   const fs::path& destination,
                                                   bool check_code_signature, const Tools& tools) {
  remove_tree(destination);
  CORVENLY_TRY_VOID(create_tree(destination));
  CORVENLY_TRY_VOID(refuse_escaping_names(archive, tools));
  auto run = tools.runner->run(
      {tools.tar, {"-xzf", archive.string(), "-C", destination.string()}, std::nullopt, std::nullopt, false, false,
       tools.tar_limits});
  if (!run) return fail("Failed to extract update archive: " + run.error());
  // A link out of the stage is never left behind, not even by a failed run.
  const auto link = find_escaping_link(destination);
  if (!link || *link) remove_tree(destination);
  if (!run->success()) {
    return fail("tar extraction failed for update archive: " + text::lossy_utf8(run->stderr_text));
  }
  if (!link) return fail("Failed to extract update archive: " + link.error());
  if (*link) return fail("Update archive link points outside the update folder: " + (*link)->string());
  const auto bundle = find_app_bundle_in_dir(destination);
  if (!bundle) return fail("Update archive did not contain a macOS .app bundle");
  std::error_code ec;
  if (!fs::exists(fs::status(*bundle / "Contents" / "Info.plist", ec))) {
    return fail("Extracted .app bundle is missing Contents/Info.plist");
  }
  if (check_code_signature) CORVENLY_TRY_VOID(verify_staged_bundle(*bundle, tools));
  return *bundle;
}

std::optional<fs::path> find_app_bundle_in_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    if (it->path().extension() == ".app") return it->path();
  }
  return std::nullopt;
}

std::string designated_requirement(const BundleIdentity& identity) {
  return "=identifier \"" + identity.bundle_identifier +
         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
         identity.team_identifier + "\"";
}

Result<void> verify_staged_bundle(const fs::path& bundle, const Tools& tools) {
  const auto& tool = *tools.code_signature;
  auto verified = tool.run({"--verify", "--deep", "--strict", "-R",
                            designated_requirement(tools.identity), bundle.string()});
  if (!verified) return fail("Failed to invoke codesign verifier: " + verified.error());
  if (!verified->success()) {
    return fail("Refusing to install update: macOS code signature or team identity verification failed (" +
                text::lossy_utf8(verified->stderr_text) + ")");
  }
  auto described = tool.run({"-dv", "--verbose=4", bundle.string()});
  if (!described) return fail("Failed to inspect codesign metadata: " + described.error());
  const std::string identifier_line = "Identifier=" + tools.identity.bundle_identifier;
  const std::string team_line = "TeamIdentifier=" + tools.identity.team_identifier;
  bool identifier_seen = false;
  bool team_seen = false;
  const std::string description = text::lossy_utf8(described->stderr_text);
  std::string_view rest = description;
  while (true) {
    const auto end = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, end));
    identifier_seen = identifier_seen || line == identifier_line;
    team_seen = team_seen || line == team_line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!identifier_seen || !team_seen) {
    return fail("Refusing to install update: bundle signing identity does not match " +
                tools.identity.bundle_identifier + " / " + tools.identity.team_identifier);
  }
  return ok();
}

void prune_staged_builds(const fs::path& staging_area, std::string_view running_version,
                         std::uint64_t running_build) {
  std::error_code ec;
  fs::directory_iterator it(staging_area, ec);
  if (ec) return;
  std::vector<StagedBuild> newer;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !name.starts_with('v')) continue;
    const std::string_view rest = std::string_view(name).substr(1);
    const auto dash = rest.rfind('-');
    if (dash == std::string_view::npos) continue;
    const auto build = parse_decimal_u64(rest.substr(dash + 1), true);
    if (!build) continue;
    StagedBuild staged{std::string(rest.substr(0, dash)), *build, it->path()};
    if (is_newer_build(staged.version, staged.build, running_version, running_build)) {
      newer.push_back(std::move(staged));
    } else {
      remove_tree(staged.path);
    }
  }
  // Stable insertion sort, newest first; safe for any answer of the order.
  for (std::size_t i = 1; i < newer.size(); ++i) {
    for (std::size_t j = i; j > 0 && newer_first(newer[j], newer[j - 1]); --j) {
      std::swap(newer[j], newer[j - 1]);
    }
  }
  for (std::size_t i = 1; i < newer.size(); ++i) remove_tree(newer[i].path);
}

}  // namespace corvenly::updater
