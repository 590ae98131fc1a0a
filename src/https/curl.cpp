/*
 * Runs the tool for one Transfer and offers small parsers for what it prints. Curl::run fills a
 * process spec, waits for the runner and attaches the body file; a caller can then pass the
 * captured standard output to split_status_output, and its halves to parse_status_code and
 * parse_headers. The parsers hold no state. allowed_protocols belongs before the run, since its
 * answer goes into curl's arguments.
 */
#include "https/curl.hpp"

#include <fstream>
#include <iterator>

#include "common/text.hpp"
#include "common/tool_paths.hpp"

namespace corvenly::https {

Curl::Curl() : Curl(process::SystemRunner::instance(), std::string(tools::kCurl)) {}

Curl::Curl(process::Runner& runner, std::string program)
    : runner_(&runner), program_(std::move(program)) {}

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::optional<std::uintmax_t> limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  if (!limit) {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
  }
  // One byte past the limit is asked for: with a limit of 10, a body of 10 bytes gives 10 and a
  // longer one gives 11.
  std::string bytes(static_cast<std::size_t>(*limit) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets eofbit and failbit but not badbit, so a short body is not
  // taken for a read error.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

Result<Response> Curl::run(const Transfer& transfer) const {
  process::Spec spec{program_, transfer.args, transfer.input, std::nullopt};
  spec.limits = transfer.limits;
  spec.still_wanted = transfer.still_wanted;
  spec.watch_every = transfer.watch_every;
  auto tool = runner_->run(spec);
  if (!tool) return fail(std::move(tool).error());
  Response response{std::move(*tool), std::nullopt};
  if (transfer.body_file) response.body = read_file(*transfer.body_file, transfer.body_limit);
  return response;
}

StatusOutput split_status_output(std::string_view stdout_text) {
  // Header lines end in line feeds too, so the search runs from the back.
  const auto cut = stdout_text.rfind('\n');
  if (cut == std::string_view::npos) return {std::string(), std::string(stdout_text)};
  return {std::string(stdout_text.substr(0, cut)), std::string(stdout_text.substr(cut + 1))};
}

std::optional<std::uint16_t> parse_status_code(std::string_view text) {
  text = text::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Five digits reach 99999, which the cast would wrap: 65736 would come out as 200.
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::vector<Header> parse_headers(std::string_view header_text) {
  std::vector<Header> headers;
  while (!header_text.empty()) {
    const auto end = header_text.find('\n');
    std::string_view line = header_text.substr(0, end);
    // After a last line without a line feed, npos + 1 would be 0 and the loop would take the same
    // text again without end.
    header_text = end == std::string_view::npos ? std::string_view() : header_text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back({std::string(text::trim(line.substr(0, colon))),
                       std::string(text::trim(line.substr(colon + 1)))});
  }
  return headers;
}

std::string_view allowed_protocols(std::string_view origin) {
  for (const std::string_view loopback : {"http://localhost", "http://127.0.0.1"}) {
    if (!origin.starts_with(loopback)) continue;
    std::string_view rest = origin.substr(loopback.size());
    // The host must end here, with at most a port after it:
    // "http://localhost.example.net" and "http://localhost:1@example.net" are
    // not loopback.
    if (!rest.empty() && rest.front() == ':') {
      rest.remove_prefix(1);
      const auto digits = rest.find_first_not_of("0123456789");
      rest = digits == std::string_view::npos ? std::string_view() : rest.substr(digits);
    }
    if (rest.empty() || rest.front() == '/') return "=http,https";
  }
  return "=https";
}

}  // namespace corvenly::https
