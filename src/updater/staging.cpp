/*
 * Turns a verified update offer into an unpacked, checked app bundle in a stage folder of its own,
 * and clears old stages away. Control runs from the status checks through the download, a sealed
 * copy in memory, the archive's signature, tar's listing and unpacking, the checks of what landed
 * and, where asked for, the code signature, to a comparison of the bundle's release with the
 * offer. The signature check and both tar runs share that one open copy. An empty marker file
 * written at the end lets the pruning tell a finished stage from one cut short.
 */
#include "updater/staging.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/text.hpp"
#include "updater/bundle_check.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/removal.hpp"
#include "updater/room.hpp"
#include "updater/sealed_copy.hpp"
#include "updater/tree_check.hpp"
#include "updater/version.hpp"

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

bool is_blank_or_absent(const std::optional<std::string>& value) {
  return !value || text::is_blank(*value);
}

// The result is dropped on purpose: the error that led to the cleanup is the one the caller should
// see.
void discard(const fs::path& path, files::FileSeam& seam) { (void)remove_tree(path, seam); }

UpdateError no_room(std::string text) { return UpdateError::unreachable(std::move(text)).because(UpdateCause::NoRoom); }

// The error of a step that failed with `code`: for want of room when the
// system said so (blocks, inodes, a quota) or the disk has next to none.
UpdateError unreachable_or_no_room(const files::IoError& error, const fs::path& where, files::FileSeam& seam) {
  // The error code is asked first; the disk, where a probe file may be created, is asked when the
  // code says nothing of room.
  if (is_no_room(error.code) || disk_is_full(where, seam)) return no_room(error.text);
  return UpdateError::unreachable(error.text);
}

// The folder `name` in the folder at `parent` (made, with its parents, when
// missing), made now by this call: whatever held the name goes first, and
// an entry that appears there meanwhile is refused (EEXIST), never used.
files::Io<files::Folder> fresh_folder(files::FileSeam& seam, const fs::path& parent, const std::string& name) {
  // The removal below may fail unreported, because whatever still holds the name then makes the
  // creation fail.
  const auto area = CORVENLY_TRY_IO(seam.open_folder(parent, true));
  (void)remove_entry(seam, area, name);
  return seam.make_folder(area, name);
}

// A new empty file `name` in the folder `path`.
files::Io<void> write_empty_file(const fs::path& path, std::string_view name, files::FileSeam& seam) {
  const auto folder = CORVENLY_TRY_IO(seam.open_folder(path));
  return files::write_new_file(seam, folder, name, "");
}

// The regular file at `path`, opened beneath its folder without following a
// link or blocking.
files::Io<files::File> open_regular(const fs::path& path, files::FileSeam& seam) {
  const auto folder = CORVENLY_TRY_IO(seam.open_folder(path.parent_path()));
  return seam.open_file(folder, path.filename().string());
}

// tar over the open archive, read from its start on standard input.
Result<process::Output> run_tar(const files::File& archive, std::vector<std::string> args, const Tools& tools) {
  // Listing and unpacking share one descriptor and so one file position. The first run leaves it
  // wherever tar stopped reading, so each run rewinds before it starts.
  if (::lseek(archive.fd(), 0, SEEK_SET) != 0) return fail(std::string("cannot read the archive: ") + std::strerror(errno));
  process::Spec spec{tools.tar, std::move(args), std::nullopt, std::nullopt, false, false, tools.tar_limits};
  spec.stdin_fd = archive.fd();
  return tools.runner->run(spec);
}

// Refuses an archive that names an absolute path or a ".." step: tar would
// rewrite such names, so what lands is not what was signed. And one whose
// names lie deeper than any walk of a stage goes. The listing gives the
// names as stored, one a line.
UpdateResult<void> refuse_escaping_names(const files::File& archive, const Tools& tools) {
  using E = UpdateError;
  auto listed = run_tar(archive, {"-tzf", "-"}, tools);
  if (!listed) return fail_update(E::verification("Failed to extract update archive: " + listed.error()));
  if (!listed->success()) {
    return fail_update(
        E::verification("tar extraction failed for update archive: " + text::lossy_utf8(listed->stderr_text)));
  }
  std::string_view names = listed->stdout_text;
  while (!names.empty()) {
    const auto end = names.find('\n');
    // On a last line without a newline `end` is npos: substr then takes all that is left, and
    // `names` becomes empty, which ends the loop.
    const std::string_view name = names.substr(0, end);
    names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    bool escapes = name.starts_with('/');
    std::size_t depth = 0;
    for (const auto& part : fs::path(name)) {
      // Whole path steps are compared, so "a/../b" is refused while "a..b/c" passes.
      escapes = escapes || part == "..";
      // Empty and "." steps add no depth: "./Foo.app/Contents/" counts as 2.
      if (!part.empty() && part != ".") ++depth;
    }
    if (escapes) {
      return fail_update(E::verification("Update archive entry would be written outside the update folder: " +
                                         text::lossy_utf8(name)));
    }
    if (depth > kMaxArchiveDepth) {
      // A name this deep can be very long, so the message shows just its first 200 bytes.
      return fail_update(E::verification("Update archive entry lies deeper than " + std::to_string(kMaxArchiveDepth) +
                                         " folders: " + text::lossy_utf8(name.substr(0, 200)) + "...")
                             .because(UpdateCause::Unreadable));
    }
  }
  return {};
}

// A stage as read back from its folder name: "v1.2.0-57" gives version "1.2.0" and build 57.
struct StagedBuild {
  std::string version;
  std::uint64_t build;
  fs::path path;
};

// Newest first: by tuple then build when both versions read, else by build.
bool newer_first(const StagedBuild& a, const StagedBuild& b) {
  return is_newer_build(a.version, a.build, b.version, b.build);
}

// Builds curl's arguments for the archive. With -f an HTTP error status fails the run, so an error
// page is not taken for the archive; -L follows redirects, and "=https" holds those to HTTPS as
// well. The speed pair ends a transfer that stalls, --max-time bounds one transfer, and
// --retry-max-time bounds the period in which new attempts may start.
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

// The size gzip records for what the archive unpacks to (its last four
// bytes, modulo 2^32); nullopt when the archive does not end like gzip.
std::optional<std::uint64_t> gzip_unpacked_size(const files::File& file, files::FileSeam& seam) {
  // A gzip file has a header of at least 10 bytes and a trailer of 8. The test also keeps the
  // `size - 4` below from wrapping around.
  if (file.status().size < 18) return std::nullopt;
  std::byte head[2] = {};
  std::byte tail[4] = {};
  const auto got_head = seam.read(file, 0, head);
  const auto got_tail = seam.read(file, file.status().size - 4, tail);
  if (!got_head || *got_head != 2 || !got_tail || *got_tail != 4) return std::nullopt;
  // These two bytes open every gzip file; without them the last four bytes mean nothing here.
  if (head[0] != std::byte{0x1f} || head[1] != std::byte{0x8b}) return std::nullopt;
  std::uint64_t size = 0;
  // The number is stored lowest byte first, so the loop starts from the last byte: 00 00 10 00
  // reads as 0x00100000, which is 1048576.
  for (int i = 3; i >= 0; --i) size = size << 8 | std::to_integer<std::uint64_t>(tail[i]);
  return size;
}

// A failed tool's message: for want of room when it says so, or the disk
// has next to none.
bool tool_found_no_room(const process::Output& out, const fs::path& where, files::FileSeam& seam) {
  return says_no_room(text::lossy_utf8(out.stderr_text)) || disk_is_full(where, seam);
}

}  // namespace

// Names the stage folder after version and build. Leading "v"s and build metadata go, and
// characters other than ASCII letters, digits, ".", "-" and "_" are dropped: "v1.2.0+7" with build
// 57 gives "v1.2.0-57". The build must stay behind the last dash, because prune_staged_builds
// splits the name there.
Result<fs::path> stage_dir_for(const fs::path& staging_area, std::string_view version,
                               std::uint64_t build) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  // Build metadata names no other version, and its digits would run into
  // the patch number ("1.1.0+150" read back as 1.1.150).
  version = version.substr(0, version.find('+'));
  std::string kept;
  for (const char c : version) {
    const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ascii_alnum || c == '.' || c == '-' || c == '_') kept.push_back(c);
  }
  // Tested after the filter, since dropping a character can bring two dots together: "1./.2"
  // becomes "1..2". An empty result would leave a stage without a version.
  if (kept.empty() || kept.find("..") != std::string::npos) {
    return fail("Invalid update version identifier");
  }
  return staging_area / ("v" + kept + "-" + std::to_string(build));
}

// A newer build may replace the running one. An equal one may do so only under a mandatory
// upgrade, and an older one may not at all: with 1.2.0 (57) running, an offer of 1.2.0 (57) passes
// when the upgrade is mandatory, while 1.2.0 (56) is refused either way.
bool may_replace_running(std::string_view version, std::uint64_t build, const DesktopUpdateStatus& status) {
  if (is_newer_build(version, build, status.current_version, status.current_build)) return true;
  return status.mandatory_upgrade && !is_newer_build(status.current_version, status.current_build, version, build);
}

// Judges the offer from the status alone, before anything is fetched. The signature's trusted
// comment is held against the offered version and build first, then the offer against the running
// app. Both refusals carry NotOffered, which sets them apart from a damaged or unreadable update.
UpdateResult<void> check_offer_claims(const DesktopUpdateStatus& status) {
  using E = UpdateError;
  const std::string version = status.available_version.value_or("");
  if (auto claims = check_trusted_comment(status.signature.value_or(""), version, status.available_build); !claims) {
    return fail_update(E::verification(std::move(claims).error()).because(UpdateCause::NotOffered));
  }
  // An offer without a build counts as build 0 here; check_bundle_release asks again with the
  // number the bundle itself gives.
  if (!may_replace_running(version, status.available_build.value_or(0), status)) {
    return fail_update(E::verification("The offer " + version + " (" +
                                       std::to_string(status.available_build.value_or(0)) +
                                       ") is older than the running " + status.current_version + " (" +
                                       std::to_string(status.current_build) + ")")
                           .because(UpdateCause::NotOffered));
  }
  return {};
}

// Checks a bundle that already lies unpacked on disk, without its archive: that it opens, that
// this account can read what it holds, that its code signature verifies, and that its release is
// the one offered. The readability walk precedes the signature check so that an unreadable entry
// is reported under its own cause and name, not as a failed signature.
UpdateResult<void> verify_offered_bundle(const fs::path& bundle, const DesktopUpdateStatus& status,
                                         const Tools& tools) {
  using E = UpdateError;
  files::FileSeam& seam = *tools.files;
  const auto parent = seam.open_folder(bundle.parent_path());
  // A parent that did not open passes its error on in `folder`, so the one test below covers both
  // steps.
  const auto folder = parent ? seam.open_folder_in(*parent, bundle.filename().string())
                             : files::Io<files::Folder>(std::unexpected(parent.error()));
  if (!folder) {
    UpdateError error = E::verification("Failed to open the staged bundle: " + folder.error().text);
    // ReadFailed is set just for codes that read_failure_of puts down to the system; other codes
    // leave the cause as it was.
    if (read_failure_of(folder.error().code) == ReadFailure::System) {
      return fail_update(std::move(error).because(UpdateCause::ReadFailed));
    }
    return fail_update(std::move(error));
  }
  // What the copy beside the app would stop at.
  const auto unreadable = find_unreadable_entry(seam, *folder);
  if (!unreadable) {
    return fail_update(
        E::verification("Failed to read the staged bundle: " + unreadable.error()).because(UpdateCause::ReadFailed));
  }
  if (*unreadable) {
    return fail_update(E::verification("The update holds an entry this account cannot read: " + **unreadable)
                           .because(UpdateCause::Unreadable));
  }
  CORVENLY_TRY_IO_VOID(verify_staged_bundle(bundle, tools));
  return check_bundle_release(bundle, status, seam);
}

// Compares the release the bundle itself states with the offer, and then with the running app. The
// offer's numbers come from the status and these from the unpacked files, so a properly signed
// archive that holds a different release is stopped here.
UpdateResult<void> check_bundle_release(const fs::path& bundle, const DesktopUpdateStatus& status,
                                        files::FileSeam& seam) {
  using E = UpdateError;
  const auto own = read_bundle_release(bundle, seam);
  if (!own) {
    // Only a bundle that was read can be another release than offered.
    const std::string lead = own.error().cause() == UpdateCause::NotOffered
                                 ? "The update's bundle does not say which release it is: "
                                 : "The update's bundle could not be read: ";
    return fail_update(E::verification(lead + own.error().text()).because(own.error().cause()));
  }
  const std::string offered = status.available_version.value_or("");
  // An offer that names no build puts no condition on the bundle's build; the version must still
  // match.
  const bool same_build = !status.available_build || *status.available_build == own->build;
  if (!same_version(own->version, offered) || !same_build) {
    return fail_update(E::verification("The update's bundle is " + own->version + " (" + std::to_string(own->build) +
                                       "), offered as " + offered + " (" +
                                       (status.available_build ? std::to_string(*status.available_build) : "no build") +
                                       ")")
                           .because(UpdateCause::NotOffered));
  }
  // Asked with the bundle's own version and build, as the offer may have named no build and been
  // judged with 0.
  if (!may_replace_running(own->version, own->build, status)) {
    return fail_update(E::verification("The update's bundle " + own->version + " (" + std::to_string(own->build) +
                                       ") is not newer than the running " + status.current_version + " (" +
                                       std::to_string(status.current_build) + ")")
                           .because(UpdateCause::NotOffered));
  }
  return {};
}

// Runs the whole path from offer to finished stage and returns the bundle's path inside it. Checks
// that need no network come first, so a bad offer costs no download. The stage folder is made anew
// for each call, and a failure after that point removes it with everything in it. On success the
// stage holds the unpacked tree and the marker file; the downloaded archive is already gone.
UpdateResult<fs::path> download_and_stage_update(const DesktopUpdateStatus& status,
                                                 const fs::path& staging_area,
                                                 bool check_code_signature, const Tools& tools) {
  using E = UpdateError;
  // The version, link and signature used below come from this status, so an unverified one is
  // refused before any of them is looked at.
  if (!status.signature_verified) {
    return fail_update(E::verification("Cannot install update whose manifest signature was not verified"));
  }
  // Blank text counts as missing in these three tests, so the dereferences further down meet real
  // values.
  if (is_blank_or_absent(status.available_version)) {
    return fail_update(E::verification("No available update version to install"));
  }
  if (is_blank_or_absent(status.download_url)) {
    return fail_update(E::verification("Update status is missing artifact download_url"));
  }
  if (is_blank_or_absent(status.signature)) {
    return fail_update(E::verification("Update status is missing cryptographic minisign signature"));
  }
  // The envelope can be judged without the archive: a malformed signature, or one naming another
  // key, ends the update before the download.
  if (auto envelope = verify_minisign_signature_envelope(*status.signature, tools.public_key); !envelope) {
    return fail_update(E::verification(std::move(envelope).error()));
  }
  CORVENLY_TRY_IO_VOID(check_offer_claims(status));
  auto stage = stage_dir_for(staging_area, *status.available_version, status.available_build.value_or(0));
  if (!stage) return fail_update(E::verification(std::move(stage).error()));

  files::FileSeam& seam = *tools.files;
  // A link planted at the stage's name is removed, never followed; a stage
  // that appears meanwhile is not ours.
  if (auto made = fresh_folder(seam, staging_area, stage->filename().string()); !made) {
    // The error is worked out before the discard, so the disk is probed in the state in which the
    // step failed.
    const UpdateError error = unreachable_or_no_room(made.error(), staging_area, seam);
    if (made.error().code != EEXIST) discard(*stage, seam);
    return fail_update(error);
  }
  // Whatever fails from here on, the stage goes with what it holds.
  const auto failed = [&stage, &seam](UpdateError error) {
    discard(*stage, seam);
    return fail_update(std::move(error));
  };

  const fs::path archive_path = *stage / kArchiveName;
  if (auto got = download_update_archive(*status.download_url, archive_path, tools.curl, tools.download_limits,
                                         tools.keep_free_bytes, seam);
      !got) {
    return failed(std::move(got).error());
  }
  // From here on the archive is one sealed copy of the download, read once:
  // what is checked is what is unpacked, whatever the disk under the
  // download answers to a second read.
  const auto download = open_regular(archive_path, seam);
  if (!download) return failed(E::unreachable("Downloaded update archive is missing: " + download.error().text));
  const auto archive = sealed_copy(seam, *download, tools.download_limits.max_bytes);
  // EFBIG is a verdict on the archive's size and gets no cause. Other errors mean that the bytes
  // could not be copied, which says nothing about the archive, hence ReadFailed.
  if (!archive) {
    return failed(E::verification("Failed to read downloaded update archive for Ed25519 verification: " +
                                  archive.error().text)
                      .because(archive.error().code == EFBIG ? UpdateCause::None : UpdateCause::ReadFailed));
  }
  // The sealed copy is used from here on. Removing the download now gives its room back before the
  // extraction compares free space with the unpacked size.
  discard(archive_path, seam);
  // This must precede the extraction, so that tar is run on bytes whose signature has been
  // verified.
  if (auto signed_ok = verify_update_archive_signature(*archive, *status.signature, tools.public_key,
                                                       tools.download_limits.max_bytes);
      !signed_ok) {
    return failed(E::verification(std::move(signed_ok).error()));
  }
  auto bundle = extract_and_verify_update_archive(*archive, *stage / kExtractedName, check_code_signature, tools);
  if (!bundle) return failed(std::move(bundle).error());
  // The extraction knows nothing of the offer, so whether the bundle is the offered release is
  // settled here.
  if (auto offered = check_bundle_release(*bundle, status, seam); !offered) return failed(std::move(offered).error());
  // Written after every check has passed, since prune_staged_builds takes this file as proof of a
  // whole stage. A run that stops before this line leaves a stage that the next pruning removes.
  if (auto marked = write_empty_file(*stage, kVerifiedName, seam); !marked) {
    // The argument is evaluated before `failed` discards the stage, so the disk is probed while
    // the stage still takes its room.
    return failed(unreachable_or_no_room(marked.error(), *stage, seam));
  }
  return *bundle;
}

// Downloads the archive to `destination` within the smaller of two limits: the configured maximum,
// and the free room less what must stay free. With 100 MiB free, 32 MiB to keep and a maximum of
// 512 MiB, curl may fetch 68 MiB. Which limit applied is remembered, because going over the first
// is a fault of the archive, while going over the second is a want of room. Once curl has been
// started, a failure removes the destination.
UpdateResult<void> download_update_archive(std::string_view url, const fs::path& destination,
                                           const https::Curl& curl, const DownloadLimits& limits,
                                           std::uint64_t keep_free_bytes, files::FileSeam& seam) {
  using E = UpdateError;
  url = text::trim(url);
  // The comparison is exact, so a scheme in capitals is refused too. It runs on the trimmed text,
  // which is also what curl receives.
  if (!url.starts_with("https://")) {
    return fail_update(E::unreachable("Refusing to download desktop update over non-HTTPS URL"));
  }
  const fs::path folder = destination.parent_path();
  if (auto made = seam.open_folder(folder, true); !made) {
    // The folder itself may not exist after this failure, so the disk is judged at its parent.
    return fail_update(unreachable_or_no_room(made.error(), folder.parent_path(), seam));
  }
  // The archive may take what the disk has beyond what stays free.
  std::uint64_t max_bytes = limits.max_bytes;
  bool bound_by_room = false;
  // When the free room cannot be asked, the configured maximum stands alone.
  if (const auto room = free_bytes(folder, seam)) {
    // Equality is refused as well, so the subtraction below cannot wrap and leaves at least one
    // byte to download.
    if (*room <= keep_free_bytes) {
      return fail_update(no_room("Not enough disk space to download the update: " + std::to_string(*room) +
                                 " bytes free, " + std::to_string(keep_free_bytes) + " must stay free"));
    }
    if (*room - keep_free_bytes < max_bytes) {
      max_bytes = *room - keep_free_bytes;
      bound_by_room = true;
    }
  }
  // The process may run for the retry window plus one full transfer, since an attempt begun at the
  // very end of the window still has its own maximum time.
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
    // Asked before the discard, as removing the partial file would give back the very room whose
    // lack is in question. A size refusal counts as want of room when the free space had set the
    // limit.
    const bool full = tool_found_no_room(run->tool, folder, seam) || (too_large && bound_by_room);
    discard(destination, seam);
    std::string text = "Failed to download desktop update archive: " + text::lossy_utf8(run->tool.stderr_text);
    if (full) return fail_update(no_room(std::move(text)));
    if (too_large) return fail_update(E::verification(std::move(text)));
    return fail_update(E::unreachable(std::move(text)));
  }
  // A completed run is not taken as proof of a file: it is opened, and its size is read from the
  // open file.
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
    // The same split as for curl's own refusal: the error is about room if the disk set the limit,
    // and about the archive if the configured maximum did.
    return fail_update(bound_by_room ? no_room(text) : E::verification(text));
  }
  return {};
}

// Opens the archive once and hands the open file on, so the listing and the unpacking work on the
// same file even if its name is given to another one meanwhile.
UpdateResult<fs::path> extract_and_verify_update_archive(const fs::path& archive, const fs::path& destination,
                                                         bool check_code_signature, const Tools& tools) {
  const auto file = open_regular(archive, *tools.files);
  if (!file) return fail_update(UpdateError::verification("Failed to extract update archive: " + file.error().text));
  return extract_and_verify_update_archive(*file, destination, check_code_signature, tools);
}

// Unpacks an open archive into a new folder at `destination` and returns the app bundle found
// there. Names are checked in tar's listing before anything is written; entries, links and special
// files are checked after, on the tree as it landed. It does not verify the archive's own
// signature, so the caller does that first. A failure removes the destination, except where an
// entry that appeared there meanwhile blocked its creation.
UpdateResult<fs::path> extract_and_verify_update_archive(const files::File& archive, const fs::path& destination,
                                                         bool check_code_signature, const Tools& tools) {
  using E = UpdateError;
  files::FileSeam& seam = *tools.files;
  const auto made = fresh_folder(seam, destination.parent_path(), destination.filename().string());
  if (!made) {
    // Worked out before the discard, for the state of the disk at the time of the failure. The
    // parent is probed because the destination may not exist.
    const bool full = is_no_room(made.error().code) || disk_is_full(destination.parent_path(), seam);
    if (made.error().code != EEXIST) discard(destination, seam);
    UpdateError error = E::verification(made.error().text);
    return fail_update(full ? std::move(error).because(UpdateCause::NoRoom) : std::move(error));
  }
  const auto failed = [&destination, &seam](UpdateError error) {
    discard(destination, seam);
    return fail_update(std::move(error));
  };
  // The listing has to come first: once tar has unpacked an entry, a refusal of its name would be
  // too late.
  if (auto listed = refuse_escaping_names(archive, tools); !listed) return failed(std::move(listed).error());
  // What the archive unpacks to must fit beside what stays free.
  const auto unpacked = gzip_unpacked_size(archive, seam);
  const auto room = seam.free_bytes(*made);
  // An early answer that spares a doomed unpacking: 300 MiB of content with 32 MiB to keep needs
  // 332 MiB free. It is skipped when either number is unknown, and a disk that fills up during the
  // unpacking is still recognised below.
  if (unpacked && room && *room < *unpacked + tools.keep_free_bytes) {
    return failed(E::verification("Not enough disk space to unpack the update: it needs " +
                                  std::to_string(*unpacked + tools.keep_free_bytes) + " bytes, " +
                                  std::to_string(*room) + " are free")
                      .because(UpdateCause::NoRoom));
  }
  auto run = run_tar(archive, {"-xzf", "-", "-C", destination.string()}, tools);
  if (!run) return failed(E::verification("Failed to extract update archive: " + run.error()));
  if (!run->success()) {
    UpdateError error =
        E::verification("tar extraction failed for update archive: " + text::lossy_utf8(run->stderr_text));
    // `destination` is probed before `failed` removes it, so what tar managed to write still
    // counts against the free room.
    return failed(tool_found_no_room(*run, destination, seam) ? std::move(error).because(UpdateCause::NoRoom)
                                                              : std::move(error));
  }
  // What tar read is what was checked: nothing was written to the archive
  // meanwhile. (Its change time is not compared: a file renamed over its
  // name, which tar never saw, changes the count of its links.)
  const auto now = seam.status(archive);
  // Size and modification time are compared with those taken when the archive was opened. A status
  // that can no longer be read counts as a change.
  if (!now || now->size != archive.status().size || now->modified_ns != archive.status().modified_ns) {
    return failed(E::verification("The update archive changed while it was unpacked"));
  }
  // Nothing the copy beside the app, or a walk of the stage, would stop at.
  // A walk that fails for want of a read judged nothing of the archive.
  const auto not_walked = [&](const std::string& text) {
    // The three walks below share this answer when the walk itself breaks off, as opposed to
    // finding something to refuse.
    return failed(E::verification("Failed to extract update archive: " + text).because(UpdateCause::ReadFailed));
  };
  const auto unreadable = find_unreadable_entry(seam, *made);
  if (!unreadable) return not_walked(unreadable.error());
  if (*unreadable) {
    return failed(E::verification("The update holds an entry this account cannot read: " + **unreadable)
                      .because(UpdateCause::Unreadable));
  }
  // A link out of the stage is never left behind.
  const auto link = find_escaping_link(destination);
  if (!link) return not_walked(link.error());
  if (*link) {
    return failed(E::verification("Update archive link points outside the update folder: " + (*link)->string()));
  }
  // Nor a pipe or a device: nothing later opens one.
  const auto special = find_special_entry(seam, *made);
  if (!special) return not_walked(special.error());
  if (*special) {
    return failed(E::verification("Update archive holds a pipe, socket or device file: " + **special));
  }
  const auto bundle = find_app_bundle_in_dir(destination, seam);
  if (!bundle) return failed(E::verification("Update archive did not contain a macOS .app bundle"));
  const auto contents = seam.open_folder_in(*made, bundle->filename().string() + "/Contents");
  // When Contents did not open, the empty result merely gives `plist` a value; the test below
  // looks at `contents` first. Just the presence of Info.plist matters here.
  const auto plist = contents ? seam.entry(*contents, "Info.plist") : files::Io<std::optional<files::Status>>();
  if (!contents || !plist || !*plist) {
    return failed(E::verification("Extracted .app bundle is missing Contents/Info.plist"));
  }
  // Left to last, as it starts further processes, and so that the tree has passed the cheaper
  // checks before the verifier reads it.
  if (check_code_signature) {
    if (auto checked = verify_staged_bundle(*bundle, tools); !checked) return failed(std::move(checked).error());
  }
  return *bundle;
}

// Looks at direct children only and takes the first real folder ending in ".app", in the order the
// listing gives; a link with such a name does not count. A folder named just ".app" has no
// extension and is passed over. nullopt also covers a folder that cannot be opened or listed.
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

// The leading "=" tells codesign that the requirement itself follows, not the name of a file
// holding it. All three parts must hold: the identifier, a certificate chain that ends at Apple,
// and the team in the signing certificate's OU field.
std::string designated_requirement(const BundleIdentity& identity) {
  return "=identifier \"" + identity.bundle_identifier +
         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
         identity.team_identifier + "\"";
}

// Runs the signature tool twice. The first run verifies the bundle against the designated
// requirement and decides by exit status; the second prints the signature's details, in which both
// identity lines must appear. A bundle passes only when both runs agree with the expected
// identity.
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
    // Two exit statuses get a cause of their own, so the caller can tell a processor mismatch and
    // a failed read from a signature that was judged and refused.
    if (verified->exited && verified->exit_code == kOtherProcessorExitStatus) {
      return fail_update(std::move(error).because(UpdateCause::Processor));
    }
    if (verified->exited && verified->exit_code == kReadFailedExitStatus) {
      return fail_update(std::move(error).because(UpdateCause::ReadFailed));
    }
    return fail_update(std::move(error));
  }
  auto described = tool.run({"-dv", "--verbose=4", bundle.string()});
  if (!described) return fail_update(E::verification("Failed to inspect codesign metadata: " + described.error()));
  // A description the system failed to read names no other identity.
  if (described->exited && described->exit_code == kReadFailedExitStatus) {
    return fail_update(E::verification("Failed to inspect codesign metadata: " +
                                       text::lossy_utf8(described->stderr_text))
                           .because(UpdateCause::ReadFailed));
  }
  const std::string identifier_line = "Identifier=" + tools.identity.bundle_identifier;
  const std::string team_line = "TeamIdentifier=" + tools.identity.team_identifier;
  bool identifier_seen = false;
  bool team_seen = false;
  // codesign writes this description to standard error, not to standard output.
  const std::string description = text::lossy_utf8(described->stderr_text);
  std::string_view rest = description;
  while (true) {
    const auto end = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, end));
    // Whole trimmed lines are compared, so a longer identifier that merely begins with the
    // expected one does not match, nor does a "TeamIdentifier=" line pass for "Identifier=".
    identifier_seen = identifier_seen || line == identifier_line;
    team_seen = team_seen || line == team_line;
    // Tested after the line was compared, so a last line without a newline counts too.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!identifier_seen || !team_seen) {
    return fail_update(E::verification("Refusing to install update: bundle signing identity does not match " +
                                        tools.identity.bundle_identifier + " / " + tools.identity.team_identifier));
  }
  return {};
}

// Keeps at most one stage, the newest finished one that is newer than the running build, and
// removes the other stages. Entries whose names do not read as "v<version>-<build>" are left
// alone, as are plain files. It is best effort: an area that cannot be opened or listed is left as
// it is, and failed removals go unreported.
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
    // The last dash is the divider, since a version may hold dashes itself: "v1.2.0-beta-57" gives
    // "1.2.0-beta" and 57.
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
      // A stage that cannot be opened, or whose marker is anything but a regular file, counts as
      // unfinished and is removed below.
      whole = marker && *marker && (*marker)->kind == files::Kind::Regular;
    }
    StagedBuild staged{std::string(rest.substr(0, dash)), *build, staging_area / name};
    // A finished stage of the running build or an older one has no further use and goes the same
    // way as an unfinished one.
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
  // Starts at 1 because the newest, at 0, is the one to keep; with one stage or none the loop does
  // nothing.
  for (std::size_t i = 1; i < newer.size(); ++i) (void)remove_entry(seam, *area, newer[i].path.filename().string());
}

}  // namespace corvenly::updater
