#pragma once
// The watched-folder pass's outside effects: listing, hashing, uploading.
// The real implementation is RealIo (files and curl); tests script their own.
// An IntakeIo is used from one thread at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvenly::intake {

using TimePoint = std::chrono::system_clock::time_point;

// One regular file directly inside the watched folder.
struct Candidate {
  std::filesystem::path path;  // folder joined with the entry name
  std::string name;            // entry name, invalid UTF-8 replaced by U+FFFD
  TimePoint modified{};        // the epoch when the system gives none
  std::uint64_t size = 0;

  bool operator==(const Candidate&) const = default;
};

struct ListError {
  enum class Kind { PermissionDenied, NotFound, Other };
  Kind kind = Kind::Other;
  std::string message;  // the system's text, for Other

  bool operator==(const ListError&) const = default;
};

// The classified answer to one upload.
struct UploadOutcome {
  enum class Kind { Saved, Rejected, Blocked, RouteUnavailable, Unauthorized, UpgradeRequired, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // Saved: item id; Rejected/Blocked: reason; Failed: message

  static UploadOutcome saved(std::string id) { return {Kind::Saved, std::move(id)}; }
  static UploadOutcome rejected(std::string r) { return {Kind::Rejected, std::move(r)}; }
  static UploadOutcome blocked(std::string r) { return {Kind::Blocked, std::move(r)}; }
  static UploadOutcome route_unavailable() { return {Kind::RouteUnavailable, {}}; }
  static UploadOutcome unauthorized() { return {Kind::Unauthorized, {}}; }
  // The service refuses this build until it is updated (426).
  static UploadOutcome upgrade_required() { return {Kind::UpgradeRequired, {}}; }
  static UploadOutcome failed(std::string m) { return {Kind::Failed, std::move(m)}; }

  bool operator==(const UploadOutcome&) const = default;
};

class IntakeIo {
 public:
  virtual ~IntakeIo() = default;
  // The regular files directly inside the folder, sorted by name bytes.
  virtual std::expected<std::vector<Candidate>, ListError> list(std::string_view folder) = 0;
  // Lower-case hex SHA-256 of the file's bytes, or the system's error text.
  virtual Result<std::string> sha256(const std::filesystem::path& path) = 0;
  // One upload on the share route (share true) or the notebook route. Never
  // fails otherwise: every problem is an outcome.
  virtual UploadOutcome upload(const Candidate& candidate, bool share) = 0;
};

}  // namespace corvenly::intake
