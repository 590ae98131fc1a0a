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

}  // namespace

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
