/*
 * Builds the curl command for one upload and reads back what came of it, without running anything
 * or keeping state. Going out, curl_upload_args gives the arguments and curl_config the text for
 * curl's standard input, which carries the token. Coming back, parse_upload_trace splits curl's
 * own output into status and bytes sent, and interpret_upload turns the status and response body
 * into an UploadOutcome. The body is parsed leniently, so unreadable JSON leads to a fallback text
 * and not to an exception.
 */
#include "intake/upload_request.hpp"

#include <cstdint>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "https/curl.hpp"

namespace corvenly::intake {
namespace {

// Drops all trailing slashes, so an origin ending in two loses both. The result is a view into the
// caller's text.
std::string_view without_trailing_slashes(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

// The body as JSON; anything unreadable is null. Duplicate keys keep the
// later value, as a lenient reader of a server's answer should.
json::Json body_json(std::string_view body) {
  // The last argument turns parse exceptions off. Unreadable text gives a value that is not an
  // object, which detail_value and text_member answer with nothing.
  return json::Json::parse(body.begin(), body.end(), nullptr, false);
}

// The value of "detail" in a top-level object, or nullptr.
const json::Json* detail_value(const json::Json& doc) {
  // The pointer answered points into `doc`, so callers keep the parsed document in a local for as
  // long as they use it.
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find("detail");
  return it == doc.end() ? nullptr : &*it;
}

// A member of another type, such as a number, counts as missing.
std::optional<std::string> text_member(const json::Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

UploadOutcome rejected_as_unreadable(std::string_view body) {
  if (auto detail = detail_of(body)) return UploadOutcome::rejected(std::move(*detail));
  return UploadOutcome::rejected("not a file type Corvenly reads");
}

// A path inside curl's form syntax, where ";" and "," end it: quoted, with
// the quote and the backslash escaped, so every character is the path's own.
std::string form_quoted(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    // A path a"b becomes "a\"b" in the argument.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string upload_url(std::string_view api_origin, bool share) {
  std::string url(without_trailing_slashes(api_origin));
  url += share ? kShareRoute : kNotebookRoute;
  return url;
}

// Replaces what could end or break the quoted filename in curl's form syntax: a";b becomes a__b.
// The test is on decoded code points, so a byte from 0x80 to 0x9F inside a longer character is not
// mistaken for a control character.
std::string safe_upload_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    const auto cp = text::decode_utf8(name, i);
    // Bytes that do not decode are copied unchanged. The loop relies on decode_utf8 moving `i`
    // forward in that case too.
    if (!cp) {
      out.append(name.substr(start, i - start));
      continue;
    }
    const char32_t c = *cp;
    if (c == U'"' || c == U';' || c == U'\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      out.push_back('_');
    } else {
      out.append(name.substr(start, i - start));
    }
  }
  return out;
}

// Only the last extension goes: "report.final.pdf" gives "report.final". A name whose only dot
// comes first, like ".profile", stays whole.
std::string upload_title(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

// "a.tar.gz" gives "gz"; "notes", "notes." and ".profile" all give "bin", so the result is never
// empty.
std::string copy_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "bin";
  return std::string(name.substr(dot + 1));
}

// A line break in the token would end its line in the config that curl_config writes, so control
// characters and spaces are refused. A backslash passes, because curl_config escapes it.
bool token_is_safe(std::string_view token) {
  for (const char ch : token) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test without
    // this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'') return false;
  }
  return true;
}

// Whole seconds only: a size of 3.5 times kSlowestUplink adds 3 seconds, and one below it adds
// none.
std::chrono::seconds upload_max_time(std::uint64_t size) {
  return kUploadMaxTime + std::chrono::seconds(size / kSlowestUplink);
}

// Reads the text asked for by "-w" in curl_upload_args: "200 1048576" gives code 200 and 1048576
// bytes sent. An unreadable status becomes 0.
UploadTrace parse_upload_trace(std::string_view stdout_text) {
  const std::string_view text = text::trim(stdout_text);
  const auto space = text.find(' ');
  UploadTrace out;
  out.code = https::parse_status_code(text.substr(0, space)).value_or(0);
  if (space == std::string_view::npos) return out;
  const std::string_view sent = text::trim(text.substr(space + 1));
  std::uint64_t value = 0;
  for (const char c : sent) {
    // The limit is checked before multiplying, so value * 10 + 9 still fits in 64 bits. A
    // non-digit or a larger number leaves `sent` unset but keeps the code.
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return out;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out.sent = value;
  return out;
}

// "-K -" makes curl read its config from standard input, where the text of curl_config must be
// supplied. "-o" sends the response body to a file, which leaves standard output to the "-w" text
// alone.
std::vector<std::string> curl_upload_args(bool share, std::string_view copy_path,
                                          std::string_view file_name, std::string_view title,
                                          std::string_view response_path,
                                          std::string_view api_origin, std::uint64_t size) {
  std::vector<std::string> args = {"-sS",
                                   "--proto",
                                   std::string(https::allowed_protocols(api_origin)),
                                   "--tlsv1.2",
                                   "--max-time",
                                   std::to_string(upload_max_time(size).count()),
                                   "-K",
                                   "-",
                                   "-F",
                                   "file=@" + form_quoted(copy_path) + ";filename=\"" +
                                       safe_upload_name(file_name) + "\""};
  if (share) {
    // With "-F" a title starting with "@" or "<" would be read as a file name; "--form-string"
    // takes it literally.
    args.emplace_back("--form-string");
    args.push_back("title=" + std::string(title));
  }
  args.emplace_back("-o");
  args.emplace_back(response_path);
  args.emplace_back("-w");
  args.emplace_back("%{http_code} %{size_upload}");
  args.push_back(upload_url(api_origin, share));
  return args;
}

std::string curl_config(std::string_view token) {
  std::string escaped;
  escaped.reserve(token.size());
  for (const char c : token) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped.push_back(c);
  }
  return "header = \"Authorization: Bearer " + escaped + "\"\n";
}

// Accepts the code as "detail" itself or as its "reason" member. An unknown code answers nothing,
// so the caller can fall back to detail_of.
std::optional<std::string> plan_limit_reason(std::string_view body) {
  const json::Json doc = body_json(body);
  const json::Json* detail = detail_value(doc);
  if (detail == nullptr) return std::nullopt;
  std::optional<std::string> code =
      detail->is_string() ? std::optional(detail->get<std::string>()) : text_member(*detail, "reason");
  if (!code) return std::nullopt;
  if (*code == "file_too_large") return "it is larger than your plan allows";
  if (*code == "storage_quota_exceeded") return "your storage is full";
  return std::nullopt;
}

std::optional<std::string> detail_of(std::string_view body) {
  const json::Json doc = body_json(body);
  const json::Json* detail = detail_value(doc);
  if (detail == nullptr) return std::nullopt;
  if (detail->is_string()) return detail->get<std::string>();
  return text_member(*detail, "message");
}

UploadOutcome interpret_upload(std::uint16_t code, std::string_view body, bool share) {
  switch (code) {
    case 200:
    case 201:
    case 202: {
      const json::Json doc = body_json(body);
      // The two routes name the new item's id differently. A success status without that id counts
      // as failed.
      if (auto id = text_member(doc, share ? "id" : "item_id")) {
        return UploadOutcome::saved(std::move(*id));
      }
      return UploadOutcome::failed("the server did not return the new item");
    }
    case 401:
      return UploadOutcome::unauthorized();
    case 426:
      return UploadOutcome::upgrade_required();
    case 402:
      // Asked before detail_of, which would otherwise show a bare code such as
      // "storage_quota_exceeded" as the reason.
      if (auto reason = plan_limit_reason(body)) return UploadOutcome::blocked(std::move(*reason));
      if (auto detail = detail_of(body)) return UploadOutcome::blocked(std::move(*detail));
      return UploadOutcome::blocked("your plan does not allow more right now");
    case 403:
    case 404:
      // On the notebook route these statuses are held against the route, not the file, so the
      // share route can still be tried; on the share route they reject the file.
      if (!share) return UploadOutcome::route_unavailable();
      return rejected_as_unreadable(body);
    case 413:
      // A 413 blocks only when the body names a plan limit; otherwise the file itself is rejected.
      if (auto reason = plan_limit_reason(body)) return UploadOutcome::blocked(std::move(*reason));
      if (auto detail = detail_of(body)) return UploadOutcome::rejected(std::move(*detail));
      return UploadOutcome::rejected("it is too large to add");
    case 415:
    case 422:
      return rejected_as_unreadable(body);
    default:
      return UploadOutcome::failed("the server answered " + std::to_string(code));
  }
}

}  // namespace corvenly::intake
