#include "engine/sign_out_mark.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/file_seam.hpp"

namespace corvenly::engine {
namespace {

constexpr SignOutSteps bit(SignOutStep step) { return static_cast<SignOutSteps>(step); }

constexpr SignOutSteps kPersonSteps = bit(SignOutStep::Keychain) | bit(SignOutStep::Rows) | bit(SignOutStep::Markdown);

// The names of the steps that can wait once the person's are done.
struct Waiting {
  SignOutStep step;
  std::string_view name;
};
constexpr Waiting kWaiting[] = {{SignOutStep::Compaction, "compaction"}, {SignOutStep::WebView, "web-view"}};

// The mark's longest text: a few names. More is not ours.
constexpr std::size_t kMaxMarkText = 256;

// The mark's steps by path, each through the file seam in the mark's folder.
class MarkFiles {
 public:
  files::Io<void> remove_file(const std::filesystem::path& p) {
    return in_folder_of(p, [&](const files::Folder& f) { return seam().remove(f, p.filename().native()); });
  }
  files::Io<void> write_new_file(const std::filesystem::path& p, std::string_view bytes) {
    return in_folder_of(p, [&](const files::Folder& f) {
      return files::write_new_file(seam(), f, p.filename().native(), bytes);
    });
  }
  files::Io<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return in_folder_of(from, [&](const files::Folder& f) {
      return seam().rename(f, from.filename().native(), f, to.filename().native(), files::RenameMode::Replace);
    });
  }
  files::Io<void> sync_directory(const std::filesystem::path& dir) {
    auto folder = seam().open_folder(absolute_of(dir));
    if (!folder) return std::unexpected(folder.error());
    return seam().sync(*folder);
  }

 private:
  static files::FileSeam& seam() { return files::SystemFileSeam::instance(); }
  static std::filesystem::path absolute_of(const std::filesystem::path& p) {
    std::error_code ec;
    auto out = std::filesystem::absolute(p, ec);
    return ec ? p : out;
  }
  template <class Step>
  files::Io<void> in_folder_of(const std::filesystem::path& p, Step step) {
    auto folder = seam().open_folder(absolute_of(p.has_parent_path() ? p.parent_path() : "."));
    if (!folder) return std::unexpected(folder.error());
    return step(*folder);
  }
};
MarkFiles& files() {
  static MarkFiles mark_files;
  return mark_files;
}

// Flushes the folder's entries, so a name made, replaced or removed in it
// survives a power cut.
bool sync_folder(const std::filesystem::path& file) {
  return files().sync_directory(file.has_parent_path() ? file.parent_path() : ".").has_value();
}

// What the file says is due: an empty file, or one this program did not
// write, is a whole sign-out.
SignOutSteps read_due(const std::filesystem::path& file, SignOutSteps whole) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return whole;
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
    for (const auto& waiting : kWaiting) {
      if (line == waiting.name) named = bit(waiting.step);
    }
    if (named == 0) return whole;
    due |= named;
  }
  return due == 0 ? whole : due & whole;
}

}  // namespace

SignOutMark::SignOutMark(const std::filesystem::path& store_file, bool web_view)
    : file_(store_file.string() + std::string(kSignOutMarkSuffix)), web_view_(web_view) {
  std::error_code ignored;
  if (!std::filesystem::exists(file_, ignored)) return;
  const SignOutSteps whole = kPersonSteps | bit(SignOutStep::Compaction) | (web_view_ ? bit(SignOutStep::WebView) : 0);
  due_.store(read_due(file_, whole));
  // Only what this run cannot do was waiting (the web view's step without one).
  if (due_.load() == 0) remove_file();
}

void SignOutMark::detach_from_file() {
  auto held = lock_.lock_ignoring_poison();
  file_.clear();
  due_.store(due_.load() & bit(SignOutStep::WebView));
}

bool SignOutMark::marked() const { return (due_.load() & kPersonSteps) != 0; }

bool SignOutMark::due(SignOutStep step) const { return (due_.load() & bit(step)) != 0; }

Result<SignOutSteps> SignOutMark::make() {
  auto held = lock_.lock_ignoring_poison();
  const SignOutSteps before = due_.load();
  if (!file_.empty() && (before & kPersonSteps) == 0) {
    // No mark, or one that names waiting steps: it becomes the empty one
    // of a whole sign-out (emptying it needs no room on the disk).
    UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || ::fsync(fd.get()) != 0 || !sync_folder(file_)) {
      const int error = errno;
      if (before == 0) {
        ::unlink(file_.c_str());
      } else {
        (void)write_waiting(before);
      }
      return fail("Could not sign out: " + std::string(std::strerror(error)));
    }
  }
  due_.store(kPersonSteps | bit(SignOutStep::Compaction) | (web_view_ ? bit(SignOutStep::WebView) : 0));
  return before;
}

void SignOutMark::take_back(SignOutSteps before) {
  auto held = lock_.lock_ignoring_poison();
  settle(before);
}

void SignOutMark::done(SignOutStep step) {
  auto held = lock_.lock_ignoring_poison();
  settle(due_.load() & ~bit(step));
}

void SignOutMark::settle(SignOutSteps now) {
  const SignOutSteps before = due_.load();
  // This run goes by what is done; the file is for a later start.
  due_.store(now);
  if (file_.empty() || now == before) return;
  if (now == 0) {
    remove_file();
  } else if ((now & kPersonSteps) == 0) {
    // Not written, it stays the whole sign-out's mark: a later start does
    // every step again, and signs out whoever signed in since rather than
    // leave anything of the person behind.
    (void)write_waiting(now);
  }
}

bool SignOutMark::write_waiting(SignOutSteps steps) {
  std::string text;
  for (const auto& waiting : kWaiting) {
    if ((steps & bit(waiting.step)) != 0) text.append(waiting.name).append("\n");
  }
  const std::filesystem::path next = file_.string() + ".new";
  (void)files().remove_file(next);  // a write cut short
  if (!files().write_new_file(next, text)) return false;
  if (!files().rename(next, file_)) {
    (void)files().remove_file(next);
    return false;
  }
  return sync_folder(file_);
}

void SignOutMark::remove_file() {
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return;
  // Not flushed, the mark could come back after a power cut and sign out
  // whoever signed in since.
  (void)sync_folder(file_);
}

}  // namespace corvenly::engine
