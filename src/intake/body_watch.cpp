#include "intake/body_watch.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace corvenly::intake {
namespace {

// What a process's descriptors are: the one on `copy`, and its sockets'
// inodes. None when its descriptor folder cannot be read.
struct Descriptors {
  std::optional<int> on_copy;
  std::set<unsigned long> sockets;
};
std::optional<Descriptors> descriptors_of(pid_t pid, const files::Identity& copy) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return std::nullopt;
  Descriptors out;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + std::string(name);
    char target[64];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0) {
      const std::string_view link(target, static_cast<std::size_t>(n));
      constexpr std::string_view kSocket = "socket:[";
      if (link.starts_with(kSocket) && link.ends_with(']')) {
        try {
          out.sockets.insert(std::stoul(std::string(link.substr(kSocket.size(), link.size() - kSocket.size() - 1))));
        } catch (...) {
        }
        continue;
      }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == copy.device && st.st_ino == copy.inode) {
      try {
        out.on_copy = std::stoi(std::string(name));
      } catch (...) {
      }
    }
  }
  return out;
}

// The descriptor's position, from its fdinfo.
std::optional<std::uint64_t> position_of(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("pos:")) {
      try {
        return std::stoull(line.substr(4));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// What the sockets' send queues hold, as the process's network namespace
// lists its TCP connections ("tx_queue:rx_queue" in hex, then the inode).
std::uint64_t unsent_on(pid_t pid, const std::set<unsigned long>& sockets) {
  std::uint64_t total = 0;
  if (sockets.empty()) return total;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      if (!sockets.contains(inode)) continue;
      try {
        total += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
      } catch (...) {
      }
    }
  }
  return total;
}

}  // namespace

BodyWatch::BodyWatch(files::Identity copy, std::uint64_t size, UploadBounds bounds)
    : copy_(copy), size_(size), bounds_(bounds), last_move_(Clock::now()) {}

bool BodyWatch::still_wanted(pid_t curl) {
  const auto now = Clock::now();
  const auto seen = descriptors_of(curl, copy_);
  // Nothing can be told of it: it is not judged (curl's own bound holds).
  if (!seen) return true;
  watched_ = true;
  bool moved = false;
  const bool open = seen->on_copy.has_value();
  if (open) {
    fd_ = seen->on_copy;
    if (const auto at = position_of(curl, *fd_); at && *at != position_) {
      position_ = *at;
      moved = true;
    }
    if (position_ >= size_) read_to_end_ = true;
  } else if (fd_) {
    // Closed once read: curl is past the file.
    read_to_end_ = true;
  }
  const std::uint64_t unsent = unsent_on(curl, seen->sockets);
  if (unsent != unsent_) {
    unsent_ = unsent;
    moved = true;
  }
  // Sending: the copy is open and not read to its end, or bytes wait in a
  // send queue. Before that (the connection, the wait for "100 Continue")
  // and after it nothing is judged as silence.
  const bool sending = (open && position_ < size_) || unsent_ > 0;
  if (moved || !sending) last_move_ = now;
  if (!went_ && read_to_end_ && unsent_ == 0) {
    went_ = true;
    went_at_ = now;
  }
  if (sending && now - last_move_ >= bounds_.silence) {
    verdict_ = Verdict::Silent;
    return false;
  }
  if (went_ && now - went_at_ >= bounds_.answer) {
    verdict_ = Verdict::Unanswered;
    return false;
  }
  return true;
}

}  // namespace corvenly::intake
