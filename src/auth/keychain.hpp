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

// One secret item. The secret is never passed as a process argument.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // Creates the item or replaces its secret.
  virtual Result<void> save(std::string_view secret) = 0;
  // nullopt when there is no item.
  virtual Result<std::optional<std::string>> load() = 0;
  // Removes the item; an absent item is success.
  virtual Result<void> remove() = 0;
};

// secret-tool at tool_path with the attributes service=<service>,
// account=session_jwt. The secret goes on standard input; output is
// captured and never shown. Errors: the system's text when the tool cannot
// start, else kKeychainStoreFailed / kKeychainReadFailed /
// kKeychainDeleteFailed. secret-tool exits 1 without a message when no item
// matches; that is "no item" for load and success for remove.
class SecretToolKeychain final : public Keychain {
 public:
  explicit SecretToolKeychain(std::string service,
                              std::string tool_path = std::string(tools::kSecretTool),
                              process::Runner& runner = process::SystemRunner::instance(),
                              process::Limits limits = tools::kSecretToolLimits);
  Result<void> save(std::string_view secret) override;
  Result<std::optional<std::string>> load() override;
  Result<void> remove() override;

 private:
  std::vector<std::string> attributes(std::string_view action) const;
  std::string service_;
  std::string tool_path_;
  process::Runner& runner_;
  process::Limits limits_;
};

// Stores Base64url(compact JSON) of the session. Without a working keyring
// this fails; the caller must not keep the token anywhere else instead.
Result<void> save_session_to_macos_keychain(const DesktopAuthSession& session,
                                            Keychain& keychain);
// Every problem (no item, tool failure, bad Base64, bad JSON) gives none.
std::optional<DesktopAuthSession> load_session_from_macos_keychain(Keychain& keychain);
// An absent item is success; a failed removal is an error, so sign-out can
// report it instead of claiming success.
Result<void> delete_session_from_macos_keychain(Keychain& keychain);

}  // namespace corvenly::auth
