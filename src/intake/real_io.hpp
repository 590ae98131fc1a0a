#pragma once
// The IntakeIo of the running application: the file seam for the watched
// folder, /usr/bin/curl for uploads (the token on curl's standard input,
// never in its arguments). One pass at a time, on the pass's thread; the
// folder's file work runs on the folder's worker, kept across passes by
// whoever owns the workers (a read that never returns is given up after
// `stall`, and that file is passed over until it returns), and each upload
// blocks while curl runs (upload_max_time() of its size).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/file_seam.hpp"
#include "common/result.hpp"
#include "https/curl.hpp"
#include "common/folder_worker.hpp"
#include "intake/body_watch.hpp"
#include "intake/intake_io.hpp"

namespace corvenly::intake {

// The scratch folder of uploads: "corvenly-intake-<uid>" in the system
// temporary folder, private to this user.
std::filesystem::path default_work_dir();

// Creates the folder (and missing parents) with mode 0700 and checks that it
// is a folder, not a link, owned by this user, with no access for others.
// Answers an open descriptor of it (close-on-exec), or an error text.
Result<int> open_private_work_dir(const std::filesystem::path& dir);

// Removes the upload copies kept in the work folder `dir` (when it is there
// and private; none is made) but those named in `keep`: what was kept for
// another try of a file no pass will send any more.
void remove_upload_copies(const std::filesystem::path& dir, const std::set<std::string>& keep = {},
                          files::FileSeam& seam = files::SystemFileSeam::instance());

// How long a read of the watched folder may make no progress.
inline constexpr std::chrono::milliseconds kReadStall = files::kFolderStall;
// What a copy must leave free in the temporary folder.
inline constexpr std::uint64_t kRoomToLeave = 32ull << 20;
inline constexpr std::string_view kNoRoomForCopy = "there is no room for it in the temporary folder";

class RealIo final : public IntakeIo {
 public:
  // `seam` must outlive the RealIo and any read it gave up on; `workers`
  // (on the same seam) are the folders' workers, kept across passes (none:
  // workers of this RealIo's own).
  RealIo(std::string api_origin, std::string token,
         std::filesystem::path work_dir = default_work_dir(), https::Curl curl = https::Curl(),
         files::FileSeam& seam = files::SystemFileSeam::instance(),
         std::chrono::milliseconds stall = kReadStall,
         std::shared_ptr<files::FolderWorkers> workers = nullptr, UploadBounds upload_bounds = {});
  // Removes the copies this pass did not ready (a file gone or changed
  // since its copy was kept), and what killed passes left.
  ~RealIo() override;

  // Opens the folder (a link to it followed), refuses it when where it led
  // fails the folder-safety check (Refused, the check's sentence), and lists
  // one level without following links: regular files only, sorted by name
  // bytes. ENOENT: NotFound; EACCES or EPERM: PermissionDenied; a listing
  // that did not answer (now, or since an earlier pass): Other.
  std::expected<std::vector<Candidate>, ListError> list(std::string_view folder) override;
  // Opens the entry beneath the listed folder, without following a link or
  // blocking; it must be the regular file listed (device and inode, size
  // and time), else Unreadable or Changed. Hashed in 64 KiB blocks; Changed
  // when it was written to meanwhile; Stalled when a step did not answer
  // (now, or a read of the same file since an earlier pass), Hung when the
  // folder has too many such reads. The descriptor is kept for stage().
  std::expected<std::string, ReadProblem> sha256(const Candidate& candidate) override;
  // A private copy of the bytes of `key` in the work folder, kept across
  // passes until the service has the file: one already there is used when
  // it holds the bytes of `key`; else the file (the descriptor of sha256(),
  // or one opened as it opens) is copied, never past its listed size, while
  // the copy is hashed, and flushed before it takes its name: Changed
  // unless the copy is the bytes of `key` (the file grew, shrank or changed
  // since it was hashed), NoCopy when it cannot be written, or, with
  // kNoRoomForCopy and nothing written, when the folder has less room than
  // the file and kRoomToLeave. The first in a pass removes what killed
  // passes left in the work folder.
  std::expected<void, ReadProblem> stage(const Candidate& candidate, std::string_view key) override;
  // An unsafe token is Unauthorized before anything is written. curl sends
  // the copy, watched (BodyWatch: cut once nothing of the body moved for
  // the silence bound while it is sent; once all of it is seen to have
  // gone, the answer is waited for the answer bound); the response file lives in the private
  // work folder too and is removed whatever happened; the copy stays only
  // for another try (no answer, a failure that counts, the share route
  // after the notebook route was unavailable). No answer (curl could not
  // start, ended without a status and before any byte of the file went)
  // is Unanswered; a transfer cut short after bytes of the file went is
  // Failed (a try); one cut after the whole file went (seen by the watch,
  // or said by curl with nothing left in its queues) and before an answer
  // other than "100 Continue" is MaybeTaken.
  UploadOutcome upload(const Candidate& candidate, bool share) override;

  const std::filesystem::path& work_dir() const { return work_dir_; }

 private:
  // The listed file's descriptor, opened by a job on the worker.
  std::expected<std::shared_ptr<files::File>, ReadProblem> open_listed(const Candidate& candidate);
  // Forgets the copy readied; `remove` removes it too.
  void drop_copy(bool remove);
  // Once per pass, before its first copy.
  void sweep_scratch(const files::Folder& work);
  ReadProblem stalled(files::FolderWorker::Outcome outcome) const;
  files::FolderWorker::Bounds bounds() const { return {stall_, std::nullopt}; }

  std::string api_origin_;
  std::string token_;
  std::filesystem::path work_dir_;
  https::Curl curl_;
  files::FileSeam& seam_;
  std::chrono::milliseconds stall_;
  std::shared_ptr<files::FolderWorkers> workers_;
  UploadBounds upload_bounds_;
  std::shared_ptr<files::FolderWorker> worker_;  // of the folder listed
  std::shared_ptr<files::Folder> folder_;  // the folder listed
  struct Opened {
    files::Identity identity;
    std::shared_ptr<files::File> file;
  };
  std::optional<Opened> opened_;
  struct Copy {
    files::Identity identity;  // of the file copied
    std::shared_ptr<files::Folder> work;
    std::string name;
    files::Identity copy;  // of the copy itself
  };
  std::optional<Copy> copy_;
  std::shared_ptr<files::Folder> work_;  // the work folder, once opened
  std::set<std::string> readied_;        // the copies' names this pass
  bool swept_ = false;
};

}  // namespace corvenly::intake
