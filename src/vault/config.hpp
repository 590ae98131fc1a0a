#pragma once
// The person's folder choices and the safety gate every folder passes before
// the application writes into it, deletes from it or accepts it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_seam.hpp"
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

// The same check on where an opened folder really is (its descriptor's
// path now, whatever link led there): that path, or the refusal.
Result<std::filesystem::path> check_opened_folder(const files::Folder& folder);

// The folder of a choice: checked, opened (links in the choice followed),
// then checked again where the open led. The check's sentence, or the
// system's text when it cannot be opened.
Result<files::Folder> open_safe_folder(files::FileSeam& seam, std::string_view path);

// "The Markdown folder and the watched folder must not be the same folder or
// inside each other…" when, where their paths lead (links followed), one
// holds the other or both are one folder: told by the device and inode of
// each folder (or, one not made yet, of its nearest existing folder) and of
// those above it, so two names of one folder (a drive that ignores letter
// case) count as one, and by where its file system has it, so a folder
// mounted at a second place too counts as where it is, and a folder mounted
// below either that shows the other (or a part of it) counts as inside.
// Paths that cannot be resolved are compared as given.
inline constexpr std::string_view kFoldersInsideEachOther =
    "The Markdown folder and the watched folder must not be the same folder or inside each "
    "other, or Corvenly would upload its own copies. Choose another folder.";
Result<void> check_folders_apart(std::string_view markdown, std::string_view watched);

}  // namespace corvenly::vault
