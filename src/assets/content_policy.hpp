#pragma once
// The content security policy as directives, and its completion for one
// served HTML document: fresh nonces for the document's nonce placeholders
// and the build-time script hashes go into "script-src"; exempt directives
// are left as configured.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/result.hpp"

namespace corvenly::assets {

// The token a document carries where a fresh nonce belongs.
inline constexpr std::string_view kScriptNoncePlaceholder = "__CORVENLY_SCRIPT_NONCE__";

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// "a b c; d e;" -> directives in order. Empty directives are skipped.
std::vector<Directive> parse_policy(std::string_view text);
// Directives joined by "; ", the last one closed by ";".
std::string format_policy(const std::vector<Directive>& directives);

struct CompletedDocument {
  std::string body;    // placeholders replaced
  std::string policy;  // header text
};

// Replaces each placeholder occurrence with its own nonce (8 random bytes
// as an unsigned decimal) and completes "script-src" unless it is exempt:
// "'self'" when missing, one "'nonce-N'" per nonce, then every hash. With
// neither nonces nor hashes the policy is returned exactly as configured.
// Fails only when the random source fails.
Result<CompletedDocument> complete_document(std::string_view policy,
                                            std::span<const std::string> exempt,
                                            std::string document,
                                            std::span<const std::string_view> file_hashes,
                                            std::span<const std::string_view> document_hashes,
                                            crypto::RandomSource& random);

// The same with the policy parsed once beforehand (`directives` is
// parse_policy(policy)).
Result<CompletedDocument> complete_document(std::string_view policy, const std::vector<Directive>& directives,
                                            std::span<const std::string> exempt,
                                            std::string document,
                                            std::span<const std::string_view> file_hashes,
                                            std::span<const std::string_view> document_hashes,
                                            crypto::RandomSource& random);

}  // namespace corvenly::assets
