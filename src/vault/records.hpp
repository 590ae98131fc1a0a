#pragma once
// The Markdown folder's records: the document the page hands over, the
// reports the page reads back, and the outcome of removing one file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace corvenly::vault {

// One item to write, as the page sends it.
struct VaultDocument {
  std::string item_id;
  std::string kind;  // read, not used
  std::string title;
  std::optional<std::string> space_id;  // read, not used
  std::optional<std::string> space_name;
  std::string markdown;                   // written byte for byte
  std::optional<json::Json> annotations;  // JSON null reads as absent
  std::optional<std::string> fingerprint;

  // Object (other keys ignored) or positional array; the reader's error
  // texts for "struct VaultDocument".
  static Result<VaultDocument> from_json(const json::Json& value);
  // What from_json reads: its eight keys ("annotations" whole).
  static const json::Shape& shape();
  bool operator==(const VaultDocument&) const = default;
};

// The sidecar's bytes: keys in byte order, two spaces per level, no final
// line break.
std::string annotation_sidecar_text(const json::Json& annotations);

struct VaultWriteReport {
  std::uint64_t written = 0;
  std::uint64_t unchanged = 0;
  std::vector<std::string> left_edited;
  std::vector<std::string> left_existing;
  std::vector<std::string> errors;

  // {"written","unchanged","left_edited","left_existing","errors"}.
  json::OrderedJson to_json() const;
  bool operator==(const VaultWriteReport&) const = default;
};

struct VaultRemoveReport {
  std::uint64_t removed = 0;
  std::vector<std::string> left_edited;
  std::vector<std::string> errors;

  // {"removed","left_edited","errors"}.
  json::OrderedJson to_json() const;
  bool operator==(const VaultRemoveReport&) const = default;
};

// Removing one file only if it is unchanged.
struct RemoveOutcome {
  enum class Kind { Removed, Edited, Missing, Failed };
  Kind kind = Kind::Missing;
  std::string error;  // Failed only
  // Edited: the relative path where an edit saved as the file went was
  // written back.
  std::optional<std::string> kept;

  bool operator==(const RemoveOutcome&) const = default;
};

}  // namespace corvenly::vault
