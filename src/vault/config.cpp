#include "vault/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/text.hpp"

namespace corvenly::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExpecting = "struct VaultConfig";
constexpr std::string_view kExpectingArray = "struct VaultConfig with 3 elements";

constexpr std::string_view kChooseFirst = "Choose a folder first.";
constexpr std::string_view kNoDotDot = "Use the full path to the folder, without \"..\".";
constexpr std::string_view kFullPath = "Use the full path to the folder.";
constexpr std::string_view kSystemFolder =
    "That folder is part of macOS. Choose a folder in your home folder.";
constexpr std::string_view kKeyFolder = "That folder holds sign-in keys. Choose another folder.";

// Folders of the operating system: those of the documents plus Linux's own.
constexpr std::array<std::string_view, 13> kSystemFolders = {
    "/etc",  "/private/etc", "/System", "/usr",  "/bin", "/sbin", "/var/db", "/private/var/db",
    "/proc", "/sys",         "/dev",    "/boot", "/run"};

// Folders that hold sign-in keys, as runs of whole components anywhere in
// the path (the Linux keyring folder is ~/.local/share/keyrings).
const std::vector<std::vector<std::string_view>>& key_folders() {
  static const std::vector<std::vector<std::string_view>> folders = {
      {".ssh"}, {".aws"}, {".kube"}, {".gnupg"}, {"Keychains"}, {".local", "share", "keyrings"}};
  return folders;
}

bool is_system_folder(std::string_view resolved) {
  for (const auto prefix : kSystemFolders) {
    if (resolved == prefix) return true;
    if (resolved.size() > prefix.size() && resolved.starts_with(prefix) &&
        resolved[prefix.size()] == '/') {
      return true;
    }
  }
  return false;
}

bool holds_keys(const fs::path& resolved) {
  std::vector<std::string> parts;
  for (const auto& c : resolved.relative_path()) {
    if (!c.empty()) parts.push_back(c.native());
  }
  for (const auto& run : key_folders()) {
    for (std::size_t i = 0; i + run.size() <= parts.size(); ++i) {
      bool all = true;
      for (std::size_t k = 0; k < run.size() && all; ++k) all = parts[i + k] == run[k];
      if (all) return true;
    }
  }
  return false;
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The canonical form of the nearest existing ancestor (the path itself
// when it exists) and the missing components below it, in order.
struct Resolved {
  fs::path existing;
  std::vector<fs::path> missing;
};
Result<Resolved> resolve_parts(const fs::path& input) {
  fs::path existing = input;
  std::vector<fs::path> missing;
  while (!exists_following_links(existing)) {
    if (!existing.has_relative_path()) break;  // the root itself
    if (existing.has_filename() && existing.filename() != ".") missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  std::error_code ec;
  fs::path out = fs::canonical(existing, ec);
  if (ec) return fail(ec.message());
  std::reverse(missing.begin(), missing.end());
  return Resolved{std::move(out), std::move(missing)};
}

// The same joined: a link anywhere in the existing part is therefore
// followed before the checks.
Result<fs::path> resolve(const fs::path& input) {
  Resolved parts = CORVENLY_TRY(resolve_parts(input));
  for (const auto& c : parts.missing) parts.existing /= c;
  return parts.existing;
}

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    if (!c.empty() && c != "." && c != "/") out.push_back(c.native());
  }
  return out;
}

bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& head) {
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

// A mount table field: "\040" and the like are the characters escaped.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Where a folder is as its file system sees it, whatever mount shows it
// where: the file system's device and the path inside it. A folder bound
// (mounted) at a second place is so found at its first. None when the
// mount table cannot be read.
struct Within {
  std::string device;  // "major:minor"
  std::vector<std::string> path;
};
// And the file systems' folders mounted below it: what each shows there.
struct Mounts {
  std::optional<Within> within;
  std::vector<Within> below;
};
Mounts mounts_of(const fs::path& canonical) {
  std::ifstream table("/proc/thread-self/mountinfo");
  if (!table) table.open("/proc/self/mountinfo");
  if (!table) return {};
  const std::vector<std::string> target = components(canonical);
  Mounts out;
  std::size_t best_depth = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    const std::vector<std::string> at = components(fs::path(unescape(point)));
    if (at.size() > target.size() && starts_with(at, target)) {
      out.below.push_back(Within{device, components(fs::path(unescape(root)))});
      continue;
    }
    if (!starts_with(target, at)) continue;
    // The deepest mount over the path, the last of equals (it hides the others).
    if (out.within && at.size() < best_depth) continue;
    Within found{device, components(fs::path(unescape(root)))};
    found.path.insert(found.path.end(), target.begin() + static_cast<std::ptrdiff_t>(at.size()), target.end());
    out.within = std::move(found);
    best_depth = at.size();
  }
  return out;
}

// A folder by its identity: that of the folder (or, not made yet, of its
// nearest existing ancestor, with the missing names below it) and of each
// folder above it.
struct Place {
  std::vector<files::Identity> chain;  // the existing folder first, up to "/"
  std::vector<std::string> missing;
  std::optional<Within> within;
  std::vector<Within> below;  // what the mounts below it show
};
std::optional<Place> place_of(std::string_view path) {
  auto resolved = resolve_parts(fs::path(path));
  if (!resolved) return std::nullopt;
  Place place;
  for (const auto& c : resolved->missing) place.missing.push_back(c.native());
  for (fs::path p = resolved->existing;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    place.chain.push_back(files::Identity{st.st_dev, st.st_ino});
    if (!p.has_relative_path()) break;
  }
  Mounts mounts = mounts_of(resolved->existing);
  if (mounts.within) {
    mounts.within->path.insert(mounts.within->path.end(), place.missing.begin(), place.missing.end());
    place.within = std::move(mounts.within);
  }
  place.below = std::move(mounts.below);
  return place;
}

// Whether `inner` is `outer` or inside it.
bool inside_or_same(const Place& inner, const Place& outer) {
  if (outer.missing.empty()) {
    if (std::find(inner.chain.begin(), inner.chain.end(), outer.chain.front()) != inner.chain.end()) return true;
  } else if (inner.chain.front() == outer.chain.front() && starts_with(inner.missing, outer.missing)) {
    return true;
  }
  if (!inner.within) return false;
  if (outer.within && inner.within->device == outer.within->device &&
      starts_with(inner.within->path, outer.within->path)) {
    return true;
  }
  // A folder mounted below `outer` that shows `inner`, a folder around it,
  // or a part of it: writing there writes into `inner`.
  for (const auto& shown : outer.below) {
    if (shown.device == inner.within->device &&
        (starts_with(inner.within->path, shown.path) || starts_with(shown.path, inner.within->path))) {
      return true;
    }
  }
  return false;
}

}  // namespace

json::OrderedJson VaultConfig::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["enabled"] = enabled;
  out["vault_root_path"] = vault_root_path ? json::OrderedJson(*vault_root_path) : nullptr;
  out["watched_intake_path"] =
      watched_intake_path ? json::OrderedJson(*watched_intake_path) : nullptr;
  return out;
}

std::string VaultConfig::to_json_text() const { return json::dump(to_json()); }

Result<VaultConfig> VaultConfig::from_json(const json::Json& value) {
  const auto view = CORVENLY_TRY(json::RecordView<json::Json>::open(value, kExpecting));
  if (view.is_array() && (view.array_size() < 1 || view.array_size() > 3)) {
    return fail(json::invalid_length(view.array_size(), kExpectingArray));
  }
  VaultConfig out;
  const json::Json* enabled = view.get("enabled", 0);
  if (enabled == nullptr) return fail(json::missing_field("enabled"));
  out.enabled = CORVENLY_TRY(json::read_bool(*enabled));
  out.vault_root_path = CORVENLY_TRY(json::read_optional_string(view.get("vault_root_path", 1)));
  out.watched_intake_path =
      CORVENLY_TRY(json::read_optional_string(view.get("watched_intake_path", 2)));
  return out;
}

const json::Shape& VaultConfig::shape() {
  static const json::Shape shape =
      json::Shape::record({{"enabled"}, {"vault_root_path"}, {"watched_intake_path"}});
  return shape;
}

Result<VaultConfig> VaultConfig::parse(std::string_view text) {
  const json::Json value = CORVENLY_TRY(json::parse(text, shape()));
  return from_json(value);
}

Result<fs::path> validate_safe_user_directory(std::string_view path) {
  if (path.empty()) return fail(std::string(kChooseFirst));
  const fs::path input(path);
  for (const auto& c : input) {
    if (c == "..") return fail(std::string(kNoDotDot));
  }
  // A relative path would be resolved against wherever the process runs.
  if (!input.is_absolute()) return fail(std::string(kFullPath));

  const fs::path resolved = CORVENLY_TRY(resolve(input));
  if (is_system_folder(text::lossy_utf8(resolved.native())))
    return fail(std::string(kSystemFolder));
  if (holds_keys(resolved)) return fail(std::string(kKeyFolder));
  return resolved;
}

Result<fs::path> check_opened_folder(const files::Folder& folder) {
  auto where = files::path_of(folder);
  if (!where) return fail(std::move(where).error().text);
  return validate_safe_user_directory(where->native());
}

Result<files::Folder> open_safe_folder(files::FileSeam& seam, std::string_view path) {
  const fs::path resolved = CORVENLY_TRY(validate_safe_user_directory(path));
  auto folder = seam.open_folder(resolved);
  if (!folder) return fail(std::move(folder).error().text);
  CORVENLY_TRY_VOID(check_opened_folder(*folder));
  return std::move(*folder);
}

Result<void> check_folders_apart(std::string_view markdown, std::string_view watched) {
  const auto a = place_of(markdown);
  const auto b = place_of(watched);
  if (a && b) {
    if (inside_or_same(*a, *b) || inside_or_same(*b, *a)) return fail(std::string(kFoldersInsideEachOther));
    return ok();
  }
  // Paths that cannot be resolved are compared as given.
  const auto where = [](std::string_view path) {
    auto resolved = resolve(fs::path(path));
    return components(resolved ? resolved->lexically_normal() : fs::path(path).lexically_normal());
  };
  const auto pa = where(markdown);
  const auto pb = where(watched);
  if (starts_with(pa, pb) || starts_with(pb, pa)) return fail(std::string(kFoldersInsideEachOther));
  return ok();
}

}  // namespace corvenly::vault
