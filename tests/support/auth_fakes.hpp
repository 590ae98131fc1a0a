#pragma once
// In-process stand-ins for the sign-in module's side effects.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/authorize.hpp"
#include "auth/keychain.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"
#include "support/files.hpp"

namespace corvenly::testing {

// A keychain item in memory; each operation can be made to fail.
class MemoryKeychain final : public auth::Keychain {
 public:
  std::optional<std::string> item;
  std::optional<std::string> save_error, load_error, remove_error;
  // The save's and the remove's errors are of a call stopped before it
  // answered, which may have happened (here it did not).
  bool stopped = false;
  // Runs first in every remove(): a keyring that does not answer (an unlock
  // prompt nobody answers) until the test lets it.
  std::function<void()> on_remove;
  int saves = 0, loads = 0, removes = 0;

  auth::KeychainChange save(std::string_view secret) override {
    ++saves;
    if (save_error) return std::unexpected(auth::KeychainError{*save_error, stopped});
    item = std::string(secret);
    return {};
  }
  Result<std::optional<std::string>> load() override {
    ++loads;
    if (load_error) return fail(*load_error);
    return item;
  }
  auth::KeychainChange remove() override {
    ++removes;
    if (on_remove) on_remove();
    if (remove_error) return std::unexpected(auth::KeychainError{*remove_error, stopped});
    item.reset();
    return {};
  }
};

// A keychain item kept in a file, so that it outlives a process the crash
// tests kill; the process can be made to die by SIGKILL just before or just
// after the item is removed or saved.
class FileKeychain final : public auth::Keychain {
 public:
  explicit FileKeychain(std::filesystem::path file) : file_(std::move(file)) {}
  bool die_before_remove = false, die_after_remove = false;
  bool die_before_save = false, die_after_save = false;

  bool has_item() const { return std::filesystem::exists(file_); }
  auth::KeychainChange save(std::string_view secret) override {
    if (die_before_save) ::raise(SIGKILL);
    write_file(file_, secret);
    if (die_after_save) ::raise(SIGKILL);
    return {};
  }
  Result<std::optional<std::string>> load() override {
    if (!has_item()) return std::optional<std::string>{};
    return std::optional<std::string>(read_file(file_));
  }
  auth::KeychainChange remove() override {
    if (die_before_remove) ::raise(SIGKILL);
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    if (die_after_remove) ::raise(SIGKILL);
    return {};
  }

 private:
  std::filesystem::path file_;
};

// A stand-in for secret-tool in `dir`: keeps the item in dir/item, logs
// every argument list to dir/argv.log and every standard input to
// dir/stdin.log, and answers as the keyring in dir/mode.<action> does
// (dir/mode when there is none for the action: store, lookup, clear, search):
//   (none)   a working keyring; "search" prints the secret of an unlocked item
//   locked   the collection locked, the unlock prompt dismissed: lookup and
//            clear exit 1 saying nothing, store refuses, search still lists
//            the item (and says its secret cannot be read)
//   broken   D-Bus gone: every run says so and exits 1
//   hung     never answers, and does nothing
//   garbage  lookup prints noise that is no session; the rest says noise
//            on standard error and exits 1
//   killed   ends by SIGKILL
// "land ACTION ..." makes what ACTION asks whatever the mode, then
// dir/landed: a keyring's daemon finishing a call (LateKeyringRunner).
inline std::filesystem::path write_secret_tool_stand_in(const std::filesystem::path& dir) {
  const std::string d = "'" + dir.string() + "'";
  return write_script(dir / "secret-tool",
                      "d=" + d + "\n"
                      "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$d/argv.log\"\n"
                      "echo >> \"$d/argv.log\"\n"
                      "input=$(cat; echo .)\n"
                      "printf '%s' \"${input%.}\" >> \"$d/stdin.log\"\n"
                      "act() {\n"
                      "  case \"$1\" in\n"
                      "    store) printf '%s' \"${input%.}\" > \"$d/item\";;\n"
                      "    lookup) [ -e \"$d/item\" ] || exit 1; cat \"$d/item\";;\n"
                      "    clear) [ -e \"$d/item\" ] || exit 1; rm \"$d/item\";;\n"
                      "    search) [ -e \"$d/item\" ] || exit 0; printf '[/1]\\nsecret = %s\\n' \"$(cat \"$d/item\")\";;\n"
                      "    *) exit 2;;\n"
                      "  esac\n"
                      "}\n"
                      "if [ \"$1\" = land ]; then shift; (act \"$@\"); : > \"$d/landed\"; exit 0; fi\n"
                      "mode=\n"
                      "if [ -e \"$d/mode.$1\" ]; then read -r mode < \"$d/mode.$1\"\n"
                      "elif [ -e \"$d/mode\" ]; then read -r mode < \"$d/mode\"; fi\n"
                      "case \"$mode\" in\n"
                      "  broken) echo 'secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY' >&2; exit 1;;\n"
                      "  hung) exec sleep 1000;;\n"

                      "  killed) kill -KILL $$;;\n"
                      "  garbage)\n"
                      "    [ \"$1\" = lookup ] && { printf '\\377\\376%%not a session'; exit 0; }\n"
                      "    printf '\\377\\376' >&2; exit 1;;\n"
                      "  locked)\n"
                      "    case \"$1\" in\n"
                      "      store) echo 'secret-tool: Cannot create an item in a locked collection' >&2;;\n"
                      "      search) [ -e \"$d/item\" ] || exit 0\n"
                      "        printf '[/1]\\nlabel = session\\n'\n"
                      "        echo 'secret-tool: Cannot get secret of a locked object' >&2; exit 0;;\n"
                      "    esac\n"
                      "    exit 1;;\n"
                      "esac\n"
                      "act \"$@\"\n");
}

// The way out during a tool's run: each run goes on a runner of its own,
// whose children are ended as at quit once the tool has started. With
// `only`, just the runs whose first argument it is; the others end as
// they do.
class QuittingRunner final : public process::Runner {
 public:
  std::optional<std::string> only;

  Result<process::Output> run(const process::Spec& spec) override {
    auto out = run_noting_start(spec);
    if (!out) return fail(std::move(out).error().text);
    return std::move(*out);
  }
  std::expected<process::Output, process::Failure> run_noting_start(const process::Spec& spec) override {
    process::SystemRunner runner;
    if (only && (spec.args.empty() || spec.args.front() != *only)) return runner.run_noting_start(spec);
    std::atomic<bool> ended{false};
    std::thread quit([&] {
      while (!ended.load() && runner.running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      runner.end_children(std::chrono::seconds(30));
    });
    auto out = runner.run_noting_start(spec);
    ended.store(true);
    quit.join();
    return out;
  }
};

// A keyring whose daemon finishes a call its caller gave up on: each run
// goes to `runner` (a tool that does not answer is stopped there, at its
// deadline), and one stopped after it started is then made all the same,
// on a thread of its own, by the stand-in's "land" (whatever its mode).
// Started as the stopped run ends, so it is made whatever the machine's
// speed let the tool do before it was stopped.
class LateKeyringRunner final : public process::Runner {
 public:
  explicit LateKeyringRunner(process::Runner& runner) : runner_(runner) {}
  ~LateKeyringRunner() override { wait_landed(); }

  Result<process::Output> run(const process::Spec& spec) override {
    auto out = run_noting_start(spec);
    if (!out) return fail(std::move(out).error().text);
    return std::move(*out);
  }
  std::expected<process::Output, process::Failure> run_noting_start(const process::Spec& spec) override {
    auto out = runner_.run_noting_start(spec);
    if (!out && out.error().started) {
      process::Spec land = spec;
      land.args.insert(land.args.begin(), "land");
      land.limits = process::Limits{};
      std::lock_guard held(lock_);
      landings_.push_back(std::async(std::launch::async, [this, land] { (void)landing_.run(land); }));
    }
    return out;
  }
  // Returns once every call stopped so far has been made.
  void wait_landed() {
    std::lock_guard held(lock_);
    for (auto& landing : landings_) landing.wait();
  }

 private:
  process::Runner& runner_;
  process::SystemRunner landing_;
  std::mutex lock_;
  std::vector<std::future<void>> landings_;
};

// Records the URLs it is asked to open; fails when `error` is set.
class RecordingUrlOpener final : public auth::UrlOpener {
 public:
  std::vector<std::string> opened;
  std::optional<std::string> error;
  // What each open was given to tell a failure after it answered.
  std::vector<auth::LateFailure> late;

  using auth::UrlOpener::open;
  Result<void> open(const std::string& url, auth::LateFailure told) override {
    opened.push_back(url);
    late.push_back(std::move(told));
    if (error) return fail(*error);
    return ok();
  }
};

// Hands out 0, 1, 2, ... (mod 256) in draw order, or fails.
class CountingRandom final : public crypto::RandomSource {
 public:
  std::optional<std::string> error;
  std::uint8_t next = 0;
  int calls = 0;

  Result<void> fill(std::span<std::uint8_t> out) override {
    ++calls;
    if (error) return fail(*error);
    for (auto& b : out) b = next++;
    return ok();
  }
};

}  // namespace corvenly::testing
