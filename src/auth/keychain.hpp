#pragma once
// The one keychain item that holds the signed-in session, behind a small
// interface so tests can replace the store. Here the item lives in the
// Secret Service through secret-tool. No function holds a lock; each call
// starts at most one process and waits for it; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "common/tool_paths.hpp"

namespace corvenly::auth {

inline constexpr std::string_view kKeychainAccount = "session_jwt";
inline constexpr std::string_view kKeychainStoreFailed = "Failed to store session in macOS Keychain";
inline constexpr std::string_view kKeychainReadFailed = "Failed to read session from macOS Keychain";
inline constexpr std::string_view kKeychainDeleteFailed =
    "Failed to delete session from macOS Keychain";
// Said after the read's or the delete's text when the item is there but its
// collection is locked (no unlock prompt was answered).
inline constexpr std::string_view kKeychainLocked = "the keyring is locked";

// A save or a delete that failed, in words. `may_have_happened`: the call
// reached the keyring and was stopped before it answered (at its bound, by
// the way out, by a signal): a Secret Service finishes such a call after
// its caller is gone, so the change may land all the same. False when the
// keyring answered that it did not make the change, or was never reached.
struct KeychainError {
  std::string text;
  bool may_have_happened = false;
};
using KeychainChange = std::expected<void, KeychainError>;

// One secret item. The secret is never passed as a process argument.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // Creates the item or replaces its secret.
  virtual KeychainChange save(std::string_view secret) = 0;
  // nullopt when there is no item; an item that cannot be read (a locked
  // keyring) is an error, never none. A read has no effect, so one stopped
  // is an error like any other.
  virtual Result<std::optional<std::string>> load() = 0;
  // Removes the item; an absent item is success, one left in place (a
  // locked keyring) an error.
  virtual KeychainChange remove() = 0;
};

// secret-tool at tool_path with the attributes service=<service>,
// account=session_jwt, each run within `limits`. The secret goes on
// standard input; output is captured and never shown.
// Errors: save gives the runner's text when the tool cannot start or
// finish (past its deadline or cap), else kKeychainStoreFailed; load and
// remove give kKeychainReadFailed / kKeychainDeleteFailed, followed by ": "
// and what failed when something is known (the runner's text, the tool's
// message, kKeychainLocked). A save or remove whose tool was started and
// then ended without its answer (its deadline, its cap, the quit, a signal)
// may have happened.
// secret-tool exits 1 without a message both when no item matches and when
// the item's collection is locked; `search`, which lists a locked item too
// and never prompts, tells the two apart: no item is none for load and
// success for remove.
class SecretToolKeychain final : public Keychain {
 public:
  explicit SecretToolKeychain(std::string service,
                              std::string tool_path = std::string(tools::kSecretTool),
                              process::Runner& runner = process::SystemRunner::instance(),
                              process::Limits limits = tools::kSecretToolLimits);
  KeychainChange save(std::string_view secret) override;
  Result<std::optional<std::string>> load() override;
  KeychainChange remove() override;

 private:
  std::vector<std::string> attributes(std::string_view action) const;
  // Whether an item matches, locked or not; the runner's or the tool's
  // error otherwise.
  Result<bool> item_listed();
  // After a silent exit 1: none when no item matches, else the error.
  Result<void> tell_no_item_from_locked(std::string_view failed);
  std::string service_;
  std::string tool_path_;
  process::Runner& runner_;
  process::Limits limits_;
};

// Stores Base64url(compact JSON) of the session. Without a working keyring
// this fails; the caller must not keep the token anywhere else instead.
KeychainChange save_session_to_macos_keychain(const DesktopAuthSession& session,
                                              Keychain& keychain);
// No item, or one that does not read as a session (bad Base64, bad JSON),
// gives none; a keychain that could not be read (a locked one, a tool that
// failed or never answered) is the keychain's error, so it is never taken
// for "signed out" without a word.
Result<std::optional<DesktopAuthSession>> load_session_from_macos_keychain(Keychain& keychain);
// The session a secret the keychain item held reads as, as the load reads it.
std::optional<DesktopAuthSession> session_from_keychain_secret(std::string_view secret);
// An absent item is success; a failed removal is an error, so sign-out can
// report it instead of claiming success.
KeychainChange delete_session_from_macos_keychain(Keychain& keychain);

}  // namespace corvenly::auth
