#include "vault/markdown_folder.hpp"

#include <cerrno>
#include <optional>
#include <unordered_set>

#include "vault/files.hpp"
#include "vault/naming.hpp"

namespace corvenly::vault {
namespace {

namespace fs = std::filesystem;

using db::LedgerChange;
using db::VaultFileRecord;

// Relative paths are always joined below the root, even if a stored one
// began with "/".
fs::path join(const fs::path& root, std::string_view rel) {
  return root / fs::path(rel).relative_path();
}

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty() && c != ".") out.push_back(c);
  }
  return out;
}

// Whether the entry found at a target is the previous file itself: the same
// path, or (on a volume that ignores letter case) another name of the same
// file. Anything else at the target is someone else's.
bool is_previous_file(FileSystem& fs, std::string_view previous_rel, std::string_view target_rel,
                      const fs::path& previous_path, const FileIdentity& at_target) {
  if (previous_rel == target_rel) return true;
  const auto previous = fs.entry(previous_path);
  return previous && *previous && **previous == at_target;
}

struct SidecarFields {
  std::optional<std::string> rel_path;
  std::optional<std::string> sha256;
  // The previous sidecar is another file than the one now recorded (a
  // letter-case variant on a volume that tells case apart), so it goes even
  // though its name is kept.
  bool remove_previous = false;
};

// Removes our leftover temp files from each folder the first time a pass
// touches it, so a write killed part-way leaves nothing behind for long.
class TempSweep {
 public:
  TempSweep(FileSystem& fs, const fs::path& root) : fs_(fs), root_(root) {}
  void folder_of(std::string_view rel) {
    const fs::path folder = join(root_, rel).parent_path();
    if (done_.insert(folder.native()).second) remove_leftover_temps(fs_, folder);
  }

 private:
  FileSystem& fs_;
  const fs::path& root_;
  std::unordered_set<std::string> done_;
};

// The file at a recorded path, or nothing. When nothing is there and the
// new name differs only in letter case, a change of case that was cut short
// after its rename has the file under the new name already: that file
// counts when it holds the recorded bytes or the new ones.
struct Located {
  std::string rel_path;
  std::optional<std::string> sha256;
};
Io<Located> locate(FileSystem& fs, const fs::path& root, const std::string& recorded_rel,
                   const std::string& recorded_sha, const std::string& new_rel,
                   const std::string& new_sha) {
  auto current = fs.hash_file(join(root, recorded_rel));
  if (!current) return std::unexpected(current.error());
  if (!*current && recorded_rel != new_rel && same_file_name(recorded_rel, new_rel)) {
    const fs::path moved_path = join(root, new_rel);
    const auto there = fs.entry(moved_path);
    const auto moved = fs.hash_file(moved_path);
    if (there && *there && (*there)->regular && moved && *moved &&
        (**moved == recorded_sha || **moved == new_sha)) {
      return Located{new_rel, *moved};
    }
  }
  return Located{recorded_rel, std::move(*current)};
}

// Whether the entry at a target that is not the previous file is a regular
// file holding exactly the bytes about to be written: then a pass that died
// before recording it wrote it, and it is ours. Anything else there, a link
// included, is someone else's.
bool holds_our_bytes(FileSystem& fs, const fs::path& target, const FileIdentity& entry,
                     std::string_view sha) {
  if (!entry.regular) return false;
  const auto there = fs.hash_file(target);
  return there && *there && **there == sha;
}

class Writer {
 public:
  Writer(FileSystem& fs, const fs::path& root, std::string_view now)
      : fs_(fs), root_(root), now_(now), sweep_(fs, root) {}

  void write(const VaultDocument& doc, const LedgerMap& ledger) {
    const DocumentRelPaths paths = document_rel_paths(doc.item_id, doc.title, doc.space_name);
    const std::string md_hash = sha256_hex(doc.markdown);
    std::optional<std::string> sidecar;
    std::string sidecar_hash;
    if (doc.annotations) {
      sidecar = annotation_sidecar_text(*doc.annotations);
      sidecar_hash = sha256_hex(*sidecar);
    }
    const auto error_line = [&](const IoError& e) {
      report_.errors.push_back(doc.title + ": " + e.text);
    };
    sweep_.folder_of(paths.markdown);  // the sidecar's folder too

    // A. The tracked file.
    const auto it = ledger.find(doc.item_id);
    const VaultFileRecord* recorded = it != ledger.end() ? &it->second : nullptr;
    const VaultFileRecord* prev = nullptr;
    // The record as the folder shows it, where a pass that died left the
    // copy with the new bytes or under the new letter case.
    VaultFileRecord found;
    bool forget_on_conflict = false;
    bool md_in_place = false;  // the target holds these bytes already
    if (recorded != nullptr) {
      const VaultFileRecord& rec = *recorded;
      sweep_.folder_of(rec.rel_path);
      if (rec.sidecar_rel_path) sweep_.folder_of(*rec.sidecar_rel_path);
      const auto current = locate(fs_, root_, rec.rel_path, rec.sha256, paths.markdown, md_hash);
      if (!current) return error_line(current.error());
      const auto& hash = current->sha256;
      if (hash && *hash != rec.sha256 && *hash != md_hash) {
        // The person edited it: it stays as they left it.
        report_.left_edited.push_back(rec.rel_path);
        if (same_file_name(rec.rel_path, paths.markdown)) {
          changes_.push_back(LedgerChange::forget(doc.item_id));
          return;
        }
        forget_on_conflict = true;
      } else if (hash && current->rel_path == rec.rel_path && *hash == rec.sha256) {
        prev = &rec;
        const bool sidecar_agrees =
            rec.sidecar_sha256 ? sidecar && *rec.sidecar_sha256 == sidecar_hash : !sidecar;
        if (rec.rel_path == paths.markdown && rec.sha256 == md_hash && sidecar_agrees) {
          ++report_.unchanged;
          return;
        }
      } else if (hash) {
        // Our own bytes, not recorded so: go on from where the folder is.
        found = rec;
        found.rel_path = current->rel_path;
        found.sha256 = *hash;
        prev = &found;
        md_in_place = found.rel_path == paths.markdown && *hash == md_hash;
      }
      // Missing: the person deleted it; handled as never written.
    }

    // B. The Markdown copy.
    const fs::path target = join(root_, paths.markdown);
    const bool keeps_name = prev != nullptr && same_file_name(prev->rel_path, paths.markdown);
    const fs::path prev_path = prev != nullptr ? join(root_, prev->rel_path) : fs::path();
    bool remove_previous = false;
    if (!md_in_place) {
      const auto at_target = fs_.entry(target);
      if (!at_target) return error_line(at_target.error());
      if (*at_target && !(keeps_name && is_previous_file(fs_, prev->rel_path, paths.markdown,
                                                         prev_path, **at_target))) {
        if (!holds_our_bytes(fs_, target, **at_target, md_hash)) {
          report_.left_existing.push_back(paths.markdown);
          if (forget_on_conflict) changes_.push_back(LedgerChange::forget(doc.item_id));
          return;
        }
        md_in_place = true;
        remove_previous = keeps_name;
      }
    }
    bool case_renamed = false;
    if (!md_in_place && keeps_name && prev->rel_path != paths.markdown) {
      // Only the letter case changed. On a volume that tells case apart the
      // folder of the new name may not exist yet.
      if (auto made = fs_.create_directories(target.parent_path()); !made) {
        return error_line(made.error());
      }
      if (auto moved = fs_.rename(prev_path, target); !moved) return error_line(moved.error());
      syncs_.add(target.parent_path());
      case_renamed = true;
    }
    if (md_in_place) {
      // Its name may not be on stable storage yet: flush it before it is
      // recorded.
      syncs_.add(target.parent_path());
    } else if (auto written = write_atomic(fs_, target, doc.markdown, &syncs_); !written) {
      // Put the renamed copy back where the ledger still expects it.
      if (case_renamed && fs_.rename(target, prev_path)) {
        prune_empty_dirs(fs_, root_, paths.markdown);
      }
      return error_line(written.error());
    }

    // C. The sidecar.
    SidecarFields side;
    if (sidecar) side = write_sidecar(paths.sidecar, *sidecar, sidecar_hash, prev);

    // D. Clean up and record. The previous sidecar goes before the previous
    // copy: a pass that dies between the two leaves the copy, whose record
    // still leads the next pass to the sidecar.
    if (prev != nullptr && prev->sidecar_rel_path && prev->sidecar_sha256 &&
        (!side.rel_path || !same_file_name(*prev->sidecar_rel_path, *side.rel_path) ||
         side.remove_previous)) {
      (void)remove_if_unchanged(fs_, join(root_, *prev->sidecar_rel_path), *prev->sidecar_sha256);
      prune_empty_dirs(fs_, root_, *prev->sidecar_rel_path);
    }
    if (prev != nullptr && (!keeps_name || remove_previous)) {
      (void)remove_if_unchanged(fs_, prev_path, prev->sha256);
      prune_empty_dirs(fs_, root_, prev->rel_path);
    }
    if (case_renamed || (prev == &found && found.rel_path != recorded->rel_path)) {
      prune_empty_dirs(fs_, root_, recorded->rel_path);
    }
    ++report_.written;
    changes_.push_back(LedgerChange::upsert(
        VaultFileRecord{doc.item_id, paths.markdown, md_hash, std::move(side.rel_path),
                        std::move(side.sha256), doc.fingerprint, std::string(now_)}));
  }

  std::pair<VaultWriteReport, std::vector<LedgerChange>> finish() {
    // Every new name is on stable storage before the caller records it.
    syncs_.flush(fs_);
    return {std::move(report_), std::move(changes_)};
  }

 private:
  SidecarFields write_sidecar(const std::string& rel, const std::string& bytes,
                              const std::string& hash, const VaultFileRecord* prev) {
    const fs::path target = join(root_, rel);
    const bool has_prev = prev != nullptr && prev->sidecar_rel_path && prev->sidecar_sha256;
    const bool keeps_name = has_prev && same_file_name(*prev->sidecar_rel_path, rel);
    const SidecarFields previous =
        keeps_name ? SidecarFields{prev->sidecar_rel_path, prev->sidecar_sha256} : SidecarFields{};
    const auto error_line = [&](const IoError& e) {
      report_.errors.push_back(rel + ": " + e.text);
    };

    // Where the previous sidecar is, when it keeps its name.
    std::string prev_rel = has_prev ? *prev->sidecar_rel_path : std::string();
    bool in_place = false;  // the target holds these bytes already
    if (keeps_name) {
      const auto current = locate(fs_, root_, prev_rel, *prev->sidecar_sha256, rel, hash);
      if (!current) {
        error_line(current.error());
        return previous;
      }
      const auto& now_there = current->sha256;
      if (now_there && *now_there != *prev->sidecar_sha256 && *now_there != hash) {
        report_.left_edited.push_back(rel);
        return {};
      }
      prev_rel = current->rel_path;
      in_place = now_there && *now_there == hash && prev_rel == rel;
    }
    const fs::path prev_path = has_prev ? join(root_, prev_rel) : fs::path();
    bool remove_previous = false;
    if (!in_place) {
      const auto at_target = fs_.entry(target);
      if (!at_target) {
        error_line(at_target.error());
        return previous;
      }
      if (*at_target &&
          !(keeps_name && is_previous_file(fs_, prev_rel, rel, prev_path, **at_target))) {
        if (!holds_our_bytes(fs_, target, **at_target, hash)) {
          report_.left_existing.push_back(rel);
          return {};
        }
        in_place = true;
        remove_previous = keeps_name;
      }
    }
    if (in_place) {
      syncs_.add(target.parent_path());
    } else {
      if (keeps_name && prev_rel != rel) (void)fs_.rename(prev_path, target);
      if (auto written = write_atomic(fs_, target, bytes, &syncs_); !written) {
        error_line(written.error());
        return previous;
      }
    }
    return SidecarFields{rel, hash, remove_previous};
  }

  FileSystem& fs_;
  const fs::path& root_;
  std::string_view now_;
  TempSweep sweep_;
  PendingSyncs syncs_;
  VaultWriteReport report_;
  std::vector<LedgerChange> changes_;
};

}  // namespace

std::pair<VaultWriteReport, std::vector<LedgerChange>> write_documents(
    const fs::path& root, const std::vector<VaultDocument>& documents, const LedgerMap& ledger,
    std::string_view now) {
  return write_documents(RealFileSystem::instance(), root, documents, ledger, now);
}

std::pair<VaultWriteReport, std::vector<LedgerChange>> write_documents(
    FileSystem& fs, const fs::path& root, const std::vector<VaultDocument>& documents,
    const LedgerMap& ledger, std::string_view now) {
  Writer writer(fs, root, now);
  for (const auto& doc : documents) writer.write(doc, ledger);
  return writer.finish();
}

std::pair<VaultRemoveReport, std::vector<LedgerChange>> remove_documents(
    const fs::path& root, const std::vector<std::string>& item_ids, const LedgerMap& ledger) {
  return remove_documents(RealFileSystem::instance(), root, item_ids, ledger);
}

std::pair<VaultRemoveReport, std::vector<LedgerChange>> remove_documents(
    FileSystem& fs, const fs::path& root, const std::vector<std::string>& item_ids,
    const LedgerMap& ledger) {
  VaultRemoveReport report;
  std::vector<LedgerChange> changes;
  TempSweep sweep(fs, root);
  for (const auto& id : item_ids) {
    const auto it = ledger.find(id);
    if (it == ledger.end()) continue;
    const VaultFileRecord& rec = it->second;
    const RemoveOutcome copy = remove_if_unchanged(fs, join(root, rec.rel_path), rec.sha256);
    if (copy.kind == RemoveOutcome::Kind::Failed) {
      report.errors.push_back(rec.rel_path + ": " + copy.error);
      continue;  // the record stays for a later attempt
    }
    if (copy.kind == RemoveOutcome::Kind::Removed) ++report.removed;
    if (copy.kind == RemoveOutcome::Kind::Edited) report.left_edited.push_back(rec.rel_path);
    if (rec.sidecar_rel_path && rec.sidecar_sha256) {
      const RemoveOutcome side =
          remove_if_unchanged(fs, join(root, *rec.sidecar_rel_path), *rec.sidecar_sha256);
      if (side.kind == RemoveOutcome::Kind::Failed) {
        report.errors.push_back(*rec.sidecar_rel_path + ": " + side.error);
        continue;
      }
    }
    sweep.folder_of(rec.rel_path);
    if (rec.sidecar_rel_path) sweep.folder_of(*rec.sidecar_rel_path);
    prune_empty_dirs(fs, root, rec.rel_path);
    changes.push_back(LedgerChange::forget(id));
  }
  return {std::move(report), std::move(changes)};
}

RemoveOutcome remove_if_unchanged(const fs::path& path, std::string_view expected_sha256) {
  return remove_if_unchanged(RealFileSystem::instance(), path, expected_sha256);
}

RemoveOutcome remove_if_unchanged(FileSystem& fs, const fs::path& path,
                                  std::string_view expected_sha256) {
  using Kind = RemoveOutcome::Kind;
  const auto current = fs.hash_file(path);
  if (!current) return {Kind::Failed, current.error().text};
  if (!*current) return {Kind::Missing, {}};
  if (**current != expected_sha256) return {Kind::Edited, {}};
  const auto removed = fs.remove_file(path);
  if (removed) return {Kind::Removed, {}};
  if (removed.error().code == ENOENT) return {Kind::Missing, {}};
  return {Kind::Failed, removed.error().text};
}

void prune_empty_dirs(const fs::path& root, std::string_view rel_path) {
  prune_empty_dirs(RealFileSystem::instance(), root, rel_path);
}

void prune_empty_dirs(FileSystem& fs, const fs::path& root, std::string_view rel_path) {
  const std::vector<fs::path> root_parts = components(root.lexically_normal());
  fs::path current = join(root, rel_path).lexically_normal().parent_path();
  for (;;) {
    const std::vector<fs::path> parts = components(current);
    if (parts.size() <= root_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
      return;  // the root itself, or outside it
    }
    if (!fs.remove_directory(current)) return;
    current = current.parent_path();
  }
}

}  // namespace corvenly::vault
