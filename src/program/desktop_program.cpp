/*
 * Builds the parts the shell needs, points one dependency record at them and hands that record to
 * the shell's run function. The record holds raw pointers to members of this object, so the object
 * must outlive the run.
 */
#include "program/desktop_program.hpp"

#include <unistd.h>

#include "assets/asset_table.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"
#include "identity/identity.hpp"

namespace corvenly::program {

DesktopProgram::DesktopProgram(std::vector<std::string> args)
    : backend_(args),
      services_(std::make_shared<shell_commands::PlatformShellServices>()),
      tools_{process::SystemRunner::instance()} {
  // The initialiser list has already passed args to backend_; moving them earlier would have
  // handed it an emptied vector.
  deps_.args = std::move(args);
  deps_.support = identity::support_dir_location();
  handover_ = std::make_unique<platform::DeepLinkHandover>(deps_.support.dir / shell_commands::kHandoverSocketName,
                                                           std::string(identity::URL_SCHEME) + "://", ::geteuid());
  deps_.handover = handover_.get();
  instance_lock_ = std::make_unique<platform::InstanceLock>(deps_.support.dir / shell_commands::kInstanceLockName);
  deps_.instance_lock = instance_lock_.get();
  deps_.own_pid = static_cast<std::uint32_t>(::getpid());
  deps_.backend = &backend_;
  deps_.engines = &engines_;
  deps_.updates = &updates_;
  deps_.commands = shell_commands::bridge_command_handler(services_, &updates_);
  deps_.end_children = [] { process::SystemRunner::instance().end_children(); };
  // The lambda owns a share of the services, so they still exist when it detaches them from the
  // application.
  deps_.after_loop = [services = services_] { services->detach(); };
  deps_.tools = &tools_;
  deps_.assets = &assets::embedded_asset_table();
  deps_.random = &crypto::SystemRandom::instance();
}

int DesktopProgram::run() { return shell_commands::run_desktop_shell(deps_); }

}  // namespace corvenly::program
