#pragma once
// Routing of one unit of model work between the device and the cloud: a
// fixed table keyed by the workload name. Nothing is run here.
#include <optional>
#include <string>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "models/hardware.hpp"

namespace corvenly::models {

struct LocalTaskRequest {
  std::string item_id;
  std::string workload;
  bool offline_mode = false;
  std::optional<float> input_confidence_hint;
  bool complex_layout_detected = false;
};

struct TaskRoutingDecision {
  std::string workload;
  std::string tier;
  std::string execution_target;
  std::string engine_id;
  bool schedules_cloud_verification = false;
  std::string reason;

  bool operator==(const TaskRoutingDecision&) const = default;
};

// An object ("input_confidence_hint" may be absent or null, other keys are
// ignored) or an array of exactly the five values in field order. Errors are
// the JSON reader's texts.
Result<LocalTaskRequest> read_local_task_request(const json::Json& value);
// What read_local_task_request reads: its five keys.
const json::Shape& local_task_request_shape();

// The six keys in declaration order.
json::OrderedJson to_json(const TaskRoutingDecision& decision);

// Pure; every workload text, known or not, gets a decision.
TaskRoutingDecision route_task(const LocalTaskRequest& request, const HardwareProfile& hardware,
                               bool sensemaker_active);

}  // namespace corvenly::models
