#include "vault/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// Canonical form of the nearest existing ancestor (the path itself when it
// exists), with the missing components joined on. A link anywhere in the
// existing part is therefore followed before the checks.
Result<fs::path> resolve(const fs::path& input) {
  fs::path existing = input;
  std::vector<fs::path> missing;
  while (!exists_following_links(existing)) {
    if (!existing.has_relative_path()) break;  // the root itself
    if (existing.has_filename()) missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  std::error_code ec;
  fs::path out = fs::canonical(existing, ec);
  if (ec) return fail(ec.message());
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (*it != ".") out /= *it;
  }
  return out;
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
  const auto where = [](std::string_view path) {
    auto resolved = resolve(fs::path(path));
    return resolved ? resolved->lexically_normal() : fs::path(path).lexically_normal();
  };
  const auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      if (!c.empty() && c != ".") out.push_back(c.native());
    }
    return out;
  };
  const auto a = parts(where(markdown));
  const auto b = parts(where(watched));
  const std::size_t shared = std::min(a.size(), b.size());
  if (std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(shared), b.begin())) {
    return fail(std::string(kFoldersInsideEachOther));
  }
  return ok();
}

}  // namespace corvenly::vault
