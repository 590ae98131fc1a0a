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
#include "intake/body_watch.hpp"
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

void remove_upload_copies(const fs::path& dir, const std::set<std::string>& keep, files::FileSeam& seam) {
  // Only a folder that is there and ours: none is made for this.
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0 || !S_ISDIR(link.st_mode)) return;
  auto opened = open_private_work_dir(dir);
  if (!opened) return;
  UniqueFd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  const files::Folder work(std::move(fd), files::status_of(st));
  if (const auto entries = seam.list(work)) {
    for (const auto& e : *entries) {
      if (e.status.kind == files::Kind::Regular && e.name.starts_with("upload-") && !keep.contains(e.name)) {
        (void)seam.remove(work, e.name);
      }
    }
  }
}

RealIo::RealIo(std::string api_origin, std::string token, fs::path work_dir, https::Curl curl,
               files::FileSeam& seam, std::chrono::milliseconds stall,
               std::shared_ptr<files::FolderWorkers> workers, UploadBounds upload_bounds)
    : api_origin_(std::move(api_origin)),
      token_(std::move(token)),
      work_dir_(std::move(work_dir)),
      curl_(std::move(curl)),
      seam_(seam),
      stall_(stall),
      workers_(workers ? std::move(workers) : std::make_shared<files::FolderWorkers>(seam)),
      upload_bounds_(upload_bounds) {}

RealIo::~RealIo() {
  drop_copy(false);
  // Copies of files this pass did not ready wait for nothing now (the file
  // went, or changed), also when this pass readied none.
  remove_upload_copies(work_dir_, readied_, seam_);
}

ReadProblem RealIo::stalled(files::FolderWorker::Outcome outcome) const {
  return ReadProblem{outcome == files::FolderWorker::Outcome::Hung ? ReadProblem::Kind::Hung : ReadProblem::Kind::Stalled,
                     "it did not answer for " + process::describe_duration(stall_)};
}

void RealIo::drop_copy(bool remove) {
  if (!copy_) return;
  if (remove) {
    (void)seam_.remove(*copy_->work, copy_->name);
    readied_.erase(copy_->name);
  }
  copy_.reset();
}

namespace {

// The worker's keys: a file by its identity; the listing.
constexpr std::string_view kListingKey = "listing";
std::string file_key(const Candidate& c) {
  return "file " + std::to_string(c.identity.device) + ":" + std::to_string(c.identity.inode);
}

}  // namespace

std::expected<std::vector<Candidate>, ListError> RealIo::list(std::string_view folder) {
  struct Listed {
    std::expected<std::vector<Candidate>, ListError> result;
    std::shared_ptr<files::Folder> folder;
  };
  auto out = std::make_shared<Listed>();
  folder_.reset();
  opened_.reset();
  worker_ = workers_->of(folder, stall_);
  if (!worker_) return std::unexpected(ListError{ListError::Kind::Other, stalled(files::FolderWorker::Outcome::Stalled).text});
  const auto outcome = worker_->run(kListingKey, [out, text = std::string(folder)](files::FolderWorker::Context& ctx) {
    files::FileSeam& seam = ctx.seam();
    const auto fail_with = [&](ListError e) { out->result = std::unexpected(std::move(e)); };
    auto opened = seam.open_folder(text);
    if (!opened) return fail_with(list_error_of(opened.error()));
    auto held = std::make_shared<files::Folder>(std::move(*opened));
    // Where the choice leads now, checked as the Markdown folder is.
    if (auto safe = vault::check_opened_folder(*held); !safe) {
      return fail_with(ListError{ListError::Kind::Refused, std::move(safe).error()});
    }
    auto entries = seam.list(*held);
    if (!entries) return fail_with(list_error_of(entries.error()));
    std::vector<Candidate> candidates;
    for (auto& e : *entries) {
      ctx.progress();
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
  }, bounds());
  if (outcome != files::FolderWorker::Outcome::Done) {
    return std::unexpected(ListError{ListError::Kind::Other, stalled(outcome).text});
  }
  folder_ = out->folder;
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
  if (!folder_ || !worker_) return std::unexpected(ReadProblem{ReadProblem::Kind::Unreadable, "the folder was not listed"});
  struct Found {
    std::expected<std::shared_ptr<files::File>, ReadProblem> result;
  };
  auto out = std::make_shared<Found>();
  const auto outcome = worker_->run(file_key(candidate), [out, folder = folder_, candidate](files::FolderWorker::Context& ctx) {
    out->result = open_as_listed(ctx.seam(), *folder, candidate);
  }, bounds());
  if (outcome != files::FolderWorker::Outcome::Done) return std::unexpected(stalled(outcome));
  return std::move(out->result);
}

std::expected<std::string, ReadProblem> RealIo::sha256(const Candidate& candidate) {
  opened_.reset();
  if (!folder_ || !worker_) return std::unexpected(ReadProblem{ReadProblem::Kind::Unreadable, "the folder was not listed"});
  struct Hashed {
    std::expected<std::string, ReadProblem> result;
    std::shared_ptr<files::File> file;
  };
  auto out = std::make_shared<Hashed>();
  // One job: the open and the read, each bounded.
  const auto outcome = worker_->run(file_key(candidate), [out, folder = folder_, candidate](files::FolderWorker::Context& ctx) {
    files::FileSeam& seam = ctx.seam();
    auto file = open_as_listed(seam, *folder, candidate);
    if (!file) {
      out->result = std::unexpected(std::move(file).error());
      return;
    }
    auto digest = files::sha256_hex(seam, **file);
    if (!digest) {
      out->result = std::unexpected(ReadProblem{ReadProblem::Kind::Unreadable, digest.error().text});
      return;
    }
    // Written to while it was read: the hash may be of no version of it.
    const auto after = seam.status(**file);
    if (!after || !after->unchanged_since((*file)->status())) {
      out->result = std::unexpected(ReadProblem{ReadProblem::Kind::Changed, {}});
      return;
    }
    out->result = std::move(*digest);
    out->file = std::move(*file);
  }, bounds());
  if (outcome != files::FolderWorker::Outcome::Done) return std::unexpected(stalled(outcome));
  if (out->result) opened_ = Opened{candidate.identity, std::move(out->file)};
  return std::move(out->result);
}

void RealIo::sweep_scratch(const files::Folder& work) {
  if (std::exchange(swept_, true)) return;
  // Copies cut short and answers a killed pass left: never sent, only
  // taking room. Whole copies wait for their file's next upload.
  if (const auto entries = seam_.list(work)) {
    for (const auto& e : *entries) {
      if (e.status.kind == files::Kind::Regular && e.name.starts_with("upload-") &&
          (e.name.ends_with(".part") || e.name.ends_with(".response"))) {
        (void)seam_.remove(work, e.name);
      }
    }
  }
}

std::expected<void, ReadProblem> RealIo::stage(const Candidate& candidate, std::string_view key) {
  drop_copy(false);
  if (!work_) {
    auto opened_dir = open_private_work_dir(work_dir_);
    if (!opened_dir) return std::unexpected(ReadProblem{ReadProblem::Kind::NoCopy, std::move(opened_dir).error()});
    UniqueFd dir_fd(*opened_dir);
    struct stat dir_st {};
    if (::fstat(dir_fd.get(), &dir_st) != 0) {
      return std::unexpected(ReadProblem{ReadProblem::Kind::NoCopy, errno_text(errno)});
    }
    work_ = std::make_shared<files::Folder>(std::move(dir_fd), files::status_of(dir_st));
  }
  const std::shared_ptr<files::Folder> work = work_;
  sweep_scratch(*work);
  // Named by what it holds, so a copy made for an earlier pass (the upload
  // had no answer, or no try that counted) is this one.
  const std::string name = "upload-" + std::string(key) + "." + copy_extension(candidate.name);
  if (const auto there = seam_.entry(*work, name); there && *there) {
    const files::Status& st = **there;
    // Used again only when it holds those very bytes: a copy a power cut
    // left half written is no copy of the file.
    if (st.kind == files::Kind::Regular && st.size == candidate.size && st.owner == ::geteuid()) {
      if (auto kept = seam_.open_file(*work, name)) {
        if (const auto held = files::sha256_hex(seam_, *kept); held && *held == key) {
          readied_.insert(name);
          copy_ = Copy{candidate.identity, work, name, kept->status().identity};
          return {};
        }
      }
    }
    (void)seam_.remove(*work, name);
  }
  // Never more than the room there, less what others need of it.
  if (const auto room = seam_.free_bytes(*work);
      room && (*room < kRoomToLeave || *room - kRoomToLeave < candidate.size)) {
    return std::unexpected(ReadProblem{ReadProblem::Kind::NoCopy, std::string(kNoRoomForCopy)});
  }

  std::shared_ptr<files::File> file;
  if (opened_ && opened_->identity == candidate.identity) {
    file = opened_->file;
  } else {
    file = CORVENLY_TRY_IO(open_listed(candidate));
  }
  const std::string part = name + ".part";
  struct Copied {
    std::expected<void, ReadProblem> result;
    files::Identity identity;  // of the copy
  };
  auto out = std::make_shared<Copied>();
  files::FileSeam* scratch = &seam_;  // the work folder's: not the person's folder
  const std::uint64_t listed = candidate.size;
  const auto outcome = worker_->run(file_key(candidate), [out, scratch, file, work, part, listed, key = std::string(key)](
                                                             files::FolderWorker::Context& ctx) {
    files::FileSeam& seam = ctx.seam();
    const auto no_copy = [&](const files::IoError& e) {
      (void)scratch->remove(*work, part);
      out->result = std::unexpected(ReadProblem{ReadProblem::Kind::NoCopy, e.text});
    };
    auto copy = scratch->create_file(*work, part, 0600);
    if (!copy) return no_copy(copy.error());
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kCopyBlock);
    crypto::Sha256 hasher;
    const auto changed = [&] {
      (void)scratch->remove(*work, part);
      out->result = std::unexpected(ReadProblem{ReadProblem::Kind::Changed, {}});
    };
    // Never past the size listed, which the room was judged by: a file that
    // grew since is being written, and waits.
    std::uint64_t offset = 0;
    for (;;) {
      const std::size_t want = offset < listed ? static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, listed - offset)) : 1;
      const auto got = seam.read(*file, offset, std::span(buffer.get(), want));
      if (!got) {
        (void)scratch->remove(*work, part);
        out->result = std::unexpected(ReadProblem{ReadProblem::Kind::Unreadable, got.error().text});
        return;
      }
      if (*got == 0) break;
      if (offset >= listed) return changed();
      const std::string_view block(reinterpret_cast<const char*>(buffer.get()), *got);
      hasher.update(block);
      if (auto written = scratch->write(*copy, block); !written) return no_copy(written.error());
      offset += *got;
      if (!ctx.wanted()) break;
    }
    // What will be sent is what the key names, or nothing is sent.
    if (!ctx.wanted() || offset != listed || crypto::to_hex(hasher.finish()) != key) return changed();
    // On stable storage before it counts as a copy: one kept for another
    // try must be these bytes after a power cut too.
    if (auto flushed = scratch->sync(*copy); !flushed) return no_copy(flushed.error());
    if (auto placed = scratch->rename(*work, part, *work, part.substr(0, part.size() - 5), files::RenameMode::Replace);
        !placed) {
      return no_copy(placed.error());
    }
    out->identity = copy->status().identity;
  }, bounds());
  if (outcome != files::FolderWorker::Outcome::Done) return std::unexpected(stalled(outcome));
  if (out->result) {
    readied_.insert(name);
    copy_ = Copy{candidate.identity, work, name, out->identity};
  }
  return std::move(out->result);
}

UploadOutcome RealIo::upload(const Candidate& candidate, bool share) {
  // A line feed or quote in the token would add curl options of its own.
  if (!token_is_safe(token_)) {
    drop_copy(true);
    return UploadOutcome::unauthorized();
  }
  if (!copy_ || copy_->identity != candidate.identity) {
    return UploadOutcome::unanswered("the file was not readied for its upload");
  }
  const std::shared_ptr<files::Folder> work = copy_->work;
  const std::string copy_name = copy_->name;
  const std::string response_name = copy_name + ".response";
  // Whatever happens: the response file goes; the copy goes once the
  // service has decided about the file for good.
  struct Scratch {
    RealIo& io;
    const files::Folder& work;
    const std::string& response;
    bool drop = false;
    ~Scratch() {
      (void)io.seam_.remove(work, response);
      if (drop) io.drop_copy(true);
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
                                   (work_dir_ / response_name).string(), api_origin_, candidate.size);
  transfer.input = curl_config(token_);
  transfer.limits = https::transfer_limits(upload_max_time(candidate.size));
  BodyWatch watch(copy_->copy, candidate.size, upload_bounds_);
  transfer.still_wanted = [&watch](pid_t curl) { return watch.still_wanted(curl); };
  transfer.watch_every = std::clamp(upload_bounds_.silence / 8, std::chrono::milliseconds(20),
                                    std::chrono::milliseconds(1000));
  auto ran = curl_.run(transfer);
  std::string body;
  if (auto answer = seam_.open_file(*work, response_name)) {
    auto read = files::read_all(seam_, *answer, kMaxResponseBytes);
    if (read && text::is_valid_utf8(*read)) body = std::move(*read);
  }

  // Whole, and cut before an answer: the service may have made the item,
  // and cannot tell a second upload from a new file, so it is not sent
  // again (a call stopped at its bound may still have happened).
  if (!ran) {
    if (watch.body_went()) return UploadOutcome::maybe_taken(std::string(kSentWithoutAnswer));
    return watch.some_went() ? UploadOutcome::failed(std::move(ran).error())
                             : UploadOutcome::unanswered(std::move(ran).error());
  }
  const UploadTrace trace = parse_upload_trace(ran->tool.stdout_text);
  if (ran->tool.unwanted) {
    if (watch.verdict() == BodyWatch::Verdict::Unanswered) {
      return UploadOutcome::maybe_taken(std::string(kSentWithoutAnswer));
    }
    std::string message = std::string(kStoppedMoving) + process::describe_duration(upload_bounds_.silence);
    return watch.some_went() ? UploadOutcome::failed(std::move(message)) : UploadOutcome::unanswered(std::move(message));
  }
  if (!ran->completed()) {
    std::string message = process::stderr_message(ran->tool);
    // No answer, or only "100 Continue": whole, if the watch saw it go, or
    // curl says it sent it all and nothing was left in its queues.
    if (trace.code < 200) {
      const bool whole = watch.body_went() ||
                         (trace.sent >= candidate.size && trace.sent > 0 && watch.queues_empty());
      if (whole) return UploadOutcome::maybe_taken(std::string(kSentWithoutAnswer));
    }
    // A status line came (the service looked at it), or bytes of the file
    // went: cut short, it counts as a try.
    if (trace.code != 0 || trace.sent > 0) {
      if (message.empty()) message = "the upload was cut short";
      return UploadOutcome::failed(std::move(message));
    }
    if (message.empty()) message = "the server did not answer";
    return UploadOutcome::unanswered(std::move(message));
  }
  UploadOutcome outcome = interpret_upload(trace.code, body, share);
  // Kept only for the next pass's try (and this pass's on the share route).
  using Kind = UploadOutcome::Kind;
  scratch.drop = outcome.kind != Kind::Failed && outcome.kind != Kind::Unanswered &&
                 !(outcome.kind == Kind::RouteUnavailable && !share);
  return outcome;
}

}  // namespace corvenly::intake
