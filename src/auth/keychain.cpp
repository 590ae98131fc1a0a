#include "auth/keychain.hpp"

#include "auth/pkce.hpp"
#include "common/text.hpp"

namespace corvenly::auth {
namespace {

// secret-tool prints a message on every real failure and nothing when no
// item matches.
bool is_no_item(const process::Output& out) {
  return out.exited && out.exit_code == 1 && text::is_blank(out.stderr_text);
}

}  // namespace

SecretToolKeychain::SecretToolKeychain(std::string service, std::string tool_path,
                                       process::Runner& runner, process::Limits limits)
    : service_(std::move(service)), tool_path_(std::move(tool_path)), runner_(runner), limits_(limits) {}

std::vector<std::string> SecretToolKeychain::attributes(std::string_view action) const {
  std::vector<std::string> args{std::string(action)};
  if (action == "store") args.push_back("--label=" + service_ + " session");
  args.insert(args.end(), {"service", service_, "account", std::string(kKeychainAccount)});
  return args;
}

Result<void> SecretToolKeychain::save(std::string_view secret) {
  process::Spec spec;
  spec.program = tool_path_;
  spec.args = attributes("store");
  spec.stdin_data = std::string(secret);
  spec.limits = limits_;
  const auto out = CORVENLY_TRY(runner_.run(spec));
  if (!out.success()) return fail(std::string(kKeychainStoreFailed));
  return ok();
}

Result<std::optional<std::string>> SecretToolKeychain::load() {
  process::Spec spec;
  spec.program = tool_path_;
  spec.args = attributes("lookup");
  spec.limits = limits_;
  auto out = CORVENLY_TRY(runner_.run(spec));
  if (out.success()) return std::optional<std::string>(std::move(out.stdout_text));
  if (is_no_item(out)) return std::optional<std::string>{};
  return fail(std::string(kKeychainReadFailed));
}

Result<void> SecretToolKeychain::remove() {
  process::Spec spec;
  spec.program = tool_path_;
  spec.args = attributes("clear");
  spec.limits = limits_;
  const auto out = CORVENLY_TRY(runner_.run(spec));
  if (out.success() || is_no_item(out)) return ok();
  return fail(std::string(kKeychainDeleteFailed));
}

Result<void> save_session_to_macos_keychain(const DesktopAuthSession& session,
                                            Keychain& keychain) {
  return keychain.save(base64url_encode(to_json(session)));
}

std::optional<DesktopAuthSession> load_session_from_macos_keychain(Keychain& keychain) {
  const auto stored = keychain.load();
  if (!stored || !*stored) return std::nullopt;
  const auto cleaned = text::lossy_utf8(**stored);
  const auto bytes = base64url_decode(text::trim(cleaned));
  if (!bytes) return std::nullopt;
  auto session = session_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!session) return std::nullopt;
  return std::move(*session);
}

Result<void> delete_session_from_macos_keychain(Keychain& keychain) { return keychain.remove(); }

}  // namespace corvenly::auth
