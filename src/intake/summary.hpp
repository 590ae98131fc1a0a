#pragma once
// The result of one watched-folder pass, as the page receives it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "db/records.hpp"

namespace corvenly::intake {

struct IntakeSaved {
  std::string file_name;
  std::string item_id;
  std::string route;  // "notebook" or "share"

  bool operator==(const IntakeSaved&) const = default;
};

// The entry of the "skipped", "failed" and "blocked" lists.
struct IntakeSkipped {
  std::string file_name;
  std::string reason;

  bool operator==(const IntakeSkipped&) const = default;
};

struct IntakeSummary {
  bool busy = false;
  std::vector<IntakeSaved> saved;
  std::vector<IntakeSkipped> skipped;
  std::vector<IntakeSkipped> failed;
  std::vector<IntakeSkipped> blocked;
  std::uint64_t waiting = 0;
  std::optional<std::string> error;

  bool operator==(const IntakeSummary&) const = default;
};

// {"busy","saved","skipped","failed","blocked","waiting","error"} in that
// order, entries {"file_name","item_id","route"} / {"file_name","reason"},
// error null when none.
json::OrderedJson to_json(const IntakeSummary& summary);
// Compact text of to_json.
std::string write_summary(const IntakeSummary& summary);

// The counts stored under "intake_last_pass" ("waiting" is not stored).
db::IntakeStatus status_of(const IntakeSummary& summary, const std::string& checked_at);

}  // namespace corvenly::intake
