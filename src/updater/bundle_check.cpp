/*
 * Answers two command lines inside the process: BundleCheckTool::run picks verify or describe from
 * the arguments and returns an exit status with error text, as a finished program would. Both take
 * their facts from read_info, which pulls strings out of Contents/Info.plist with plist_string;
 * read_bundle_release reads the same file for the version and build number. Error codes go through
 * read_failure_of, whose classes choose the exit status or the cause of an UpdateError. verify
 * stops at its first failed test, so the order of its tests decides which reason is reported.
 */
#include "updater/bundle_check.hpp"

#include <cerrno>
#include <cstddef>

#include "common/text.hpp"
#include "updater/elf_check.hpp"
#include "updater/tree_check.hpp"
#include "updater/version.hpp"

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

// Sets exited along with the code, so a caller sees a normal end of a process even though none was
// started.
process::Output exit_with(int code, std::string stderr_text) {
  process::Output out;
  out.exited = true;
  out.exit_code = code;
  out.stderr_text = std::move(stderr_text);
  return out;
}

process::Output refuse(const fs::path& bundle, std::string_view reason) {
  return exit_with(1, bundle.string() + ": " + std::string(reason) + "\n");
}

// Decodes the five named XML entities in one pass and never rescans its own output: "&amp;lt;"
// becomes "&lt;", not "<". Other references, numeric ones included, are copied unchanged.
std::string unescape_xml(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.substr(i).starts_with(entity)) {
        out.push_back(c);
        // Leaves i on the entity's last character, because the loop's ++i then steps past it; for
        // "&lt;" at 0, i becomes 3 and then 4.
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back('&');
  }
  return out;
}

// The team is optional because a plist without one is still readable: describe prints "not set"
// for it, while verify refuses it.
struct BundleInfo {
  std::string identifier;
  std::string executable;
  std::optional<std::string> team;
};

// An Info.plist is a few kilobytes.
constexpr std::uint64_t kMaxPlistBytes = 1024 * 1024;

// Why a file of the bundle could not be opened or read.
struct Unread {
  ReadFailure failure = ReadFailure::Content;
  std::string reason;
};

// The class comes from the error code, while the reason is the text a person reads; callers choose
// the status from the class and never from the text.
Unread unread(const files::IoError& error, std::string reason) {
  return {read_failure_of(error.code), std::move(reason)};
}

// The bundle's folder, opened beneath its parent without following a link.
files::Io<files::Folder> open_bundle(files::FileSeam& seam, const fs::path& bundle) {
  const auto parent = CORVENLY_TRY_IO(seam.open_folder(bundle.parent_path()));
  return seam.open_folder_in(parent, bundle.filename().string());
}

// Contents/Info.plist, a regular file opened without blocking; the reason
// when it cannot be read as one.
std::expected<std::string, Unread> read_plist(files::FileSeam& seam, const files::Folder& bundle) {
  const auto contents = seam.open_folder_in(bundle, "Contents");
  if (!contents) {
    // A missing or wrong kind of Contents gets the general format message. Denied and system
    // failures keep the system's text, since they tell more about the computer than about the
    // bundle.
    if (read_failure_of(contents.error().code) == ReadFailure::Content) {
      return std::unexpected(Unread{ReadFailure::Content, "bundle format unrecognized, invalid, or unsuitable"});
    }
    return std::unexpected(unread(contents.error(), "Contents cannot be opened: " + contents.error().text));
  }
  const auto file = seam.open_file(*contents, "Info.plist");
  if (!file) {
    // Tested before the general Content case, because read_failure_of also maps EINVAL to Content
    // and the more exact reason would be lost.
    if (file.error().code == EINVAL) {
      return std::unexpected(Unread{ReadFailure::Content, "Contents/Info.plist is not a regular file"});
    }
    if (read_failure_of(file.error().code) == ReadFailure::Content) {
      return std::unexpected(Unread{ReadFailure::Content, "bundle format unrecognized, invalid, or unsuitable"});
    }
    return std::unexpected(unread(file.error(), "Contents/Info.plist cannot be opened: " + file.error().text));
  }
  auto plist = files::read_all(seam, *file, kMaxPlistBytes);
  if (!plist) return std::unexpected(unread(plist.error(), "Contents/Info.plist cannot be read: " + plist.error().text));
  return std::move(*plist);
}

std::expected<BundleInfo, Unread> read_info(files::FileSeam& seam, const files::Folder& bundle) {
  auto plist = read_plist(seam, bundle);
  if (!plist) return std::unexpected(std::move(plist).error());
  auto identifier = plist_string(*plist, "CFBundleIdentifier");
  auto executable = plist_string(*plist, "CFBundleExecutable");
  // Both keys are required here, so callers can use the two strings without testing them. The team
  // is passed on as found, present or not.
  if (!identifier || !executable) {
    return std::unexpected(Unread{ReadFailure::Content, "bundle format unrecognized, invalid, or unsuitable"});
  }
  return BundleInfo{std::move(*identifier), std::move(*executable), plist_string(*plist, kTeamIdentifierKey)};
}

// A file that could not be read for a failure of the system says nothing
// of the bundle: the run ends with its own status, never as a refusal.
process::Output unread_exit(const fs::path& bundle, const Unread& why) {
  // Denied shares status 1 with Content; System alone gets kReadFailedExitStatus.
  return exit_with(why.failure == ReadFailure::System ? kReadFailedExitStatus : 1,
                   bundle.string() + ": " + why.reason + "\n");
}

// `=identifier "ID" and anchor apple generic and certificate leaf[subject.OU] = "TEAM"`
std::optional<std::pair<std::string, std::string>> parse_requirement(std::string_view req) {
  constexpr std::string_view kHead = "=identifier \"";
  constexpr std::string_view kMiddle =
      "\" and anchor apple generic and certificate leaf[subject.OU] = \"";
  if (!req.starts_with(kHead) || !req.ends_with("\"")) return std::nullopt;
  req.remove_prefix(kHead.size());
  req.remove_suffix(1);
  // Splits at the first occurrence of the fixed middle text: an identifier a.b and a team T1 come
  // back as the pair {"a.b", "T1"}. The values are copied out, so they outlive the argument.
  const auto middle = req.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(req.substr(0, middle)),
                   std::string(req.substr(middle + kMiddle.size()))};
}

// What a start loads from the bundle, checked as the loader would take it:
// an ELF file of this computer's processor, opened once and read from that
// descriptor.
struct Loadable {
  enum class Verdict { Fits, Missing, OtherProcessor, NotRead } verdict = Verdict::Missing;
  std::string detail;  // the machine with OtherProcessor; the system's text with NotRead
};

// Keeps system failures apart. Every other class falls back to the default verdict, Missing, which
// verify turns into a refusal with status 1.
Loadable not_read(const files::IoError& error) {
  if (read_failure_of(error.code) != ReadFailure::System) return {};
  return {Loadable::Verdict::NotRead, error.text};
}

// Opens the file once and judges mode and header from that one handle, so a file swapped in under
// the same name between the two tests can't mix the answers. Any path without a positive match
// returns Missing.
Loadable check_loadable(files::FileSeam& seam, const files::Folder& folder, const std::string& name,
                        bool shared_object, const std::optional<ElfTarget>& target) {
  const auto file = seam.open_file(folder, name);
  if (!file) return not_read(file.error());
  // A program must be executable; a module only readable.
  if (!shared_object && (file->status().mode & 0111) == 0) return {};
  std::byte header[kElfHeaderBytes] = {};
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so this goes on from offset got until the header is
  // full or a read returns 0 at the end of the file. A short file is then judged by the got bytes
  // alone, not by the zeros behind them.
  while (got < sizeof header) {
    const auto n = seam.read(*file, got, std::span(header + got, sizeof header - got));
    if (!n) return not_read(n.error());
    if (*n == 0) break;
    got += *n;
  }
  // Without a known processor to compare with, nothing can be shown to fit, so the file counts as
  // Missing.
  if (!target) return {};
  switch (elf_fit(std::span(header, got), shared_object, *target)) {
    case ElfFit::Fits:
      return {Loadable::Verdict::Fits, {}};
    case ElfFit::OtherProcessor:
      return {Loadable::Verdict::OtherProcessor, describe_machine(std::span(header, got))};
    case ElfFit::NotElf:
      break;
  }
  return {};
}

// Runs the tests in a fixed order: the requirement's form, the folder, special entries, the plist,
// the program, the page bridge, links, and last the identity. Later steps use handles and values
// that earlier ones proved present, so moving a step can lead to reading an empty result.
process::Output verify(files::FileSeam& seam, const fs::path& bundle, std::string_view requirement) {
  const auto wanted = parse_requirement(requirement);
  if (!wanted) return refuse(bundle, "the requirement names no identifier and team");
  const auto parent = seam.open_folder(bundle.parent_path());
  if (!parent) return unread_exit(bundle, unread(parent.error(), "not a bundle folder: " + parent.error().text));
  const auto entry = seam.entry(*parent, bundle.filename().string());
  // The swap copies the bundle itself, and a copied link is no bundle.
  if (entry && *entry && (*entry)->kind == files::Kind::Link) {
    return refuse(bundle, "the bundle is a symbolic link, not a folder");
  }
  const auto folder = seam.open_folder_in(*parent, bundle.filename().string());
  if (!folder) return unread_exit(bundle, unread(folder.error(), "not a bundle folder: " + folder.error().text));
  // Nothing that could block a reader or reach a device, anywhere.
  const auto special = find_special_entry(seam, *folder);
  if (!special) return refuse(bundle, special.error());
  // The outer value says whether the walk succeeded, the inner one whether it found something; the
  // second star reads the path that was found.
  if (*special) return refuse(bundle, **special + " is a pipe, socket or device, not a file of a bundle");
  const auto info = read_info(seam, *folder);
  if (!info) return unread_exit(bundle, info.error());
  const fs::path executable = fs::path(info->executable).filename();
  const auto target = running_elf_target();
  const auto macos = seam.open_folder_in(*folder, "Contents/MacOS");
  const Loadable program =
      executable.empty() || executable != fs::path(info->executable) || !macos
          ? Loadable{}
          : check_loadable(seam, *macos, executable.string(), false, target);
  if (program.verdict == Loadable::Verdict::OtherProcessor) {
    return exit_with(kOtherProcessorExitStatus, bundle.string() + ": main executable Contents/MacOS/" + info->executable +
                                              " is built for another processor (" + program.detail + ")\n");
  }
  if (program.verdict == Loadable::Verdict::NotRead) {
    return unread_exit(bundle, {ReadFailure::System, "main executable Contents/MacOS/" + info->executable +
                                                         " cannot be read: " + program.detail});
  }
  // Past this point macos is known to be open, because Fits comes only from check_loadable, which
  // needed it. The bridge lookup below relies on that.
  if (program.verdict != Loadable::Verdict::Fits) {
    return refuse(bundle, "main executable Contents/MacOS/" + info->executable +
                              " is missing or not an executable file");
  }
  // A start ends at once without the page bridge beside the program, and
  // WebKit loads every module in its folder.
  const std::string bridge_path =
      "Contents/MacOS/" + std::string(kPageBridgeFolder) + "/" + std::string(kPageBridgeFile);
  const auto bridge = seam.open_folder_in(*macos, kPageBridgeFolder);
  // The module is checked as a shared object, so its execute bits are not looked at.
  const Loadable module = bridge ? check_loadable(seam, *bridge, std::string(kPageBridgeFile), true, target)
                                 : Loadable{};
  if (module.verdict == Loadable::Verdict::OtherProcessor) {
    return exit_with(kOtherProcessorExitStatus, bundle.string() + ": the page bridge " + bridge_path +
                                              " is built for another processor (" + module.detail + ")\n");
  }
  if (module.verdict == Loadable::Verdict::NotRead) {
    return unread_exit(bundle, {ReadFailure::System, "the page bridge " + bridge_path + " cannot be read: " +
                                                         module.detail});
  }
  if (module.verdict != Loadable::Verdict::Fits) {
    return refuse(bundle, "the page bridge " + bridge_path + " is missing or not a module");
  }
  // A Fits verdict for the module means bridge was opened, so it can be used here without another
  // test.
  const auto beside = seam.list(*bridge);
  if (!beside) return refuse(bundle, "the page bridge's folder cannot be read: " + beside.error().text);
  for (const auto& other : *beside) {
    // Only the last extension counts: "extra.so" is refused, while "extra.so.1" has the extension
    // ".1" and passes.
    if (other.name != kPageBridgeFile && fs::path(other.name).extension() == ".so") {
      return refuse(bundle, "the page bridge's folder holds another module, " + other.name +
                                ", which would run every command twice");
    }
  }
  const auto link = find_escaping_link(bundle);
  if (!link) return refuse(bundle, link.error());
  if (*link) return refuse(bundle, "link " + (*link)->string() + " points outside the bundle");
  // A missing team is unequal to every string, even an empty one, so a plist without the team key
  // can't satisfy any requirement.
  if (info->identifier != wanted->first || info->team != wanted->second) {
    return refuse(bundle, "identifier or team does not satisfy the requirement");
  }
  return exit_with(0, bundle.string() + ": valid on disk\n" + bundle.string() +
                          ": satisfies its requirement\n");
}

// Reports what the plist says without looking at the program, the bridge or the links, so status 0
// here doesn't mean that verify would pass.
process::Output describe(files::FileSeam& seam, const fs::path& bundle) {
  const auto folder = open_bundle(seam, bundle);
  if (!folder) return unread_exit(bundle, unread(folder.error(), "not a bundle folder: " + folder.error().text));
  const auto info = read_info(seam, *folder);
  if (!info) return unread_exit(bundle, info.error());
  return exit_with(0, "Executable=" + (bundle / "Contents" / "MacOS" / info->executable).string() +
                          "\nIdentifier=" + info->identifier +
                          "\nFormat=app bundle\nTeamIdentifier=" + info->team.value_or("not set") +
                          "\nSignature=none\n");
}

}  // namespace

// A plain text search, not an XML parse: the first matching key decides, and if no <string>
// follows it after white space, later ones are not tried. For "<key>K</key>
// <string>a&amp;b</string>" and the name K the result is "a&b"; an empty <string> gives an empty
// text, not nullopt.
std::optional<std::string> plist_string(std::string_view plist, std::string_view name) {
  const std::string key = "<key>" + std::string(name) + "</key>";
  const auto at = plist.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text::trim_start(plist.substr(at + key.size()));
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  if (!rest.starts_with(kOpen)) return std::nullopt;
  rest.remove_prefix(kOpen.size());
  const auto close = rest.find(kClose);
  if (close == std::string_view::npos) return std::nullopt;
  return unescape_xml(rest.substr(0, close));
}

ReadFailure read_failure_of(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EINVAL:
    case EISDIR:
    case EFBIG:
      return ReadFailure::Content;
    case EACCES:
    case EPERM:
      return ReadFailure::Denied;
    // Codes not listed count as failures of the system, so an unfamiliar error is never blamed on
    // the bundle.
    default:
      return ReadFailure::System;
  }
}

namespace {

// Carries the three read classes over to update causes one for one, so a caller can tell a bad
// bundle from a file it could not read.
std::unexpected<UpdateError> not_named(const Unread& why) {
  const UpdateCause cause = why.failure == ReadFailure::System   ? UpdateCause::ReadFailed
                            : why.failure == ReadFailure::Denied ? UpdateCause::Unreadable
                                                                 : UpdateCause::NotOffered;
  return fail_update(UpdateError::verification(why.reason).because(cause));
}

// Takes the result of opening rather than an open folder, so both read_bundle_release overloads
// report a failed open in the same way.
UpdateResult<BundleRelease> release_in(files::FileSeam& seam, const files::Io<files::Folder>& folder) {
  if (!folder) return not_named(unread(folder.error(), "not a bundle folder: " + folder.error().text));
  const auto plist = read_plist(seam, *folder);
  if (!plist) return not_named(plist.error());
  const auto version = plist_string(*plist, kBundleVersionKey);
  const auto build_text = plist_string(*plist, kBundleBuildKey);
  // A version of nothing but white space counts as absent. The version is tested before the build,
  // so a plist that lacks both reports the version.
  if (!version || text::is_blank(*version)) {
    return not_named({ReadFailure::Content,
                      "Contents/Info.plist names no version (" + std::string(kBundleVersionKey) + ")"});
  }
  // White space around the number is dropped first, so " 42 " gives 42; a missing key and text
  // that does not parse both end in the same error.
  const auto build = build_text ? parse_decimal_u64(text::trim(*build_text), false) : std::nullopt;
  if (!build) {
    return not_named({ReadFailure::Content,
                      "Contents/Info.plist names no build number (" + std::string(kBundleBuildKey) + ")"});
  }
  return BundleRelease{std::string(text::trim(*version)), *build};
}

}  // namespace

UpdateResult<BundleRelease> read_bundle_release(const fs::path& bundle, files::FileSeam& seam) {
  return release_in(seam, open_bundle(seam, bundle));
}

UpdateResult<BundleRelease> read_bundle_release(const files::Folder& parent, std::string_view name,
                                                files::FileSeam& seam) {
  return release_in(seam, seam.open_folder_in(parent, name));
}

// Build numbers must be equal first; version texts go through same_version, so the comparison is
// not one of raw strings, unlike BundleRelease's own ==.
bool same_release(const BundleRelease& a, const BundleRelease& b) {
  return a.build == b.build && same_version(a.version, b.version);
}

// Matches the arguments by exact count and position. Unknown ones give status 2, not an error
// Result, so callers must look at the exit code to learn the outcome.
Result<process::Output> BundleCheckTool::run(const std::vector<std::string>& args) const {
  if (args.size() == 6 && args[0] == "--verify" && args[1] == "--deep" && args[2] == "--strict" &&
      args[3] == "-R") {
    return verify(*seam_, args[5], args[4]);
  }
  if (args.size() == 3 && args[0] == "-dv" && args[1] == "--verbose=4") return describe(*seam_, args[2]);
  return exit_with(2, "usage: --verify --deep --strict -R <requirement> <bundle> | -dv --verbose=4 <bundle>\n");
}

const BundleCheckTool& BundleCheckTool::instance() {
  // Built on the first call and shared afterwards; the language makes that first construction
  // happen once even when threads race for it.
  static const BundleCheckTool tool;
  return tool;
}

}  // namespace corvenly::updater
