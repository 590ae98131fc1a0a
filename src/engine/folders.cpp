// Markdown-folder work: writes and removals under the vault lock, and the
// ledger that records what they did.
#include <sys/stat.h>

#include <utility>

#include "common/text.hpp"
#include "engine/desktop_engine.hpp"
#include "engine/locked.hpp"
#include "vault/config.hpp"

namespace corvenly::engine {
namespace {

constexpr std::string_view kChooseMarkdownFolder = "Choose a Markdown folder first.";
constexpr std::string_view kFolderGone =
    "Your Markdown folder is not there anymore. Choose it again.";

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::filesystem::path> DesktopEngine::vault_root() {
  const VaultConfig config =
      CORVENLY_TRY(with_store([](db::LocalDatabase& db) { return load_vault_config(db); }));
  if (!config.vault_root_path || text::is_blank(*config.vault_root_path)) {
    return fail(std::string(kChooseMarkdownFolder));
  }
  // Existence is tested on the text as stored: surrounding spaces are part
  // of the name.
  if (!is_directory(*config.vault_root_path)) return fail(std::string(kFolderGone));
  return vault::validate_safe_user_directory(*config.vault_root_path);
}

Result<files::Folder> DesktopEngine::open_vault_root() {
  const std::filesystem::path root = CORVENLY_TRY(vault_root());
  // Opened once; checked again where the open led, since a link in the
  // choice may point elsewhere now than at the check.
  return vault::open_safe_folder(*files_, root.native());
}

Result<vault::VaultWriteReport> DesktopEngine::vault_write(
    const std::vector<vault::VaultDocument>& documents,
    std::optional<SessionGeneration> sent_under) {
  auto work = vault_lock.lock();
  if (!work) return fail(std::move(work).error());
  // Before any folder is looked at, and again where the file work begins.
  CORVENLY_TRY_VOID(check_sent_under(sent_under));
  retry_previous_vault_roots();
  const files::Folder root = CORVENLY_TRY(open_vault_root());

  std::vector<std::string> ids;
  ids.reserve(documents.size());
  for (const auto& document : documents) ids.push_back(document.item_id);
  // The generation moves under the store lock: checked in this hold, the
  // write is for the person it was begun for, or nothing is written.
  const vault::LedgerMap ledger = CORVENLY_TRY(with_store([&](db::LocalDatabase& db) -> Result<vault::LedgerMap> {
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    return db.vault_files_for(ids);
  }));

  const std::string now = clock().now_iso();
  auto [report, changes] = vault::write_documents(*files_, root, documents, ledger, now);
  CORVENLY_TRY_VOID(apply_ledger(std::move(changes)));
  return std::move(report);
}

Result<vault::VaultRemoveReport> DesktopEngine::vault_remove(
    const std::vector<std::string>& item_ids, std::optional<SessionGeneration> sent_under) {
  auto work = vault_lock.lock();
  if (!work) return fail(std::move(work).error());
  CORVENLY_TRY_VOID(check_sent_under(sent_under));
  return remove_markdown_copies(item_ids, sent_under);
}

Result<vault::VaultRemoveReport> DesktopEngine::remove_markdown_copies(
    const std::vector<std::string>& item_ids, std::optional<SessionGeneration> sent_under) {
  retry_previous_vault_roots();
  if (item_ids.empty()) return vault::VaultRemoveReport{};
  const files::Folder root = CORVENLY_TRY(open_vault_root());

  const vault::LedgerMap ledger = CORVENLY_TRY(with_store([&](db::LocalDatabase& db) -> Result<vault::LedgerMap> {
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    return db.vault_files_for(item_ids);
  }));
  auto [report, changes] = vault::remove_documents(*files_, root, item_ids, ledger);
  CORVENLY_TRY_VOID(apply_ledger(std::move(changes)));
  return std::move(report);
}

Result<void> DesktopEngine::apply_ledger(std::vector<db::LedgerChange> changes) {
  // One transaction, so a failure part-way never records half a write: the
  // ledger stays as it was and the next write sees the same rows.
  return with_store(
                   [&](db::LocalDatabase& db) { return db.apply_ledger_batch(changes); });
}

Result<std::vector<std::string>> DesktopEngine::vault_tracked_item_ids(std::optional<SessionGeneration> sent_under) {
  return with_store([&](db::LocalDatabase& db) -> Result<std::vector<std::string>> {
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    return db.vault_item_ids();
  });
}

}  // namespace corvenly::engine
