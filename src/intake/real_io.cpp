#include "intake/real_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "intake/upload_request.hpp"

namespace corvenly::intake {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::strerror(err); }

class Dir {
 public:
  explicit Dir(DIR* dir) : dir_(dir) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

TimePoint modified_of(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since));
}

std::uint64_t nanos_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Reads a regular file inside the folder without following a link; an
// unreadable or invalid-UTF-8 body is empty text.
std::string read_response(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return {};
  std::string body;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    body.append(buf, static_cast<std::size_t>(got));
  }
  return text::is_valid_utf8(body) ? body : std::string();
}

// Removes the scratch entries of one upload, whatever happened.
class ScratchFiles {
 public:
  explicit ScratchFiles(int dir_fd) : dir_fd_(dir_fd) {}
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;
  ~ScratchFiles() {
    for (const auto& name : names_) ::unlinkat(dir_fd_, name.c_str(), 0);
  }
  void add(std::string name) { names_.push_back(std::move(name)); }

 private:
  int dir_fd_;
  std::vector<std::string> names_;
};

}  // namespace

fs::path default_work_dir() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  return temp / ("corvenly-intake-" + std::to_string(::geteuid()));
}

Result<int> open_private_work_dir(const fs::path& dir) {
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat link {};
    if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return fail("The scratch folder " + dir.string() + " is not a private folder of this user.");
    }
    return fail(errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    ::close(fd);
    return fail("The scratch folder " + dir.string() + " is not a private folder of this user.");
  }
  return fd;
}

RealIo::RealIo(std::string api_origin, std::string token, fs::path work_dir, https::Curl curl)
    : api_origin_(std::move(api_origin)),
      token_(std::move(token)),
      work_dir_(std::move(work_dir)),
      curl_(std::move(curl)) {}

std::expected<std::vector<Candidate>, ListError> RealIo::list(std::string_view folder) {
  const std::string folder_text(folder);
  Dir dir(::opendir(folder_text.c_str()));
  if (dir.get() == nullptr) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(ListError{ListError::Kind::NotFound, {}});
    if (err == EACCES || err == EPERM) {
      return std::unexpected(ListError{ListError::Kind::PermissionDenied, {}});
    }
    return std::unexpected(ListError{ListError::Kind::Other, errno_text(err)});
  }
  const int dir_fd = ::dirfd(dir.get());
  std::vector<Candidate> candidates;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;  // the end, or an entry that cannot be read
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    candidates.push_back(Candidate{fs::path(folder_text) / fs::path(std::string(raw)),
                                   text::lossy_utf8(raw), modified_of(st),
                                   static_cast<std::uint64_t>(st.st_size)});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return candidates;
}

Result<std::string> RealIo::sha256(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_text(errno));
  crypto::Sha256 hasher;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)));
  }
  const auto digest = hasher.finish();
  return crypto::to_hex(digest);
}

UploadOutcome RealIo::upload(const Candidate& candidate, bool share) {
  // A line feed or quote in the token would add curl options of its own.
  if (!token_is_safe(token_)) return UploadOutcome::unauthorized();

  auto opened = open_private_work_dir(work_dir_);
  if (!opened) return UploadOutcome::failed(std::move(opened).error());
  const UniqueFd dir_fd(*opened);

  const std::string stem = "upload-" + std::to_string(nanos_now());
  const std::string link_name = stem + "." + link_extension(candidate.name);
  const std::string response_name = stem + ".response";

  ScratchFiles scratch(dir_fd.get());
  if (::symlinkat(candidate.path.c_str(), dir_fd.get(), link_name.c_str()) != 0) {
    return UploadOutcome::failed(errno_text(errno));
  }
  scratch.add(link_name);
  {
    // Made here, exclusively, so curl writes into our own regular file.
    UniqueFd body(::openat(dir_fd.get(), response_name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (body.get() < 0) return UploadOutcome::failed(errno_text(errno));
    scratch.add(response_name);
  }

  https::Transfer transfer;
  transfer.args = curl_upload_args(share, (work_dir_ / link_name).string(), candidate.name,
                                   upload_title(candidate.name),
                                   (work_dir_ / response_name).string(), api_origin_);
  transfer.input = curl_config(token_);
  transfer.limits = https::transfer_limits(kUploadMaxTime);
  auto ran = curl_.run(transfer);
  const std::string body = read_response(dir_fd.get(), response_name);

  if (!ran) return UploadOutcome::failed(std::move(ran).error());
  if (!ran->completed()) return UploadOutcome::failed(process::stderr_message(ran->tool));
  const auto code = https::parse_status_code(ran->tool.stdout_text).value_or(0);
  return interpret_upload(code, body, share);
}

}  // namespace corvenly::intake
