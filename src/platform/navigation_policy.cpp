/*
 * Reads the frame sources out of a content security policy and decides by them, and by a few fixed
 * addresses, whether a URL may be navigated to. Both halves cut origins with the same helper and
 * lower-case them, so the final check is a plain string comparison.
 */
#include "platform/navigation_policy.hpp"

#include "common/text.hpp"
#include "platform/app_origin.hpp"

namespace corvenly::platform {
namespace {

// The text up to the end of its authority: "https://host:1/p?q" -> "https://host:1".
std::string_view origin_part(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // A backslash ends the authority too, as browsers read it like a slash in web addresses.
  const auto end = url.find_first_of("/?#\\", scheme_end + 3);
  return url.substr(0, end);
}

}  // namespace

std::vector<std::string> frame_sources(std::string_view policy) {
  std::vector<std::string> origins;
  while (!policy.empty()) {
    const auto end = policy.find(';');
    std::string_view directive = text::trim(policy.substr(0, end));
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    const auto space = directive.find(' ');
    // A directive without a space has no sources and is passed over.
    if (text::to_lower_ascii(directive.substr(0, space)) != "frame-src" || space == std::string_view::npos) continue;
    std::string_view sources = directive.substr(space + 1);
    while (!sources.empty()) {
      const auto gap = sources.find(' ');
      const std::string_view source = sources.substr(0, gap);
      sources = gap == std::string_view::npos ? std::string_view() : sources.substr(gap + 1);
      const std::string lower = text::to_lower_ascii(source);
      if (lower.empty() || lower.front() == '\'' || lower.find('*') != std::string::npos) continue;
      const bool scheme = lower.back() == ':' && lower.find(':') + 1 == lower.size();
      if (scheme || (lower.find("://") != std::string::npos && origin_part(lower) == lower)) origins.push_back(lower);
    }
  }
  return origins;
}

bool app_view_may_navigate(std::string_view url, std::span<const std::string> frame_sources) {
  if (is_app_origin_url(url) || url == "about:blank" || url == "about:srcdoc") return true;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = text::to_lower_ascii(url.substr(0, colon + 1));
  const std::string origin = text::to_lower_ascii(origin_part(url));
  for (const auto& allowed : frame_sources) {
    if (allowed == scheme) return true;
    if (!origin.empty() && origin.find('@') == std::string::npos && origin == allowed) return true;
  }
  return false;
}

}  // namespace corvenly::platform
