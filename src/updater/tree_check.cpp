#include "updater/tree_check.hpp"

#include <algorithm>
#include <system_error>

namespace corvenly::updater {
namespace {

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Result<std::optional<std::string>> special_below(files::FileSeam& seam, const files::Folder& folder,
                                                 const std::string& prefix) {
  const auto entries = seam.list(folder);
  if (!entries) return fail((prefix.empty() ? "." : prefix) + ": " + entries.error().text);
  for (const auto& entry : *entries) {
    const std::string shown = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.status.kind == files::Kind::Other) return std::optional<std::string>(shown);
    if (entry.status.kind != files::Kind::Folder) continue;
    const auto inner = seam.open_folder_in(folder, entry.name);
    if (!inner) return fail(shown + ": " + inner.error().text);
    auto found = special_below(seam, *inner, shown);
    if (!found || *found) return found;
  }
  return std::optional<std::string>{};
}

}  // namespace

Result<std::optional<std::string>> find_special_entry(files::FileSeam& seam, const files::Folder& folder) {
  return special_below(seam, folder, "");
}

Result<std::optional<std::filesystem::path>> find_escaping_link(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  fs::recursive_directory_iterator it(real_root, fs::directory_options::none, ec);
  if (ec) return fail(ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    // Absolute targets are refused even when they point inside: the tree is
    // copied elsewhere later, and they would then point back here.
    bool escapes = ec || target.is_absolute();
    if (!escapes) {
      // Resolved through the real tree, so a ".." after another link counts.
      const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, ec);
      escapes = ec || !is_within(resolved, real_root);
    }
    if (escapes) return std::optional<fs::path>(it->path().lexically_relative(real_root));
  }
  if (ec) return fail(ec.message());
  return std::optional<fs::path>{};
}

}  // namespace corvenly::updater
