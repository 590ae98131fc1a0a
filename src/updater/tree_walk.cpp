#include "updater/tree_walk.hpp"

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace corvenly::updater {
namespace {

// The levels above a folder opened again that stay open with it.
constexpr std::size_t kRefilled = 8;

struct Frame {
  files::Entry entry;  // as the parent listed it; the root's name is empty
  std::string rel;
  files::Identity identity;
  std::optional<files::Folder> owned;
  const files::Folder* held = nullptr;
  std::vector<files::Entry> entries;
  std::size_t next = 0;
};

class Walker {
 public:
  Walker(files::FileSeam& seam, const TreeVisitor& visitor) : seam_(seam), visitor_(visitor) {}

  void run(const files::Folder& root) {
    auto frame = std::make_unique<Frame>();
    frame->identity = root.status().identity;
    frame->held = &root;
    if (!fill(*frame, root)) return;
    frames_.push_back(std::move(frame));
    // The folder just finished, to leave once its parent is at hand.
    std::unique_ptr<Frame> finished;
    while (!frames_.empty()) {
      Frame& top = *frames_.back();
      if (top.held == nullptr) {
        auto again = reopen(frames_.size() - 1);
        if (!again) {
          // What is left below it cannot be reached; it is not left either.
          finished.reset();
          if (!fail(top.rel, again.error())) return;
          frames_.pop_back();
          continue;
        }
        top.owned = std::move(*again);
        top.held = &*top.owned;
      }
      if (finished) {
        if (visitor_.leave) visitor_.leave(*top.held, finished->entry, finished->rel);
        finished.reset();
      }
      if (top.next == top.entries.size()) {
        finished = std::move(frames_.back());
        frames_.pop_back();
        continue;
      }
      const files::Entry& entry = top.entries[top.next++];
      const std::string rel = top.rel.empty() ? entry.name : top.rel + "/" + entry.name;
      const bool into = visitor_.enter(*top.held, entry, rel) && entry.status.kind == files::Kind::Folder;
      if (into && !down(top, entry, rel)) return;
    }
  }

 private:
  bool fail(const std::string& rel, const files::IoError& error) {
    return visitor_.failed ? visitor_.failed(rel, error) : false;
  }

  // Lists the folder into its frame; false ends the walk.
  bool fill(Frame& frame, const files::Folder& folder) {
    if (visitor_.opened) visitor_.opened(folder);
    auto entries = seam_.list(folder);
    if (!entries) {
      frame.entries.clear();
      return fail(frame.rel, entries.error());
    }
    frame.entries = std::move(*entries);
    return true;
  }

  // The frame at `index` opened again beneath the deepest frame held above
  // it, one level at a time, each the folder it was; the last kRefilled
  // levels on the way stay open, so the climb back up opens them no more.
  files::Io<files::Folder> reopen(std::size_t index) {
    std::size_t base = index;
    while (frames_[base]->held == nullptr) --base;
    const files::Folder* at = frames_[base]->held;
    std::optional<files::Folder> passing;
    for (std::size_t i = base + 1; i <= index; ++i) {
      auto folder = seam_.open_folder_in(*at, frames_[i]->entry.name);
      if (!folder) return folder;
      if (folder->status().identity != frames_[i]->identity) {
        return std::unexpected(files::IoError{ENOENT, "moved while it was walked"});
      }
      if (i == index) return folder;
      if (index - i <= kRefilled) {
        frames_[i]->owned = std::move(*folder);
        frames_[i]->held = &*frames_[i]->owned;
        at = frames_[i]->held;
      } else {
        passing = std::move(*folder);
        at = &*passing;
      }
    }
    return std::unexpected(files::IoError{ENOENT, "moved while it was walked"});
  }

  bool down(Frame& parent, const files::Entry& entry, const std::string& rel) {
    auto opened = seam_.open_folder_in(*parent.held, entry.name);
    if (!opened) return fail(rel, opened.error());
    auto frame = std::make_unique<Frame>();
    frame->entry = entry;
    frame->rel = rel;
    frame->identity = opened->status().identity;
    frame->owned = std::move(*opened);
    frame->held = &*frame->owned;
    const files::Folder& folder = *frame->held;
    frames_.push_back(std::move(frame));
    let_go_above();
    return fill(*frames_.back(), folder);
  }

  // The levels between checkpoints at `depth`: kCheckpointLevels, doubled
  // as often as it takes to leave at most kMaxCheckpoints of them above.
  static std::size_t spacing_at(std::size_t depth) {
    std::size_t spacing = kCheckpointLevels;
    while (depth / spacing > kMaxCheckpoints) spacing *= 2;
    return spacing;
  }

  // Whether the level `index` stays open while the deepest is `deepest`:
  // the first levels, the checkpoints, and the kRefilled levels just above
  // the deepest, which the climb back takes without opening them again.
  static bool stays_open(std::size_t index, std::size_t deepest) {
    return index <= kHeldFolders || index + kRefilled >= deepest || index % spacing_at(deepest) == 0;
  }

  void let_go(std::size_t index) {
    Frame& frame = *frames_[index];
    if (!frame.owned) return;
    frame.owned.reset();
    frame.held = nullptr;
  }

  // After a step down: the level that left the window above the deepest
  // goes, unless it is a checkpoint; where the checkpoints grew apart, the
  // ones between them go too. So however deep and however shaped the tree,
  // at most kHeldFolders + kMaxCheckpoints + kRefilled + 1 levels are open.
  void let_go_above() {
    const std::size_t deepest = frames_.size() - 1;
    if (deepest > kRefilled + 1 && !stays_open(deepest - kRefilled - 1, deepest)) let_go(deepest - kRefilled - 1);
    if (spacing_at(deepest) == spacing_at(deepest - 1)) return;
    for (std::size_t i = kHeldFolders + 1; i + kRefilled < deepest; ++i) {
      if (!stays_open(i, deepest)) let_go(i);
    }
  }

  files::FileSeam& seam_;
  const TreeVisitor& visitor_;
  std::vector<std::unique_ptr<Frame>> frames_;
};

}  // namespace

void walk_tree(files::FileSeam& seam, const files::Folder& root, const TreeVisitor& visitor) {
  Walker(seam, visitor).run(root);
}

}  // namespace corvenly::updater
