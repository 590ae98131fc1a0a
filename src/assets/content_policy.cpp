/*
 * Parses a content security policy into directives, prints directives back, and gives one HTML
 * document a body and a policy that agree on the script nonces. Text runs through split_words and
 * parse_policy into complete_document, which first rewrites the body while collecting nonces and
 * only then builds the policy, because each nonce has to appear in both. The policy is rebuilt
 * only when there is something to add and a script-src directive to take it; otherwise the
 * configured text passes through unchanged.
 */
#include "assets/content_policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace corvenly::assets {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<Directive> parse_policy(std::string_view text) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // The bound is inclusive because the last piece sets end to text.size(), so start becomes size +
  // 1 and the loop stops. For "a b; c" (size 6) the pieces are [0,3) and [4,6), after which start
  // is 7.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    auto words = split_words(text.substr(start, end - start));
    if (!words.empty()) {
      Directive d;
      d.name = std::move(words.front());
      d.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
      out.push_back(std::move(d));
    }
    start = end + 1;
  }
  return out;
}

std::string format_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i > 0) out += "; ";
    out += directives[i].name;
    for (const auto& source : directives[i].sources) {
      out += ' ';
      out += source;
    }
  }
  if (!out.empty()) out += ';';
  return out;
}

Result<CompletedDocument> complete_document(std::string_view policy,
                                            std::span<const std::string> exempt,
                                            std::string document,
                                            std::span<const std::string_view> file_hashes,
                                            std::span<const std::string_view> document_hashes,
                                            crypto::RandomSource& random) {
  return complete_document(policy, parse_policy(policy), exempt, std::move(document), file_hashes, document_hashes,
                           random);
}

Result<CompletedDocument> complete_document(std::string_view policy, const std::vector<Directive>& directives,
                                            std::span<const std::string> exempt,
                                            std::string document,
                                            std::span<const std::string_view> file_hashes,
                                            std::span<const std::string_view> document_hashes,
                                            crypto::RandomSource& random) {
  std::vector<std::string> nonces;
  std::string body;
  body.reserve(document.size() + 16);
  std::size_t from = 0;
  while (true) {
    const std::size_t at = document.find(kScriptNoncePlaceholder, from);
    if (at == std::string::npos) break;
    std::array<std::uint8_t, 8> bytes{};
    // A failing random source ends the call here, so no document is returned with a nonce missing.
    CORVENLY_TRY_VOID(random.fill(bytes));
    std::uint64_t value = 0;
    // The bytes are read in the machine's own order, which makes no difference to a random value.
    // The result prints as digits only, so it needs no escaping in the HTML or inside the policy's
    // quotes.
    std::memcpy(&value, bytes.data(), bytes.size());
    nonces.push_back(std::to_string(value));
    body.append(document, from, at - from);
    body += nonces.back();
    from = at + kScriptNoncePlaceholder.size();
  }
  // Even a match at index 0 moves from past the placeholder, so 0 here means that none was found
  // and the document can be moved instead of copied.
  if (from == 0) {
    body = std::move(document);
  } else {
    body.append(document, from, std::string::npos);
  }

  CompletedDocument out{std::move(body), std::string(policy)};
  if (nonces.empty() && file_hashes.empty() && document_hashes.empty()) return out;
  // An exemption keeps the policy text only; the placeholders in the body have been replaced by
  // now. Names are compared exactly, letter case included.
  if (std::find(exempt.begin(), exempt.end(), "script-src") != exempt.end()) return out;
  // Only the first script-src is completed. A later duplicate is written out with its own sources
  // and nothing added.
  const auto script = std::find_if(directives.begin(), directives.end(),
                                   [](const Directive& d) { return d.name == "script-src"; });
  if (script == directives.end()) return out;

  std::string text;
  // The size is an estimate to save reallocations; the string still grows if the result is longer.
  text.reserve(policy.size() + 24 * nonces.size() + 54 * (file_hashes.size() + document_hashes.size()));
  for (auto d = directives.begin(); d != directives.end(); ++d) {
    if (d != directives.begin()) text += "; ";
    text += d->name;
    for (const auto& source : d->sources) {
      text += ' ';
      text += source;
    }
    if (d != script) continue;
    if (std::find(d->sources.begin(), d->sources.end(), "'self'") == d->sources.end()) text += " 'self'";
    for (const auto& nonce : nonces) {
      text += " 'nonce-";
      text += nonce;
      text += '\'';
    }
    for (auto hash : file_hashes) {
      text += ' ';
      text += hash;
    }
    for (auto hash : document_hashes) {
      text += ' ';
      text += hash;
    }
  }
  text += ';';
  out.policy = std::move(text);
  return out;
}

}  // namespace corvenly::assets
