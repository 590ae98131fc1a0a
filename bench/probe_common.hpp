#pragma once
// Shared by the two window probes of bench/shell_bench: the time since the
// launch stamp the script passes in, and the PSS of this process and all its
// descendants (the web and network processes).
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace probe {

inline double ms_since(long long launch_ns) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return static_cast<double>(now - launch_ns) / 1e6;
}

inline long long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::atoll(line.c_str() + 4);
  }
  return 0;
}

// PSS summed over `root` and every process below it.
inline long long tree_pss_kib(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      children[ppid].push_back(pid);
    }
    closedir(dir);
  }
  long long total = 0;
  std::vector<pid_t> stack{root};
  std::set<pid_t> seen;
  while (!stack.empty()) {
    const pid_t pid = stack.back();
    stack.pop_back();
    if (!seen.insert(pid).second) continue;
    total += pss_kib(pid);
    for (pid_t child : children[pid]) stack.push_back(child);
  }
  return total;
}

inline void report(double startup_ms, long long pss) {
  std::printf("startup_ms=%.1f pss_kib=%lld\n", startup_ms, pss);
  std::fflush(stdout);
}

}  // namespace probe
