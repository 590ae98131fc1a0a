#pragma once
// The person's folder choices and the safety gate every folder passes before
// the application writes into it, deletes from it or accepts it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace corvenly::vault {

struct VaultConfig {
  bool enabled = false;
  std::optional<std::string> vault_root_path;      // as the person chose it
  std::optional<std::string> watched_intake_path;  // as the person chose it

  // {"enabled":…,"vault_root_path":…,"watched_intake_path":…}, absent as null.
  json::OrderedJson to_json() const;
  std::string to_json_text() const;
  // "enabled" required (boolean); the paths missing, null or strings; other
  // keys ignored; errors in the reader's texts for "struct VaultConfig".
  static Result<VaultConfig> from_json(const json::Json& value);
  // What from_json reads: its three keys.
  static const json::Shape& shape();
  // Strict parse of the stored text (its keys given twice and trailing text
  // refused).
  static Result<VaultConfig> parse(std::string_view text);

  bool operator==(const VaultConfig&) const = default;
};

// The resolved folder (canonical, links followed; for a missing folder the
// canonical form of its nearest existing ancestor with the rest joined), or
// the one sentence that refuses it. Reads only; creates nothing; the folder
// need not exist. Any thread.
Result<std::filesystem::path> validate_safe_user_directory(std::string_view path);

}  // namespace corvenly::vault
