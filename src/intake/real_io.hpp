#pragma once
// The IntakeIo of the running application: the file system for listing and
// hashing, /usr/bin/curl for uploads (the token on curl's standard input,
// never in its arguments). One pass at a time, on the pass's thread; each
// upload blocks while curl runs (at most 600 seconds).
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "https/curl.hpp"
#include "intake/intake_io.hpp"

namespace corvenly::intake {

// The scratch folder of uploads: "corvenly-intake-<uid>" in the system
// temporary folder, private to this user.
std::filesystem::path default_work_dir();

// Creates the folder (and missing parents) with mode 0700 and checks that it
// is a folder, not a link, owned by this user, with no access for others.
// Answers an open descriptor of it (close-on-exec), or an error text.
Result<int> open_private_work_dir(const std::filesystem::path& dir);

class RealIo final : public IntakeIo {
 public:
  RealIo(std::string api_origin, std::string token,
         std::filesystem::path work_dir = default_work_dir(), https::Curl curl = https::Curl());

  // One level, entries read without following links, regular files only,
  // sorted by name bytes. ENOENT: NotFound; EACCES or EPERM: PermissionDenied.
  std::expected<std::vector<Candidate>, ListError> list(std::string_view folder) override;
  // Streamed in 64 KiB chunks through one buffer.
  Result<std::string> sha256(const std::filesystem::path& path) override;
  // An unsafe token is Unauthorized before anything is written. The link to
  // the file and the response file live in the private work folder and are
  // removed whatever happened once the link exists.
  UploadOutcome upload(const Candidate& candidate, bool share) override;

  const std::filesystem::path& work_dir() const { return work_dir_; }

 private:
  std::string api_origin_;
  std::string token_;
  std::filesystem::path work_dir_;
  https::Curl curl_;
};

}  // namespace corvenly::intake
