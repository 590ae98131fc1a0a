#pragma once
// The request of one watched-folder upload through curl, and how the answer
// is read. Pure functions; any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/intake_io.hpp"

namespace corvenly::intake {

inline constexpr std::string_view kNotebookRoute = "/api/v2/notebooks/import";
inline constexpr std::string_view kShareRoute = "/api/v2/saved/items/file";
// curl's own bound on one upload (--max-time), behind the watch of its body
// (intake::BodyWatch: silence judged while it is sent, then the answer's
// wait): this, and the time the file's bytes take at kSlowestUplink on
// top, so a large file on a slow line can finish.
inline constexpr std::chrono::seconds kUploadMaxTime{600};
inline constexpr std::uint64_t kSlowestUplink = 32 * 1024;  // bytes a second
std::chrono::seconds upload_max_time(std::uint64_t size);
// Why a file whose whole content went, and whose answer never came, is not
// sent again: the service may have taken it.
inline constexpr std::string_view kSentWithoutAnswer =
    "it was sent whole, but no answer came, so it may already be in your Library";
// Why an upload that stopped moving while it was sent was cut.
inline constexpr std::string_view kStoppedMoving = "nothing of it moved for ";

// The route's URL: the origin without its trailing "/" characters, then the path.
std::string upload_url(std::string_view api_origin, bool share);

// The name the server is told: '"', ';', '\' and the control characters
// U+0000-001F and U+007F-009F each become "_".
std::string safe_upload_name(std::string_view name);

// The name without its last extension (a leading dot is no extension).
std::string upload_title(std::string_view name);

// The extension as it stands, "bin" when the name has none: the private
// copy's name ends with it.
std::string copy_extension(std::string_view name);

// False for a token that could change curl's configuration or the header:
// control characters, spaces and quotes. Such a token is never written.
bool token_is_safe(std::string_view token);

// curl's arguments without the program: silent, the allowed protocols
// (plain HTTP only for a loopback origin), TLS 1.2, upload_max_time() of
// the file's `size` (no bound of curl's own on silence, which would also
// cut the wait for a slow answer), options on standard input, the file
// part (the private copy's path quoted, so no character of it reads as form
// syntax; the title part on the share route), the body to `response_path`,
// and on standard output the status code, a space and the bytes sent.
std::vector<std::string> curl_upload_args(bool share, std::string_view copy_path,
                                          std::string_view file_name, std::string_view title,
                                          std::string_view response_path,
                                          std::string_view api_origin, std::uint64_t size = 0);

// What curl printed on standard output: the status (0 when none came) and
// how many bytes of the request's body it sent.
struct UploadTrace {
  std::uint16_t code = 0;
  std::uint64_t sent = 0;
};
UploadTrace parse_upload_trace(std::string_view stdout_text);

// `header = "Authorization: Bearer <token>"` and a line feed; backslashes
// doubled, then double quotes escaped. Callers refuse unsafe tokens first.
std::string curl_config(std::string_view token);

// The server's answer as an outcome; a body that is not JSON counts as null.
UploadOutcome interpret_upload(std::uint16_t code, std::string_view body, bool share);

// The person's wording of a plan-limit code in the body's "detail".
std::optional<std::string> plan_limit_reason(std::string_view body);

// The readable detail of an error body: "detail" as text, or its "message".
std::optional<std::string> detail_of(std::string_view body);

}  // namespace corvenly::intake
