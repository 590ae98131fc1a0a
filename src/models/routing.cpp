/*
 * Reads a routing request from JSON, picks a row of a fixed table for it and writes the decision
 * back as JSON. route_task compares the workload name with one group after another and returns at
 * the first match, with a cloud row at the end for names that matched nothing. Only the document
 * and sensemaker groups look beyond the name, at the offline flag, the layout and confidence
 * fields, the hardware or the active pack. No state is kept between requests, and the decision
 * repeats the request's workload unchanged.
 */
#include "models/routing.hpp"

#include <string_view>

namespace corvenly::models {
namespace {

// Compared with a strict less-than: a hint of 0.7 is narrowed to this same float and so is not
// low, while 0.69 is.
constexpr float kConfidenceFloor = 0.7f;

constexpr std::string_view kInstantReason =
    "Local model provides instant orientation while cloud durable pass is queued";

bool is_one_of(std::string_view workload, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (workload == name) return true;
  }
  return false;
}

// An absent key and an explicit null both become an empty hint, not an error. Numbers are read as
// double and then narrowed to float, the type of the floor they are compared with.
Result<std::optional<float>> read_hint(const json::Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<float>{};
  if (!value->is_number()) return fail(json::invalid_type(json::describe(*value), "f32"));
  return std::optional<float>(static_cast<float>(value->get<double>()));
}

// Copies the views into strings, so the decision does not depend on the request's lifetime.
TaskRoutingDecision decision(const LocalTaskRequest& request, std::string_view tier,
                             std::string_view target, std::string_view engine, bool verify,
                             std::string_view reason) {
  return {request.workload, std::string(tier), std::string(target), std::string(engine), verify,
          std::string(reason)};
}

}  // namespace

Result<LocalTaskRequest> read_local_task_request(const json::Json& value) {
  const auto record = CORVENLY_TRY(json::RecordView<json::Json>::open(value, "struct LocalTaskRequest"));
  // In the array form the hint cannot be left out, since five values are required; null holds its
  // place.
  if (record.is_array() && record.array_size() != 5) {
    return fail(json::invalid_length(record.array_size(), "struct LocalTaskRequest with 5 elements"));
  }
  // Positions are given by hand here and must match the field order that the array form uses.
  auto required = [&](std::string_view key, std::size_t position) -> Result<const json::Json*> {
    const json::Json* found = record.get(key, position);
    if (found == nullptr) return fail(json::missing_field(key));
    return found;
  };
  LocalTaskRequest request;
  const json::Json* item_id = CORVENLY_TRY(required("item_id", 0));
  request.item_id = CORVENLY_TRY(json::read_string(*item_id));
  const json::Json* workload = CORVENLY_TRY(required("workload", 1));
  request.workload = CORVENLY_TRY(json::read_string(*workload));
  const json::Json* offline = CORVENLY_TRY(required("offline_mode", 2));
  request.offline_mode = CORVENLY_TRY(json::read_bool(*offline));
  // Bypasses `required`, because a missing hint is allowed and read_hint accepts the null pointer.
  request.input_confidence_hint = CORVENLY_TRY(read_hint(record.get("input_confidence_hint", 3)));
  const json::Json* layout = CORVENLY_TRY(required("complex_layout_detected", 4));
  request.complex_layout_detected = CORVENLY_TRY(json::read_bool(*layout));
  return request;
}

const json::Shape& local_task_request_shape() {
  // Built once and returned by reference, so it stays valid for the rest of the program's normal
  // run. Its keys must match those read above.
  static const json::Shape shape =
      json::Shape::record({{"item_id"}, {"workload"}, {"offline_mode"}, {"input_confidence_hint"},
                           {"complex_layout_detected"}});
  return shape;
}

json::OrderedJson to_json(const TaskRoutingDecision& d) {
  json::OrderedJson out = json::OrderedJson::object();
  out["workload"] = d.workload;
  out["tier"] = d.tier;
  out["execution_target"] = d.execution_target;
  out["engine_id"] = d.engine_id;
  out["schedules_cloud_verification"] = d.schedules_cloud_verification;
  out["reason"] = d.reason;
  return out;
}

// Names match exactly, including case, so "Clean_PDF" falls through to the last row.
TaskRoutingDecision route_task(const LocalTaskRequest& request, const HardwareProfile& hardware,
                               bool sensemaker_active) {
  const std::string_view w = request.workload;

  if (is_one_of(w, {"clean_pdf", "clean_ocr"})) {
    // The hint is tested before it is dereferenced, and an empty one does not count as low.
    const bool low_confidence =
        request.input_confidence_hint && *request.input_confidence_hint < kConfidenceFloor;
    // Offline mode overrides both quality signals. A hint of 0.5 goes to the cloud when online and
    // stays on the device when offline; a complex layout escalates online even with a hint of
    // 0.95.
    const bool escalated =
        !request.offline_mode && (request.complex_layout_detected || low_confidence);
    if (escalated) {
      return decision(request, "tier_1_local_primary", "cloud_fallback", "cloud_mistral_ocr", false,
                      "Quality gate escalated complex or low-confidence document layout to cloud "
                      "extraction");
    }
    return decision(request, "tier_1_local_primary", "local_primary",
                    hardware.supports_apple_vision ? "apple_vision_pdfium" : "local_pdfium", false,
                    "Clean document extraction runs natively on device");
  }
  if (is_one_of(w, {"embed_query", "type_detection"})) {
    return decision(request, "tier_1_local_primary", "local_primary", "nomic_embed_v1_5_q8", false,
                    "Vector indexing and classification run locally against SQLite");
  }
  if (w == "tts_everyday") {
    return decision(request, "tier_1_local_primary", "local_primary", "kokoro_82m_onnx", false,
                    "Everyday listening voice synthesizes on device with zero quota consumption");
  }
  if (w == "transcribe_audio") {
    return decision(request, "tier_1_local_primary", "local_primary", "whisper_large_v3_turbo_q5",
                    false, "Audio transcription runs locally with Metal acceleration");
  }
  if (is_one_of(w, {"strata_preview", "entity_extractor", "assistant_condense", "offline_ask"})) {
    // Verification is a cloud pass after the local answer, so offline mode turns it off, and
    // "offline_ask" does not schedule it even when online.
    const bool verify = !request.offline_mode && w != "offline_ask";
    // The active pack is tested first and wins over the platform's own models when both are
    // present.
    if (sensemaker_active) {
      return decision(request, "tier_2_local_instant_cloud_durable", "local_instant",
                      "qwen3_4b_instruct_q4_k_m", verify, kInstantReason);
    }
    if (hardware.supports_apple_foundation_models) {
      return decision(request, "tier_2_local_instant_cloud_durable", "local_instant",
                      "apple_foundation_models", verify, kInstantReason);
    }
    // Passes false instead of `verify`: the cloud already does the work here, so there is no local
    // answer to verify.
    return decision(request, "tier_2_local_instant_cloud_durable", "cloud_authoritative",
                    "cloud_comprehension_pipeline", false,
                    "Local sensemaker pack is not active; routing directly to cloud pipeline");
  }
  return decision(request, "tier_3_cloud_authoritative", "cloud_authoritative",
                  "cloud_durable_frontier", false,
                  "Durable Strata and high-precision Marks (>= 0.85 confidence floor) require cloud "
                  "frontier models");
}

}  // namespace corvenly::models
