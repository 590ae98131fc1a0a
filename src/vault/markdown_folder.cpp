#include "vault/markdown_folder.hpp"

#include <cerrno>
#include <optional>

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
};

class Writer {
 public:
  Writer(FileSystem& fs, const fs::path& root, std::string_view now)
      : fs_(fs), root_(root), now_(now) {}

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

    // A. The tracked file.
    const VaultFileRecord* prev = nullptr;
    bool forget_on_conflict = false;
    if (const auto it = ledger.find(doc.item_id); it != ledger.end()) {
      const VaultFileRecord& rec = it->second;
      const auto current = fs_.hash_file(join(root_, rec.rel_path));
      if (!current) return error_line(current.error());
      if (*current && **current != rec.sha256) {
        // The person edited it: it stays as they left it.
        report_.left_edited.push_back(rec.rel_path);
        if (same_file_name(rec.rel_path, paths.markdown)) {
          changes_.push_back(LedgerChange::forget(doc.item_id));
          return;
        }
        forget_on_conflict = true;
      } else if (*current) {
        prev = &rec;
        const bool sidecar_agrees =
            rec.sidecar_sha256 ? sidecar && *rec.sidecar_sha256 == sidecar_hash : !sidecar;
        if (rec.rel_path == paths.markdown && rec.sha256 == md_hash && sidecar_agrees) {
          ++report_.unchanged;
          return;
        }
      }
      // Missing: the person deleted it; handled as never written.
    }

    // B. The Markdown copy.
    const fs::path target = join(root_, paths.markdown);
    const bool keeps_name = prev != nullptr && same_file_name(prev->rel_path, paths.markdown);
    const fs::path prev_path = prev != nullptr ? join(root_, prev->rel_path) : fs::path();
    const auto at_target = fs_.entry(target);
    if (!at_target) return error_line(at_target.error());
    if (*at_target && !(keeps_name && is_previous_file(fs_, prev->rel_path, paths.markdown,
                                                       prev_path, **at_target))) {
      report_.left_existing.push_back(paths.markdown);
      if (forget_on_conflict) changes_.push_back(LedgerChange::forget(doc.item_id));
      return;
    }
    bool case_renamed = false;
    if (keeps_name && prev->rel_path != paths.markdown) {
      // Only the letter case changed. On a volume that tells case apart the
      // folder of the new name may not exist yet.
      if (auto made = fs_.create_directories(target.parent_path()); !made) {
        return error_line(made.error());
      }
      if (auto moved = fs_.rename(prev_path, target); !moved) return error_line(moved.error());
      syncs_.add(target.parent_path());
      case_renamed = true;
    }
    if (auto written = write_atomic(fs_, target, doc.markdown, &syncs_); !written) {
      // Put the renamed copy back where the ledger still expects it.
      if (case_renamed && fs_.rename(target, prev_path)) {
        prune_empty_dirs(fs_, root_, paths.markdown);
      }
      return error_line(written.error());
    }

    // C. The sidecar.
    SidecarFields recorded;
    if (sidecar) recorded = write_sidecar(paths.sidecar, *sidecar, sidecar_hash, prev);

    // D. Clean up and record.
    if (prev != nullptr && !keeps_name) {
      (void)remove_if_unchanged(fs_, prev_path, prev->sha256);
      prune_empty_dirs(fs_, root_, prev->rel_path);
    }
    if (case_renamed) prune_empty_dirs(fs_, root_, prev->rel_path);
    if (prev != nullptr && prev->sidecar_rel_path && prev->sidecar_sha256 &&
        (!recorded.rel_path || !same_file_name(*prev->sidecar_rel_path, *recorded.rel_path))) {
      (void)remove_if_unchanged(fs_, join(root_, *prev->sidecar_rel_path), *prev->sidecar_sha256);
      prune_empty_dirs(fs_, root_, *prev->sidecar_rel_path);
    }
    ++report_.written;
    changes_.push_back(LedgerChange::upsert(
        VaultFileRecord{doc.item_id, paths.markdown, md_hash, std::move(recorded.rel_path),
                        std::move(recorded.sha256), doc.fingerprint, std::string(now_)}));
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
    const fs::path prev_path = has_prev ? join(root_, *prev->sidecar_rel_path) : fs::path();
    const auto error_line = [&](const IoError& e) {
      report_.errors.push_back(rel + ": " + e.text);
    };

    if (keeps_name) {
      const auto current = fs_.hash_file(prev_path);
      if (!current) {
        error_line(current.error());
        return previous;
      }
      if (*current && **current != *prev->sidecar_sha256) {
        report_.left_edited.push_back(rel);
        return {};
      }
    }
    const auto at_target = fs_.entry(target);
    if (!at_target) {
      error_line(at_target.error());
      return previous;
    }
    if (*at_target && !(keeps_name && is_previous_file(fs_, *prev->sidecar_rel_path, rel, prev_path,
                                                       **at_target))) {
      report_.left_existing.push_back(rel);
      return {};
    }
    if (keeps_name && *prev->sidecar_rel_path != rel) (void)fs_.rename(prev_path, target);
    if (auto written = write_atomic(fs_, target, bytes, &syncs_); !written) {
      error_line(written.error());
      return previous;
    }
    return SidecarFields{rel, hash};
  }

  FileSystem& fs_;
  const fs::path& root_;
  std::string_view now_;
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
