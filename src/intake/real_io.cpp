#include "intake/real_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "intake/upload_request.hpp"
#include "vault/config.hpp"

namespace corvenly::intake {
namespace {

namespace fs = std::filesystem;

// What an answer body may be; a longer one is read as no body.
constexpr std::uint64_t kMaxResponseBytes = 4 << 20;
constexpr std::size_t kCopyBlock = 64 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

TimePoint modified_of(const files::Status& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(st.modified_ns)));
}

std::uint64_t nanos_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

ListError list_error_of(const files::IoError& e) {
  if (e.code == ENOENT) return ListError{ListError::Kind::NotFound, {}};
  if (e.code == EACCES || e.code == EPERM) return ListError{ListError::Kind::PermissionDenied, {}};
  return ListError{ListError::Kind::Other, e.text};
}

// The file as the listing saw it: the same file, the same length and time.
// Another one in its place is not read; the same one written to since is
// still being written.
std::optional<ReadProblem> not_as_listed(const Candidate& c, const files::Status& st) {
  if (st.identity != c.identity) return ReadProblem{ReadProblem::Kind::Unreadable, "it is not the file listed"};
  if (st.size != c.size || modified_of(st) != c.modified) return ReadProblem{ReadProblem::Kind::Changed, {}};
  return std::nullopt;
}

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

RealIo::RealIo(std::string api_origin, std::string token, fs::path work_dir, https::Curl curl,
               files::FileSeam& seam, std::chrono::milliseconds stall)
    : api_origin_(std::move(api_origin)),
      token_(std::move(token)),
      work_dir_(std::move(work_dir)),
      curl_(std::move(curl)),
      seam_(seam),
      worker_(stall) {}

RealIo::~RealIo() { drop_copy(); }

ReadProblem RealIo::stalled() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(worker_.stall()).count();
  return ReadProblem{ReadProblem::Kind::Stalled,
                     "it did not answer for " + std::to_string(std::max<std::int64_t>(seconds, 1)) + " seconds"};
}

void RealIo::drop_copy() {
  if (!copy_) return;
  (void)seam_.remove(*copy_->work, copy_->name);
  copy_.reset();
}

std::expected<std::vector<Candidate>, ListError> RealIo::list(std::string_view folder) {
  struct Listed {
    std::expected<std::vector<Candidate>, ListError> result;
    std::shared_ptr<files::Folder> folder;
  };
  auto out = std::make_shared<Listed>();
  files::FileSeam* seam = &seam_;
  const bool finished = worker_.run([out, seam, text = std::string(folder)](const FolderWorker::Progress& progress) {
    const auto fail_with = [&](ListError e) { out->result = std::unexpected(std::move(e)); };
    auto opened = seam->open_folder(text);
    if (!opened) return fail_with(list_error_of(opened.error()));
    auto held = std::make_shared<files::Folder>(std::move(*opened));
    // Where the choice leads now, checked as the Markdown folder is.
    if (auto safe = vault::check_opened_folder(*held); !safe) {
      return fail_with(ListError{ListError::Kind::Refused, std::move(safe).error()});
    }
    auto entries = seam->list(*held);
    if (!entries) return fail_with(list_error_of(entries.error()));
    std::vector<Candidate> candidates;
    for (auto& e : *entries) {
      progress();
      if (e.status.kind != files::Kind::Regular) continue;
      Candidate c;
      c.path = fs::path(text) / fs::path(e.name);
      c.name = text::lossy_utf8(e.name);
      c.modified = modified_of(e.status);
      c.size = e.status.size;
      c.raw_name = std::move(e.name);
      c.identity = e.status.identity;
      candidates.push_back(std::move(c));
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.raw_name < b.raw_name; });
    out->result = std::move(candidates);
    out->folder = std::move(held);
  });
  if (!finished) return std::unexpected(ListError{ListError::Kind::Other, stalled().text});
  folder_ = out->folder;
  opened_.reset();
  return std::move(out->result);
}

namespace {

// The listed file, opened beneath its folder on the worker.
std::expected<std::shared_ptr<files::File>, ReadProblem> open_as_listed(files::FileSeam& seam,
                                                                        const files::Folder& folder,
                                                                        const Candidate& candidate) {
  auto file = seam.open_file(folder, candidate.entry_name());
  if (!file) return std::unexpected(ReadProblem{ReadProblem::Kind::Unreadable, file.error().text});
  if (auto problem = not_as_listed(candidate, file->status())) return std::unexpected(std::move(*problem));
  return std::make_shared<files::File>(std::move(*file));
}

}  // namespace

std::expected<std::shared_ptr<files::File>, ReadProblem> RealIo::open_listed(const Candidate& candidate) {
  if (!folder_) return std::unexpected(ReadProblem{ReadProblem::Kind::Unreadable, "the folder was not listed"});
  struct Found {
    std::expected<std::shared_ptr<files::File>, ReadProblem> result;
  };
  auto out = std::make_shared<Found>();
  files::FileSeam* seam = &seam_;
  const bool finished = worker_.run([out, seam, folder = folder_, candidate](const FolderWorker::Progress&) {
    out->result = open_as_listed(*seam, *folder, candidate);
  });
  if (!finished) return std::unexpected(stalled());
  return std::move(out->result);
}

std::expected<std::string, ReadProblem> RealIo::sha256(const Candidate& candidate) {
  opened_.reset();
  if (!folder_) return std::unexpected(ReadProblem{ReadProblem::Kind::Unreadable, "the folder was not listed"});
  struct Hashed {
    std::expected<std::string, ReadProblem> result;
    std::shared_ptr<files::File> file;
  };
  auto out = std::make_shared<Hashed>();
  files::FileSeam* seam = &seam_;
  // One job: the open and the read, each bounded.
  const bool finished = worker_.run([out, seam, folder = folder_, candidate](const FolderWorker::Progress& progress) {
    auto file = open_as_listed(*seam, *folder, candidate);
    if (!file) {
      out->result = std::unexpected(std::move(file).error());
      return;
    }
    progress();
    auto digest = files::sha256_hex(*seam, **file, progress);
    if (!digest) {
      out->result = std::unexpected(ReadProblem{ReadProblem::Kind::Unreadable, digest.error().text});
      return;
    }
    // Written to while it was read: the hash may be of no version of it.
    const auto after = seam->status(**file);
    if (!after || !after->unchanged_since((*file)->status())) {
      out->result = std::unexpected(ReadProblem{ReadProblem::Kind::Changed, {}});
      return;
    }
    out->result = std::move(*digest);
    out->file = std::move(*file);
  });
  if (!finished) return std::unexpected(stalled());
  if (out->result) opened_ = Opened{candidate.identity, std::move(out->file)};
  return std::move(out->result);
}

void RealIo::sweep_scratch(const files::Folder& work) {
  if (std::exchange(swept_, true)) return;
  // Copies and answers a killed pass left: never sent again, only taking room.
  if (const auto entries = seam_.list(work)) {
    for (const auto& e : *entries) {
      if (e.status.kind == files::Kind::Regular && e.name.starts_with("upload-")) (void)seam_.remove(work, e.name);
    }
  }
}

std::expected<void, ReadProblem> RealIo::stage(const Candidate& candidate, std::string_view key) {
  drop_copy();
  std::shared_ptr<files::File> file;
  if (opened_ && opened_->identity == candidate.identity) {
    file = opened_->file;
  } else {
    file = CORVENLY_TRY_IO(open_listed(candidate));
  }

  auto opened_dir = open_private_work_dir(work_dir_);
  if (!opened_dir) return std::unexpected(ReadProblem{ReadProblem::Kind::NoCopy, std::move(opened_dir).error()});
  UniqueFd dir_fd(*opened_dir);
  struct stat dir_st {};
  if (::fstat(dir_fd.get(), &dir_st) != 0) {
    return std::unexpected(ReadProblem{ReadProblem::Kind::NoCopy, errno_text(errno)});
  }
  auto work = std::make_shared<files::Folder>(std::move(dir_fd), files::status_of(dir_st));
  sweep_scratch(*work);
  const std::string name = "upload-" + std::to_string(nanos_now()) + "." + copy_extension(candidate.name);

  struct Copied {
    std::expected<void, ReadProblem> result;
    std::atomic<bool> wanted{true};
  };
  auto out = std::make_shared<Copied>();
  files::FileSeam* seam = &seam_;
  const bool finished = worker_.run([out, seam, file, work, name, key = std::string(key)](
                                        const FolderWorker::Progress& progress) {
    const auto no_copy = [&](const files::IoError& e) {
      (void)seam->remove(*work, name);
      out->result = std::unexpected(ReadProblem{ReadProblem::Kind::NoCopy, e.text});
    };
    auto copy = seam->create_file(*work, name, 0600);
    if (!copy) return no_copy(copy.error());
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kCopyBlock);
    crypto::Sha256 hasher;
    std::uint64_t offset = 0;
    for (;;) {
      const auto got = seam->read(*file, offset, std::span(buffer.get(), kCopyBlock));
      if (!got) {
        (void)seam->remove(*work, name);
        out->result = std::unexpected(ReadProblem{ReadProblem::Kind::Unreadable, got.error().text});
        return;
      }
      if (*got == 0) break;
      const std::string_view block(reinterpret_cast<const char*>(buffer.get()), *got);
      hasher.update(block);
      if (auto written = seam->write(*copy, block); !written) return no_copy(written.error());
      offset += *got;
      progress();
      if (!out->wanted.load()) break;
    }
    // What will be sent is what the key names, or nothing is sent.
    if (!out->wanted.load() || crypto::to_hex(hasher.finish()) != key) {
      (void)seam->remove(*work, name);
      out->result = std::unexpected(ReadProblem{ReadProblem::Kind::Changed, {}});
    }
  });
  if (!finished) {
    out->wanted.store(false);
    return std::unexpected(stalled());
  }
  if (out->result) copy_ = Copy{candidate.identity, std::move(work), name};
  return std::move(out->result);
}

UploadOutcome RealIo::upload(const Candidate& candidate, bool share) {
  // A line feed or quote in the token would add curl options of its own.
  if (!token_is_safe(token_)) {
    drop_copy();
    return UploadOutcome::unauthorized();
  }
  if (!copy_ || copy_->identity != candidate.identity) {
    return UploadOutcome::unanswered("the file was not readied for its upload");
  }
  const std::shared_ptr<files::Folder> work = copy_->work;
  const std::string copy_name = copy_->name;
  const std::string response_name = copy_name + ".response";
  // Whatever happens: the response file goes, and the copy but for a second
  // upload of it.
  struct Scratch {
    RealIo& io;
    const files::Folder& work;
    const std::string& response;
    bool keep_copy = false;
    ~Scratch() {
      (void)io.seam_.remove(work, response);
      if (!keep_copy) io.drop_copy();
    }
  } scratch{*this, *work, response_name};
  {
    // Made here, exclusively, so curl writes into our own regular file.
    auto body = seam_.create_file(*work, response_name, 0600);
    if (!body) return UploadOutcome::unanswered(body.error().text);
  }

  https::Transfer transfer;
  transfer.args = curl_upload_args(share, (work_dir_ / copy_name).string(), candidate.name,
                                   upload_title(candidate.name),
                                   (work_dir_ / response_name).string(), api_origin_);
  transfer.input = curl_config(token_);
  transfer.limits = https::transfer_limits(kUploadMaxTime);
  auto ran = curl_.run(transfer);
  std::string body;
  if (auto answer = seam_.open_file(*work, response_name)) {
    auto read = files::read_all(seam_, *answer, kMaxResponseBytes);
    if (read && text::is_valid_utf8(*read)) body = std::move(*read);
  }

  if (!ran) return UploadOutcome::unanswered(std::move(ran).error());
  const auto code = https::parse_status_code(ran->tool.stdout_text).value_or(0);
  if (!ran->completed()) {
    std::string message = process::stderr_message(ran->tool);
    // A status line came: the service answered, whatever cut the rest.
    if (code != 0) return UploadOutcome::failed(std::move(message));
    if (message.empty()) message = "the server did not answer";
    return UploadOutcome::unanswered(std::move(message));
  }
  UploadOutcome outcome = interpret_upload(code, body, share);
  scratch.keep_copy = !share && outcome.kind == UploadOutcome::Kind::RouteUnavailable;
  return outcome;
}

}  // namespace corvenly::intake
