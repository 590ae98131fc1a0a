#include "updater/swap.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/text.hpp"
#include "updater/install_lock.hpp"
#include "updater/removal.hpp"
#include "updater/room.hpp"
#include "updater/staging.hpp"
#include "updater/tree_check.hpp"
#include "updater/version.hpp"

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

// "/a/b.app/" names b.app, as "/a/b.app" does.
fs::path without_trailing_separators(fs::path path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::error_code code_of(const files::IoError& error) { return {error.code, std::generic_category()}; }

// name + "-<pid>-<n>": no other swap or probe, of this process or another
// one alive, uses the same name.
std::string unique_name(const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

UpdateError no_exchange(std::error_code error) {
  return UpdateError::not_writable("The file system of the app's folder cannot exchange two folders (" +
                                   error.message() + ")")
      .because(UpdateCause::NoExchange);
}

// A new folder `name` in `folder`: one level, 0777 before the umask, never
// one that was there.
files::Io<files::Folder> make_folder(files::FileSeam& seam, const files::Folder& folder, const std::string& name) {
  return seam.make_folder(folder, name);
}

UpdateError replaced(std::string text) { return UpdateError::install(std::move(text)).because(UpdateCause::Replaced); }

std::string shown(const BundleRelease& release) {
  return release.version + " (" + std::to_string(release.build) + ")";
}

// Whether the bundle `name` of `folder` is the one this run started from:
// its folder, and the release its Info.plist names (read as a staged one
// is), or Replaced; Install when the system failed to read it. With no
// start known, whatever it holds.
std::optional<UpdateError> not_started_from(files::FileSeam& seam, const files::Folder& folder,
                                            const std::string& name,
                                            const std::optional<StartedFrom>& started_from) {
  if (!started_from) return std::nullopt;
  const auto now = seam.entry(folder, name);
  if (!now || !*now || (*now)->identity != started_from->identity) {
    return replaced("The app's path no longer holds the bundle this run started from");
  }
  if (!started_from->release) return std::nullopt;
  const auto release = read_bundle_release(folder, name, seam);
  if (!release) {
    if (release.error().cause() == UpdateCause::ReadFailed) {
      return UpdateError::install("Could not read the release of the app in place: " + release.error().text());
    }
    return replaced("The app's path no longer names the release this run started from: " + release.error().text());
  }
  if (!same_release(*release, *started_from->release)) {
    return replaced("The app's path holds " + shown(*release) + ", not the " + shown(*started_from->release) +
                    " this run started from");
  }
  return std::nullopt;
}

// Never a release older than the one in place: where both name theirs,
// Install when the staged one is older.
std::optional<UpdateError> older_than_in_place(files::FileSeam& seam, const files::Folder& folder,
                                               const std::string& app_name, const std::optional<BundleRelease>& staged) {
  if (!staged) return std::nullopt;
  const auto in_place = read_bundle_release(folder, app_name, seam);
  if (!in_place || !is_newer_build(in_place->version, in_place->build, staged->version, staged->build)) {
    return std::nullopt;
  }
  return UpdateError::install("The update " + shown(*staged) + " is older than the app in place, " +
                              shown(*in_place));
}

// Both checks of the app's path before a step that changes it.
std::optional<UpdateError> in_place_problem(files::FileSeam& seam, const files::Folder& folder,
                                            const std::string& app_name,
                                            const std::optional<StartedFrom>& started_from,
                                            const std::optional<BundleRelease>& staged) {
  if (auto other = not_started_from(seam, folder, app_name, started_from)) return other;
  return older_than_in_place(seam, folder, app_name, staged);
}

// The copy's name: its folder's identity after the copy's unique name.
std::string copy_name(const std::string& unique, const files::Identity& identity) {
  return unique + ".copy-" + std::to_string(identity.device) + "-" + std::to_string(identity.inode);
}

// The identity a copy's name carries; nullopt for any other name.
std::optional<files::Identity> copy_identity(std::string_view name) {
  const auto at = name.rfind(".copy-");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(at + 6);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto device = parse_decimal_u64(rest.substr(0, dash), false);
  const auto inode = parse_decimal_u64(rest.substr(dash + 1), false);
  if (!device || !inode) return std::nullopt;
  return files::Identity{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
}

enum class Leftover { Remove, Keep, PutBack };

// What to do with the sibling `entry`: a copy whose exchange happened (the
// app's path holds the copy's folder) holds what went out of the app's
// path; when that is newer than the copy, it is no old bundle to remove but
// one put there by someone else in the instant of the exchange, whose
// exchange back never happened. It goes back; when it cannot be read now,
// it stays for a later look.
Leftover judge_leftover(files::FileSeam& seam, const files::Folder& folder, const std::string& app_name,
                        const std::string& entry) {
  const auto copy = copy_identity(entry);
  if (!copy) return Leftover::Remove;
  const auto app = seam.entry(folder, app_name);
  if (!app || !*app || (*app)->identity != *copy) return Leftover::Remove;
  const auto out = read_bundle_release(folder, entry, seam);
  const auto in_place = read_bundle_release(folder, app_name, seam);
  if ((!out && out.error().cause() == UpdateCause::ReadFailed) ||
      (!in_place && in_place.error().cause() == UpdateCause::ReadFailed)) {
    return Leftover::Keep;
  }
  if (out && in_place && is_newer_build(out->version, out->build, in_place->version, in_place->build)) {
    return Leftover::PutBack;
  }
  return Leftover::Remove;
}

// NotWritable when this account could not remove the bundle it would
// replace: the install would leave the old one beside the app for good.
std::optional<UpdateError> cannot_remove(files::FileSeam& seam, const files::Folder& folder,
                                         const std::string& app_name) {
  const auto found = find_unremovable_entry(seam, folder, app_name);
  if (!found) return std::nullopt;  // the exchange itself tells
  if (!*found) return std::nullopt;
  return UpdateError::not_writable("This account could not remove " +
                                   ((*found)->empty() ? app_name : app_name + "/" + **found) +
                                   " once replaced");
}

struct Cleared {
  std::optional<std::string> first_failure;
  bool put_back = false;  // a bundle went back to the app's path
};

// The siblings `app`'s swaps leave in `folder`: every copy beside it
// (".<name>.incoming" and its unique forms), probes, and ".<name>.previous"
// while the app's path holds a bundle; a newer bundle that went out in an
// exchange never undone goes back instead (judge_leftover). The caller
// holds the folder's lock. What stays blocks nothing, as every copy and
// probe has a name of its own.
Cleared clear_leftovers(files::FileSeam& seam, const files::Folder& folder, const std::string& name) {
  const std::string incoming = "." + name + ".incoming";
  const std::string probe = "." + name + ".probe";
  const std::string previous = "." + name + ".previous";
  Cleared cleared;
  const auto entries = seam.list(folder);
  if (!entries) {
    cleared.first_failure = entries.error().text;
    return cleared;
  }
  bool app_present = false;
  for (const auto& entry : *entries) app_present = app_present || entry.name == name;
  const auto is_form_of = [](const std::string& entry, const std::string& base) {
    return entry == base || entry.starts_with(base + "-");
  };
  for (const auto& entry : *entries) {
    const bool copy = is_form_of(entry.name, incoming);
    if (!copy && !is_form_of(entry.name, probe) && !(app_present && entry.name == previous)) continue;
    if (copy) {
      const Leftover verdict = judge_leftover(seam, folder, name, entry.name);
      if (verdict == Leftover::Keep) continue;
      if (verdict == Leftover::PutBack) {
        // The copy comes out at the sibling's name and goes with it.
        if (!seam.rename(folder, entry.name, folder, name, files::RenameMode::Exchange)) continue;
        cleared.put_back = true;
      }
    }
    if (auto removed = remove_entry(seam, folder, entry.name); !removed && !cleared.first_failure) {
      cleared.first_failure = removed.error();
    }
  }
  return cleared;
}

}  // namespace

std::optional<fs::path> resolve_running_app_bundle(const fs::path& path) {
  for (fs::path candidate = without_trailing_separators(path); !candidate.empty();) {
    const std::string name = candidate.filename().string();
    if (text::is_valid_utf8(name) && candidate.extension() == ".app") {
      std::error_code ec;
      if (fs::exists(fs::status(candidate / "Contents" / "Info.plist", ec))) return candidate;
    }
    fs::path parent = candidate.parent_path();
    if (parent == candidate) break;
    candidate = std::move(parent);
  }
  return std::nullopt;
}

Result<fs::path> sibling_path(const fs::path& bundle, std::string_view tag) {
  const fs::path path = without_trailing_separators(bundle);
  if (!path.has_relative_path()) return fail("The app has no parent folder");
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name.string())) {
    return fail("The app's name is not valid UTF-8");
  }
  return path.parent_path() / ("." + name.string() + "." + std::string(tag));
}

std::optional<UpdateError> install_blocker(const fs::path& bundle) {
  const std::string text = text::lossy_utf8(bundle.native());
  if (text.find("/AppTranslocation/") != std::string::npos || text.starts_with("/Volumes/")) {
    return UpdateError::move_to_applications();
  }
  return std::nullopt;
}

std::optional<UpdateError> install_problem(const fs::path& bundle, files::FileSeam& seam) {
  if (auto blocked = install_blocker(bundle)) return blocked;
  const auto probe = sibling_path(bundle, "probe");
  if (!probe) return std::nullopt;
  const auto folder = seam.open_folder(probe->parent_path());
  if (!folder) return std::nullopt;
  const std::string own_probe = unique_name(probe->filename().string());
  const auto made = make_folder(seam, *folder, own_probe);
  if (!made) {
    UpdateError error = classify_io(code_of(made.error()));
    if (error.kind() == UpdateErrorKind::Install) return std::nullopt;
    return error;
  }
  // A swap replaces the app by exchanging two folders: where the file
  // system cannot, no update can install here.
  std::optional<files::IoError> exchanged;
  if (make_folder(seam, *made, "a") && make_folder(seam, *made, "b")) {
    if (auto swapped = seam.rename(*made, "a", *made, "b", files::RenameMode::Exchange); !swapped) {
      exchanged = swapped.error();
    }
  }
  (void)remove_entry(seam, *folder, own_probe);
  if (exchanged && is_missing_exchange(code_of(*exchanged))) return no_exchange(code_of(*exchanged));
  const fs::path app = without_trailing_separators(bundle);
  return cannot_remove(seam, *folder, app.filename().string());
}

UpdateError classify_io(std::error_code error) {
  if (error == std::errc::read_only_file_system) return UpdateError::move_to_applications();
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return UpdateError::not_writable();
  }
  if (error == std::errc::no_space_on_device || error.value() == EDQUOT) {
    return UpdateError::install(error.message()).because(UpdateCause::NoRoom);
  }
  return UpdateError::install(error.message());
}

bool is_missing_exchange(std::error_code error) {
  return error == std::errc::invalid_argument || error == std::errc::function_not_supported ||
         error == std::errc::operation_not_supported || error == std::errc::cross_device_link ||
         error == std::errc::device_or_resource_busy;
}

UpdateResult<void> swap_in_bundle(const fs::path& staged, const fs::path& running, const Tools& tools,
                                  const std::optional<StartedFrom>& started_from) {
  if (auto blocked = install_blocker(running)) return fail_update(*blocked);
  const auto incoming_name = sibling_path(running, "incoming");
  if (!incoming_name) return fail_update(UpdateError::install(incoming_name.error()));
  files::FileSeam& seam = *tools.files;
  const fs::path app = without_trailing_separators(running);
  const std::string app_name = app.filename().string();
  const auto folder = seam.open_folder(app.parent_path());
  if (!folder) return fail_update(classify_io(code_of(folder.error())));
  // The release the update brings, as its Info.plist names it.
  std::optional<BundleRelease> staged_release;
  if (auto read = read_bundle_release(staged, seam)) {
    staged_release = std::move(*read);
  } else if (read.error().cause() == UpdateCause::ReadFailed) {
    return fail_update(UpdateError::install("Could not read the update's release: " + read.error().text())
                           .because(UpdateCause::ReadFailed));
  }

  auto lock = InstallLock::take(app.parent_path(), tools.install_lock_wait);
  if (!lock) return fail_update(UpdateError::install(std::move(lock).error()));
  // Another install (another account's, or the person's) may have put a
  // newer bundle there meanwhile, moved in or unpacked over the folder:
  // never go back over it.
  if (auto other = in_place_problem(seam, *folder, app_name, started_from, staged_release)) {
    return fail_update(*other);
  }
  if (auto stuck = cannot_remove(seam, *folder, app_name)) return fail_update(*stuck);
  if (clear_leftovers(seam, *folder, app_name).put_back) {
    return fail_update(replaced("A newer bundle that an earlier install moved aside is back at the app's path"));
  }
  const auto needed = tree_bytes(staged, seam);
  const auto room = seam.free_bytes(*folder);
  if (needed && room && *room < *needed + tools.keep_free_bytes) {
    return fail_update(UpdateError::install("Not enough disk space beside the app for the update: it needs " +
                                            std::to_string(*needed + tools.keep_free_bytes) + " bytes, " +
                                            std::to_string(*room) + " are free")
                           .because(UpdateCause::NoRoom));
  }

  const std::string unique = unique_name(incoming_name->filename().string());
  const auto made = make_folder(seam, *folder, unique);
  if (!made) return fail_update(classify_io(code_of(made.error())));
  // Named by what it is before anything goes into it: after an exchange the
  // name holds what went out, and the copy's identity tells the two apart.
  const std::string incoming_entry = copy_name(unique, made->status().identity);
  // The name is this process's alone (its pid, a count, the new folder's
  // identity); a plain rename, which every file system has.
  if (auto named = seam.rename(*folder, unique, *folder, incoming_entry, files::RenameMode::Replace); !named) {
    (void)remove_entry(seam, *folder, unique);
    return fail_update(classify_io(code_of(named.error())));
  }
  const fs::path incoming = app.parent_path() / incoming_entry;
  const auto discard_copy = [&] { (void)remove_entry(seam, *folder, incoming_entry); };
  // cp -a -T copies the bundle's contents into the existing incoming folder.
  auto copied = tools.runner->run(
      {tools.cp, {"-a", "-T", "--", staged.string(), incoming.string()}, std::nullopt, std::nullopt, false, false,
       tools.cp_limits});
  if (!copied) {
    discard_copy();
    return fail_update(UpdateError::install("Could not run ditto: " + copied.error()));
  }
  if (!copied->success()) {
    const auto left = seam.free_bytes(*folder);
    const bool full = (left && *left < kFullDiskBytes) || says_no_room(text::lossy_utf8(copied->stderr_text));
    discard_copy();
    UpdateError error = UpdateError::install("Could not copy the update: " + process::stderr_message(*copied));
    return fail_update(full ? std::move(error).because(UpdateCause::NoRoom) : std::move(error));
  }
  if (auto checked = verify_staged_bundle(incoming, tools); !checked) {
    discard_copy();
    return fail_update(UpdateError::install("The update changed after it was verified: " + checked.error().text()));
  }
  const auto copy = seam.entry(*folder, incoming_entry);
  if (auto other = in_place_problem(seam, *folder, app_name, started_from, staged_release)) {
    discard_copy();
    return fail_update(*other);
  }
  if (auto swapped = seam.rename(*folder, incoming_entry, *folder, app_name, files::RenameMode::Exchange);
      !swapped) {
    discard_copy();
    const std::error_code ec = code_of(swapped.error());
    if (is_missing_exchange(ec)) return fail_update(no_exchange(ec));
    UpdateError error = classify_io(ec);
    if (error.kind() != UpdateErrorKind::Install) return fail_update(std::move(error));
    return fail_update(UpdateError::install("Could not move the update into place: " + ec.message()));
  }
  // What went out must be the bundle this run started from; one put there
  // in the last instant goes back.
  if (auto other = not_started_from(seam, *folder, incoming_entry, started_from)) {
    if (seam.rename(*folder, incoming_entry, *folder, app_name, files::RenameMode::Exchange)) {
      discard_copy();
      if (other->cause() != UpdateCause::Replaced) return fail_update(*other);
      return fail_update(replaced("Another bundle was put at the app's path during the exchange; it is back"));
    }
    // It stays under the copy's name, and the next start puts it back.
    return fail_update(replaced("Another bundle was put at the app's path during the exchange, and it could not "
                                "go back yet; it is at " + incoming.string()));
  }
  // The copy is at the app's path now, and the old bundle at incoming.
  const auto now = seam.entry(*folder, app_name);
  if (!copy || !*copy || !now || !*now || (*now)->identity != (*copy)->identity) {
    return fail_update(UpdateError::install("After the exchange " + app.string() +
                                            " does not hold the update's copy"));
  }
  // A copy that cannot go now is cleared by the next start or install.
  discard_copy();
  return {};
}

std::optional<std::string> remove_swap_leftovers(const fs::path& running, files::FileSeam& seam) {
  const fs::path app = without_trailing_separators(running);
  if (!app.has_relative_path() || !app.is_absolute()) return std::nullopt;
  // Another process's swap in progress is left alone.
  const auto lock = InstallLock::take_if_free(app.parent_path());
  if (!lock) return std::nullopt;
  if (const auto folder = seam.open_folder(app.parent_path())) {
    return clear_leftovers(seam, *folder, app.filename().string()).first_failure;
  }
  return std::nullopt;
}

std::optional<StartedFrom> read_started_from(const fs::path& bundle, files::FileSeam& seam) {
  const fs::path app = without_trailing_separators(bundle);
  const auto parent = seam.open_folder(app.parent_path());
  if (!parent) return std::nullopt;
  const std::string name = app.filename().string();
  const auto entry = seam.entry(*parent, name);
  if (!entry || !*entry) return std::nullopt;
  StartedFrom started{(*entry)->identity, std::nullopt};
  if (auto release = read_bundle_release(*parent, name, seam)) started.release = std::move(*release);
  return started;
}

}  // namespace corvenly::updater
