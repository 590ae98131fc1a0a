#pragma once
// The code-signature stand-in. Bundles built for Linux carry no code
// signature, so nothing here proves who made a bundle: the minisign check of
// the archive is the gate. This tool answers the two code-signature runs
// from the bundle itself, every file read through the file seam (beneath
// the bundle's folder, no link followed, nothing opened that could block):
// - "--verify --deep --strict -R <requirement> <bundle>" passes when the
//   bundle holds what a start needs and nothing it must not: a folder, not a
//   link to one; no pipe, socket or device anywhere; Contents/Info.plist a
//   regular file with CFBundleIdentifier and CFBundleExecutable; that
//   executable in Contents/MacOS an ELF program for this computer's
//   processor (class, byte order and machine of the running program) with
//   an execute bit; the page bridge beside it (Contents/MacOS/page-bridge/
//   <module>) an ELF module for this processor and the only module there;
//   no link leading out of the bundle; and its identifier and team
//   (Info.plist key CorvenlyTeamIdentifier) are the requirement's;
// - "-dv --verbose=4 <bundle>" writes "Identifier=" and "TeamIdentifier="
//   lines to standard error.
// Failures exit 1 with "<bundle>: <reason>" on standard error, 3 when a
// program or module is built for another processor, or 4 when a file of it
// could not be read for a failure of the system (a disk error, too many
// open files), which says nothing of the bundle. Stateless.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/tools.hpp"
#include "updater/update_error.hpp"

namespace corvenly::updater {

inline constexpr std::string_view kTeamIdentifierKey = "CorvenlyTeamIdentifier";

class BundleCheckTool final : public CodeSignatureTool {
 public:
  explicit BundleCheckTool(files::FileSeam& seam = files::SystemFileSeam::instance()) : seam_(&seam) {}
  Result<process::Output> run(const std::vector<std::string>& args) const override;
  // Over the system file seam.
  static const BundleCheckTool& instance();

 private:
  files::FileSeam* seam_;
};

// The Info.plist keys that name the bundle's release: its version and its
// build number, as the program itself reports them.
inline constexpr std::string_view kBundleVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view kBundleBuildKey = "CFBundleVersion";

struct BundleRelease {
  std::string version;
  std::uint64_t build = 0;
  bool operator==(const BundleRelease&) const = default;
};

// What an error of opening or reading a file of a bundle says: the bundle
// is not as one is (missing, a link, not a regular file, too large), this
// account may not read it, or nothing of the bundle (the system failed: a
// disk error, too many open files, no memory).
enum class ReadFailure { Content, Denied, System };
ReadFailure read_failure_of(int code);

// The release the bundle's own Info.plist names, read through the seam
// (beneath the bundle's parent, no link followed, nothing that blocks).
// Verification errors with the reason: cause NotOffered when the bundle
// names no release (a key missing, the build not a decimal number, no
// Info.plist), Unreadable when this account may not read it, ReadFailed
// when the system failed to read it.
UpdateResult<BundleRelease> read_bundle_release(const std::filesystem::path& bundle,
                                                files::FileSeam& seam = files::SystemFileSeam::instance());
// The same for the bundle `name` of an open folder.
UpdateResult<BundleRelease> read_bundle_release(const files::Folder& parent, std::string_view name,
                                                files::FileSeam& seam);

// One release: the same build and, as versions, the same version.
bool same_release(const BundleRelease& a, const BundleRelease& b);

// The stand-in's exit statuses when a program or module of the bundle is
// built for another processor, and when a file could not be read.
inline constexpr int kOtherProcessorExitStatus = 3;
inline constexpr int kReadFailedExitStatus = 4;

// The text of a <string> value that follows <key>name</key> in an XML
// property list; nullopt when there is none.
std::optional<std::string> plist_string(std::string_view plist, std::string_view name);

}  // namespace corvenly::updater
