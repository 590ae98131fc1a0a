#include "engine/sign_out_mark.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/file_seam.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace corvenly::engine {
namespace {

constexpr SignOutSteps bit(SignOutStep step) { return static_cast<SignOutSteps>(step); }

constexpr SignOutSteps kPersonSteps = bit(SignOutStep::Keychain) | bit(SignOutStep::Rows) | bit(SignOutStep::Markdown);

// The names of the steps in the file, in the order they are written.
struct Named {
  SignOutStep step;
  std::string_view name;
};
constexpr Named kNames[] = {{SignOutStep::Keychain, "keychain"},
                            {SignOutStep::Rows, "rows"},
                            {SignOutStep::Markdown, "markdown"},
                            {SignOutStep::Compaction, "compaction"},
                            {SignOutStep::WebView, "web-view"},
                            {SignOutStep::SetAside, "set-aside"}};

// The mark's longest text: a few names. More is not ours.
constexpr std::size_t kMaxMarkText = 256;

// Beside the mark: the list written ahead, and a file being written.
constexpr std::string_view kNextSuffix = ".next";
constexpr std::string_view kNewSuffix = ".new";
// Where something that is no file of ours goes when it stands at one of the
// mark's names (a folder, which can be neither removed nor replaced by a
// file): beside it, under this suffix (then "-2", "-3"...), never deleted.
constexpr std::string_view kInTheWaySuffix = ".in-the-way";
constexpr int kMostInTheWay = 100;

std::string names_of(SignOutSteps steps) {
  std::string text;
  for (const auto& named : kNames) {
    if ((steps & bit(named.step)) != 0) text.append(named.name).append("\n");
  }
  return text;
}

// What the file says is due, none when there is no file: an empty file, or
// one this program did not write, is a whole sign-out (`whole`).
std::optional<SignOutSteps> read_due(const std::filesystem::path& file, SignOutSteps whole) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return whole;
  }
  char buffer[kMaxMarkText + 1];
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return whole;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size > kMaxMarkText) return whole;
  }
  SignOutSteps due = 0;
  std::string_view rest(buffer, size);
  while (!rest.empty()) {
    const auto cut = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (line.empty()) continue;
    SignOutSteps named = 0;
    for (const auto& n : kNames) {
      if (line == n.name) named = bit(n.step);
    }
    if (named == 0) return whole;
    due |= named;
  }
  return due == 0 ? whole : due;
}

std::filesystem::path beside(const std::filesystem::path& file, std::string_view suffix) {
  return file.string() + std::string(suffix);
}

// The folder that holds `file`, opened through the seam.
files::Io<files::Folder> folder_of(files::FileSeam& seam, const std::filesystem::path& file) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  return seam.open_folder((ec ? file : absolute).parent_path());
}

std::string name_of(const std::filesystem::path& file) { return file.filename().string(); }

// `name` moved to the first free name beside it for what is in the way.
files::Io<void> move_aside(files::FileSeam& seam, const files::Folder& folder, std::string_view name) {
  for (int n = 1; n <= kMostInTheWay; ++n) {
    const std::string aside =
        std::string(name) + std::string(kInTheWaySuffix) + (n == 1 ? std::string() : "-" + std::to_string(n));
    auto moved = seam.rename(folder, name, folder, aside, files::RenameMode::NoReplace);
    if (!moved && moved.error().code == EINVAL) {
      // A volume that cannot refuse to replace: a name free when looked at.
      const auto there = seam.entry(folder, aside);
      if (!there) return std::unexpected(there.error());
      if (*there) continue;
      moved = seam.rename(folder, name, folder, aside, files::RenameMode::Replace);
    }
    if (moved || moved.error().code != EEXIST) return moved;
  }
  return std::unexpected(files::io_error(EEXIST));
}

// Takes `name` out of the way: a file or a link is removed, a folder moved
// aside. Nothing there is success.
files::Io<void> clear_name(files::FileSeam& seam, const files::Folder& folder, std::string_view name) {
  auto removed = seam.remove(folder, name);
  if (removed || removed.error().code == ENOENT) return {};
  if (removed.error().code != EISDIR && removed.error().code != EPERM) return removed;
  return move_aside(seam, folder, name);
}

// Renames `from` over `to`; a folder at `to` is moved aside first.
files::Io<void> put_over(files::FileSeam& seam, const files::Folder& folder, std::string_view from,
                         std::string_view to) {
  auto renamed = seam.rename(folder, from, folder, to, files::RenameMode::Replace);
  if (renamed || (renamed.error().code != EISDIR && renamed.error().code != ENOTEMPTY &&
                  renamed.error().code != EEXIST)) {
    return renamed;
  }
  if (auto moved = move_aside(seam, folder, to); !moved) return moved;
  return seam.rename(folder, from, folder, to, files::RenameMode::Replace);
}

}  // namespace

SignOutMark::SignOutMark(const std::filesystem::path& store_file, bool web_view, files::FileSeam& files)
    : file_(beside(store_file, kSignOutMarkSuffix)), files_(&files), web_view_(web_view) {
  auto held = lock_.lock_ignoring_poison();
  if (auto folder = folder_of(*files_, file_)) {
    (void)clear_name(*files_, *folder, name_of(beside(file_, kNextSuffix)));  // written by a run that ended
  }
  const auto found = read_due(file_, whole_steps());
  if (!found) return;
  // Only what this run can do counts (no web view: not its step).
  on_file_ = *found & whole_steps();
  due_.store(on_file_);
  if (on_file_ == 0) {
    remove_file();
    return;
  }
  if ((on_file_ & kPersonSteps) != 0) prepare_next(on_file_ & ~kPersonSteps);
}

void SignOutMark::detach_from_file() {
  auto held = lock_.lock_ignoring_poison();
  file_.clear();
  on_file_ = 0;
  next_.reset();
  due_.store(due_.load() & bit(SignOutStep::WebView));
}

bool SignOutMark::marked() const { return (due_.load() & kPersonSteps) != 0; }

bool SignOutMark::due(SignOutStep step) const { return (due_.load() & bit(step)) != 0; }

SignOutSteps SignOutMark::whole_steps() const {
  return kPersonSteps | bit(SignOutStep::Compaction) | bit(SignOutStep::SetAside) |
         (web_view_ ? bit(SignOutStep::WebView) : 0);
}

Result<SignOutBegun> SignOutMark::make() {
  auto held = lock_.lock_ignoring_poison();
  return begin(whole_steps(), "Could not sign out: ");
}

Result<SignOutBegun> SignOutMark::make_switch() {
  auto held = lock_.lock_ignoring_poison();
  return begin(due_.load() | bit(SignOutStep::Rows) | bit(SignOutStep::Markdown) | bit(SignOutStep::Compaction) |
                   bit(SignOutStep::SetAside),
               "Could not sign in: ");
}

Result<SignOutBegun> SignOutMark::begin(SignOutSteps steps, std::string_view refusal) {
  const SignOutSteps before = due_.load();
  if (!file_.empty()) {
    // A whole sign-out is the empty file (emptying it needs no room on the
    // disk); a switch names its steps. Nothing to write when the file makes
    // a start do them already.
    if ((on_file_ & steps) != steps) {
      if (auto made = put_file(steps, steps == whole_steps() ? "" : names_of(steps)); !made) {
        settle(before);
        return fail(std::string(refusal) + made.error());
      }
    }
    prepare_next(steps & ~kPersonSteps);
  }
  due_.store(steps);
  return SignOutBegun{before, epoch_.fetch_add(1) + 1};
}

void SignOutMark::take_back(const SignOutBegun& begun) {
  auto held = lock_.lock_ignoring_poison();
  settle(begun.before);
}

void SignOutMark::done(SignOutStep step, SignOutEpoch epoch) {
  auto held = lock_.lock_ignoring_poison();
  if (epoch != epoch_.load()) return;
  settle(due_.load() & ~bit(step));
}

void SignOutMark::leave_to_sign_in() {
  auto held = lock_.lock_ignoring_poison();
  const SignOutSteps now = due_.load();
  // What the file would do again to whoever signs in now: delete their
  // keychain item, clear their rows.
  constexpr SignOutSteps kTheirs = bit(SignOutStep::Keychain) | bit(SignOutStep::Rows);
  if (file_.empty() || (on_file_ & ~now & kTheirs) == 0) return;
  if ((now & kPersonSteps) == 0) {
    settle(now);
  } else {
    (void)write_list(now);
  }
  // Kept, the file would sign out whoever signs in now at the next start.
  if ((on_file_ & ~now & bit(SignOutStep::Keychain)) != 0) remove_file();
}

void SignOutMark::keep_waiting() {
  auto held = lock_.lock_ignoring_poison();
  if (!file_.empty()) settle(due_.load());
}

void SignOutMark::settle(SignOutSteps now) {
  // This run goes by what is due; the file is for a later start.
  due_.store(now);
  if (file_.empty() || now == on_file_) return;
  if (now == 0) {
    remove_file();
    return;
  }
  if ((now & kPersonSteps) == 0 && (on_file_ & kPersonSteps) != 0) {
    // The person's steps are done: the file names what waits, by the list
    // written ahead when it holds just that, else by a new one, else by the
    // list written ahead when it holds more (a step done again later, never
    // one left out). Failing all three, the file still names the person's
    // steps: a start before anyone signs in does them again, harmlessly.
    if (next_ && *next_ == now && use_next()) return;
    if (write_list(now)) return;
    if (next_ && (*next_ & now) == now) (void)use_next();
    return;
  }
  // While some of the person's steps are due the file stays as it was: a
  // start after a kill does the done ones again, harmlessly (nobody can
  // have signed in meanwhile; a sign-in sees to the file first). Only a
  // file that went (it could not be kept) is written again.
  if ((now & kPersonSteps) != 0 && on_file_ != 0) return;
  // Fewer steps wait, or what waited in memory only can be written again.
  // Not written, the file names more: done again later, never left out.
  (void)write_list(now);
}

bool SignOutMark::write_list(SignOutSteps steps) { return put_file(steps, names_of(steps)).has_value(); }

Result<void> SignOutMark::put_file(SignOutSteps steps, std::string_view text) {
  const auto folder = folder_of(*files_, file_);
  if (!folder) return fail(folder.error().text);
  const std::string staged = name_of(beside(file_, kNewSuffix));
  (void)clear_name(*files_, *folder, staged);  // a write cut short
  if (auto written = files::write_new_file(*files_, *folder, staged, text); !written) return fail(written.error().text);
  if (auto renamed = put_over(*files_, *folder, staged, name_of(file_)); !renamed) {
    (void)files_->remove(*folder, staged);
    return fail(renamed.error().text);
  }
  on_file_ = steps;
  if (auto synced = files_->sync(*folder); !synced) return fail(synced.error().text);
  return ok();
}

void SignOutMark::prepare_next(SignOutSteps steps) {
  next_.reset();
  const auto folder = folder_of(*files_, file_);
  if (!folder) return;
  const std::string next = name_of(beside(file_, kNextSuffix));
  (void)clear_name(*files_, *folder, next);
  // Nothing waiting after the person's steps: the file just goes then.
  if (steps == 0) return;
  if (files::write_new_file(*files_, *folder, next, names_of(steps))) next_ = steps;
}

bool SignOutMark::use_next() {
  const auto folder = folder_of(*files_, file_);
  if (!folder) return false;
  if (!put_over(*files_, *folder, name_of(beside(file_, kNextSuffix)), name_of(file_))) return false;
  on_file_ = *next_;
  next_.reset();
  (void)files_->sync(*folder);
  return true;
}

void SignOutMark::remove_file() {
  const auto folder = folder_of(*files_, file_);
  if (!folder) return;
  // A folder in its place is moved aside: it would be read as a whole
  // sign-out at every start, signing out whoever signed in since.
  if (!clear_name(*files_, *folder, name_of(file_))) return;
  on_file_ = 0;
  if (next_) (void)clear_name(*files_, *folder, name_of(beside(file_, kNextSuffix)));
  next_.reset();
  // Not flushed, the mark could come back after a power cut and sign out
  // whoever signed in since.
  (void)files_->sync(*folder);
}

}  // namespace corvenly::engine
