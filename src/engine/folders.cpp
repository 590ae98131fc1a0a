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
  const auto worker = markdown_workers_.of(root, folder_stall_);
  if (!worker) return fail(std::string(kMarkdownFolderNotAnswering));

  std::vector<std::string> ids;
  ids.reserve(documents.size());
  for (const auto& document : documents) ids.push_back(document.item_id);
  // What the job uses is its own: given up, it goes on without this call.
  struct Out {
    Result<vault::VaultWriteReport> result = fail(std::string(kMarkdownFolderNotAnswering));
  };
  auto out = std::make_shared<Out>();
  auto job = [this, out, root, key = markdown_workers_.key_of(root), sent_under, ids = std::move(ids),
              now = clock().now_iso(),
              docs = std::make_shared<const std::vector<vault::VaultDocument>>(documents)](
                 files::FolderWorker::Context& ctx) {
    const auto ledger = read_ledger_in_job(ctx, ids, sent_under);
    if (!ledger) {
      out->result = fail(ledger.error());
      return;
    }
    const SessionGeneration began = ledger->began;
    auto folder = open_markdown_root(ctx.seam(), root);
    if (!folder) {
      out->result = fail(std::move(folder).error());
      return;
    }
    // Each next document only while the caller waits and the sign-in holds.
    const auto go_on = [&] {
      return ctx.while_waited([&] { return session_generation_.load() == began; });
    };
    auto [report, changes] = vault::write_documents(ctx.seam(), *folder, *docs, ledger->rows, now, go_on);
    ctx.settle([this, out, root, key, began, report = std::move(report), changes = std::move(changes)]() mutable {
      const auto recorded = record_markdown_changes(root, key, std::move(changes), began);
      if (!recorded) {
        out->result = fail(recorded.error());
      } else if (*recorded) {
        out->result = fail(std::string(kSignedOutSince));
      } else {
        out->result = std::move(report);
      }
    });
  };
  const auto outcome = worker->run(kFolderKey, std::move(job), {folder_stall_, std::nullopt});
  if (outcome != files::FolderWorker::Outcome::Done) return fail(std::string(kMarkdownFolderNotAnswering));
  return std::move(out->result);
}

Result<DesktopEngine::JobLedger> DesktopEngine::read_ledger_in_job(files::FolderWorker::Context& ctx,
                                                                   const std::vector<std::string>& ids,
                                                                   std::optional<SessionGeneration> sent_under) {
  // Read here, on the folder's worker, once what the jobs before this one
  // did is recorded (their late bookkeeping runs before a job begins): a
  // snapshot taken earlier would take this program's own later bytes for
  // the person's edit. The generation moves under the store lock: checked
  // in this hold, the work is for the person it was begun for.
  Result<JobLedger> read = fail(std::string(kMarkdownFolderNotAnswering));
  (void)ctx.while_waited([&] {
    read = with_store([&](db::LocalDatabase& db) -> Result<JobLedger> {
      CORVENLY_TRY_VOID(check_sent_under(sent_under));
      JobLedger out;
      out.began = session_generation_.load();
      out.rows = CORVENLY_TRY(db.vault_files_for(ids));
      return out;
    });
    return true;
  });
  return read;
}

bool DesktopEngine::still_chosen(db::LocalDatabase& db, const std::string& root,
                                 const std::optional<std::string>& key) {
  const auto config = load_vault_config(db);
  // Unreadable choices: as before they could not be read.
  if (!config) return true;
  const auto& chosen = config->vault_root_path;
  if (!chosen || text::is_blank(*chosen)) return false;
  if (same_vault_folder(*chosen, root)) return true;
  // Another spelling of the same folder has its worker.
  return key && markdown_workers_.key_of(*chosen) == key;
}

Result<bool> DesktopEngine::record_markdown_changes(const std::string& root, const std::optional<std::string>& key,
                                                    std::vector<db::LedgerChange> changes, SessionGeneration began) {
  return with_store([&](db::LocalDatabase& db) -> Result<bool> {
    const bool same_person = session_generation_.load() == began;
    const bool chosen = still_chosen(db, root, key);
    // One transaction, so a failure part-way never records half a write.
    if (same_person && chosen) {
      CORVENLY_TRY_VOID(db.apply_ledger_batch(changes));
      return false;
    }
    // The folder was left, or the person signed out (or someone else signed
    // in), while it wrote: what it wrote is that folder's, left behind, and
    // goes (or is taken back) as the rest of it does. Signed out, the rows
    // still active name older bytes, which the sign-out must not leave
    // behind in their place.
    CORVENLY_TRY_VOID(db.record_left_behind(root, changes, same_person ? db::LeftBy::FolderChange : db::LeftBy::SignOut,
                                            /*forget_active=*/!same_person && chosen));
    return !same_person;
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
  const auto worker = markdown_workers_.of(root, folder_stall_);
  if (!worker) return fail(std::string(kMarkdownFolderNotAnswering));

  struct Out {
    Result<vault::VaultRemoveReport> result = fail(std::string(kMarkdownFolderNotAnswering));
  };
  auto out = std::make_shared<Out>();
  auto job = [this, out, root, key = markdown_workers_.key_of(root), sent_under,
              ids = item_ids](files::FolderWorker::Context& ctx) {
    const auto ledger = read_ledger_in_job(ctx, ids, sent_under);
    if (!ledger) {
      out->result = fail(ledger.error());
      return;
    }
    auto folder = open_markdown_root(ctx.seam(), root);
    if (!folder) {
      out->result = fail(std::move(folder).error());
      return;
    }
    auto [report, changes] = vault::remove_documents(ctx.seam(), *folder, ids, ledger->rows);
    ctx.settle([this, out, root, key, began = ledger->began, report = std::move(report),
                changes = std::move(changes)]() mutable {
      const auto recorded = record_markdown_changes(root, key, std::move(changes), began);
      if (!recorded) {
        out->result = fail(recorded.error());
      } else if (*recorded) {
        out->result = fail(std::string(kSignedOutSince));
      } else {
        out->result = std::move(report);
      }
    });
  };
  const auto outcome = worker->run(kFolderKey, std::move(job), {folder_stall_, std::nullopt});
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
