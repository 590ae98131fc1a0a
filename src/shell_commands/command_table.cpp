/*
 * Finds a command by name through an index computed at compile time, which sorts the table's rows
 * into buckets by name length. A lookup reads one bucket and compares only those names.
 * Compile-time checks tie the index and the row order to the table.
 */
#include "shell_commands/command_table.hpp"

#include <cstdint>

namespace corvenly::shell_commands {
namespace {

// Table indices grouped by name length: by_length[bucket_start[n] ..
// bucket_start[n + 1]) are the commands whose names have n bytes.
struct LengthIndex {
  std::array<std::uint8_t, kCommandCount> by_length{};
  // One entry beyond the longest length, so that bucket_start[n + 1] exists for n = 35 too.
  std::array<std::uint8_t, kLongestName + 2> bucket_start{};
};

// One name has 18 bytes and three have 19, so bucket_start[18] is 0, bucket_start[19] is 1 and
// bucket_start[20] is 4.
consteval LengthIndex build_length_index() {
  LengthIndex index;
  std::size_t next = 0;
  for (std::size_t n = 0; n <= kLongestName; ++n) {
    index.bucket_start[n] = static_cast<std::uint8_t>(next);
    for (std::size_t i = 0; i < kCommandCount; ++i) {
      if (kCommands[i].name.size() == n) index.by_length[next++] = static_cast<std::uint8_t>(i);
    }
  }
  index.bucket_start[kLongestName + 1] = static_cast<std::uint8_t>(next);
  return index;
}

constexpr LengthIndex kIndex = build_length_index();
// A name over 35 bytes would leave the total short of kCommandCount; one under 18 would make the
// first bucket start above 0.
static_assert(kIndex.bucket_start[kLongestName + 1] == kCommandCount &&
                  kIndex.bucket_start[kShortestName] == 0,
              "every name is 18 to 35 bytes long");

consteval bool rows_follow_ids() {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    if (static_cast<std::size_t>(kCommands[i].id) != i) return false;
  }
  return true;
}
static_assert(rows_follow_ids(), "the row of a command is its CommandId");

}  // namespace

const CommandInfo* find_command(std::string_view name) {
  const std::size_t n = name.size();
  // This check also keeps the index n + 1 below inside bucket_start.
  if (n < kShortestName || n > kLongestName) return nullptr;
  for (std::size_t k = kIndex.bucket_start[n]; k < kIndex.bucket_start[n + 1]; ++k) {
    const CommandInfo& info = kCommands[kIndex.by_length[k]];
    if (info.name == name) return &info;
  }
  return nullptr;
}

const CommandInfo& command_info(CommandId id) { return kCommands[static_cast<std::size_t>(id)]; }

}  // namespace corvenly::shell_commands
