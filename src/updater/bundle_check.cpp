#include "updater/bundle_check.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/text.hpp"
#include "updater/tree_check.hpp"

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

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
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back('&');
  }
  return out;
}

struct BundleInfo {
  std::string identifier;
  std::string executable;
  std::optional<std::string> team;
};

std::optional<BundleInfo> read_info(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto identifier = plist_string(plist, "CFBundleIdentifier");
  auto executable = plist_string(plist, "CFBundleExecutable");
  if (!identifier || !executable) return std::nullopt;
  return BundleInfo{std::move(*identifier), std::move(*executable),
                    plist_string(plist, kTeamIdentifierKey)};
}

// `=identifier "ID" and anchor apple generic and certificate leaf[subject.OU] = "TEAM"`
std::optional<std::pair<std::string, std::string>> parse_requirement(std::string_view req) {
  constexpr std::string_view kHead = "=identifier \"";
  constexpr std::string_view kMiddle =
      "\" and anchor apple generic and certificate leaf[subject.OU] = \"";
  if (!req.starts_with(kHead) || !req.ends_with("\"")) return std::nullopt;
  req.remove_prefix(kHead.size());
  req.remove_suffix(1);
  const auto middle = req.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(req.substr(0, middle)),
                   std::string(req.substr(middle + kMiddle.size()))};
}

bool regular_executable(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

process::Output verify(const fs::path& bundle, std::string_view requirement) {
  const auto wanted = parse_requirement(requirement);
  if (!wanted) return refuse(bundle, "the requirement names no identifier and team");
  std::error_code ec;
  // The swap copies the bundle itself, and a copied link is no bundle.
  if (fs::is_symlink(fs::symlink_status(bundle, ec))) {
    return refuse(bundle, "the bundle is a symbolic link, not a folder");
  }
  if (!fs::is_directory(bundle, ec)) return refuse(bundle, "not a bundle folder");
  const auto info = read_info(bundle);
  if (!info) return refuse(bundle, "bundle format unrecognized, invalid, or unsuitable");
  const fs::path executable = fs::path(info->executable).filename();
  if (executable.empty() || executable != fs::path(info->executable) ||
      !regular_executable(bundle / "Contents" / "MacOS" / executable)) {
    return refuse(bundle, "main executable Contents/MacOS/" + info->executable +
                              " is missing or not an executable file");
  }
  const auto link = find_escaping_link(bundle);
  if (!link) return refuse(bundle, link.error());
  if (*link) return refuse(bundle, "link " + (*link)->string() + " points outside the bundle");
  if (info->identifier != wanted->first || info->team != wanted->second) {
    return refuse(bundle, "identifier or team does not satisfy the requirement");
  }
  return exit_with(0, bundle.string() + ": valid on disk\n" + bundle.string() +
                          ": satisfies its requirement\n");
}

process::Output describe(const fs::path& bundle) {
  const auto info = read_info(bundle);
  if (!info) return refuse(bundle, "bundle format unrecognized, invalid, or unsuitable");
  return exit_with(0, "Executable=" + (bundle / "Contents" / "MacOS" / info->executable).string() +
                          "\nIdentifier=" + info->identifier +
                          "\nFormat=app bundle\nTeamIdentifier=" + info->team.value_or("not set") +
                          "\nSignature=none\n");
}

}  // namespace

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

Result<process::Output> BundleCheckTool::run(const std::vector<std::string>& args) const {
  if (args.size() == 6 && args[0] == "--verify" && args[1] == "--deep" && args[2] == "--strict" &&
      args[3] == "-R") {
    return verify(args[5], args[4]);
  }
  if (args.size() == 3 && args[0] == "-dv" && args[1] == "--verbose=4") return describe(args[2]);
  return exit_with(2, "usage: --verify --deep --strict -R <requirement> <bundle> | -dv --verbose=4 <bundle>\n");
}

const BundleCheckTool& BundleCheckTool::instance() {
  static const BundleCheckTool tool;
  return tool;
}

}  // namespace corvenly::updater
