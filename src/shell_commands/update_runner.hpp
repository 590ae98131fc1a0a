#pragma once
// What the two update commands that take the application call: the native
// update driver, bound to the running application. Both block for as long
// as the check or install takes (alerts included), so they run on the
// blocking pool. A call whose engine or update service was never
// registered throws, which the frame answers as a task failure.
#include "common/result.hpp"
#include "update_service/service.hpp"
#include "update_service/status.hpp"

namespace corvenly::shell_commands {

class UpdateRunner {
 public:
  virtual ~UpdateRunner() = default;
  // One coalesced check with its prompt; the status after it. Failures of
  // the check are inside the status.
  virtual update_service::DesktopUpdateStatus run_check(update_service::CheckTrigger trigger) = 0;
  // Stage when needed, install, relaunch; the status after it, or the
  // install failure's sentence.
  virtual Result<update_service::DesktopUpdateStatus> restart_now() = 0;
};

}  // namespace corvenly::shell_commands
