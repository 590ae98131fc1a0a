#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/phase_log.hpp"
#include "shell_commands/startup.hpp"

#ifdef CORVENLY_WITH_GTK_SHELL
#include "program/desktop_program.hpp"
#endif

using namespace corvenly;

int main(int argc, char** argv) {
  phase_log::mark("main");
  std::vector<std::string> args(argv, argv + argc);
  return shell_commands::main_entry(args, stdout, [&args]() -> int {
#ifdef CORVENLY_WITH_GTK_SHELL
    program::DesktopProgram program(args);
    const int code = program.run();
    // Update threads may still run (a check, a download); ending here
    // without static destructors keeps them off objects that are gone.
    std::fflush(nullptr);
    std::_Exit(code);
#else
    shell_commands::fatal("this build has no window shell");
#endif
  });
}
