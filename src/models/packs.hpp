#pragma once
// The local model packs: their record, the two built-in packs and the JSON
// form in which the pack list is stored and shown.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "models/hardware.hpp"

namespace corvenly::models {

struct ModelPackInfo {
  std::string id;
  std::string name;
  std::string description;
  std::uint32_t download_size_mb = 0;
  std::uint32_t min_memory_gib = 0;
  std::vector<std::string> included_workloads;
  bool enabled = false;
  bool installed = false;

  bool operator==(const ModelPackInfo&) const = default;
};

// "core_custodial" (on from 8 GiB) then "deep_sensemaker" (on for arm64 from
// 16 GiB), neither installed. Pure.
std::vector<ModelPackInfo> default_model_packs(const HardwareProfile& hardware);

// The eight keys in declaration order; a list as an array in list order.
json::OrderedJson to_json(const ModelPackInfo& pack);
json::OrderedJson to_json(const std::vector<ModelPackInfo>& packs);

// One record: an object with all eight keys (others ignored) or an array of
// the eight values in order. Errors are the JSON reader's texts.
Result<ModelPackInfo> read_model_pack(const json::Json& value);
// A JSON array of records.
Result<std::vector<ModelPackInfo>> read_model_packs(const json::Json& value);
// The stored text (the setting "model_packs"): strict parse, then the list.
Result<std::vector<ModelPackInfo>> parse_model_packs(std::string_view text);

}  // namespace corvenly::models
