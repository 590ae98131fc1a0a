#pragma once
// Everything outside the process that staging and the swap reach. Tests
// replace single members; the system set is immutable and shared.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_seam.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "common/tool_paths.hpp"
#include "https/curl.hpp"
#include "updater/build_settings.hpp"
#include "updater/minisign.hpp"
#include "updater/room.hpp"

namespace corvenly::updater {

// The code-signature seam: the two runs the bundle checks make, with their
// argument lists ("--verify --deep --strict -R <requirement> <bundle>" and
// "-dv --verbose=4 <bundle>"). Fails only when the tool cannot be started.
class CodeSignatureTool {
 public:
  virtual ~CodeSignatureTool() = default;
  virtual Result<process::Output> run(const std::vector<std::string>& args) const = 0;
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
  std::uint64_t max_bytes = kMaxUpdateArchiveBytes;  // the largest archive taken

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
  // Every file and folder of the stage and beside the app: tests put the
  // fault-injecting twin here.
  files::FileSeam* files = nullptr;
  DownloadLimits download_limits = DownloadLimits::release();
  std::string public_key;                             // the embedded updater key
  BundleIdentity identity;
  // Every write of an update (download, extraction, the copy beside the
  // app) leaves at least this much room on its disk for everything else.
  std::uint64_t keep_free_bytes = kKeepFreeBytes;
  // How long a swap waits for another process's install in the same folder.
  std::chrono::milliseconds install_lock_wait{120'000};

  // System runner, /usr/bin/curl, /usr/bin/tar, /bin/cp, the bundle check
  // stand-in, the system file seam, the build's key and identity.
  static const Tools& system();
};

}  // namespace corvenly::updater
