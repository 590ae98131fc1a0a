/*
 * Passes the links of a starting process to the instance that already listens, over a Unix stream
 * socket at a file path or, failing that, an abstract name. The client side connects, writes one
 * message, shuts down its writing half and waits for the reply; end of input marks the message
 * complete. The listening side binds in listen(), then start() runs serve() on a thread that takes
 * clients in turn through answer(), until stop() wakes and joins it. Both sides compare the peer's
 * uid with the owner before links are sent or accepted, and both apply decode_handover to the
 * message.
 */
#include "platform/deep_link_handover.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "platform/instance_lock.hpp"

namespace corvenly::platform {

// Where an instance may listen: the socket file, and where none can be bound
// there (a read-only support folder), the name of its folder in the abstract
// namespace (abstract_name_beside).
struct HandoverPlaces {
  sockaddr_un file{};
  bool has_file = false;
  std::optional<AbstractAddress> name;
  // Anyone may bind a name: one held by another user is nobody's.
  uid_t owner = 0;
};

namespace {

// One byte with two meanings: for links, the target took them; for a make-way request, make_way_
// returned false, which the asker reads as TookThisStart.
constexpr char kAck = '1';

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// False for an empty path or one that leaves no room for the final NUL: with Linux's 108-byte
// sun_path, 107 bytes fit and 108 do not.
bool address_of(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// A path too long for a socket address leaves has_file false, and the abstract name can still
// serve.
HandoverPlaces places_of(const std::filesystem::path& path, uid_t owner) {
  HandoverPlaces places;
  places.has_file = address_of(path, places.file);
  places.name = abstract_name_beside(path);
  places.owner = owner;
  return places;
}

// The kernel records these credentials, not the peer itself: a connecting socket sees those from
// the peer's listen(), an accepted one those from its connect().
std::optional<ucred> peer_of(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials;
}

// Credentials that cannot be read count as another user's.
bool peer_is(int fd, uid_t owner) {
  const auto credentials = peer_of(fd);
  return credentials && credentials->uid == owner;
}

using Clock = std::chrono::steady_clock;

// Clamped at zero, because poll() takes a negative timeout as a wait without end. Fractions of a
// millisecond are cut off.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One connect of a non-blocking socket to the socket file at `address`:
// connected, a listener whose queue is full (one that stopped accepting),
// nobody listens there (no file, or one left by a process that ended), or
// a system error.
enum class Reach { Connected, QueueFull, Nobody, Error };
Reach connect_to(int fd, const sockaddr* address, socklen_t size) {
  while (true) {
    if (::connect(fd, address, size) == 0) return Reach::Connected;
    if (errno == EINTR) continue;
    // On a non-blocking Unix socket a full queue fails at once with EAGAIN, which the callers that
    // have a deadline answer by trying again.
    if (errno == EAGAIN || errno == EINPROGRESS) return Reach::QueueFull;
    if (errno == ECONNREFUSED || errno == ENOENT) return Reach::Nobody;
    return Reach::Error;
  }
}

// A fresh non-blocking socket in `socket`, connected to whichever place
// someone listens on, the file first.
Reach connect_to(UniqueFd& socket, const HandoverPlaces& places) {
  Reach reach = Reach::Nobody;
  if (places.has_file) {
    socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) return Reach::Error;
    reach = connect_to(socket.get(), reinterpret_cast<const sockaddr*>(&places.file), sizeof places.file);
    // The search moves on to the name when nobody listens on the file. A full queue there still
    // means an instance exists, so it must not be passed over.
    if (reach != Reach::Nobody) return reach;
  }
  if (!places.name) return reach;
  socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return Reach::Error;
  reach = connect_to(socket.get(), places.name->get(), places.name->size);
  if (reach == Reach::Connected && !peer_is(socket.get(), places.owner)) return Reach::Nobody;
  return reach;
}

bool someone_listens(const HandoverPlaces& places) {
  UniqueFd probe;
  const Reach reach = connect_to(probe, places);
  return reach == Reach::Connected || reach == Reach::QueueFull;
}

}  // namespace

// NUL ends each link rather than separating them, so a message cut inside a link lacks its last
// byte and can be told apart. No links give an empty message.
std::string encode_handover(const std::vector<std::string>& links) {
  std::string message;
  for (const auto& link : links) {
    message += link;
    message += '\0';
  }
  return message;
}

// All or nothing: one bad link refuses the whole message, so a caller does not get part of a list.
Result<std::vector<std::string>> decode_handover(std::string_view message, std::string_view prefix) {
  std::vector<std::string> links;
  if (message.empty()) return links;  // a start without links
  if (message.size() > kMaxHandoverMessageBytes) return fail("the message is too long");
  if (message.back() != '\0') return fail("the message ends inside a link");
  std::size_t start = 0;
  while (start < message.size()) {
    // The check of the last byte guarantees a NUL is found here. For "x:a", NUL, "x:b", NUL (8
    // bytes) start goes 0, 4, 8 and the loop ends.
    const std::size_t end = message.find('\0', start);
    const std::string_view link = message.substr(start, end - start);
    if (link.size() > kMaxHandoverLinkBytes) return fail("a link is too long");
    if (!link.starts_with(prefix)) return fail("a link is not of the accepted scheme");
    if (!text::is_valid_utf8(link)) return fail("a link is not valid UTF-8");
    links.emplace_back(link);
    start = end + 1;
  }
  return links;
}

DeepLinkHandover::DeepLinkHandover(std::filesystem::path socket_path, std::string prefix, uid_t owner)
    : path_(std::move(socket_path)), prefix_(std::move(prefix)), owner_(owner) {}

DeepLinkHandover::~DeepLinkHandover() { stop(); }

// One deadline covers connecting, sending and waiting for the reply, so the time the other side's
// target takes counts against `wait`. `listener` is filled once the peer is known, even if the
// result is then Refused or NotTaken.
DeepLinkHandover::Delivery DeepLinkHandover::deliver(const std::vector<std::string>& links,
                                                     std::chrono::milliseconds wait, pid_t* listener) const {
  const HandoverPlaces places = places_of(path_, owner_);
  const auto deadline = Clock::now() + wait;
  // A listener that stopped accepting fills its queue, and a blocking
  // connect would then wait for good: the connect is tried again until the
  // deadline instead.
  UniqueFd socket;
  while (true) {
    const Reach reach = connect_to(socket, places);
    if (reach == Reach::Connected) break;
    if (reach == Reach::Nobody) return Delivery::NoInstance;
    if (reach == Reach::Error) return Delivery::Refused;
    if (Clock::now() >= deadline) return Delivery::NotTaken;
    // With 300 ms left this sleeps 20, with 5 left it sleeps 6. The added one makes up for the
    // cut-off fraction, so the last try does not spin on a sleep of zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, remaining_ms(deadline) + 1)));
  }
  const auto peer = peer_of(socket.get());
  if (peer && listener != nullptr) *listener = peer->pid;
  const std::string message = encode_handover(links);
  if (!decode_handover(message, prefix_)) return Delivery::Refused;  // the instance would refuse them
  // Comes before the first byte is sent, so the links do not reach a process of another user.
  if (!peer || peer->uid != owner_) return Delivery::Refused;
  std::size_t sent = 0;
  while (sent < message.size()) {
    pollfd ready{socket.get(), POLLOUT, 0};
    if (::poll(&ready, 1, remaining_ms(deadline)) <= 0) return Delivery::NotTaken;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which by default ends
    // the process. A partial write moves `sent` on and the loop polls again for the rest.
    const ssize_t n = ::send(socket.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return Delivery::NotTaken;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(socket.get(), SHUT_WR);
  while (true) {
    pollfd ready{socket.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, remaining_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return Delivery::NotTaken;
    char answer = 0;
    const ssize_t n = ::recv(socket.get(), &answer, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A close without the byte reads as n == 0: the instance refused the message, its target
    // declined it, or it gave up reading.
    return n == 1 && answer == kAck ? Delivery::Delivered : Delivery::NotTaken;
  }
}

// False means a listener exists but stayed silent, or kept its queue full, until the deadline. A
// probe is sent instead of links, so answer() closes without calling the target.
bool DeepLinkHandover::answers(std::chrono::milliseconds wait) const {
  const auto deadline = Clock::now() + wait;
  UniqueFd socket;
  while (true) {
    const Reach reach = connect_to(socket, places_of(path_, owner_));
    if (reach == Reach::Connected) break;
    if (reach != Reach::QueueFull) return true;  // nobody there to answer
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, remaining_ms(deadline) + 1)));
  }
  if (::send(socket.get(), kHandoverProbe.data(), kHandoverProbe.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
      errno != EAGAIN) {
    return true;  // it closed on us: it answered
  }
  ::shutdown(socket.get(), SHUT_WR);
  while (true) {
    // Closed without a word (what a probe gets), or any answer at all.
    pollfd ready{socket.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, remaining_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    // poll() reports a hang-up as an event too, so the bare close counts as an answer; a timeout
    // returns 0 and gives false.
    return polled > 0;
  }
}

// The reply reads the other way round from deliver(): a close without a byte is Yes, the ack byte
// is TookThisStart, and silence up to the deadline is NoAnswer.
DeepLinkHandover::MadeWay DeepLinkHandover::ask_to_make_way(std::chrono::milliseconds wait,
                                                             pid_t* listener) const {
  const auto deadline = Clock::now() + wait;
  UniqueFd socket;
  while (true) {
    const Reach reach = connect_to(socket, places_of(path_, owner_));
    if (reach == Reach::Connected) break;
    if (reach != Reach::QueueFull) return MadeWay::Nobody;
    if (Clock::now() >= deadline) return MadeWay::NoAnswer;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, remaining_ms(deadline) + 1)));
  }
  const auto peer = peer_of(socket.get());
  if (peer && listener != nullptr) *listener = peer->pid;
  if (!peer || peer->uid != owner_) return MadeWay::NoAnswer;
  if (::send(socket.get(), kHandoverMakeWay.data(), kHandoverMakeWay.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
      errno != EAGAIN) {
    return MadeWay::Yes;  // it closed on us
  }
  ::shutdown(socket.get(), SHUT_WR);
  while (true) {
    pollfd ready{socket.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, remaining_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return MadeWay::NoAnswer;
    char answer = 0;
    const ssize_t n = ::recv(socket.get(), &answer, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == 1 && answer == kAck ? MadeWay::TookThisStart : MadeWay::Yes;
  }
}

bool DeepLinkHandover::listened_on() const { return someone_listens(places_of(path_, owner_)); }

DeepLinkHandover::Listener DeepLinkHandover::listener() const {
  UniqueFd probe;
  switch (connect_to(probe, places_of(path_, owner_))) {
    case Reach::Connected:
      if (const auto peer = peer_of(probe.get())) return {Listener::Kind::Process, peer->pid};
      return {};
    // No connection was made, so there is no peer to read a pid from.
    case Reach::QueueFull: return {Listener::Kind::QueueFull, 0};
    case Reach::Nobody:
    case Reach::Error: return {};
  }
  return {};
}

Result<void> DeepLinkHandover::listen() {
  if (listen_fd_ >= 0) return ok();
  const HandoverPlaces places = places_of(path_, owner_);
  const std::string another = "another instance listens on " + path_.string();
  auto on_file = listen_on_file(places);
  // Compared by wording: this text must stay identical to the one listen_on_file returns for a
  // live listener. Otherwise the code would go on to bind the abstract name beside an instance
  // that holds the file.
  if (on_file || on_file.error() == another) return on_file;
  // No socket file can be bound there (a read-only support folder): the
  // folder's name in the abstract namespace, which starts look at next.
  if (!places.name) return on_file;
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail(system_error("socket"));
  // The kernel frees an abstract name when its last socket closes, so no stale one needs clearing
  // and EADDRINUSE means a present holder.
  if (::bind(socket.get(), places.name->get(), places.name->size) != 0) {
    if (errno == EADDRINUSE) return fail(another);
    return fail(on_file.error() + "; " + system_error("bind the name of " + path_.string()));
  }
  if (::listen(socket.get(), 8) != 0) return fail(system_error("listen"));
  // Keeps stop() from unlinking the path, where this socket made no file.
  bound_to_file_ = false;
  listen_fd_ = socket.release();
  return ok();
}

Result<void> DeepLinkHandover::listen_on_file(const HandoverPlaces& places) {
  if (!places.has_file) return fail("the socket path is too long: " + path_.string());
  const sockaddr_un& address = places.file;
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail(system_error("socket"));
  // A socket file nobody listens on any more goes; anything else that is
  // not a socket is moved aside, so that nothing left at the path keeps the
  // hand-over away for good. A live listener stays.
  struct stat existing{};
  // lstat judges a symbolic link as itself, so it is moved aside rather than followed. The probe
  // below leaves out the abstract name, since the question is whether this very file has a
  // listener.
  if (::lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      CORVENLY_TRY_VOID(move_aside(path_));
    } else if (someone_listens(HandoverPlaces{address, true, std::nullopt, owner_})) {
      return fail("another instance listens on " + path_.string());
    } else {
      ::unlink(path_.c_str());
    }
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(system_error("bind " + path_.string()));
  }
  struct stat bound{};
  // Connects are refused until listen(), so narrowing the mode to the owner here leaves no moment
  // when others could get through.
  if (::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &bound) != 0) {
    // Built before unlink(), which may overwrite errno.
    const std::string error = system_error("chmod " + path_.string());
    ::unlink(path_.c_str());
    return fail(error);
  }
  if (::listen(socket.get(), 8) != 0) {
    const std::string error = system_error("listen");
    ::unlink(path_.c_str());
    return fail(error);
  }
  // Device and inode identify the file made here, for the comparison in stop().
  bound_dev_ = bound.st_dev;
  bound_ino_ = bound.st_ino;
  bound_to_file_ = true;
  listen_fd_ = socket.release();
  return ok();
}

// Does nothing without a successful listen() or while the thread runs. The handlers are stored
// before the thread is created, since it uses them without a lock, and they are called on that
// thread.
void DeepLinkHandover::start(HandoverTarget target, std::chrono::milliseconds read_wait, MakeWayTarget make_way) {
  if (listen_fd_ < 0 || thread_.joinable()) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return;
  target_ = std::move(target);
  make_way_ = std::move(make_way);
  thread_ = std::thread([this, read_wait] { serve(read_wait); });
}

// May be called again, as the destructor does: closed descriptors become -1. It must not be called
// from the target or make-way handler, because the thread would then join itself.
void DeepLinkHandover::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // Joining comes before the closes, because serve() and answer() poll both descriptors and a
    // closed number could be reused for something else.
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(std::exchange(wake_fd_, -1));
  if (listen_fd_ >= 0) {
    ::close(std::exchange(listen_fd_, -1));
    struct stat now{};
    // Another instance may have put its own socket at the path by now; the numbers then differ and
    // its file stays.
    if (bound_to_file_ && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == bound_dev_ &&
        now.st_ino == bound_ino_) {
      ::unlink(path_.c_str());
    }
  }
}

// Clients are handled in turn, so a slow one keeps the others queued for up to read_wait plus the
// time its handler takes.
void DeepLinkHandover::serve(std::chrono::milliseconds read_wait) {
  while (true) {
    pollfd ready[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so waiting clients do not delay stop(). The eventfd
    // is not read, so one write ends both the poll in answer() and this one.
    if (ready[1].revents != 0) return;
    if (ready[0].revents == 0) continue;
    UniqueFd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.get() < 0) continue;
    if (!peer_is(client.get(), owner_)) continue;
    answer(client.get(), read_wait);
  }
}

void DeepLinkHandover::answer(int client, std::chrono::milliseconds read_wait) {
  // Set once for the whole message, so a client that sends a byte at a time cannot stretch it.
  const auto deadline = Clock::now() + read_wait;
  std::string message;
  char buffer[4096];
  while (true) {
    pollfd ready[2] = {{client, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int polled = ::poll(ready, 2, remaining_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || ready[1].revents != 0) return;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return;
    if (n == 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so the buffer exceeds the limit by at most 4096 bytes before the
    // client is dropped.
    if (message.size() > kMaxHandoverMessageBytes) return;
  }
  if (message == kHandoverProbe) return;  // answered by closing
  if (message == kHandoverMakeWay) {
    // Returning closes the connection without a byte, which the asker reads as Yes; a missing
    // handler gives the same reply.
    if (!make_way_ || make_way_()) return;
    (void)::send(client, &kAck, 1, MSG_NOSIGNAL);
    return;
  }
  auto links = decode_handover(message, prefix_);
  // The ack follows the target's consent, so Delivered means accepted and not merely received. An
  // empty list is passed on as well.
  if (!links || !target_(std::move(*links))) return;
  (void)::send(client, &kAck, 1, MSG_NOSIGNAL);
}

}  // namespace corvenly::platform
