#include <malloc.h>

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
  // The commands' replies are texts of up to megabytes, written on worker
  // threads. With its threshold fixed, the allocator maps each such block
  // apart and unmaps it when freed, and gives a worker arena's free top back
  // once it passes 128 KiB; adjusting itself, it raises both thresholds
  // after the first large reply, and the arenas keep tens of megabytes
  // resident that malloc_trim cannot return (it leaves their tops alone).
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::vector<std::string> args(argv, argv + argc);
  return shell_commands::main_entry(args, stdout, [&args]() -> int {
#ifdef CORVENLY_WITH_GTK_SHELL
    program::DesktopProgram program(args);
    const int code = program.run();
    // Update threads may still run (a check, a download), and the store's
    // opener on a folder or keyring that stopped answering (the engine
    // factory keeps its engine past the window for it); ending here without
    // static destructors or the program's keeps them off objects that are
    // gone.
    std::fflush(nullptr);
    std::_Exit(code);
#else
    shell_commands::fatal("this build has no window shell");
#endif
  });
}
