#pragma once
// The store's small records: the response cache entry, the outbox row, the
// Markdown-folder and watched-folder ledger rows, the ledger change and the
// last watched-folder pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_record.hpp"

namespace corvenly::db {

// One API response kept for offline use, for the person it was read for
// (the store's row names them; the entry does not).
struct LocalApiCacheEntry {
  std::string cache_key;
  std::string body_json;  // stored and answered unchanged, never parsed
  std::int64_t updated_at_ms = 0;

  bool operator==(const LocalApiCacheEntry&) const = default;
};

// {"cache_key","body_json","updated_at_ms"}; body_json as a JSON string.
json::OrderedJson api_cache_entry_to_json(const LocalApiCacheEntry& entry);
// A compact array of those objects; never throws.
std::string write_api_cache_entries(const std::vector<LocalApiCacheEntry>& entries);

// One row of offline_mutation_outbox. No JSON form.
struct OutboxMutation {
  std::int64_t id = 0;
  std::string user_id;
  std::string mutation_type;
  std::string item_id;
  std::string payload_json;
  std::string status;
  std::string created_at;

  bool operator==(const OutboxMutation&) const = default;
};

// One Markdown-folder ledger row (vault_files, and vault_files_left_behind
// under a root). No JSON form.
struct VaultFileRecord {
  std::string item_id;
  std::string rel_path;  // "/"-separated, relative to the folder root
  std::string sha256;    // lower-case hex of the file as written
  std::optional<std::string> sidecar_rel_path;
  std::optional<std::string> sidecar_sha256;
  std::optional<std::string> fingerprint;
  std::string written_at;  // iso8601_utc text

  bool operator==(const VaultFileRecord&) const = default;
};

// Why files stayed in a folder: the person moved away from it (taken back
// into the ledger when the folder is chosen again), or signed out (never
// taken back: the copies are a signed-out person's).
enum class LeftBy { FolderChange, SignOut };

// A row of vault_files_left_behind.
struct LeftBehindFile {
  std::string root;  // the folder's text as it was chosen
  VaultFileRecord record;
  LeftBy left_by = LeftBy::FolderChange;
  bool operator==(const LeftBehindFile&) const = default;
};

// One change to vault_files: Upsert replaces every column of the item's row
// (or inserts it); Forget deletes the item's row.
struct LedgerChange {
  struct Upsert {
    VaultFileRecord record;
    bool operator==(const Upsert&) const = default;
  };
  struct Forget {
    std::string item_id;
    bool operator==(const Forget&) const = default;
  };
  std::variant<Upsert, Forget> change;

  static LedgerChange upsert(VaultFileRecord record) { return {Upsert{std::move(record)}}; }
  static LedgerChange forget(std::string item_id) { return {Forget{std::move(item_id)}}; }
  bool operator==(const LedgerChange&) const = default;
};

// One watched-folder file, keyed by its content hash. No JSON form.
struct IntakeRecord {
  std::string sha256;
  std::string file_name;
  std::string route;   // "notebook", "share" or "none"
  std::string status;  // "saved", "skipped", "failed" or "blocked"
  std::optional<std::string> reason;
  std::optional<std::string> item_id;
  std::int64_t attempts = 0;
  std::string updated_at;

  bool operator==(const IntakeRecord&) const = default;
};

// The summary of the last watched-folder pass (setting "intake_last_pass").
// The default value is the default status.
struct IntakeStatus {
  std::optional<std::string> last_checked_at;
  std::uint64_t saved = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t blocked = 0;

  bool operator==(const IntakeStatus&) const = default;
};

inline constexpr const char* kIntakeLastPassKey = "intake_last_pass";
// Set in a fresh store that took over only part of a damaged one's records
// of the watched folder's files: any file found may have been added before,
// so the next whole pass records what it finds without uploading it, then
// removes the setting. A device setting: a sign-out keeps it.
inline constexpr const char* kIntakeRecordsLostKey = "intake_records_lost";

// {"last_checked_at","saved","skipped","failed","blocked"}, null for no time.
json::OrderedJson intake_status_to_json(const IntakeStatus& status);
std::string write_intake_status(const IntakeStatus& status);
// The reading form: keys in any order, unknown keys ignored, "blocked" may be
// missing (0), "last_checked_at" missing or null; "saved", "skipped" and
// "failed" required, counts non-negative integers; a key given twice makes it
// unreadable. Unreadable text gives nullopt.
std::optional<IntakeStatus> read_intake_status(std::string_view text);

}  // namespace corvenly::db
