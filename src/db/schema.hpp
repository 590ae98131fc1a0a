#pragma once
// The schema script run as one batch at every open, before the migration.
#include <cstdint>
#include <string_view>

namespace corvenly::db {

// The full-text table, last in the script; an older store's rebuild creates
// it from the same text in the new file. The prefix
// index on one and two letters serves what the Library box sends while a
// person types ("t"*, "ta"*): without it FTS5 merges the doclists of every
// term that begins so, thousands for one letter.
#define CORVENLY_FULL_TEXT_TABLE                                       \
  "CREATE VIRTUAL TABLE IF NOT EXISTS fts_library_items USING fts5(\n" \
  "  item_id UNINDEXED,\n"                                             \
  "  user_id UNINDEXED,\n"                                             \
  "  title,\n"                                                         \
  "  author,\n"                                                        \
  "  excerpt,\n"                                                       \
  "  content,\n"                                                       \
  "  summary,\n"                                                       \
  "  notes,\n"                                                         \
  "  prefix = '1 2'\n"                                                 \
  ")"

inline constexpr std::string_view kFullTextTable = CORVENLY_FULL_TEXT_TABLE;

inline constexpr std::string_view kSchemaScript = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA temp_store = MEMORY;
PRAGMA cache_size = -16000;
PRAGMA busy_timeout = 5000;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS saved_items_core (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  source_type TEXT NOT NULL DEFAULT 'article',
  url TEXT NOT NULL DEFAULT '',
  guid TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  author TEXT,
  excerpt TEXT,
  custody_state TEXT NOT NULL DEFAULT 'kept',
  processing_depth TEXT NOT NULL DEFAULT 'annotated',
  space_id TEXT,
  trail_id TEXT,
  notes TEXT,
  word_count INTEGER,
  estimated_minutes INTEGER,
  is_read INTEGER NOT NULL DEFAULT 0,
  is_starred INTEGER NOT NULL DEFAULT 0,
  source_sha256 TEXT,
  saved_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_saved_items_core_user_saved
  ON saved_items_core (user_id, saved_at DESC);

CREATE TABLE IF NOT EXISTS saved_items_content (
  item_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  content TEXT,
  summary TEXT,
  transcript TEXT,
  transcript_language TEXT,
  description TEXT,
  FOREIGN KEY (item_id) REFERENCES saved_items_core(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS saved_items_comprehension (
  item_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  visual_map TEXT,
  visual_map_status TEXT NOT NULL DEFAULT 'pending',
  marks TEXT,
  marks_status TEXT NOT NULL DEFAULT 'pending',
  suggested_questions TEXT,
  FOREIGN KEY (item_id) REFERENCES saved_items_core(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS saved_items_audio (
  item_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  audio_status TEXT NOT NULL DEFAULT 'none',
  audio_path TEXT,
  audio_duration_seconds REAL,
  audio_voice TEXT,
  playback_position_seconds REAL NOT NULL DEFAULT 0,
  playback_completed INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY (item_id) REFERENCES saved_items_core(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS saved_items_reading_progress (
  item_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  read_progress_pct INTEGER,
  read_progress_position TEXT,
  read_progress_updated_at TEXT,
  FOREIGN KEY (item_id) REFERENCES saved_items_core(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS spaces (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  name TEXT NOT NULL,
  is_primary INTEGER NOT NULL DEFAULT 0,
  archived_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS change_cursor_state (
  user_id TEXT PRIMARY KEY,
  cursor TEXT,
  last_seq INTEGER,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS offline_mutation_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  mutation_type TEXT NOT NULL,
  item_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS desktop_settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL
);

-- user_id: whose answer it is ('' for one kept before answers had an owner:
-- nobody's, never read again).
CREATE TABLE IF NOT EXISTS local_api_cache (
  cache_key TEXT PRIMARY KEY,
  body_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  user_id TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS vault_files (
  item_id TEXT PRIMARY KEY,
  rel_path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  sidecar_rel_path TEXT,
  sidecar_sha256 TEXT,
  fingerprint TEXT,
  written_at TEXT NOT NULL
);

-- Files written into a Markdown folder the person has since moved away from,
-- which could not be removed at that time. Keyed by that folder, so a retry
-- only ever looks there and never resolves rel_path against the folder in use.
-- signed_out: the person whose copies they are signed out; never taken back.
CREATE TABLE IF NOT EXISTS vault_files_left_behind (
  root TEXT NOT NULL,
  item_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  sidecar_rel_path TEXT,
  sidecar_sha256 TEXT,
  fingerprint TEXT,
  written_at TEXT NOT NULL,
  signed_out INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (root, item_id)
);

CREATE TABLE IF NOT EXISTS intake_files (
  sha256 TEXT PRIMARY KEY,
  file_name TEXT NOT NULL,
  route TEXT NOT NULL,
  status TEXT NOT NULL,
  reason TEXT,
  item_id TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);

-- The watched-folder pass asks, for every file, whether its name was saved
-- under another hash; without this each question scans the whole table.
CREATE INDEX IF NOT EXISTS idx_intake_files_name ON intake_files (file_name);

)sql" CORVENLY_FULL_TEXT_TABLE ";\n";

#undef CORVENLY_FULL_TEXT_TABLE

// PRAGMA user_version of a store this program has brought up to date. 0 (a
// store written before): its full-text table has no prefix index, and
// LocalDatabase::open_file rebuilds it once (store_rebuild.hpp).
inline constexpr std::int64_t kStoreVersion = 1;

// An index on the full-text table's own content table (item_id, user_id are
// its columns c0, c1), so the rows of one item are found by key instead of a
// scan of the whole table. SQLite keeps it up to date for every writer.
inline constexpr std::string_view kFtsOwnerIndex =
    "CREATE INDEX IF NOT EXISTS fts_library_items_owner "
    "ON fts_library_items_content (c0, c1)";

}  // namespace corvenly::db
