// The folder choices, leaving a Markdown folder the person moved away from,
// and the retry of the files that had to stay there.
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/text.hpp"
#include "engine/desktop_engine.hpp"
#include "engine/locked.hpp"
#include "vault/config.hpp"

namespace corvenly::engine {
namespace {

constexpr std::string_view kCouldNotCreate = "Could not create that folder: ";

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The trimmed text of a folder choice; none when absent or blank.
std::optional<std::string> trimmed_folder(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const std::string_view trimmed = text::trim(*path);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string_view> folder_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && (part != "." || start == 0)) out.push_back(part);
    start = end + 1;
  }
  return out;
}

// The Markdown folder of the choices is created as given, with its parents.
Result<void> create_markdown_folder(files::FileSeam& files, const VaultConfig& config) {
  if (!config.enabled || !trimmed_folder(config.vault_root_path)) return ok();
  if (auto made = files.open_folder(*config.vault_root_path, /*create=*/true); !made) {
    return fail(std::string(kCouldNotCreate) + made.error().text + ".");
  }
  return ok();
}

}  // namespace

bool same_vault_folder(std::string_view a, std::string_view b) {
  return folder_components(a) == folder_components(b);
}

Result<VaultConfig> DesktopEngine::set_vault_config(const VaultConfig& config,
                                                    const std::optional<std::string>& user_id) {
  (void)user_id;  // carried along by the page; it changes nothing here
  // The check only accepts or refuses; the paths are stored as given.
  for (const auto* path : {&config.vault_root_path, &config.watched_intake_path}) {
    if (trimmed_folder(*path)) CORVENLY_TRY(vault::validate_safe_user_directory(**path));
  }
  // A watched folder inside the Markdown folder uploads the copies, which
  // the sync brings back as new items, which are copied, in a loop.
  if (trimmed_folder(config.vault_root_path) && trimmed_folder(config.watched_intake_path)) {
    CORVENLY_TRY_VOID(vault::check_folders_apart(*config.vault_root_path, *config.watched_intake_path));
  }
  CORVENLY_TRY_VOID(create_markdown_folder(*files_, config));

  auto work = vault_lock.lock();
  if (!work) return fail(std::move(work).error());

  std::optional<std::string> previous;
  vault::LedgerMap ledger;
  CORVENLY_TRY_VOID(with_store([&](db::LocalDatabase& db) -> Result<void> {
    const VaultConfig stored = CORVENLY_TRY(load_vault_config(db));
    previous = trimmed_folder(stored.vault_root_path);
    const auto ids = CORVENLY_TRY(db.vault_item_ids());
    ledger = CORVENLY_TRY(db.vault_files_for(ids));
    return ok();
  }));

  const auto next = trimmed_folder(config.vault_root_path);
  if (config.enabled && next && previous && !ledger.empty() &&
      !same_vault_folder(*next, *previous)) {
    CORVENLY_TRY_VOID(leave_previous_vault_root(*previous, ledger));
    // Pruning the folders emptied in the old folder may have taken the new
    // one with it when it lies inside the old one; the choice must exist.
    CORVENLY_TRY_VOID(create_markdown_folder(*files_, config));
  }

  CORVENLY_TRY_VOID(with_store([&](db::LocalDatabase& db) {
    return db.set_setting(kVaultConfigKey, config.to_json_text());
  }));
  retry_previous_vault_roots();
  return config;
}

Result<void> DesktopEngine::leave_previous_vault_root(const std::string& previous,
                                                      const vault::LedgerMap& ledger, bool signing_out) {
  std::vector<db::VaultFileRecord> left_behind;
  if (previous.empty()) {
    // No folder (a sign-out without one chosen): the rows name files nowhere.
  } else if (!is_directory(previous)) {
    // Not there now (an unmounted volume, say): every file waits for it.
    for (const auto& [id, record] : ledger) left_behind.push_back(record);
  } else if (auto folder = vault::open_safe_folder(*files_, previous)) {
    std::vector<std::string> ids;
    for (const auto& [id, record] : ledger) ids.push_back(id);
    const auto [report, changes] = vault::remove_documents(*files_, *folder, ids, ledger);
    std::set<std::string> handled;
    for (const auto& change : changes) {
      if (const auto* forget = std::get_if<db::LedgerChange::Forget>(&change.change)) {
        handled.insert(forget->item_id);
      }
    }
    for (const auto& [id, record] : ledger) {
      if (!handled.contains(id)) left_behind.push_back(record);
    }
  }
  // A folder that now fails the check is neither touched nor remembered.

  std::vector<std::string> forget_ids;
  for (const auto& [id, record] : ledger) forget_ids.push_back(id);
  return with_store([&](db::LocalDatabase& db) {
    return db.leave_vault_root(previous, left_behind, forget_ids,
                               signing_out ? db::LeftBy::SignOut : db::LeftBy::FolderChange);
  });
}

void DesktopEngine::retry_previous_vault_roots() {
  std::optional<std::string> current;
  std::vector<db::LeftBehindFile> rows;
  const auto read = with_store([&](db::LocalDatabase& db) -> Result<void> {
    if (auto config = load_vault_config(db)) current = trimmed_folder(config->vault_root_path);
    rows = CORVENLY_TRY(db.vault_files_left_behind());
    return ok();
  });
  if (!read) return;

  std::map<std::string, vault::LedgerMap> groups;
  for (auto& [root, record, left_by] : rows) {
    if (current && same_vault_folder(root, *current) && left_by == db::LeftBy::FolderChange) {
      // The person chose this folder again: its files are tracked again.
      (void)with_store([&](db::LocalDatabase& db) { return db.take_back_vault_file(root, record); });
      continue;
    }
    std::string id = record.item_id;
    groups[root].insert_or_assign(std::move(id), std::move(record));
  }

  for (const auto& [root, group] : groups) {
    if (!is_directory(root)) continue;
    const auto folder = vault::open_safe_folder(*files_, root);
    if (!folder) continue;
    std::vector<std::string> ids;
    for (const auto& [id, record] : group) ids.push_back(id);
    const auto [report, changes] = vault::remove_documents(*files_, *folder, ids, group);
    const auto forgotten = with_store([&](db::LocalDatabase& db) -> Result<void> {
      for (const auto& change : changes) {
        if (const auto* forget = std::get_if<db::LedgerChange::Forget>(&change.change)) {
          (void)db.forget_left_behind_vault_file(root, forget->item_id);
        }
      }
      return ok();
    });
    if (!forgotten) return;
  }
}

}  // namespace corvenly::engine
