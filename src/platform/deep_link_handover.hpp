#pragma once
// Deep links handed from a later start to the running instance, in place of
// the system's opened-URL events. The running instance listens on a Unix
// socket in its private support folder (the socket file itself 0600),
// bound under the instance lock (instance_lock.hpp); a start with links
// connects, sends them and waits for the acknowledgement.
// A start without links sends an empty message: the instance may take that
// start too (it then ends), or close without an answer. Both sides check
// that the peer runs as the expected user. A message is taken whole or not
// at all: every link must begin with the accepted prefix, be valid UTF-8 and
// fit the limits; what is accepted goes to the instance's target, on the
// serving thread, which answers at once. A probe (one NUL byte, which no
// start sends) is answered by closing, on the serving thread alone.
// Where no socket file can be bound (a read-only support folder) the
// instance listens on its folder's name in the abstract namespace
// (instance_lock.hpp), and starts look there when nobody listens on the file.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace corvenly::platform {

inline constexpr std::size_t kMaxHandoverLinkBytes = 8 * 1024;
inline constexpr std::size_t kMaxHandoverMessageBytes = 64 * 1024;
inline constexpr std::string_view kHandoverProbe{"\0", 1};
// A start without links that has its display asks the instance to make way
// before the newest-instance rule ends it; no other message is two NULs.
inline constexpr std::string_view kHandoverMakeWay{"\0\0", 2};

// The links as sent: each followed by one NUL byte; none, an empty message.
std::string encode_handover(const std::vector<std::string>& links);
// The links of a whole message (none for an empty one), or an error when
// any rule fails.
Result<std::vector<std::string>> decode_handover(std::string_view message, std::string_view prefix);

// What the running instance does with a later start's links (none: a start
// without links), on the serving thread; true when it took them, which is
// what that start is told. It must not wait for the main thread.
struct HandoverPlaces;

using HandoverTarget = std::function<bool(std::vector<std::string> links)>;
// Whether the instance makes way for a start without links that is about to
// end it (true), or takes that start instead (false), on the serving
// thread. It must not wait for the main thread.
using MakeWayTarget = std::function<bool()>;

class DeepLinkHandover {
 public:
  // `prefix`: what every link must begin with ("corvenly://"); `owner`: the
  // only user a peer may run as.
  DeepLinkHandover(std::filesystem::path socket_path, std::string prefix, uid_t owner);
  ~DeepLinkHandover();
  DeepLinkHandover(const DeepLinkHandover&) = delete;
  DeepLinkHandover& operator=(const DeepLinkHandover&) = delete;

  enum class Delivery {
    Delivered,   // the running instance acknowledged the links
    NoInstance,  // nobody listens on the socket
    Refused,     // the links break the message rules (too long, another
                 // scheme), or the listener runs as another user
    NotTaken,    // an instance listens but did not take them: it answered
                 // no, or nothing within the wait (stopped, or its queue full)
  };
  // A later start, any thread; no links: a start without any. Connects
  // without blocking and never waits past `wait` in all. `listener`, when
  // given, is set to the pid of the process that listens (SO_PEERCRED) once
  // connected, and left as it was otherwise.
  Delivery deliver(const std::vector<std::string>& links,
                   std::chrono::milliseconds wait = std::chrono::seconds(3), pid_t* listener = nullptr) const;

  // Who listens on the socket path now: nobody (no file, a file nobody
  // listens on, anything that is not a socket), a process (the pid that
  // listens, from the connection's credentials), or one whose queue is
  // full (it stopped accepting), which cannot be asked. Any thread.
  struct Listener {
    enum class Kind { Nobody, Process, QueueFull };
    Kind kind = Kind::Nobody;
    pid_t pid = 0;  // Process only
  };
  Listener listener() const;
  // Whether the process that listens answers at all within `wait` (a probe,
  // which it takes no action on): false for one that stopped or whose
  // serving thread hangs, and for one whose queue stays full; true when it
  // answers, and when nobody listens. Any thread.
  bool answers(std::chrono::milliseconds wait) const;
  // A start without links asks the instance to make way, within `wait`:
  // it does (it said so, or closed without a word, as a build from before
  // this message does), it took this start instead, it did not answer, or
  // nobody listens. `listener` as for deliver().
  enum class MadeWay { Yes, TookThisStart, NoAnswer, Nobody };
  MadeWay ask_to_make_way(std::chrono::milliseconds wait, pid_t* listener = nullptr) const;

  // The running instance, under the instance lock: binds the socket.
  // Whatever is at the path is no live instance's: a socket file nobody
  // listens on is removed, and anything else that is not a socket (a
  // regular file, a folder, a link) is moved aside. Where no socket file
  // can be bound there, the abstract name instead. Fails with the system's
  // error text, or while some process still listens there.
  Result<void> listen();
  bool listening() const { return listen_fd_ >= 0; }
  // True when some process listens on the socket path (this one included).
  bool listened_on() const;
  // Serves on a thread of its own until stop(); nothing without listen().
  // A peer gets at most `read_wait` to send its message. Without
  // `make_way` the instance makes way whenever it is asked.
  void start(HandoverTarget target, std::chrono::milliseconds read_wait = std::chrono::seconds(2),
             MakeWayTarget make_way = {});
  // Ends the thread, closes the socket and removes its file unless a newer
  // instance has replaced it. Idempotent.
  void stop();

  const std::filesystem::path& socket_path() const { return path_; }

 private:
  Result<void> listen_on_file(const HandoverPlaces& places);
  void serve(std::chrono::milliseconds read_wait);
  void answer(int client, std::chrono::milliseconds read_wait);

  std::filesystem::path path_;
  std::string prefix_;
  uid_t owner_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
  bool bound_to_file_ = false;
  HandoverTarget target_;
  MakeWayTarget make_way_;
  std::thread thread_;
};

}  // namespace corvenly::platform
