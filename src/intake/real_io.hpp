#pragma once
// The IntakeIo of the running application: the file seam for the watched
// folder, /usr/bin/curl for uploads (the token on curl's standard input,
// never in its arguments). One pass at a time, on the pass's thread; the
// folder's file work runs on a worker of its own (a read that never returns
// ends the pass after `stall`), and each upload blocks while curl runs (at
// most 600 seconds).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/file_seam.hpp"
#include "common/result.hpp"
#include "https/curl.hpp"
#include "intake/folder_worker.hpp"
#include "intake/intake_io.hpp"

namespace corvenly::intake {

// The scratch folder of uploads: "corvenly-intake-<uid>" in the system
// temporary folder, private to this user.
std::filesystem::path default_work_dir();

// Creates the folder (and missing parents) with mode 0700 and checks that it
// is a folder, not a link, owned by this user, with no access for others.
// Answers an open descriptor of it (close-on-exec), or an error text.
Result<int> open_private_work_dir(const std::filesystem::path& dir);

// How long a read of the watched folder may make no progress.
inline constexpr std::chrono::milliseconds kReadStall{30'000};

class RealIo final : public IntakeIo {
 public:
  // `seam` must outlive the RealIo and any read it gave up on.
  RealIo(std::string api_origin, std::string token,
         std::filesystem::path work_dir = default_work_dir(), https::Curl curl = https::Curl(),
         files::FileSeam& seam = files::SystemFileSeam::instance(),
         std::chrono::milliseconds stall = kReadStall);
  // Removes the copy still readied.
  ~RealIo() override;

  // Opens the folder (a link to it followed), refuses it when where it led
  // fails the folder-safety check (Refused, the check's sentence), and lists
  // one level without following links: regular files only, sorted by name
  // bytes. ENOENT: NotFound; EACCES or EPERM: PermissionDenied.
  std::expected<std::vector<Candidate>, ListError> list(std::string_view folder) override;
  // Opens the entry beneath the listed folder, without following a link or
  // blocking; it must be the regular file listed (device and inode, size
  // and time), else Unreadable or Changed. Hashed in 64 KiB blocks; Changed
  // when it was written to meanwhile. The descriptor is kept for stage().
  std::expected<std::string, ReadProblem> sha256(const Candidate& candidate) override;
  // Copies the file (the descriptor of sha256(), or one opened as it opens)
  // into the private work folder while hashing the copy: Changed unless the
  // copy is the bytes of `key`, NoCopy when it cannot be written. The first
  // in a pass removes what killed passes left in the work folder.
  std::expected<void, ReadProblem> stage(const Candidate& candidate, std::string_view key) override;
  // An unsafe token is Unauthorized before anything is written. curl sends
  // the copy; the response file lives in the private work folder too and is
  // removed whatever happened, and so is the copy, but after a notebook
  // route that was unavailable (the pass sends it again, on the share route).
  // No answer (curl could not start, ended without a status) is Unanswered.
  UploadOutcome upload(const Candidate& candidate, bool share) override;

  const std::filesystem::path& work_dir() const { return work_dir_; }

 private:
  // The listed file's descriptor, opened by a job on the worker.
  std::expected<std::shared_ptr<files::File>, ReadProblem> open_listed(const Candidate& candidate);
  void drop_copy();
  // Once per pass, before its first copy.
  void sweep_scratch(const files::Folder& work);
  ReadProblem stalled() const;

  std::string api_origin_;
  std::string token_;
  std::filesystem::path work_dir_;
  https::Curl curl_;
  files::FileSeam& seam_;
  FolderWorker worker_;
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
  };
  std::optional<Copy> copy_;
  bool swept_ = false;
};

}  // namespace corvenly::intake
