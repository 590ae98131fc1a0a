/*
 * Checks how a host's memory size and architecture become a hardware profile, how that profile
 * yields the default model packs, and how a task request plus a profile is routed to a local or
 * cloud engine. The profile is the common input: profile_for builds it from a byte count and an
 * architecture string, and default_model_packs and route_task then read it. JSON is covered in
 * both directions, with writers compared to exact text and readers compared to exact error
 * messages. Most checks are tables of cases run through a loop, so a new rule usually means a new
 * row. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "models/hardware.hpp"
#include "models/packs.hpp"
#include "models/routing.hpp"

namespace corvenly::models {
namespace {

// Binary gibibyte, so a row can sit exactly on a threshold or one byte below it, as in 16 * kGiB -
// 1.
constexpr std::uint64_t kGiB = 1ull << 30;

// Stands in for the real probe with a preset answer, so detection can be tested without depending
// on the machine's memory. An empty optional plays the part of a probe that cannot tell the size.
class FixedMemory final : public MemoryProbe {
 public:
  explicit FixedMemory(std::optional<std::uint64_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint64_t> physical_memory_bytes() const override { return bytes_; }

 private:
  std::optional<std::uint64_t> bytes_;
};

TEST(Hardware, ProfileAndDefaultSwitchesByMemoryAndArch) {
  struct Case {
    std::optional<std::uint64_t> bytes;
    const char* arch;
    std::uint32_t gib;
    const char* recommended;
    bool core_on;
    bool sensemaker_on;
  };
  // Sizes are rounded down to whole GiB before thresholds apply: 8589934591 bytes is one short of
  // 8 GiB, so it gives 7 and the minimal pack. Unknown memory counts as 16 GiB, while a reported 0
  // stays 0. The second pack needs both the exact string "arm64" and 16 GiB: 16 GiB - 1 on arm64
  // gives 15 and leaves it off, and so does "ARM64", since case matters. 1 << 62 bytes is 2^32
  // GiB, one more than 32 bits can hold.
  const Case cases[] = {
      {17179869184ull, "x86_64", 16, "core_custodial", true, false},
      {8589934591ull, "x86_64", 7, "minimal", false, false},
      {8 * kGiB, "x86_64", 8, "core_custodial", true, false},
      {std::nullopt, "x86_64", 16, "core_custodial", true, false},
      {0, "x86_64", 0, "minimal", false, false},
      {64 * kGiB, "x86_64", 64, "core_custodial", true, false},
      {64 * kGiB, "arm64", 64, "core_custodial", true, true},
      {16 * kGiB, "arm64", 16, "core_custodial", true, true},
      {16 * kGiB - 1, "arm64", 15, "core_custodial", true, false},
      {16 * kGiB, "ARM64", 16, "core_custodial", true, false},
      // Beyond 32 bits of GiB the value saturates instead of wrapping to 0.
      {1ull << 62, "x86_64", 4294967295u, "core_custodial", true, false},
      {std::numeric_limits<std::uint64_t>::max(), "arm64", 4294967295u, "core_custodial", true, true},
  };
  for (const auto& c : cases) {
    const auto p = profile_for(c.bytes, c.arch);
    // A missing size and a size of 0 both print as 0 here, so a failure on x86_64 with label 0
    // needs the GiB value to tell the rows apart.
    const std::string label = std::to_string(c.bytes.value_or(0)) + " " + c.arch;
    EXPECT_EQ(p.os_family, "macos") << label;
    // The architecture string is passed through unchanged, even in the "ARM64" row.
    EXPECT_EQ(p.arch, c.arch) << label;
    EXPECT_EQ(p.unified_memory_gib, c.gib) << label;
    EXPECT_EQ(p.recommended_pack_id, c.recommended) << label;
    EXPECT_TRUE(p.supports_apple_vision);
    EXPECT_FALSE(p.supports_apple_foundation_models);
    const auto packs = default_model_packs(p);
    // Must be fatal, because the lines below index both elements. The order matters too: the core
    // pack comes first and the sensemaker pack second.
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_EQ(packs[0].enabled, c.core_on) << label;
    EXPECT_EQ(packs[1].enabled, c.sensemaker_on) << label;
    // The default list only says what should be switched on; nothing counts as installed yet, even
    // when enabled.
    EXPECT_FALSE(packs[0].installed || packs[1].installed);
  }
}

TEST(Hardware, DetectionUsesTheProbeAndTheBuildArch) {
  // An empty probe answer must reach the same 16 GiB fallback that profile_for applies, not turn
  // into 0.
  EXPECT_EQ(detect_host_hardware(FixedMemory(std::nullopt)).unified_memory_gib, 16u);
  EXPECT_EQ(detect_host_hardware(FixedMemory(32 * kGiB)).unified_memory_gib, 32u);
#if defined(__x86_64__)
  // The architecture comes from the build target rather than from the probe, so this literal holds
  // only when compiling for x86_64.
  EXPECT_EQ(detect_host_hardware(FixedMemory(kGiB)).arch, "x86_64");
#endif
  // Runs against the real machine, so only a non-zero answer can be expected; a probe without an
  // answer becomes 0 and fails.
  EXPECT_GT(SystemMemoryProbe().physical_memory_bytes().value_or(0), 0u);
}

TEST(Hardware, SystemProbeCountsOnlineMemoryBlocks) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder. Ids
  // are reused, so leftovers of an earlier run are removed before the tree is built; a stale
  // memory folder could change the block count.
  const fs::path dir = fs::temp_directory_path() / ("models-sysfs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // probe reads it. The digits carry no 0x prefix: hex 8000000 is 134217728 bytes, whereas a
  // decimal reading would make 64 blocks only 512000000 bytes.
  std::ofstream(dir / "block_size_bytes") << "8000000\n";  // 128 MiB, in hex
  // Blocks 64 and 65 exist but are offline. Counting folders instead of reading the online flag
  // would give 66 * 128 MiB, or 8.25 GiB, and fail the check.
  for (int i = 0; i < 66; ++i) {
    fs::create_directories(dir / ("memory" + std::to_string(i)));
    std::ofstream(dir / ("memory" + std::to_string(i)) / "online") << (i < 64 ? "1\n" : "0\n");
  }
  // 64 online blocks of 128 MiB: the installed 8 GiB, not the kernel's share.
  EXPECT_EQ(SystemMemoryProbe(dir.string()).physical_memory_bytes(), 8 * kGiB);
  // No memory folder: sysconf still answers.
  EXPECT_GT(SystemMemoryProbe((dir / "absent").string()).physical_memory_bytes().value_or(0), 0u);
  // The checks above are non-fatal, so a failed expectation still reaches this cleanup.
  fs::remove_all(dir);
}

TEST(Hardware, ProfileJson) {
  // Compared as text, so key order and the absence of spaces are part of what is fixed here, not
  // just the values.
  EXPECT_EQ(json::dump(to_json(profile_for(17179869184ull, "x86_64"))),
            R"({"os_family":"macos","arch":"x86_64","unified_memory_gib":16,)"
            R"("supports_apple_vision":true,"supports_apple_foundation_models":false,)"
            R"("recommended_pack_id":"core_custodial"})");
}

// Adjacent raw strings join into one text. The outer parentheses of each piece are delimiters,
// which is why the piece with the voice name opens with two. The second pack is disabled although
// 16 GiB meets its min_memory_gib, because the profile used is x86_64.
const char* const kDefaultPacksAt16GiB =
    R"([{"id":"core_custodial","name":"Core custodial pack","description":"Local everyday reading voice )"
    R"((Kokoro-82M), local media transcription, and instant semantic indexing.","download_size_mb":720,)"
    R"("min_memory_gib":8,"included_workloads":["tts_everyday","transcribe_audio","embed_query","clean_pdf"],)"
    R"("enabled":true,"installed":false},)"
    R"({"id":"deep_sensemaker","name":"Deep sensemaker pack","description":"Instant local Strata structure )"
    R"(previews, local entity extraction, and offline Ask over your kept Library.","download_size_mb":2450,)"
    R"("min_memory_gib":16,"included_workloads":["strata_preview","entity_extractor","assistant_condense",)"
    R"("offline_ask"],"enabled":false,"installed":false}])";

TEST(Packs, DefaultListJsonAndRoundTrip) {
  const auto packs = default_model_packs(profile_for(16 * kGiB, "x86_64"));
  const std::string text = json::dump(to_json(packs));
  EXPECT_EQ(text, kDefaultPacksAt16GiB);
  const auto back = parse_model_packs(text);
  ASSERT_TRUE(back) << back.error();
  // Reading back the written text must give equal records, so a field added to the writer but not
  // to the reader, or the reverse, should show up here.
  EXPECT_EQ(*back, packs);
}

TEST(Packs, ReaderAcceptsPositionalRecordsAndIgnoresUnknownKeys) {
  // The array form depends on position: id, name, description, download size, minimum memory,
  // workloads, enabled, installed. The object form lists its keys in reverse to show that order
  // does not matter there, and uses 4294967295, the largest value a u32 takes.
  const auto packs = parse_model_packs(
      R"([["p","P","d",1,2,["a"],true,false],)"
      R"({"x":0,"installed":true,"enabled":false,"included_workloads":[],"min_memory_gib":0,)"
      R"("download_size_mb":4294967295,"description":"","name":"","id":"q"}])");
  ASSERT_TRUE(packs) << packs.error();
  ASSERT_EQ(packs->size(), 2u);
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
  // inside the braces.
  EXPECT_EQ((*packs)[0], (ModelPackInfo{"p", "P", "d", 1, 2, {"a"}, true, false}));
  EXPECT_EQ((*packs)[1], (ModelPackInfo{"q", "", "", 4294967295u, 0, {}, false, true}));
  EXPECT_TRUE(parse_model_packs("[]").value().empty());
}

TEST(Packs, ReaderErrors) {
  // An object body with all fields except installed, left without braces so that rows can append
  // to it. Used alone it triggers the missing-field error.
  const std::string full =
      R"("id":"p","name":"P","description":"d","download_size_mb":1,"min_memory_gib":2,)"
      R"("included_workloads":["a"],"enabled":true)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors surface while a record is being read, ahead of the missing-field check: the row with id
  // given twice also lacks the other fields, yet reports the duplicate. Integers are strict: 720.0
  // is refused for being a float although it is whole, and 4294967296 is one past the u32 range. A
  // positional record must have exactly 8 elements, so 7 and 9 both fail.
  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"[\"p\"]", "invalid type: string \"p\", expected struct ModelPackInfo"},
      {"[{" + full + "}]", "missing field `installed`"},
      {"[{" + full + R"(,"installed":null}])", "invalid type: null, expected a boolean"},
      {R"([{"id":"p","id":"q"}])", "duplicate field `id`"},
      {R"([{"id":"p","name":"P","description":"d","download_size_mb":"720"}])",
       "invalid type: string \"720\", expected u32"},
      {R"([{"id":"p","name":"P","description":"d","download_size_mb":720.0}])",
       "invalid type: floating point `720.0`, expected u32"},
      {R"([{"id":"p","name":"P","description":"d","download_size_mb":4294967296}])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([{"id":"p","name":"P","description":"d","download_size_mb":1,"min_memory_gib":-1}])",
       "invalid value: integer `-1`, expected u32"},
      {R"([{"id":"p","name":"P","description":"d","download_size_mb":1,"min_memory_gib":2,"included_workloads":"a"}])",
       "invalid type: string \"a\", expected a sequence"},
      {R"([{"id":"p","name":"P","description":"d","download_size_mb":1,"min_memory_gib":2,"included_workloads":[1]}])",
       "invalid type: integer `1`, expected a string"},
      {R"([["p","P","d",1,2,["a"],true]])", "invalid length 7, expected struct ModelPackInfo with 8 elements"},
      {R"([["p","P","d",1,2,["a"],true,false,0]])",
       "invalid length 9, expected struct ModelPackInfo with 8 elements"},
  };
  for (const auto& c : cases) {
    const auto packs = parse_model_packs(c.text);
    // Fatal, so that error() is not read from a result that holds a value.
    ASSERT_FALSE(packs) << c.text;
    EXPECT_EQ(packs.error(), c.error) << c.text;
  }
  // Text left over after a complete JSON value is an error, even when the value itself is valid.
  EXPECT_FALSE(parse_model_packs("[] x"));
  // A key the reader does not read, given twice, is ignored.
  const auto repeated = parse_model_packs("[{" + full + R"(,"installed":true,"x":1,"x":2}])");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->size(), 1u);
  EXPECT_FALSE(parse_model_packs(""));
}

// Builds a request from the fields that affect routing. The item id is fixed at "item-1", and the
// first row of the request reader test relies on that same id in its JSON.
LocalTaskRequest request(std::string workload, bool offline, std::optional<float> hint, bool complex) {
  return {"item-1", std::move(workload), offline, hint, complex};
}

TEST(Routing, Table) {
  const HardwareProfile host = profile_for(16 * kGiB, "x86_64");
  HardwareProfile no_vision = host;
  no_vision.supports_apple_vision = false;
  // profile_for reports this capability as false, so it has to be set by hand to reach the branch
  // that uses it.
  HardwareProfile foundation = host;
  foundation.supports_apple_foundation_models = true;

  // The reason strings are compared in full, so a change of wording in the router must be repeated
  // here.
  const std::string escalated =
      "Quality gate escalated complex or low-confidence document layout to cloud extraction";
  const std::string clean = "Clean document extraction runs natively on device";
  const std::string instant = "Local model provides instant orientation while cloud durable pass is queued";
  const std::string to_cloud = "Local sensemaker pack is not active; routing directly to cloud pipeline";
  const std::string frontier =
      "Durable Strata and high-precision Marks (>= 0.85 confidence floor) require cloud frontier models";
  // Document cleaning stays local unless the request is online and either the layout is complex or
  // the hint is below 0.7. So 0.69 escalates, 0.7 does not, a missing hint does not, and offline
  // mode overrides both triggers. An escalated task keeps this tier; only its target and engine
  // change.
  const std::string t1 = "tier_1_local_primary";
  // Runs locally if the sensemaker flag is set or the host has foundation models, otherwise goes
  // to the cloud under the same tier. Cloud verification is scheduled for strata_preview and
  // assistant_condense when online; offline strata_preview and offline_ask do without it.
  const std::string t2 = "tier_2_local_instant_cloud_durable";
  // Catches workload names the other tiers do not match, and matching is case-sensitive:
  // "Clean_pdf" lands here. Offline mode does not change the target, as the marks_extract row
  // shows.
  const std::string t3 = "tier_3_cloud_authoritative";

  struct Case {
    LocalTaskRequest req;
    // Points at one of the profiles declared above, which must stay alive while the table is used.
    const HardwareProfile* hw;
    bool sensemaker;
    std::string tier, target, engine;
    bool verify;
    std::string reason;
  };
  const Case cases[] = {
      {request("clean_pdf", false, 0.69f, false), &host, false, t1, "cloud_fallback", "cloud_mistral_ocr", false, escalated},
      {request("clean_pdf", false, 0.7f, false), &host, false, t1, "local_primary", "apple_vision_pdfium", false, clean},
      {request("clean_pdf", false, std::nullopt, false), &host, false, t1, "local_primary", "apple_vision_pdfium", false, clean},
      {request("clean_ocr", false, std::nullopt, true), &host, false, t1, "cloud_fallback", "cloud_mistral_ocr", false, escalated},
      {request("clean_ocr", true, std::nullopt, true), &host, false, t1, "local_primary", "apple_vision_pdfium", false, clean},
      {request("clean_pdf", true, 0.2f, false), &host, false, t1, "local_primary", "apple_vision_pdfium", false, clean},
      {request("clean_pdf", false, 0.9f, false), &no_vision, false, t1, "local_primary", "local_pdfium", false, clean},
      {request("embed_query", false, std::nullopt, true), &host, true, t1, "local_primary", "nomic_embed_v1_5_q8", false,
       "Vector indexing and classification run locally against SQLite"},
      {request("type_detection", true, 0.1f, false), &host, false, t1, "local_primary", "nomic_embed_v1_5_q8", false,
       "Vector indexing and classification run locally against SQLite"},
      {request("tts_everyday", false, std::nullopt, false), &host, false, t1, "local_primary", "kokoro_82m_onnx", false,
       "Everyday listening voice synthesizes on device with zero quota consumption"},
      {request("transcribe_audio", false, std::nullopt, false), &host, false, t1, "local_primary",
       "whisper_large_v3_turbo_q5", false, "Audio transcription runs locally with Metal acceleration"},
      {request("offline_ask", false, std::nullopt, false), &host, true, t2, "local_instant", "qwen3_4b_instruct_q4_k_m", false, instant},
      {request("strata_preview", false, std::nullopt, false), &host, true, t2, "local_instant", "qwen3_4b_instruct_q4_k_m", true, instant},
      {request("strata_preview", true, std::nullopt, false), &host, true, t2, "local_instant", "qwen3_4b_instruct_q4_k_m", false, instant},
      {request("assistant_condense", false, std::nullopt, false), &foundation, false, t2, "local_instant",
       "apple_foundation_models", true, instant},
      {request("offline_ask", false, std::nullopt, false), &foundation, false, t2, "local_instant",
       "apple_foundation_models", false, instant},
      {request("entity_extractor", false, std::nullopt, false), &host, false, t2, "cloud_authoritative",
       "cloud_comprehension_pipeline", false, to_cloud},
      {request("Clean_pdf", false, std::nullopt, false), &host, true, t3, "cloud_authoritative", "cloud_durable_frontier", false, frontier},
      {request("", false, std::nullopt, false), &host, true, t3, "cloud_authoritative", "cloud_durable_frontier", false, frontier},
      {request("marks_extract", true, std::nullopt, false), &host, false, t3, "cloud_authoritative", "cloud_durable_frontier", false, frontier},
  };
  for (const auto& c : cases) {
    const auto d = route_task(c.req, *c.hw, c.sensemaker);
    // The decision echoes the workload name as given, so the expected value takes it from the
    // request.
    const TaskRoutingDecision expected{c.req.workload, c.tier, c.target, c.engine, c.verify, c.reason};
    // No row in this table has a negative hint, so -1 in the message means that no hint was given.
    EXPECT_EQ(d, expected) << c.req.workload << " offline=" << c.req.offline_mode
                           << " hint=" << c.req.input_confidence_hint.value_or(-1);
  }
}

TEST(Routing, DecisionJson) {
  // Unknown memory on x86_64 leaves foundation models off, so the sensemaker flag alone selects
  // the local engine here.
  const auto d = route_task(request("strata_preview", false, std::nullopt, false),
                            profile_for(std::nullopt, "x86_64"), true);
  EXPECT_EQ(json::dump(to_json(d)),
            R"({"workload":"strata_preview","tier":"tier_2_local_instant_cloud_durable",)"
            R"("execution_target":"local_instant","engine_id":"qwen3_4b_instruct_q4_k_m",)"
            R"("schedules_cloud_verification":true,"reason":"Local model provides instant orientation )"
            R"(while cloud durable pass is queued"})");
}

TEST(Routing, RequestReader) {
  struct Case {
    std::string text;
    // Decides the kind of row: a value means the text must be read into it, and an empty optional
    // means the reader must fail with the error below.
    std::optional<LocalTaskRequest> request;
    std::string error;
  };
  // The confidence hint is the one field that may be left out; absent and null both read as no
  // hint. In the array form null has to hold its place, since 4 elements are refused. The integer
  // 1 is accepted as the float 1.0, but the string "0.5" is not converted.
  const Case cases[] = {
      {R"({"item_id":"item-1","workload":"clean_pdf","offline_mode":false,"input_confidence_hint":0.5,)"
       R"("complex_layout_detected":true,"extra":[1]})",
       request("clean_pdf", false, 0.5f, true), ""},
      {R"({"item_id":"i","workload":"w","offline_mode":true,"complex_layout_detected":false})",
       LocalTaskRequest{"i", "w", true, std::nullopt, false}, ""},
      {R"({"item_id":"i","workload":"w","offline_mode":true,"input_confidence_hint":null,"complex_layout_detected":false})",
       LocalTaskRequest{"i", "w", true, std::nullopt, false}, ""},
      {R"(["i","w",false,null,true])", LocalTaskRequest{"i", "w", false, std::nullopt, true}, ""},
      {R"(["i","w",false,1,true])", LocalTaskRequest{"i", "w", false, 1.0f, true}, ""},
      {R"({"item_id":"i","workload":"w","complex_layout_detected":false})", std::nullopt,
       "missing field `offline_mode`"},
      {R"({"item_id":"i","workload":"w","offline_mode":false})", std::nullopt,
       "missing field `complex_layout_detected`"},
      {R"({"workload":"w","offline_mode":false,"complex_layout_detected":false})", std::nullopt,
       "missing field `item_id`"},
      {R"({"item_id":"i","workload":"w","offline_mode":"no","complex_layout_detected":false})", std::nullopt,
       "invalid type: string \"no\", expected a boolean"},
      {R"({"item_id":"i","workload":"w","offline_mode":false,"input_confidence_hint":"0.5","complex_layout_detected":false})",
       std::nullopt, "invalid type: string \"0.5\", expected f32"},
      {R"({"item_id":1,"workload":"w","offline_mode":false,"complex_layout_detected":false})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"(["i","w",false,true])", std::nullopt, "invalid length 4, expected struct LocalTaskRequest with 5 elements"},
      {R"("clean_pdf")", std::nullopt, "invalid type: string \"clean_pdf\", expected struct LocalTaskRequest"},
  };
  for (const auto& c : cases) {
    // The parse result is unwrapped without a check, so each row must be valid JSON; these cases
    // exercise the field reader, not the parser.
    const auto value = json::parse(c.text).value();
    const auto r = read_local_task_request(value);
    if (c.request) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->item_id, c.request->item_id);
      EXPECT_EQ(r->workload, c.request->workload);
      EXPECT_EQ(r->offline_mode, c.request->offline_mode);
      EXPECT_EQ(r->input_confidence_hint, c.request->input_confidence_hint) << c.text;
      EXPECT_EQ(r->complex_layout_detected, c.request->complex_layout_detected);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(Routing, ConfidenceFloorIsComparedAsA32BitFloat) {
  struct Case {
    const char* hint;
    const char* target;
  };
  // The hint is neither range-checked nor clamped: -1 is simply below the floor and 1e3 above it.
  // Zero is a real, low hint and not the same as a missing one, which would keep the task local.
  const Case cases[] = {
      {"0.7", "local_primary"},
      {"0.69999999", "local_primary"},  // rounds to the float 0.7
      {"0.6999", "cloud_fallback"},
      {"0", "cloud_fallback"},
      {"-1", "cloud_fallback"},
      {"1e3", "local_primary"},
  };
  for (const auto& c : cases) {
    // The hint is spliced in as JSON text so that the reader does the rounding; a float literal in
    // the table would already be rounded by the compiler.
    const std::string text = std::string(R"({"item_id":"i","workload":"clean_pdf","offline_mode":false,)") +
                             R"("complex_layout_detected":false,"input_confidence_hint":)" + c.hint + "}";
    const auto req = read_local_task_request(json::parse(text).value());
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(route_task(*req, profile_for(std::nullopt, "x86_64"), false).execution_target, c.target)
        << c.hint;
  }
}

}  // namespace
}  // namespace corvenly::models
