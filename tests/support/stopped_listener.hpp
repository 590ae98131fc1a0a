#pragma once
// A real process that listens on a Unix socket and then stops (SIGSTOP), as
// an instance stopped by the person or with its threads held by a hung
// mount: connections queue up until the queue is full, and nothing is ever
// accepted or answered. Given a lock file, it holds the instance lock on it
// too. Killed and reaped with the object, or by end().
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace corvenly::testing {

class StoppedListener {
 public:
  // `backlog`: the queue the listener asks for, as the hand-over's own.
  explicit StoppedListener(const std::filesystem::path& path, int backlog = 8,
                           const std::filesystem::path& lock_file = {}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const std::string lock = lock_file.string();
    // The child makes no allocation: the parent may have other threads.
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!lock.empty()) {
        const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
      }
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::chmod(address.sun_path, 0600) != 0 || ::listen(fd, backlog) != 0) {
        ::_exit(1);
      }
      ::raise(SIGSTOP);
      ::pause();
      ::_exit(0);
    }
    int status = 0;
    stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~StoppedListener() { end(); }
  StoppedListener(const StoppedListener&) = delete;
  StoppedListener& operator=(const StoppedListener&) = delete;

  // Listening, and stopped.
  bool stopped() const { return stopped_; }
  pid_t pid() const { return pid_; }
  // Killed (a stopped process too) and reaped; its socket file stays.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

}  // namespace corvenly::testing
