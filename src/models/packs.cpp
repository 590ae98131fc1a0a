/*
 * Builds the two built-in packs for a given machine and converts pack records to and from JSON.
 * Stored text goes through parse_model_packs, which parses it against a fixed shape, then
 * read_model_packs for the list and read_model_pack for each record. The first error ends the
 * whole read, so a caller gets a full list or none. The field names and their order are repeated
 * in the writer, the reader and the shape, and must stay in step.
 */
#include "models/packs.hpp"

namespace corvenly::models {
namespace {

constexpr std::string_view kPackRecord = "struct ModelPackInfo";
// Must equal the number of reads in read_model_pack; the error text there spells the 8 out
// separately.
constexpr std::size_t kPackFields = 8;

// One element that is not a string fails the list; an empty array gives an empty list.
Result<std::vector<std::string>> read_string_list(const json::Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(json::describe(value), "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    out.push_back(CORVENLY_TRY(json::read_string(element)));
  }
  return out;
}

}  // namespace

// `enabled` is worked out apart from `min_memory_gib`, so a new limit has to be written in both.
// An x86_64 machine with 16 GiB gets only the first pack enabled; an arm64 one with 16 GiB gets
// both.
std::vector<ModelPackInfo> default_model_packs(const HardwareProfile& hardware) {
  const std::uint32_t gib = hardware.unified_memory_gib;
  return {
      ModelPackInfo{
          .id = "core_custodial",
          .name = "Core custodial pack",
          .description = "Local everyday reading voice (Kokoro-82M), local media transcription, and "
                         "instant semantic indexing.",
          .download_size_mb = 720,
          .min_memory_gib = 8,
          .included_workloads = {"tts_everyday", "transcribe_audio", "embed_query", "clean_pdf"},
          .enabled = gib > 7,
          .installed = false,
      },
      ModelPackInfo{
          .id = "deep_sensemaker",
          .name = "Deep sensemaker pack",
          .description = "Instant local Strata structure previews, local entity extraction, and offline "
                         "Ask over your kept Library.",
          .download_size_mb = 2450,
          .min_memory_gib = 16,
          .included_workloads = {"strata_preview", "entity_extractor", "assistant_condense", "offline_ask"},
          .enabled = hardware.arch == "arm64" && gib > 15,
          .installed = false,
      },
  };
}

json::OrderedJson to_json(const ModelPackInfo& pack) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = pack.id;
  out["name"] = pack.name;
  out["description"] = pack.description;
  out["download_size_mb"] = pack.download_size_mb;
  out["min_memory_gib"] = pack.min_memory_gib;
  out["included_workloads"] = pack.included_workloads;
  out["enabled"] = pack.enabled;
  out["installed"] = pack.installed;
  return out;
}

json::OrderedJson to_json(const std::vector<ModelPackInfo>& packs) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& pack : packs) out.push_back(to_json(pack));
  return out;
}

Result<ModelPackInfo> read_model_pack(const json::Json& value) {
  const auto record = CORVENLY_TRY(json::RecordView<json::Json>::open(value, kPackRecord));
  // Only the array form has a fixed length. In an object, extra keys pass and a lacking one is
  // reported by the reads below.
  if (record.is_array() && record.array_size() != kPackFields) {
    return fail(json::invalid_length(record.array_size(), "struct ModelPackInfo with 8 elements"));
  }
  std::size_t position = 0;
  // Each call takes the next array position, so the order of the calls below is the array's field
  // order: "id" reads 0 and "installed" reads 7. Swapping two calls would leave objects readable
  // but mix up the values of arrays. The return type is that of the reader passed in, so one
  // lambda serves strings, numbers, flags and the list.
  auto read = [&](std::string_view key, auto reader) -> decltype(reader(value)) {
    const json::Json* found = record.get(key, position++);
    if (found == nullptr) return fail(json::missing_field(key));
    return reader(*found);
  };
  ModelPackInfo pack;
  pack.id = CORVENLY_TRY(read("id", json::read_string<json::Json>));
  pack.name = CORVENLY_TRY(read("name", json::read_string<json::Json>));
  pack.description = CORVENLY_TRY(read("description", json::read_string<json::Json>));
  pack.download_size_mb = CORVENLY_TRY(read("download_size_mb", json::read_u32<json::Json>));
  pack.min_memory_gib = CORVENLY_TRY(read("min_memory_gib", json::read_u32<json::Json>));
  pack.included_workloads = CORVENLY_TRY(read("included_workloads", read_string_list));
  pack.enabled = CORVENLY_TRY(read("enabled", json::read_bool<json::Json>));
  pack.installed = CORVENLY_TRY(read("installed", json::read_bool<json::Json>));
  return pack;
}

Result<std::vector<ModelPackInfo>> read_model_packs(const json::Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(json::describe(value), "a sequence"));
  std::vector<ModelPackInfo> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(CORVENLY_TRY(read_model_pack(element)));
  return out;
}

Result<std::vector<ModelPackInfo>> parse_model_packs(std::string_view text) {
  // Built on the first call and shared by later ones. A field added to the record needs its key
  // here too.
  static const json::Shape shape = json::Shape::list(json::Shape::record(
      {{"id"}, {"name"}, {"description"}, {"download_size_mb"}, {"min_memory_gib"},
       {"included_workloads"}, {"enabled"}, {"installed"}}));
  const auto value = CORVENLY_TRY(json::parse(text, shape));
  return read_model_packs(value);
}

}  // namespace corvenly::models
