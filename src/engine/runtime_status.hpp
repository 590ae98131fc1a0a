#pragma once
// The records the engine hands to the page beside the store's own: the
// runtime status and the mirror fingerprints.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "db/library_item.hpp"
#include "db/local_database.hpp"
#include "db/records.hpp"
#include "engine/neighbour_records.hpp"
#include "models/hardware.hpp"
#include "models/packs.hpp"

namespace corvenly::engine {

inline constexpr const char* kProductName = "Corvenly";
inline constexpr const char* kEnvironment = "production";

struct DesktopRuntimeStatus {
  std::string version;
  std::uint64_t build_number = 0;
  std::string product_name;
  std::string environment;
  models::HardwareProfile hardware;
  VaultConfig vault;
  std::vector<models::ModelPackInfo> model_packs;
  std::optional<std::string> sync_cursor;
  std::uint64_t pending_outbox_count = 0;
  std::uint64_t local_item_count = 0;
  db::IntakeStatus intake;
};

// The eleven keys in declaration order; every key always present.
json::OrderedJson to_json(const DesktopRuntimeStatus& status);
std::string write_runtime_status(const DesktopRuntimeStatus& status);

struct MirrorFingerprint {
  std::string id;
  std::optional<std::string> fingerprint;

  bool operator==(const MirrorFingerprint&) const = default;
};

// A part of the mirror's list, and how many items the list has in all.
struct LibraryPage {
  std::vector<db::LocalLibraryItem> items;
  std::uint64_t total = 0;

  bool operator==(const LibraryPage&) const = default;
};

// {"items":[...],"total":n}, compact.
std::string write_library_page(const LibraryPage& page);
// {"items":[...],"has_more":b}, compact.
std::string write_search_page(const db::LocalDatabase::SearchPage& page);

// {"id","fingerprint"} (null when none); a list as a compact array.
json::OrderedJson to_json(const MirrorFingerprint& fingerprint);
std::string write_mirror_fingerprints(const std::vector<MirrorFingerprint>& fingerprints);

}  // namespace corvenly::engine
