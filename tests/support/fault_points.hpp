#pragma once
// Fault points for the crash and full-disk tests of the sign-out's steps.
// Every side effect those steps have passes a point first: a change through
// the file seam (FaultyFiles), a keyring call (FaultyKeychain), a statement
// of the store (SQLite's statement trace, on every connection opened once
// watch_store_statements() was called). The plan names one point, by its
// seam, a text its description holds and the how-manieth such point it is,
// and runs an action there: the process dies (SIGKILL), or the disk fills;
// or, at a step of the file seam, the step itself fails as `fault` says.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/keychain.hpp"
#include "support/faulty_file_seam.hpp"

namespace corvenly::testing {

enum class Seam { Files, Keyring, Store };

struct FaultPoint {
  Seam seam = Seam::Files;
  // Files: "<name> (<op>)" with the seam's op names (create_file, rename
  // of the name it renames, remove, ...); Keyring: "save", "load",
  // "remove"; Store: the statement's SQL as written.
  std::string_view holds;
  int nth = 1;
};

class FaultPlan {
 public:
  static FaultPlan& instance() {
    static FaultPlan plan;
    return plan;
  }
  // From now on `act` runs at `point`, once.
  void arm(FaultPoint point, std::function<void()> act) {
    std::lock_guard held(mutex_);
    point_ = point;
    act_ = std::move(act);
    fault_ = Fault::None;
    seen_ = 0;
    fired_ = false;
  }
  // From now on the file seam's step at `point` fails as `fault` says, once.
  void arm(FaultPoint point, Fault fault) {
    arm(point, std::function<void()>{});
    std::lock_guard held(mutex_);
    fault_ = fault;
  }
  void disarm() {
    std::lock_guard held(mutex_);
    point_.reset();
    act_ = nullptr;
  }
  bool fired() const {
    std::lock_guard held(mutex_);
    return fired_;
  }
  // A seam is about to do `what`: what befalls the step.
  Fault pass(Seam seam, std::string_view what) {
    std::function<void()> act;
    Fault fault = Fault::None;
    {
      std::lock_guard held(mutex_);
      if (!point_ || fired_ || point_->seam != seam || what.find(point_->holds) == std::string_view::npos) {
        return Fault::None;
      }
      if (++seen_ < point_->nth) return Fault::None;
      fired_ = true;
      act = std::move(act_);
      fault = fault_;
    }
    if (act) act();
    return fault;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<FaultPoint> point_;
  std::function<void()> act_;
  Fault fault_ = Fault::None;
  int seen_ = 0;
  bool fired_ = false;
};

// Arms the plan for a scope: disarmed however the scope ends.
class ArmedFault {
 public:
  ArmedFault(FaultPoint point, std::function<void()> act) { FaultPlan::instance().arm(point, std::move(act)); }
  ArmedFault(FaultPoint point, Fault fault) { FaultPlan::instance().arm(point, fault); }
  ~ArmedFault() { FaultPlan::instance().disarm(); }
  ArmedFault(const ArmedFault&) = delete;
  ArmedFault& operator=(const ArmedFault&) = delete;
  bool fired() const { return FaultPlan::instance().fired(); }
};

inline void die_now() { ::raise(SIGKILL); }

// Every store connection opened from now on tells the plan each statement
// it begins.
inline void watch_store_statements() {
  static const bool registered = [] {
    using Init = int (*)(sqlite3*, char**, const sqlite3_api_routines*);
    const Init init = [](sqlite3* db, char**, const sqlite3_api_routines*) -> int {
      sqlite3_trace_v2(
          db, SQLITE_TRACE_STMT,
          [](unsigned, void*, void*, void* sql) -> int {
            FaultPlan::instance().pass(Seam::Store, static_cast<const char*>(sql));
            return 0;
          },
          nullptr);
      return SQLITE_OK;
    };
    return sqlite3_auto_extension(reinterpret_cast<void (*)()>(init)) == SQLITE_OK;
  }();
  (void)registered;
}

// The file seam, each step passing the plan first, described as
// "<name> (<op>)" (the entry's name, or the folder's path for an open).
class FaultyFiles final : public FaultyFileSeam {
 public:
  FaultyFiles() {
    at = [](const SeamStep& step) {
      return FaultPlan::instance().pass(Seam::Files, step.name + " (" + op_name(step.op) + ")");
    };
  }
};

// Another keychain, each call passing the plan first.
class FaultyKeychain final : public auth::Keychain {
 public:
  explicit FaultyKeychain(auth::Keychain& inner) : inner_(inner) {}
  auth::KeychainChange save(std::string_view secret) override {
    FaultPlan::instance().pass(Seam::Keyring, "save");
    return inner_.save(secret);
  }
  Result<std::optional<std::string>> load() override {
    FaultPlan::instance().pass(Seam::Keyring, "load");
    return inner_.load();
  }
  auth::KeychainChange remove() override {
    FaultPlan::instance().pass(Seam::Keyring, "remove");
    return inner_.remove();
  }

 private:
  auth::Keychain& inner_;
};

// Fills the disk that holds `folder` to its last byte with one file, which
// it names; removing that file gives the room back.
inline std::filesystem::path fill_disk(const std::filesystem::path& folder) {
  const std::filesystem::path filler = folder / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return filler;
  static const std::string block(1 << 16, '\0');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
  return filler;
}

}  // namespace corvenly::testing
