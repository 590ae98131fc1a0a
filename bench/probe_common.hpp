#pragma once
// Process-tree helpers of the window probes of bench/shell_bench: the
// processes below a root, and the PSS of a root and all of them (the web and
// network processes of a WebKitGTK window).
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace probe {

inline long long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::atoll(line.c_str() + 4);
  }
  return 0;
}

// The process's command name (as cut by the kernel), without spaces.
inline std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  for (auto& c : name) {
    if (c == ' ' || c == '=') c = '_';
  }
  return name;
}

// Every process below `root`, children before grandchildren.
inline std::vector<pid_t> descendants(pid_t root) {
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
  std::vector<pid_t> out;
  std::set<pid_t> seen{root};
  std::vector<pid_t> queue{root};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    for (pid_t child : children[queue[i]]) {
      if (!seen.insert(child).second) continue;
      out.push_back(child);
      queue.push_back(child);
    }
  }
  return out;
}

// CPU time (user and system, in clock ticks) used so far by `root` and
// every process below it.
inline long long tree_cpu_ticks(pid_t root) {
  long long total = 0;
  std::vector<pid_t> pids = descendants(root);
  pids.push_back(root);
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 13; ++i) rest >> field;  // state .. cmajflt
    rest >> utime >> stime;
    total += utime + stime;
  }
  return total;
}

// PSS summed over `root` and every process below it.
inline long long tree_pss_kib(pid_t root) {
  long long total = pss_kib(root);
  for (pid_t pid : descendants(root)) total += pss_kib(pid);
  return total;
}

}  // namespace probe
