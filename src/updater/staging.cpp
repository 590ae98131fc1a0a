#include "updater/staging.hpp"

#include <cerrno>
#include <cstddef>
#include <vector>

#include "common/text.hpp"
#include "updater/bundle_check.hpp"
#include "updater/minisign.hpp"
#include "updater/removal.hpp"
#include "updater/room.hpp"
#include "updater/tree_check.hpp"
#include "updater/version.hpp"

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

bool is_blank_or_absent(const std::optional<std::string>& value) {
  return !value || text::is_blank(*value);
}

void discard(const fs::path& path, files::FileSeam& seam) { (void)remove_tree(path, seam); }

Result<void> create_tree(const fs::path& path, files::FileSeam& seam) {
  if (auto made = seam.open_folder(path, true); !made) return fail(made.error().text);
  return ok();
}

// A new empty file `name` in the folder `path`.
Result<void> write_empty_file(const fs::path& path, std::string_view name, files::FileSeam& seam) {
  const auto folder = seam.open_folder(path);
  if (!folder) return fail(folder.error().text);
  if (auto written = files::write_new_file(seam, *folder, name, ""); !written) return fail(written.error().text);
  return ok();
}

// The regular file at `path`, opened beneath its folder without following a
// link or blocking.
files::Io<files::File> open_regular(const fs::path& path, files::FileSeam& seam) {
  const auto folder = CORVENLY_TRY_IO(seam.open_folder(path.parent_path()));
  return seam.open_file(folder, path.filename().string());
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
                                            const DownloadLimits& limits, std::uint64_t max_bytes) {
  const auto seconds = [](std::chrono::seconds s) { return std::to_string(s.count()); };
  return {"-fsSL", "--proto", "=https", "--tlsv1.2",
          "--connect-timeout", seconds(limits.connect_timeout),
          "--speed-limit", std::to_string(limits.low_speed_bytes),
          "--speed-time", seconds(limits.low_speed_time),
          "--max-time", seconds(limits.max_time),
          "--retry", std::to_string(limits.retries),
          "--retry-max-time", seconds(limits.retry_window),
          "--max-filesize", std::to_string(max_bytes),
          "-o", destination.string(), std::string(url)};
}

// curl's exit status when the announced size is over --max-filesize.
constexpr int kCurlFileTooLarge = 63;

UpdateError no_room(std::string text) { return UpdateError::unreachable(std::move(text)).because(UpdateCause::NoRoom); }

// The size gzip records for what the archive unpacks to (its last four
// bytes, modulo 2^32); nullopt when the archive does not end like gzip.
std::optional<std::uint64_t> gzip_unpacked_size(const fs::path& archive, files::FileSeam& seam) {
  const auto file = open_regular(archive, seam);
  if (!file || file->status().size < 18) return std::nullopt;
  std::byte head[2] = {};
  std::byte tail[4] = {};
  const auto got_head = seam.read(*file, 0, head);
  const auto got_tail = seam.read(*file, file->status().size - 4, tail);
  if (!got_head || *got_head != 2 || !got_tail || *got_tail != 4) return std::nullopt;
  if (head[0] != std::byte{0x1f} || head[1] != std::byte{0x8b}) return std::nullopt;
  std::uint64_t size = 0;
  for (int i = 3; i >= 0; --i) size = size << 8 | std::to_integer<std::uint64_t>(tail[i]);
  return size;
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

  files::FileSeam& seam = *tools.files;
  // A link planted at the stage's name is removed, never followed.
  discard(*stage, seam);
  if (auto made = create_tree(*stage, seam); !made) {
    const bool full = disk_is_full(staging_area, seam);
    discard(*stage, seam);
    return fail_update(full ? no_room(std::move(made).error()) : E::unreachable(std::move(made).error()));
  }
  // Whatever fails from here on, the stage goes with what it holds.
  const auto failed = [&stage, &seam](UpdateError error) {
    discard(*stage, seam);
    return fail_update(std::move(error));
  };

  const fs::path archive = *stage / kArchiveName;
  if (auto got = download_update_archive(*status.download_url, archive, tools.curl, tools.download_limits,
                                         tools.keep_free_bytes, seam);
      !got) {
    return failed(std::move(got).error());
  }
  if (auto signed_ok = verify_update_archive_signature(archive, *status.signature, tools.public_key,
                                                       tools.download_limits.max_bytes, seam);
      !signed_ok) {
    return failed(E::verification(std::move(signed_ok).error()));
  }
  auto bundle = extract_and_verify_update_archive(archive, *stage / kExtractedName, check_code_signature, tools);
  if (!bundle) return failed(std::move(bundle).error());
  discard(archive, seam);
  if (auto marked = write_empty_file(*stage, kVerifiedName, seam); !marked) {
    const bool full = disk_is_full(*stage, seam);
    return failed(full ? no_room(std::move(marked).error()) : E::unreachable(std::move(marked).error()));
  }
  return *bundle;
}

UpdateResult<void> download_update_archive(std::string_view url, const fs::path& destination,
                                           const https::Curl& curl, const DownloadLimits& limits,
                                           std::uint64_t keep_free_bytes, files::FileSeam& seam) {
  using E = UpdateError;
  url = text::trim(url);
  if (!url.starts_with("https://")) {
    return fail_update(E::unreachable("Refusing to download desktop update over non-HTTPS URL"));
  }
  const fs::path folder = destination.parent_path();
  if (auto made = create_tree(folder, seam); !made) return fail_update(E::unreachable(std::move(made).error()));
  // The archive may take what the disk has beyond what stays free.
  std::uint64_t max_bytes = limits.max_bytes;
  bool bound_by_room = false;
  if (const auto room = free_bytes(folder, seam)) {
    if (*room <= keep_free_bytes) {
      return fail_update(no_room("Not enough disk space to download the update: " + std::to_string(*room) +
                                 " bytes free, " + std::to_string(keep_free_bytes) + " must stay free"));
    }
    if (*room - keep_free_bytes < max_bytes) {
      max_bytes = *room - keep_free_bytes;
      bound_by_room = true;
    }
  }
  const https::Transfer transfer{download_arguments(url, destination, limits, max_bytes), std::nullopt,
                                 std::nullopt, std::nullopt,
                                 https::transfer_limits(limits.retry_window + limits.max_time)};
  auto run = curl.run(transfer);
  if (!run) {
    discard(destination, seam);
    return fail_update(E::unreachable("Failed to invoke curl for desktop update download: " + run.error()));
  }
  if (!run->completed()) {
    const bool too_large = run->tool.exited && run->tool.exit_code == kCurlFileTooLarge;
    const bool full = disk_is_full(folder, seam) || (too_large && bound_by_room);
    discard(destination, seam);
    std::string text = "Failed to download desktop update archive: " + text::lossy_utf8(run->tool.stderr_text);
    if (full) return fail_update(no_room(std::move(text)));
    if (too_large) return fail_update(E::verification(std::move(text)));
    return fail_update(E::unreachable(std::move(text)));
  }
  const auto file = open_regular(destination, seam);
  if (!file) {
    discard(destination, seam);
    return fail_update(E::unreachable("Downloaded update archive is missing: " + file.error().text));
  }
  const std::uint64_t size = file->status().size;
  if (size == 0) {
    discard(destination, seam);
    return fail_update(E::unreachable("Downloaded desktop update archive is empty"));
  }
  // A server that sent no size is held to the limit here.
  if (size > max_bytes) {
    discard(destination, seam);
    const std::string text = "Downloaded desktop update archive is " + std::to_string(size) +
                             " bytes, more than the " + std::to_string(max_bytes) + " it may take";
    return fail_update(bound_by_room ? no_room(text) : E::verification(text));
  }
  return {};
}

UpdateResult<fs::path> extract_and_verify_update_archive(const fs::path& archive,
                                                         const fs::path& destination,
                                                         bool check_code_signature, const Tools& tools) {
  using E = UpdateError;
  files::FileSeam& seam = *tools.files;
  discard(destination, seam);
  if (auto made = create_tree(destination, seam); !made) {
    const bool full = disk_is_full(destination.parent_path(), seam);
    discard(destination, seam);
    return fail_update(full ? E::verification(std::move(made).error()).because(UpdateCause::NoRoom)
                            : E::verification(std::move(made).error()));
  }
  const auto failed = [&destination, &seam](UpdateError error) {
    discard(destination, seam);
    return fail_update(std::move(error));
  };
  if (auto listed = refuse_escaping_names(archive, tools); !listed) {
    return failed(E::verification(std::move(listed).error()));
  }
  // What the archive unpacks to must fit beside what stays free.
  const auto unpacked = gzip_unpacked_size(archive, seam);
  const auto room = free_bytes(destination, seam);
  if (unpacked && room && *room < *unpacked + tools.keep_free_bytes) {
    return failed(E::verification("Not enough disk space to unpack the update: it needs " +
                                  std::to_string(*unpacked + tools.keep_free_bytes) + " bytes, " +
                                  std::to_string(*room) + " are free")
                      .because(UpdateCause::NoRoom));
  }
  auto run = tools.runner->run(
      {tools.tar, {"-xzf", archive.string(), "-C", destination.string()}, std::nullopt, std::nullopt, false, false,
       tools.tar_limits});
  if (!run) return failed(E::verification("Failed to extract update archive: " + run.error()));
  if (!run->success()) {
    const bool full = disk_is_full(destination, seam);
    UpdateError error =
        E::verification("tar extraction failed for update archive: " + text::lossy_utf8(run->stderr_text));
    return failed(full ? std::move(error).because(UpdateCause::NoRoom) : std::move(error));
  }
  // A link out of the stage is never left behind.
  const auto link = find_escaping_link(destination);
  if (!link) return failed(E::verification("Failed to extract update archive: " + link.error()));
  if (*link) {
    return failed(E::verification("Update archive link points outside the update folder: " + (*link)->string()));
  }
  // Nor a pipe or a device: nothing later opens one.
  const auto extracted = seam.open_folder(destination);
  if (!extracted) return failed(E::verification("Failed to extract update archive: " + extracted.error().text));
  const auto special = find_special_entry(seam, *extracted);
  if (!special) return failed(E::verification("Failed to extract update archive: " + special.error()));
  if (*special) {
    return failed(E::verification("Update archive holds a pipe, socket or device file: " + **special));
  }
  const auto bundle = find_app_bundle_in_dir(destination, seam);
  if (!bundle) return failed(E::verification("Update archive did not contain a macOS .app bundle"));
  const auto contents = seam.open_folder_in(*extracted, bundle->filename().string() + "/Contents");
  const auto plist = contents ? seam.entry(*contents, "Info.plist") : files::Io<std::optional<files::Status>>();
  if (!contents || !plist || !*plist) {
    return failed(E::verification("Extracted .app bundle is missing Contents/Info.plist"));
  }
  if (check_code_signature) {
    if (auto checked = verify_staged_bundle(*bundle, tools); !checked) return failed(std::move(checked).error());
  }
  return *bundle;
}

std::optional<fs::path> find_app_bundle_in_dir(const fs::path& folder, files::FileSeam& seam) {
  const auto opened = seam.open_folder(folder);
  if (!opened) return std::nullopt;
  const auto entries = seam.list(*opened);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (entry.status.kind == files::Kind::Folder && fs::path(entry.name).extension() == ".app") {
      return folder / entry.name;
    }
  }
  return std::nullopt;
}

std::string designated_requirement(const BundleIdentity& identity) {
  return "=identifier \"" + identity.bundle_identifier +
         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
         identity.team_identifier + "\"";
}

UpdateResult<void> verify_staged_bundle(const fs::path& bundle, const Tools& tools) {
  using E = UpdateError;
  const auto& tool = *tools.code_signature;
  auto verified = tool.run({"--verify", "--deep", "--strict", "-R",
                            designated_requirement(tools.identity), bundle.string()});
  if (!verified) return fail_update(E::verification("Failed to invoke codesign verifier: " + verified.error()));
  if (!verified->success()) {
    UpdateError error = E::verification(
        "Refusing to install update: macOS code signature or team identity verification failed (" +
        text::lossy_utf8(verified->stderr_text) + ")");
    if (verified->exited && verified->exit_code == kOtherProcessorExitStatus) {
      return fail_update(std::move(error).because(UpdateCause::Processor));
    }
    return fail_update(std::move(error));
  }
  auto described = tool.run({"-dv", "--verbose=4", bundle.string()});
  if (!described) return fail_update(E::verification("Failed to inspect codesign metadata: " + described.error()));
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
    return fail_update(E::verification("Refusing to install update: bundle signing identity does not match " +
                                        tools.identity.bundle_identifier + " / " + tools.identity.team_identifier));
  }
  return {};
}

void prune_staged_builds(const fs::path& staging_area, std::string_view running_version,
                         std::uint64_t running_build, files::FileSeam& seam) {
  const auto area = seam.open_folder(staging_area);
  if (!area) return;
  const auto entries = seam.list(*area);
  if (!entries) return;
  std::vector<StagedBuild> newer;
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (entry.status.kind != files::Kind::Folder && entry.status.kind != files::Kind::Link) continue;
    if (!text::is_valid_utf8(name) || !name.starts_with('v')) continue;
    const std::string_view rest = std::string_view(name).substr(1);
    const auto dash = rest.rfind('-');
    if (dash == std::string_view::npos) continue;
    const auto build = parse_decimal_u64(rest.substr(dash + 1), true);
    if (!build) continue;
    // Only a whole stage is kept: a real folder that holds "verified". A
    // download cut short, or a link where a stage should be, goes.
    bool whole = false;
    if (entry.status.kind == files::Kind::Folder) {
      const auto stage = seam.open_folder_in(*area, name);
      const auto marker = stage ? seam.entry(*stage, kVerifiedName) : files::Io<std::optional<files::Status>>();
      whole = marker && *marker && (*marker)->kind == files::Kind::Regular;
    }
    StagedBuild staged{std::string(rest.substr(0, dash)), *build, staging_area / name};
    if (whole && is_newer_build(staged.version, staged.build, running_version, running_build)) {
      newer.push_back(std::move(staged));
    } else {
      (void)remove_entry(seam, *area, name);
    }
  }
  // Stable insertion sort, newest first; safe for any answer of the order.
  for (std::size_t i = 1; i < newer.size(); ++i) {
    for (std::size_t j = i; j > 0 && newer_first(newer[j], newer[j - 1]); --j) {
      std::swap(newer[j], newer[j - 1]);
    }
  }
  for (std::size_t i = 1; i < newer.size(); ++i) (void)remove_entry(seam, *area, newer[i].path.filename().string());
}

}  // namespace corvenly::updater
