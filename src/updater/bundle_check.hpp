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
// Failures exit 1 with "<bundle>: <reason>" on standard error, or 3 when a
// program or module is built for another processor. Stateless.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/tools.hpp"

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
};

// The release the bundle's own Info.plist names, read through the seam
// (beneath the bundle's parent, no link followed, nothing that blocks).
// Fails with the reason when either key is missing or the build is not a
// decimal number.
Result<BundleRelease> read_bundle_release(const std::filesystem::path& bundle,
                                          files::FileSeam& seam = files::SystemFileSeam::instance());

// The stand-in's exit status when a program or module of the bundle is
// built for another processor.
inline constexpr int kOtherProcessorExitStatus = 3;

// The text of a <string> value that follows <key>name</key> in an XML
// property list; nullopt when there is none.
std::optional<std::string> plist_string(std::string_view plist, std::string_view name);

}  // namespace corvenly::updater
