#pragma once
// Everything outside the process that staging and the swap reach. Tests
// replace single members; the system set is immutable and shared.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"
#include "common/tool_paths.hpp"
#include "https/curl.hpp"
#include "updater/build_settings.hpp"

namespace corvenly::updater {

// The code-signature seam: the two runs the bundle checks make, with their
// argument lists ("--verify --deep --strict -R <requirement> <bundle>" and
// "-dv --verbose=4 <bundle>"). Fails only when the tool cannot be started.
class CodeSignatureTool {
 public:
  virtual ~CodeSignatureTool() = default;
  virtual Result<process::Output> run(const std::vector<std::string>& args) const = 0;
};

// The directory changes of the swap, so tests can make any one of them fail.
class DirectoryOps {
 public:
  virtual ~DirectoryOps() = default;
  // One level, permissions 0777 before the file-creation mask.
  virtual std::error_code create_dir(const std::filesystem::path& path) const = 0;
  virtual std::error_code rename(const std::filesystem::path& from,
                                 const std::filesystem::path& to) const = 0;
  // Exchanges the two entries atomically (exchange_paths).
  virtual std::error_code exchange(const std::filesystem::path& a,
                                   const std::filesystem::path& b) const = 0;
};

class SystemDirectoryOps final : public DirectoryOps {
 public:
  std::error_code create_dir(const std::filesystem::path& path) const override;
  std::error_code rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) const override;
  std::error_code exchange(const std::filesystem::path& a,
                           const std::filesystem::path& b) const override;
  static const SystemDirectoryOps& instance();
};

// When curl gives up on the archive download. A server that never finishes
// the handshake, or trickles, ends each attempt after `connect_timeout` or
// `low_speed_time`; no retry starts after `retry_window`, so it holds the
// caller (and the update check lock) for about a minute and a half at most.
// A transfer that keeps moving ends after `max_time` at the latest.
struct DownloadLimits {
  std::chrono::seconds connect_timeout{15};  // name lookup, TCP and TLS handshake
  std::uint32_t low_speed_bytes = 1024;       // slower than this many bytes a second
  std::chrono::seconds low_speed_time{30};    // for this long ends the attempt
  std::chrono::seconds max_time{1800};        // one attempt, whole
  unsigned retries = 2;                       // transient failures only
  std::chrono::seconds retry_window{60};      // no retry starts after this

  // The values of the release program.
  static constexpr DownloadLimits release() { return {}; }
};

struct Tools {
  https::Curl curl;                                   // downloads
  process::Runner* runner = nullptr;                  // tar and cp
  std::string tar;
  std::string cp;                                     // stands in for ditto
  process::Limits tar_limits = corvenly::tools::kTarLimits;
  process::Limits cp_limits = corvenly::tools::kCpLimits;
  const CodeSignatureTool* code_signature = nullptr;  // stands in for codesign
  const DirectoryOps* directories = nullptr;
  DownloadLimits download_limits = DownloadLimits::release();
  std::string public_key;                             // the embedded updater key
  BundleIdentity identity;

  // System runner, /usr/bin/curl, /usr/bin/tar, /bin/cp, the bundle check
  // stand-in, real directory operations, the build's key and identity.
  static const Tools& system();
};

}  // namespace corvenly::updater
