#pragma once
// The program's parts wired as the release program runs them: the GTK
// backend, the file engine, the command bridge with the native update
// driver, the instance lock, the deep-link hand-over and the embedded
// assets. main() runs it;
// the end-to-end tests run the same parts in-process and may put their own
// backend (which wraps the GTK one) in place before run().
#include <memory>
#include <string>
#include <vector>

#include "platform/deep_link_handover.hpp"
#include "platform/instance_lock.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "shell_commands/bridge_glue.hpp"
#include "shell_commands/startup.hpp"
#include "update_native/driver.hpp"

namespace corvenly::program {

class DesktopProgram {
 public:
  // `args` is the whole command line. Reads /proc/self/exe now, before a
  // swap can move the bundle.
  explicit DesktopProgram(std::vector<std::string> args);
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  shell_commands::ShellDeps& deps() { return deps_; }
  platform::gtk::GtkBackend& backend() { return backend_; }
  // Main thread, once: the whole start-up and the event loop
  // (shell_commands::run_desktop_shell).
  int run();

 private:
  platform::gtk::GtkBackend backend_;
  shell_commands::DesktopEngineFactory engines_;
  std::shared_ptr<shell_commands::PlatformShellServices> services_;
  update_native::NativeUpdateDriver updates_;
  shell_commands::InstanceTools tools_;
  shell_commands::ShellDeps deps_;
  std::unique_ptr<platform::DeepLinkHandover> handover_;
  std::unique_ptr<platform::InstanceLock> instance_lock_;
};

}  // namespace corvenly::program
