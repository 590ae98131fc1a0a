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

// A folder choice as stored, surrounding spaces and all (they are part of
// its name); none when absent or blank. One spelling wherever it is used.
std::optional<std::string> chosen_folder(const std::optional<std::string>& path) {
  if (!path || text::is_blank(*path)) return std::nullopt;
  return *path;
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
  if (!config.enabled || !chosen_folder(config.vault_root_path)) return ok();
  if (auto made = files.open_folder(*config.vault_root_path, /*create=*/true); !made) {
    return fail(std::string(kCouldNotCreate) + made.error().text + ".");
  }
  return ok();
}

// A step on a chosen folder, on that folder's worker: one that stopped
// answering refuses the choice in words rather than holding the Save.
Result<void> on_folder_worker(files::FolderWorkers& workers, const std::string& folder, std::chrono::milliseconds stall,
                              std::string_view not_answering, std::function<Result<void>(files::FileSeam&)> step) {
  const auto worker = workers.of(folder, stall);
  if (!worker) return fail(std::string(not_answering));
  auto out = std::make_shared<Result<void>>(fail(std::string(not_answering)));
  auto job = [out, step = std::move(step)](files::FolderWorker::Context& ctx) {
    auto result = step(ctx.seam());
    ctx.settle([out, result = std::move(result)]() mutable { *out = std::move(result); });
  };
  if (worker->run("choice", std::move(job), {stall, std::nullopt}) != files::FolderWorker::Outcome::Done) {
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
  // Whatever the answer, the workers of folders this did not choose end.
  struct Prune {
    DesktopEngine& engine;
    ~Prune() { engine.prune_folder_workers(); }
  } const prune{*this};
  const auto next = chosen_folder(config.vault_root_path);
  const auto watched = chosen_folder(config.watched_intake_path);
  // The check only accepts or refuses; the paths are stored as given.
  // Each folder is looked at on its own worker, since either may hang;
  // the Markdown folder first.
  const auto markdown_step = [&](std::function<Result<void>(files::FileSeam&)> step) {
    return on_folder_worker(markdown_workers_, *next, folder_stall_, kMarkdownFolderNotAnswering, std::move(step));
  };
  const auto checked = [](const std::string& path) {
    return [path](files::FileSeam&) -> Result<void> {
      CORVENLY_TRY(vault::validate_safe_user_directory(path));
      return ok();
    };
  };
  if (next) CORVENLY_TRY_VOID(markdown_step(checked(*next)));
  if (watched) {
    CORVENLY_TRY_VOID(on_folder_worker(*watched_workers_, *watched, folder_stall_, kWatchedFolderNotAnswering,
                                       checked(*watched)));
  }
  if (next) {
    CORVENLY_TRY_VOID(markdown_step([&config, &watched](files::FileSeam& seam) -> Result<void> {
      // A watched folder inside the Markdown folder uploads the copies,
      // which the sync brings back as new items, which are copied, in a
      // loop.
      if (watched) CORVENLY_TRY_VOID(vault::check_folders_apart(*config.vault_root_path, *watched));
      return create_markdown_folder(seam, config);
    }));
  }

  auto work = vault_lock.lock();
  if (!work) return fail(std::move(work).error());
  settle_late_folder_work();

  std::optional<std::string> previous;
  bool tracked = false;
  CORVENLY_TRY_VOID(with_store([&](db::LocalDatabase& db) -> Result<void> {
    // Chosen for the person signed in then: leaving their folder for
    // someone signed in since would remove that person's copies.
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    const VaultConfig stored = CORVENLY_TRY(load_vault_config(db));
    previous = chosen_folder(stored.vault_root_path);
    tracked = !CORVENLY_TRY(db.vault_item_ids()).empty();
    return ok();
  }));

  const std::string choice = config.to_json_text();
  if (config.enabled && next && previous && tracked && !same_markdown_folder(*next, *previous, folder_stall_)) {
    // The choice is stored with the leave: a job on the old folder that
    // records late finds it no longer chosen, and its rows left behind.
    CORVENLY_TRY_VOID(leave_previous_vault_root(*previous, db::LeftBy::FolderChange, std::nullopt,
                                                db::SettingValue{kVaultConfigKey, choice}, sent_under));
    // Pruning the folders emptied in the old folder may have taken the new
    // one with it when it lies inside the old one; the choice must exist.
    CORVENLY_TRY_VOID(markdown_step([config](files::FileSeam& seam) { return create_markdown_folder(seam, config); }));
  } else {
    CORVENLY_TRY_VOID(with_store([&](db::LocalDatabase& db) -> Result<void> {
      CORVENLY_TRY_VOID(check_sent_under(sent_under));
      return db.set_setting(kVaultConfigKey, choice);
    }));
  }
  retry_previous_vault_roots();
  return config;
}

bool DesktopEngine::same_markdown_folder(const std::string& a, const std::string& b, std::chrono::milliseconds bound) {
  if (same_vault_folder(a, b)) return true;
  const auto first = markdown_workers_.of(a, bound);
  return first && first == markdown_workers_.of(b, bound);
}

void DesktopEngine::prune_folder_workers() {
  std::vector<std::string> markdown;
  std::vector<std::string> watched;
  const auto read = with_store([&](db::LocalDatabase& db) -> Result<void> {
    const VaultConfig config = CORVENLY_TRY(load_vault_config(db));
    if (auto folder = chosen_folder(config.vault_root_path)) markdown.push_back(std::move(*folder));
    if (auto folder = chosen_folder(config.watched_intake_path)) watched.push_back(std::move(*folder));
    for (auto& row : CORVENLY_TRY(db.vault_files_left_behind())) markdown.push_back(std::move(row.root));
    return ok();
  });
  // Unread, which folders are still wanted is not known: all stay.
  if (!read) return;
  markdown_workers_.keep_only(markdown);
  watched_workers_->keep_only(watched);
}

Result<void> DesktopEngine::leave_previous_vault_root(const std::string& previous, db::LeftBy left_by,
                                                      std::optional<std::chrono::milliseconds> total,
                                                      std::optional<db::SettingValue> then_set,
                                                      std::optional<SessionGeneration> sent_under) {
  // At once, in the store alone: the rows the ledger holds now become the
  // folder's files left behind. No folder (a sign-out without one chosen):
  // they name files nowhere, and go.
  CORVENLY_TRY_VOID(with_store([&](db::LocalDatabase& db) -> Result<void> {
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    if (!previous.empty()) return db.leave_whole_vault_root(previous, left_by, then_set);
    const auto ids = CORVENLY_TRY(db.vault_item_ids());
    CORVENLY_TRY_VOID(db.leave_vault_root(previous, {}, ids, left_by));
    if (then_set) CORVENLY_TRY_VOID(db.set_setting(then_set->key, then_set->value_json));
    return ok();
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
  const auto worker = markdown_workers_.of(root, total ? std::min(*total, folder_stall_) : folder_stall_);
  if (worker) (void)worker->run("folder", std::move(job), {folder_stall_, total});
}

void DesktopEngine::retry_previous_vault_roots(std::optional<std::chrono::milliseconds> total) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = total ? Clock::now() + *total : Clock::time_point::max();
  // What is left of the bound, or none past it.
  const auto left = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!total) return folder_stall_;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    return std::min(folder_stall_, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  };
  std::optional<std::string> current;
  std::vector<db::LeftBehindFile> rows;
  const auto read = with_store([&](db::LocalDatabase& db) -> Result<void> {
    if (auto config = load_vault_config(db)) current = chosen_folder(config->vault_root_path);
    rows = CORVENLY_TRY(db.vault_files_left_behind());
    return ok();
  });
  if (!read) return;

  std::set<std::string> roots;
  std::map<std::string, bool> chosen_again;  // by root
  for (auto& [root, record, left_by] : rows) {
    if (current && left_by == db::LeftBy::FolderChange) {
      auto it = chosen_again.find(root);
      if (it == chosen_again.end()) {
        const auto bound = left();
        it = chosen_again.emplace(root, bound && same_markdown_folder(root, *current, *bound)).first;
      }
      if (it->second) {
        // The person chose this folder again: its files are tracked again.
        (void)with_store([&](db::LocalDatabase& db) { return db.take_back_vault_file(root, record); });
        continue;
      }
    }
    roots.insert(root);
  }

  for (const auto& root : roots) {
    if (!total) {
      clean_left_folder(root, std::nullopt, /*forget_refused=*/false);
      continue;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    clean_left_folder(root, std::chrono::ceil<std::chrono::milliseconds>(deadline - now), /*forget_refused=*/false);
  }
  prune_folder_workers();
}

}  // namespace corvenly::engine
