// Markdown-folder work: writes and removals on the folder's worker, and the
// ledger that records what they did.
#include <sys/stat.h>

#include <memory>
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
// One key per folder: while a job on it hangs, nothing else is begun there.
constexpr std::string_view kFolderKey = "folder";

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The Markdown folder of the choice as stored, checked and opened; on the
// folder's worker, since each step may wait on the folder's drive.
Result<files::Folder> open_markdown_root(files::FileSeam& seam, const std::string& stored) {
  // Existence is tested on the text as stored: surrounding spaces are part
  // of the name.
  if (!is_directory(stored)) return fail(std::string(kFolderGone));
  const std::filesystem::path root = CORVENLY_TRY(vault::validate_safe_user_directory(stored));
  // Opened once; checked again where the open led, since a link in the
  // choice may point elsewhere now than at the check.
  return vault::open_safe_folder(seam, root.native());
}

}  // namespace

Result<std::string> DesktopEngine::markdown_folder_choice() {
  const VaultConfig config =
      CORVENLY_TRY(with_store([](db::LocalDatabase& db) { return load_vault_config(db); }));
  if (!config.vault_root_path || text::is_blank(*config.vault_root_path)) {
    return fail(std::string(kChooseMarkdownFolder));
  }
  return *config.vault_root_path;
}

void DesktopEngine::settle_late_folder_work() {
  for (auto& bookkeeping : markdown_workers_.take_late()) bookkeeping();
}

Result<vault::VaultWriteReport> DesktopEngine::vault_write(
    const std::vector<vault::VaultDocument>& documents,
    std::optional<SessionGeneration> sent_under) {
  auto work = vault_lock.lock();
  if (!work) return fail(std::move(work).error());
  // Before any folder is looked at, and again where the file work begins.
  CORVENLY_TRY_VOID(check_sent_under(sent_under));
  settle_late_folder_work();
  retry_previous_vault_roots();
  const std::string root = CORVENLY_TRY(markdown_folder_choice());

  std::vector<std::string> ids;
  ids.reserve(documents.size());
  for (const auto& document : documents) ids.push_back(document.item_id);
  // The generation moves under the store lock: checked in this hold, the
  // write is for the person it was begun for, or nothing is written.
  SessionGeneration began = 0;
  vault::LedgerMap ledger = CORVENLY_TRY(with_store([&](db::LocalDatabase& db) -> Result<vault::LedgerMap> {
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    began = session_generation_.load();
    return db.vault_files_for(ids);
  }));

  // What the job uses is its own: given up, it goes on without this call.
  struct Out {
    Result<vault::VaultWriteReport> result = fail(std::string(kMarkdownFolderNotAnswering));
  };
  auto out = std::make_shared<Out>();
  auto job = [this, out, root, began, now = clock().now_iso(), ledger = std::move(ledger),
              docs = std::make_shared<const std::vector<vault::VaultDocument>>(documents)](
                 files::FolderWorker::Context& ctx) {
    auto folder = open_markdown_root(ctx.seam(), root);
    if (!folder) {
      out->result = fail(std::move(folder).error());
      return;
    }
    // Each next document only while the caller waits and the sign-in holds.
    const auto go_on = [&] {
      return ctx.while_waited([&] { return session_generation_.load() == began; });
    };
    auto [report, changes] = vault::write_documents(ctx.seam(), *folder, *docs, ledger, now, go_on);
    ctx.settle([this, out, root, began, report = std::move(report), changes = std::move(changes)]() mutable {
      const auto recorded = record_markdown_changes(root, std::move(changes), began);
      if (!recorded) {
        out->result = fail(recorded.error());
      } else if (*recorded) {
        out->result = fail(std::string(kSignedOutSince));
      } else {
        out->result = std::move(report);
      }
    });
  };
  const auto outcome = markdown_workers_.of(root)->run(kFolderKey, std::move(job), {folder_stall_, std::nullopt});
  if (outcome != files::FolderWorker::Outcome::Done) return fail(std::string(kMarkdownFolderNotAnswering));
  return std::move(out->result);
}

Result<bool> DesktopEngine::record_markdown_changes(const std::string& root, std::vector<db::LedgerChange> changes,
                                                    SessionGeneration began) {
  return with_store([&](db::LocalDatabase& db) -> Result<bool> {
    // One transaction, so a failure part-way never records half a write.
    if (session_generation_.load() == began) {
      CORVENLY_TRY_VOID(db.apply_ledger_batch(changes));
      return false;
    }
    // Signed out (or someone else signed in) while it wrote: its copies are
    // the signed-out person's, and go as theirs do.
    std::vector<db::VaultFileRecord> written;
    std::vector<std::string> ids;
    for (auto& change : changes) {
      if (auto* upsert = std::get_if<db::LedgerChange::Upsert>(&change.change)) {
        ids.push_back(upsert->record.item_id);
        written.push_back(std::move(upsert->record));
      } else {
        ids.push_back(std::get<db::LedgerChange::Forget>(change.change).item_id);
      }
    }
    CORVENLY_TRY_VOID(db.leave_vault_root(std::string(text::trim(root)), written, ids, db::LeftBy::SignOut));
    return true;
  });
}

Result<vault::VaultRemoveReport> DesktopEngine::vault_remove(
    const std::vector<std::string>& item_ids, std::optional<SessionGeneration> sent_under) {
  auto work = vault_lock.lock();
  if (!work) return fail(std::move(work).error());
  CORVENLY_TRY_VOID(check_sent_under(sent_under));
  settle_late_folder_work();
  return remove_markdown_copies(item_ids, sent_under);
}

Result<vault::VaultRemoveReport> DesktopEngine::remove_markdown_copies(
    const std::vector<std::string>& item_ids, std::optional<SessionGeneration> sent_under) {
  retry_previous_vault_roots();
  if (item_ids.empty()) return vault::VaultRemoveReport{};
  const std::string root = CORVENLY_TRY(markdown_folder_choice());

  vault::LedgerMap ledger = CORVENLY_TRY(with_store([&](db::LocalDatabase& db) -> Result<vault::LedgerMap> {
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    return db.vault_files_for(item_ids);
  }));
  struct Out {
    Result<vault::VaultRemoveReport> result = fail(std::string(kMarkdownFolderNotAnswering));
  };
  auto out = std::make_shared<Out>();
  auto job = [this, out, root, ids = item_ids, ledger = std::move(ledger)](files::FolderWorker::Context& ctx) {
    auto folder = open_markdown_root(ctx.seam(), root);
    if (!folder) {
      out->result = fail(std::move(folder).error());
      return;
    }
    auto [report, changes] = vault::remove_documents(ctx.seam(), *folder, ids, ledger);
    // Late, the records stay: the next removal finds the files gone.
    (void)ctx.while_waited([&] {
      if (auto applied = apply_ledger(std::move(changes)); !applied) {
        out->result = fail(std::move(applied).error());
      } else {
        out->result = std::move(report);
      }
      return true;
    });
  };
  const auto outcome = markdown_workers_.of(root)->run(kFolderKey, std::move(job), {folder_stall_, std::nullopt});
  if (outcome != files::FolderWorker::Outcome::Done) return fail(std::string(kMarkdownFolderNotAnswering));
  return std::move(out->result);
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
