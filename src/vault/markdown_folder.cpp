#include "vault/markdown_folder.hpp"

#include <cerrno>
#include <functional>
#include <optional>
#include <unordered_set>

#include "vault/files.hpp"
#include "vault/naming.hpp"

namespace corvenly::vault {
namespace {

using db::LedgerChange;
using db::VaultFileRecord;

// Whether the entry found at a target is the previous file itself: the same
// path, or (on a volume that ignores letter case) another name of the same
// file. Anything else at the target is someone else's.
bool is_previous_file(FolderTree& tree, std::string_view previous_rel, std::string_view target_rel,
                      const files::Status& at_target) {
  if (previous_rel == target_rel) return true;
  const auto previous = entry_at(tree, previous_rel);
  return previous && *previous && (**previous).identity == at_target.identity;
}

struct SidecarFields {
  std::optional<std::string> rel_path;
  std::optional<std::string> sha256;
  // The previous sidecar is another file than the one now recorded (a
  // letter-case variant on a volume that tells case apart), so it goes even
  // though its name is kept.
  bool remove_previous = false;
};

// Takes up the temp files that writes killed part-way left, in each folder
// the first time a pass touches it, so nothing of ours stays behind for
// long and nothing of the person's stays hidden.
class TempSweep {
 public:
  TempSweep(FolderTree& tree, OurBytes ours, std::vector<std::string>& kept)
      : tree_(tree), ours_(std::move(ours)), kept_(kept) {}
  void folder_of(std::string_view rel) {
    const std::string folder = dir_of(rel);
    if (done_.insert(folder).second) remove_leftover_temps(tree_, folder, ours_, kept_);
  }

 private:
  FolderTree& tree_;
  OurBytes ours_;
  std::vector<std::string>& kept_;
  std::unordered_set<std::string> done_;
};

// Every hash the ledger rows record.
OurBytes recorded_bytes(const LedgerMap& ledger) {
  OurBytes out;
  for (const auto& [id, rec] : ledger) {
    out.insert(rec.sha256);
    if (rec.sidecar_sha256) out.insert(*rec.sidecar_sha256);
  }
  return out;
}

// The file at a recorded path, or nothing. When nothing is there and the
// new name differs only in letter case, a change of case that was cut short
// after its rename has the file under the new name already: that file
// counts when it holds the recorded bytes or the new ones.
struct Located {
  std::string rel_path;
  std::optional<std::string> sha256;
};
Io<Located> locate(FolderTree& tree, const std::string& recorded_rel, const std::string& recorded_sha,
                   const std::string& new_rel, const std::string& new_sha) {
  auto current = file_sha256(tree, recorded_rel);
  if (!current) return std::unexpected(current.error());
  if (!*current && recorded_rel != new_rel && same_file_name(recorded_rel, new_rel)) {
    const auto moved = file_sha256(tree, new_rel);
    if (moved && *moved && (**moved == recorded_sha || **moved == new_sha)) {
      return Located{new_rel, *moved};
    }
  }
  return Located{recorded_rel, std::move(*current)};
}

// Whether the entry at a target that is not the previous file is a regular
// file holding exactly the bytes about to be written: then a pass that died
// before recording it wrote it, and it is ours. Anything else there, a link
// included, is someone else's.
bool holds_our_bytes(FolderTree& tree, std::string_view target, const files::Status& entry,
                     std::string_view sha) {
  if (entry.kind != files::Kind::Regular) return false;
  const auto there = hash_at(tree, target);
  return there && *there && (**there).sha256 == sha && (**there).status.identity == entry.identity;
}

class Writer {
 public:
  Writer(FileSeam& seam, const Folder& root, std::string_view now, OurBytes ours)
      : tree_(seam, root), now_(now), sweep_(tree_, std::move(ours), report_.left_edited) {}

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
      const auto current = locate(tree_, rec.rel_path, rec.sha256, paths.markdown, md_hash);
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
    const std::string& target = paths.markdown;
    const bool keeps_name = prev != nullptr && same_file_name(prev->rel_path, target);
    bool remove_previous = false;
    bool over_previous = false;  // the write replaces the previous copy's bytes
    if (!md_in_place) {
      const auto at_target = entry_at(tree_, target);
      if (!at_target) return error_line(at_target.error());
      if (*at_target && !(keeps_name && is_previous_file(tree_, prev->rel_path, target, **at_target))) {
        if (!holds_our_bytes(tree_, target, **at_target, md_hash)) {
          report_.left_existing.push_back(target);
          if (forget_on_conflict) changes_.push_back(LedgerChange::forget(doc.item_id));
          return;
        }
        md_in_place = true;
        remove_previous = keeps_name;
      } else {
        over_previous = keeps_name;
      }
    }
    bool case_renamed = false;
    if (md_in_place) {
      // Its name may not be on stable storage yet: flush it before it is
      // recorded.
      tree_.changed(dir_of(target));
    } else {
      // In place of the previous copy only while it holds what was recorded;
      // elsewhere only where nothing is. A change of letter case alone
      // renames the copy after its bytes are replaced.
      const std::string& at = over_previous ? prev->rel_path : target;
      const auto written =
          write_file(tree_, at, doc.markdown,
                     over_previous ? std::optional<std::string>(prev->sha256) : std::nullopt, kept_);
      report_.left_edited.insert(report_.left_edited.end(), kept_.begin(), kept_.end());
      kept_.clear();
      if (!written) return error_line(written.error());
      if (*written == Written::Edited) {
        // Saved by the person while this write ran: theirs stays.
        report_.left_edited.push_back(prev->rel_path);
        changes_.push_back(LedgerChange::forget(doc.item_id));
        return;
      }
      if (*written == Written::Taken) {
        report_.left_existing.push_back(target);
        if (forget_on_conflict) changes_.push_back(LedgerChange::forget(doc.item_id));
        return;
      }
      if (at != target) {
        if (auto moved = rename_entry(tree_, at, target); !moved) return error_line(moved.error());
        case_renamed = true;
      }
    }

    // C. The sidecar.
    SidecarFields side;
    if (sidecar) side = write_sidecar(paths.sidecar, *sidecar, sidecar_hash, prev);

    // D. Clean up and record. The previous sidecar goes before the previous
    // copy: a pass that dies between the two leaves the copy, whose record
    // still leads the next pass to the sidecar.
    // An edit saved into the previous copy while this write ran stays, and
    // is said; an edited sidecar stays unsaid, but not one that had to move.
    const auto remove_previous_file = [&](const std::string& rel, const std::string& sha, bool sidecar) {
      const RemoveOutcome gone = remove_if_unchanged(tree_, rel, sha);
      if (gone.kind == RemoveOutcome::Kind::Edited && (!sidecar || (gone.kept && *gone.kept != rel))) {
        report_.left_edited.push_back(gone.kept.value_or(rel));
      }
      prune_empty_dirs(tree_, rel);
    };
    if (prev != nullptr && prev->sidecar_rel_path && prev->sidecar_sha256 &&
        (!side.rel_path || !same_file_name(*prev->sidecar_rel_path, *side.rel_path) ||
         side.remove_previous)) {
      remove_previous_file(*prev->sidecar_rel_path, *prev->sidecar_sha256, true);
    }
    if (prev != nullptr && (!keeps_name || remove_previous)) remove_previous_file(prev->rel_path, prev->sha256, false);
    if (case_renamed || (prev == &found && found.rel_path != recorded->rel_path)) {
      prune_empty_dirs(tree_, recorded->rel_path);
    }
    ++report_.written;
    changes_.push_back(LedgerChange::upsert(
        VaultFileRecord{doc.item_id, paths.markdown, md_hash, std::move(side.rel_path),
                        std::move(side.sha256), doc.fingerprint, std::string(now_)}));
  }

  std::pair<VaultWriteReport, std::vector<LedgerChange>> finish() {
    // Every new name is on stable storage before the caller records it.
    tree_.flush();
    return {std::move(report_), std::move(changes_)};
  }

 private:
  SidecarFields write_sidecar(const std::string& rel, const std::string& bytes,
                              const std::string& hash, const VaultFileRecord* prev) {
    const bool has_prev = prev != nullptr && prev->sidecar_rel_path && prev->sidecar_sha256;
    const bool keeps_name = has_prev && same_file_name(*prev->sidecar_rel_path, rel);
    const SidecarFields previous =
        keeps_name ? SidecarFields{prev->sidecar_rel_path, prev->sidecar_sha256} : SidecarFields{};
    const auto error_line = [&](const IoError& e) {
      report_.errors.push_back(rel + ": " + e.text);
    };

    // Where the previous sidecar is, when it keeps its name.
    std::string prev_rel = has_prev ? *prev->sidecar_rel_path : std::string();
    std::optional<std::string> prev_bytes;  // the hash of what is there now
    bool in_place = false;  // the target holds these bytes already
    if (keeps_name) {
      const auto current = locate(tree_, prev_rel, *prev->sidecar_sha256, rel, hash);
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
      prev_bytes = now_there;
      in_place = now_there && *now_there == hash && prev_rel == rel;
    }
    bool remove_previous = false;
    bool over_previous = false;
    if (!in_place) {
      const auto at_target = entry_at(tree_, rel);
      if (!at_target) {
        error_line(at_target.error());
        return previous;
      }
      if (*at_target && !(keeps_name && is_previous_file(tree_, prev_rel, rel, **at_target))) {
        if (!holds_our_bytes(tree_, rel, **at_target, hash)) {
          report_.left_existing.push_back(rel);
          return {};
        }
        in_place = true;
        remove_previous = keeps_name;
      } else {
        over_previous = keeps_name;
      }
    }
    if (in_place) {
      tree_.changed(dir_of(rel));
      return SidecarFields{rel, hash, remove_previous};
    }
    // The sidecar found where the record or the folder shows it: replaced
    // only while it holds those bytes.
    const std::optional<std::string> replaced = over_previous ? prev_bytes : std::nullopt;
    const std::string& at = over_previous && replaced ? prev_rel : rel;
    const auto written = write_file(tree_, at, bytes, over_previous ? replaced : std::nullopt, kept_);
    report_.left_edited.insert(report_.left_edited.end(), kept_.begin(), kept_.end());
    kept_.clear();
    if (!written) {
      error_line(written.error());
      return previous;
    }
    if (*written == Written::Edited) {
      report_.left_edited.push_back(rel);
      return {};
    }
    if (*written == Written::Taken) {
      report_.left_existing.push_back(rel);
      return {};
    }
    // A change of letter case alone: the name follows. Where it cannot, the
    // record keeps the name the bytes are under.
    if (at != rel && !rename_entry(tree_, at, rel)) return SidecarFields{at, hash};
    return SidecarFields{rel, hash};
  }

  FolderTree tree_;
  std::string_view now_;
  VaultWriteReport report_;
  TempSweep sweep_;
  std::vector<LedgerChange> changes_;
  std::vector<std::string> kept_;  // conflict copies of the write at hand
};

}  // namespace

std::pair<VaultWriteReport, std::vector<LedgerChange>> write_documents(
    FileSeam& seam, const Folder& root, const std::vector<VaultDocument>& documents,
    const LedgerMap& ledger, std::string_view now, const std::function<bool()>& go_on) {
  OurBytes ours = recorded_bytes(ledger);
  for (const auto& doc : documents) {
    ours.insert(sha256_hex(doc.markdown));
    if (doc.annotations) ours.insert(sha256_hex(annotation_sidecar_text(*doc.annotations)));
  }
  Writer writer(seam, root, now, std::move(ours));
  for (const auto& doc : documents) {
    if (go_on && !go_on()) break;
    writer.write(doc, ledger);
  }
  return writer.finish();
}

std::pair<VaultRemoveReport, std::vector<LedgerChange>> remove_documents(
    FileSeam& seam, const Folder& root, const std::vector<std::string>& item_ids,
    const LedgerMap& ledger) {
  VaultRemoveReport report;
  std::vector<LedgerChange> changes;
  FolderTree tree(seam, root);
  TempSweep sweep(tree, recorded_bytes(ledger), report.left_edited);
  for (const auto& id : item_ids) {
    const auto it = ledger.find(id);
    if (it == ledger.end()) continue;
    const VaultFileRecord& rec = it->second;
    // What an earlier removal cut short left aside is taken up first.
    sweep.folder_of(rec.rel_path);
    if (rec.sidecar_rel_path) sweep.folder_of(*rec.sidecar_rel_path);
    const RemoveOutcome copy = remove_if_unchanged(tree, rec.rel_path, rec.sha256);
    if (copy.kind == RemoveOutcome::Kind::Failed) {
      report.errors.push_back(rec.rel_path + ": " + copy.error);
      continue;  // the record stays for a later attempt
    }
    if (copy.kind == RemoveOutcome::Kind::Removed) ++report.removed;
    if (copy.kind == RemoveOutcome::Kind::Edited) report.left_edited.push_back(copy.kept.value_or(rec.rel_path));
    if (rec.sidecar_rel_path && rec.sidecar_sha256) {
      const RemoveOutcome side = remove_if_unchanged(tree, *rec.sidecar_rel_path, *rec.sidecar_sha256);
      if (side.kind == RemoveOutcome::Kind::Failed) {
        report.errors.push_back(*rec.sidecar_rel_path + ": " + side.error);
        continue;
      }
      // An edited sidecar stays unsaid, but not one that had to move.
      if (side.kept && *side.kept != *rec.sidecar_rel_path) report.left_edited.push_back(*side.kept);
    }
    prune_empty_dirs(tree, rec.rel_path);
    changes.push_back(LedgerChange::forget(id));
  }
  return {std::move(report), std::move(changes)};
}

RemoveOutcome remove_if_unchanged(FolderTree& tree, std::string_view rel,
                                  std::string_view expected_sha256) {
  using Kind = RemoveOutcome::Kind;
  const auto folder = tree.folder_of(rel);
  if (!folder) {
    if (folder.error().code == ENOENT) return {Kind::Missing, {}};
    return {Kind::Failed, folder.error().text};
  }
  const std::string name = name_of(rel);
  const auto removed = remove_if_holds(tree.seam(), **folder, name, expected_sha256, true);
  if (!removed) return {Kind::Failed, removed.error().text};
  const std::string dir = dir_of(rel);
  const auto in_dir = [&](const std::string& where) { return dir.empty() ? where : dir + "/" + where; };
  if (removed->kind == Removal::Kind::Missing) return {Kind::Missing, {}};
  if (removed->kind == Removal::Kind::Other) {
    if (!removed->kept) return {Kind::Edited, {}};
    tree.changed(dir);
    return {Kind::Edited, {}, in_dir(*removed->kept)};
  }
  tree.changed(dir);
  if (!removed->late) {
    if (removed->kept) return {Kind::Edited, {}, in_dir(*removed->kept)};
    return {Kind::Removed, {}};
  }
  // Saved in place just as it went: the person's file comes back.
  const auto where = keep_bytes(tree.seam(), **folder, name, *removed->late, true);
  if (!where) return {Kind::Failed, where.error().text};
  return {Kind::Edited, {}, in_dir(*where)};
}

void prune_empty_dirs(FolderTree& tree, std::string_view rel_path) {
  for (std::string dir = dir_of(rel_path); !dir.empty(); dir = dir_of(dir)) {
    if (name_of(dir) == "..") return;  // never outside the root
    const auto parent = tree.folder(dir_of(dir));
    if (!parent) return;
    if (!tree.seam().remove_folder(**parent, name_of(dir))) return;
    tree.forget(dir);
  }
}

}  // namespace corvenly::vault
