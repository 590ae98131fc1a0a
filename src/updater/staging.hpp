#pragma once
// Download, staging and bundle checks. Everything runs on the calling thread
// and blocks while curl, tar and the code-signature tool run; no locks here
// (the update service runs one check or install at a time).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_seam.hpp"
#include "common/result.hpp"
#include "updater/tools.hpp"
#include "updater/update_error.hpp"
#include "updater/update_status.hpp"

namespace corvenly::updater {

inline constexpr std::string_view kArchiveName = "Corvenly.app.tar.gz";
inline constexpr std::string_view kExtractedName = "extracted";
inline constexpr std::string_view kVerifiedName = "verified";

// "v" + the version's letters, digits, ".", "-" and "_" (leading lower-case
// "v"s and build metadata from a "+" on dropped) + "-" + build, under the
// staging area. Pure; fails with
// "Invalid update version identifier" when nothing is kept or ".." is.
Result<std::filesystem::path> stage_dir_for(const std::filesystem::path& staging_area,
                                            std::string_view version, std::uint64_t build);

// The deepest an archive's entries may lie (components of a name): every
// walk of a stage then holds far fewer descriptors than a process may open.
inline constexpr std::size_t kMaxArchiveDepth = 128;

// Whether a build may replace the running one (the status's current
// version and build): newer than it, or, for a required offer, not older.
// Pure.
bool may_replace_running(std::string_view version, std::uint64_t build, const DesktopUpdateStatus& status);

// Before any download: the offer's signed trusted comment names no other
// version or build than the offer (check_trusted_comment), and the offer
// may replace the running build. Verification with the cause NotOffered.
UpdateResult<void> check_offer_claims(const DesktopUpdateStatus& status);

// What a staged bundle must pass before it is marked, reused or installed:
// the code-signature check (verify_staged_bundle), nothing in it this
// account cannot read (cause Unreadable), and its own release (Info.plist,
// read_bundle_release) is the offered version, the offered build when the
// offer names one, and may replace the running build (cause NotOffered).
// Verification errors; a file the system failed to read (a disk error, too
// many open files) has the cause ReadFailed, which judged nothing.
UpdateResult<void> verify_offered_bundle(const std::filesystem::path& bundle, const DesktopUpdateStatus& status,
                                         const Tools& tools = Tools::system());
// Only the last: the bundle's own release against the offer.
UpdateResult<void> check_bundle_release(const std::filesystem::path& bundle, const DesktopUpdateStatus& status,
                                        files::FileSeam& seam = files::SystemFileSeam::instance());

// Downloads, checks and unpacks the status's archive into a fresh stage and
// marks it "verified"; gives the bundle inside it. The download is read
// once, into a sealed copy in memory (sealed_copy), and removed: the
// signature is checked over that copy and tar reads the same copy. Errors are Unreachable or
// Verification only, with the cause NoRoom when the disk has no room for
// it (free bytes, inodes or a quota), NotOffered or Unreadable as
// verify_offered_bundle says. Every failure removes the stage with what it
// had written; a stage or folder that appears at its name meanwhile is
// refused, never used.
UpdateResult<std::filesystem::path> download_and_stage_update(
    const DesktopUpdateStatus& status, const std::filesystem::path& staging_area,
    bool check_code_signature, const Tools& tools = Tools::system());

// HTTPS only; a silent, trickling or endless transfer is abandoned within
// `limits`, so a stalled server cannot hold the update check. The archive
// may be `limits.max_bytes` long at most and must leave `keep_free_bytes` on
// its disk: curl refuses a larger one before it writes (when the server
// gives the size) and the size is checked after. Errors are Unreachable (a
// failed transfer, with the cause NoRoom when it filled the disk or would
// have) or Verification (an archive over the limit); a failure leaves no
// file at `destination`.
UpdateResult<void> download_update_archive(std::string_view url, const std::filesystem::path& destination,
                                           const https::Curl& curl = https::Curl(),
                                           const DownloadLimits& limits = DownloadLimits::release(),
                                           std::uint64_t keep_free_bytes = kKeepFreeBytes,
                                           files::FileSeam& seam = files::SystemFileSeam::instance());

// Unpacks the open archive with tar (reading that descriptor from its
// start) into `destination`, made anew, and gives the bundle found there.
// Refuses archives whose entries are absolute, contain ".." or lie deeper
// than kMaxArchiveDepth (cause Unreadable), an archive changed while it
// was unpacked, entries this account cannot read (cause Unreadable), links
// that lead out of `destination`, and pipes, sockets and devices. Errors are
// Verification, with the cause NoRoom when the unpacked archive does not
// fit (its size as gzip records it, or a failed tar for want of room); a
// failed unpacking leaves no `destination`.
UpdateResult<std::filesystem::path> extract_and_verify_update_archive(
    const files::File& archive, const std::filesystem::path& destination, bool check_code_signature,
    const Tools& tools = Tools::system());
// The same for the archive at a path, opened once through the seam.
UpdateResult<std::filesystem::path> extract_and_verify_update_archive(
    const std::filesystem::path& archive, const std::filesystem::path& destination,
    bool check_code_signature, const Tools& tools = Tools::system());

// The first direct entry that is a folder named "*.app" (a link is none).
std::optional<std::filesystem::path> find_app_bundle_in_dir(
    const std::filesystem::path& folder, files::FileSeam& seam = files::SystemFileSeam::instance());

// The code-signature check and the identity lines of the bundle.
// Verification errors, with the cause Processor when the bundle is built for
// another processor, ReadFailed when the tool could not read a file of it.
UpdateResult<void> verify_staged_bundle(const std::filesystem::path& bundle,
                                        const Tools& tools = Tools::system());

// The requirement text passed to the code-signature check.
std::string designated_requirement(const BundleIdentity& identity);

// Keeps at most one stage: the newest whole one ("verified" in it) newer than
// the running build. Every other stage goes, one cut short included, and a
// link in a stage's place; entries not named like stages are left alone.
// Never fails.
void prune_staged_builds(const std::filesystem::path& staging_area, std::string_view running_version,
                         std::uint64_t running_build, files::FileSeam& seam = files::SystemFileSeam::instance());

}  // namespace corvenly::updater
