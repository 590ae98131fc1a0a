#pragma once
// The watched-folder pass's outside effects: listing, reading, uploading.
// The real implementation is RealIo (the file seam and curl); tests script
// their own. An IntakeIo is used from one thread at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_seam.hpp"
#include "common/result.hpp"

namespace corvenly::intake {

using TimePoint = std::chrono::system_clock::time_point;

// One regular file directly inside the watched folder, as the listing saw it.
struct Candidate {
  std::filesystem::path path;  // folder joined with the entry name
  std::string name;            // entry name, invalid UTF-8 replaced by U+FFFD (what the person reads)
  TimePoint modified{};        // the epoch when the system gives none
  std::uint64_t size = 0;
  std::string raw_name;        // the entry's own bytes: what is opened and recorded; `name` when empty
  files::Identity identity;    // the file listed: another one in its place is not read

  const std::string& entry_name() const { return raw_name.empty() ? name : raw_name; }
  bool operator==(const Candidate&) const = default;
};

struct ListError {
  enum class Kind { PermissionDenied, NotFound, Other, Refused };
  Kind kind = Kind::Other;
  std::string message;  // the system's text, for Other; the refusal's sentence, for Refused

  bool operator==(const ListError&) const = default;
};

// Why a listed file was not read, or not readied for its upload.
struct ReadProblem {
  enum class Kind {
    Unreadable,  // not the regular file listed (gone, a link, a pipe), or a read failed
    Changed,     // written to while it was read, or no longer the bytes hashed
    Stalled,     // a read that did not return within the bound (now or in an earlier pass)
    Hung,        // not read: too many reads of the folder never returned
    NoCopy,      // the private copy of the upload could not be made (`text` says why)
  };
  Kind kind = Kind::Unreadable;
  std::string text;

  bool operator==(const ReadProblem&) const = default;
};

// The classified answer to one upload.
struct UploadOutcome {
  enum class Kind {
    Saved,
    Rejected,
    Blocked,
    RouteUnavailable,
    Unauthorized,
    UpgradeRequired,
    Failed,      // the service answered, or what it said cannot be read
    Unanswered,  // no answer came (no connection, a timeout, curl ended early)
    MaybeTaken,  // the whole file went and no answer came: the service may have it
  };
  Kind kind = Kind::Failed;
  std::string text;  // Saved: item id; Rejected/Blocked: reason; Failed/Unanswered: message

  static UploadOutcome saved(std::string id) { return {Kind::Saved, std::move(id)}; }
  static UploadOutcome rejected(std::string r) { return {Kind::Rejected, std::move(r)}; }
  static UploadOutcome blocked(std::string r) { return {Kind::Blocked, std::move(r)}; }
  static UploadOutcome route_unavailable() { return {Kind::RouteUnavailable, {}}; }
  static UploadOutcome unauthorized() { return {Kind::Unauthorized, {}}; }
  // The service refuses this build until it is updated (426).
  static UploadOutcome upgrade_required() { return {Kind::UpgradeRequired, {}}; }
  static UploadOutcome failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  static UploadOutcome unanswered(std::string m) { return {Kind::Unanswered, std::move(m)}; }
  static UploadOutcome maybe_taken(std::string m) { return {Kind::MaybeTaken, std::move(m)}; }

  bool operator==(const UploadOutcome&) const = default;
};

class IntakeIo {
 public:
  virtual ~IntakeIo() = default;
  // The regular files directly inside the folder, sorted by name bytes.
  virtual std::expected<std::vector<Candidate>, ListError> list(std::string_view folder) = 0;
  // Lower-case hex SHA-256 of the listed file's bytes, read from the file
  // listed and nothing else.
  virtual std::expected<std::string, ReadProblem> sha256(const Candidate& candidate) = 0;
  // Readies the upload of the file whose content key is `key`: what will be
  // sent is exactly the bytes of that key, or Changed.
  virtual std::expected<void, ReadProblem> stage(const Candidate& candidate, std::string_view key) = 0;
  // One upload of what stage() readied, on the share route (share true) or
  // the notebook route. Never fails otherwise: every problem is an outcome.
  virtual UploadOutcome upload(const Candidate& candidate, bool share) = 0;
};

}  // namespace corvenly::intake
