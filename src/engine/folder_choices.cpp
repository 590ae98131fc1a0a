// The folder choices, leaving a Markdown folder the person moved away from,
// and the retry of the files that had to stay there.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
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
constexpr std::string_view kWatchedFolderNotAnswering =
    "Your watched folder did not answer in time. Try again once it answers.";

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

// A step on a chosen folder, on that folder's worker: one that stopped
// answering refuses the choice in words rather than holding the Save.
Result<void> on_folder_worker(files::FolderWorker& worker, std::chrono::milliseconds stall,
                              std::string_view not_answering, std::function<Result<void>(files::FileSeam&)> step) {
  auto out = std::make_shared<Result<void>>(fail(std::string(not_answering)));
  auto job = [out, step = std::move(step)](files::FolderWorker::Context& ctx) {
    auto result = step(ctx.seam());
    ctx.settle([out, result = std::move(result)]() mutable { *out = std::move(result); });
  };
  if (worker.run("choice", std::move(job), {stall, std::nullopt}) != files::FolderWorker::Outcome::Done) {
    return fail(std::string(not_answering));
  }
  return std::move(*out);
}

}  // namespace

bool same_vault_folder(std::string_view a, std::string_view b) {
  return folder_components(a) == folder_components(b);
}

Result<VaultConfig> DesktopEngine::set_vault_config(const VaultConfig& config,
                                                    const std::optional<std::string>& user_id,
                                                    std::optional<SessionGeneration> sent_under) {
  (void)user_id;  // carried along by the page; it changes nothing here
  // The check only accepts or refuses; the paths are stored as given.
  // Each folder is looked at on its own worker, since either may hang.
  if (trimmed_folder(config.watched_intake_path)) {
    CORVENLY_TRY_VOID(on_folder_worker(*watched_workers_->of(*config.watched_intake_path), folder_stall_,
                                       kWatchedFolderNotAnswering, [path = *config.watched_intake_path](files::FileSeam&) -> Result<void> {
                                         CORVENLY_TRY(vault::validate_safe_user_directory(path));
                                         return ok();
                                       }));
  }
  const auto markdown_step = [this, &config](std::function<Result<void>(files::FileSeam&)> step) {
    return on_folder_worker(*markdown_workers_.of(*config.vault_root_path), folder_stall_,
                            kMarkdownFolderNotAnswering, std::move(step));
  };
  if (trimmed_folder(config.vault_root_path)) {
    CORVENLY_TRY_VOID(markdown_step([config](files::FileSeam& seam) -> Result<void> {
      CORVENLY_TRY(vault::validate_safe_user_directory(*config.vault_root_path));
      // A watched folder inside the Markdown folder uploads the copies,
      // which the sync brings back as new items, which are copied, in a
      // loop.
      if (trimmed_folder(config.watched_intake_path)) {
        CORVENLY_TRY_VOID(vault::check_folders_apart(*config.vault_root_path, *config.watched_intake_path));
      }
      return create_markdown_folder(seam, config);
    }));
  }

  auto work = vault_lock.lock();
  if (!work) return fail(std::move(work).error());
  settle_late_folder_work();

  std::optional<std::string> previous;
  vault::LedgerMap ledger;
  CORVENLY_TRY_VOID(with_store([&](db::LocalDatabase& db) -> Result<void> {
    // Chosen for the person signed in then: leaving their folder for
    // someone signed in since would remove that person's copies.
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    const VaultConfig stored = CORVENLY_TRY(load_vault_config(db));
    previous = trimmed_folder(stored.vault_root_path);
    const auto ids = CORVENLY_TRY(db.vault_item_ids());
    ledger = CORVENLY_TRY(db.vault_files_for(ids));
    return ok();
  }));

  const auto next = trimmed_folder(config.vault_root_path);
  if (config.enabled && next && previous && !ledger.empty() &&
      !same_vault_folder(*next, *previous)) {
    CORVENLY_TRY_VOID(leave_previous_vault_root(*previous, ledger, db::LeftBy::FolderChange, std::nullopt));
    // Pruning the folders emptied in the old folder may have taken the new
    // one with it when it lies inside the old one; the choice must exist.
    CORVENLY_TRY_VOID(markdown_step([config](files::FileSeam& seam) { return create_markdown_folder(seam, config); }));
  }

  CORVENLY_TRY_VOID(with_store([&](db::LocalDatabase& db) -> Result<void> {
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    return db.set_setting(kVaultConfigKey, config.to_json_text());
  }));
  retry_previous_vault_roots();
  return config;
}

Result<void> DesktopEngine::leave_previous_vault_root(const std::string& previous, const vault::LedgerMap& ledger,
                                                      db::LeftBy left_by,
                                                      std::optional<std::chrono::milliseconds> total) {
  // At once, in the store alone: the rows become the folder's files left
  // behind. No folder (a sign-out without one chosen): they name files
  // nowhere, and go.
  std::vector<db::VaultFileRecord> left_behind;
  std::vector<std::string> forget_ids;
  for (const auto& [id, record] : ledger) {
    if (!previous.empty()) left_behind.push_back(record);
    forget_ids.push_back(id);
  }
  CORVENLY_TRY_VOID(with_store([&](db::LocalDatabase& db) {
    return db.leave_vault_root(previous, left_behind, forget_ids, left_by);
  }));
  // Then the files, on the folder's worker: those it cannot reach now wait
  // for it, recorded.
  if (!previous.empty()) clean_left_folder(previous, total, /*forget_refused=*/true);
  return ok();
}

void DesktopEngine::clean_left_folder(const std::string& root, std::optional<std::chrono::milliseconds> total,
                                      bool forget_refused) {
  auto job = [this, root, forget_refused](files::FolderWorker::Context& ctx) {
    // Not there now (an unmounted volume, say): its files wait for it.
    if (!is_directory(root)) return;
    const auto folder = vault::open_safe_folder(ctx.seam(), root);
    // Its files as recorded now, read while the caller waits: a job past
    // its bound records nothing, and the next retry redoes it.
    vault::LedgerMap group;
    if (!ctx.while_waited([&] {
          const auto read = with_store([&](db::LocalDatabase& db) -> Result<void> {
            for (auto& row : CORVENLY_TRY(db.vault_files_left_behind())) {
              if (row.root != root) continue;
              std::string id = row.record.item_id;
              group.insert_or_assign(std::move(id), std::move(row.record));
            }
            return ok();
          });
          return read.has_value();
        })) {
      return;
    }
    if (!folder) {
      // A folder there that now fails the check is neither touched nor,
      // when it was just left, remembered.
      if (forget_refused) {
        (void)ctx.while_waited([&] {
          return with_store([&](db::LocalDatabase& db) -> Result<void> {
                   for (const auto& [id, record] : group) (void)db.forget_left_behind_vault_file(root, id);
                   return ok();
                 })
              .has_value();
        });
      }
      return;
    }
    if (group.empty()) return;
    std::vector<std::string> ids;
    for (const auto& [id, record] : group) ids.push_back(id);
    const auto [report, changes] = vault::remove_documents(ctx.seam(), *folder, ids, group);
    (void)ctx.while_waited([&] {
      return with_store([&](db::LocalDatabase& db) -> Result<void> {
               for (const auto& change : changes) {
                 if (const auto* forget = std::get_if<db::LedgerChange::Forget>(&change.change)) {
                   (void)db.forget_left_behind_vault_file(root, forget->item_id);
                 }
               }
               return ok();
             })
          .has_value();
    });
  };
  (void)markdown_workers_.of(root)->run("folder", std::move(job), {folder_stall_, total});
}

void DesktopEngine::retry_previous_vault_roots(std::optional<std::chrono::milliseconds> total) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = total ? Clock::now() + *total : Clock::time_point::max();
  std::optional<std::string> current;
  std::vector<db::LeftBehindFile> rows;
  const auto read = with_store([&](db::LocalDatabase& db) -> Result<void> {
    if (auto config = load_vault_config(db)) current = trimmed_folder(config->vault_root_path);
    rows = CORVENLY_TRY(db.vault_files_left_behind());
    return ok();
  });
  if (!read) return;

  std::set<std::string> roots;
  for (auto& [root, record, left_by] : rows) {
    if (current && same_vault_folder(root, *current) && left_by == db::LeftBy::FolderChange) {
      // The person chose this folder again: its files are tracked again.
      (void)with_store([&](db::LocalDatabase& db) { return db.take_back_vault_file(root, record); });
      continue;
    }
    roots.insert(root);
  }

  for (const auto& root : roots) {
    std::optional<std::chrono::milliseconds> left;
    if (total) {
      const auto now = Clock::now();
      if (now >= deadline) return;
      left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    }
    clean_left_folder(root, left, /*forget_refused=*/false);
  }
}

}  // namespace corvenly::engine
