#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "assets/asset_table.hpp"
#include "assets/content_policy.hpp"
#include "assets/inline_scripts.hpp"
#include "assets/serving.hpp"
#include "shell_commands/app_config.hpp"

namespace corvenly::assets {
const AssetTable& fixture_asset_table();

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// SHA-256 through libsodium, apart from the program's own hashing.
std::string independent_hash(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::array<char, 64> b64{};
  sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64.data()) + "'";
}

// Counts bytes 0, 1, 2, ... so nonces are predictable.
class CountingRandom final : public crypto::RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return ok();
  }

 private:
  std::uint8_t next_ = 0;
};

class FailingRandom final : public crypto::RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t>) override { return fail("random source unavailable"); }
};

const char* const kPolicy = "default-src 'self'; script-src 'self' https://cdn.example; style-src 'self' 'unsafe-inline';";

std::vector<std::string> sources_of(std::string_view policy, std::string_view directive) {
  for (auto& d : parse_policy(policy)) {
    if (d.name == directive) return d.sources;
  }
  return {};
}

TEST(AssetTable, EveryFixtureFileRoundTrips) {
  const auto& table = fixture_asset_table();
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(CORVENLY_FIXTURE_DIST)) {
    if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), CORVENLY_FIXTURE_DIST).generic_string());
  }
  std::set<std::string> in_table;
  for (const auto& entry : table.entries) {
    in_table.insert(std::string(entry.key));
    auto bytes = decompress(entry);
    ASSERT_TRUE(bytes) << entry.key;
    EXPECT_EQ(*bytes, read(fs::path(CORVENLY_FIXTURE_DIST) / std::string(entry.key.substr(1)))) << entry.key;
  }
  EXPECT_EQ(in_table, on_disk);
  EXPECT_TRUE(std::is_sorted(table.entries.begin(), table.entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
}

TEST(AssetTable, ACorruptEntryIsAnError) {
  const auto& good = *fixture_asset_table().find("/index.html");
  AssetEntry truncated = good;
  truncated.stored_size = good.stored_size / 2;
  AssetEntry wrong_size = good;
  wrong_size.original_size = good.original_size - 1;
  for (const auto& entry : {truncated, wrong_size}) {
    auto bytes = decompress(entry);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "asset `/index.html` is corrupt");
  }
}

TEST(AssetTable, HashesAreTheSha256OfScriptFilesAndInlineScripts) {
  const auto& table = fixture_asset_table();
  std::vector<std::string> files(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_EQ(files, (std::vector<std::string>{independent_hash(read(fs::path(CORVENLY_FIXTURE_DIST) / "assets/app-1.js")),
                                             independent_hash(read(fs::path(CORVENLY_FIXTURE_DIST) / "assets/worker.mjs"))}));
  // Inline scripts with content, exactly as written; not the commented-out
  // one, not the empty one, not those that load a file.
  const auto own = table.hashes_of("/index.html");
  std::vector<std::string> inline_hashes(own.begin(), own.end());
  EXPECT_EQ(inline_hashes, (std::vector<std::string>{independent_hash("\n      window.first = 1;\n    "),
                                                     independent_hash(R"({"@type":"WebSite"})"),
                                                     independent_hash("window.second = 2;"),
                                                     independent_hash("window.third = 3;")}));
  EXPECT_EQ(table.hashes_of("/guide.html").size(), 0u);
  EXPECT_EQ(table.hashes_of("/assets/app-1.js").size(), 0u);
}

TEST(InlineScripts, TagForms) {
  struct Case {
    const char* html;
    std::vector<std::string_view> scripts;
  };
  const Case cases[] = {
      {"<script>a</script>", {"a"}},
      {"<ScRiPt>a</sCrIpT><script >b</script >", {"a", "b"}},
      {"<script src=x.js></script><script src='y'>not inline</script>", {}},
      {"<script data-src=x>a</script>", {"a"}},
      {"<script title=\"src\">a</script>", {"a"}},
      {"<scripts>no</scripts>", {}},
      {"<!-- <script>no</script> --><script>yes</script>", {"yes"}},
      {"<script>unclosed", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

TEST(Serving, PathsMapToEntriesWithTheDocumentAsFallback) {
  CountingRandom random;
  EmbeddedAssetServer server(fixture_asset_table(), kPolicy, {"style-src"}, random);
  struct Row {
    const char* path;
    const char* file;
    const char* type;
    bool policy;
  };
  const Row rows[] = {
      {"", "index.html", "text/html; charset=utf-8", true},
      {"/", "index.html", "text/html; charset=utf-8", true},
      {"//", "index.html", "text/html; charset=utf-8", true},
      {"/library", "index.html", "text/html; charset=utf-8", true},
      {"/library/item/42", "index.html", "text/html; charset=utf-8", true},
      {"/assets/missing.js", "index.html", "text/html; charset=utf-8", true},
      {"/guide", "guide.html", "text/html; charset=utf-8", true},
      {"/sub", "sub/index.html", "text/html; charset=utf-8", true},
      {"/sub/", "sub/index.html", "text/html; charset=utf-8", true},
      {"/assets/app-1.js", "assets/app-1.js", "text/javascript; charset=utf-8", false},
      {"/assets/app%2D1.js", "assets/app-1.js", "text/javascript; charset=utf-8", false},
      {"/assets%2Fapp-1.js", "assets/app-1.js", "text/javascript; charset=utf-8", false},
      {"/assets/worker.mjs", "assets/worker.mjs", "text/javascript; charset=utf-8", false},
      {"/assets/style.css", "assets/style.css", "text/css; charset=utf-8", false},
      {"/assets/font.woff2", "assets/font.woff2", "font/woff2", false},
      {"/site.webmanifest", "site.webmanifest", "application/manifest+json", false},
      {"/.corvenly-desktop-env.json", ".corvenly-desktop-env.json", "application/json", false},
      {"/empty.txt", "empty.txt", "text/plain; charset=utf-8", false},
      {"/%ZZ", "index.html", "text/html; charset=utf-8", true},
  };
  for (const auto& row : rows) {
    auto served = server.serve(row.path);
    ASSERT_TRUE(served) << row.path;
    EXPECT_EQ(served->status, 200) << row.path;
    EXPECT_EQ(served->content_type, row.type) << row.path;
    std::string expected = read(fs::path(CORVENLY_FIXTURE_DIST) / row.file);
    if (row.policy) {
      // Each placeholder carries the nonce the header names, in order.
      for (const auto& source : sources_of(served->headers.at(0).second, "script-src")) {
        if (!source.starts_with("'nonce-")) continue;
        const auto at = expected.find(kScriptNoncePlaceholder);
        ASSERT_NE(at, std::string::npos);
        expected.replace(at, kScriptNoncePlaceholder.size(), source.substr(7, source.size() - 8));
      }
    }
    EXPECT_EQ(served->body, expected) << row.path;
    const bool has_policy = !served->headers.empty() && served->headers[0].first == "Content-Security-Policy";
    EXPECT_EQ(has_policy, row.policy) << row.path;
    if (!row.policy) {
      EXPECT_TRUE(served->headers.empty()) << row.path;
    }
  }
}

TEST(Serving, EachPlaceholderAndEachServingGetsItsOwnNonce) {
  CountingRandom random;
  EmbeddedAssetServer server(fixture_asset_table(), kPolicy, {"style-src"}, random);
  std::set<std::string> seen;
  for (int serving = 0; serving < 2; ++serving) {
    auto served = server.serve("/");
    ASSERT_TRUE(served);
    const auto script = sources_of(served->headers.at(0).second, "script-src");
    std::vector<std::string> nonces;
    for (const auto& s : script) {
      if (s.starts_with("'nonce-")) nonces.push_back(s.substr(7, s.size() - 8));
    }
    ASSERT_EQ(nonces.size(), 2u);
    for (const auto& n : nonces) {
      EXPECT_TRUE(seen.insert(n).second) << n;
      EXPECT_NE(served->body.find("nonce=\"" + n + "\""), std::string::npos) << n;
    }
  }
  // 8 bytes read as one unsigned 64-bit number (little-endian here).
  EXPECT_TRUE(seen.contains("506097522914230528"));  // bytes 00 01 .. 07
}

TEST(Serving, ScriptSrcCompletedStyleSrcUntouched) {
  CountingRandom random;
  EmbeddedAssetServer server(fixture_asset_table(), kPolicy, {"style-src"}, random);
  auto served = server.serve("/index.html");
  ASSERT_TRUE(served);
  const auto& policy = served->headers.at(0).second;
  auto script = sources_of(policy, "script-src");
  ASSERT_EQ(script.size(), 2u + 2u + 2u + 4u);  // configured, nonces, file hashes, inline hashes
  EXPECT_EQ(script[0], "'self'");
  EXPECT_EQ(script[1], "https://cdn.example");
  EXPECT_TRUE(script[2].starts_with("'nonce-"));
  EXPECT_TRUE(script[3].starts_with("'nonce-"));
  const auto& table = fixture_asset_table();
  EXPECT_EQ(script[4], table.script_hashes[0]);
  EXPECT_EQ(script[9], table.hashes_of("/index.html")[3]);
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
  EXPECT_NE(policy.find("default-src 'self';"), std::string::npos);

  // A document without placeholders still gets every script-file hash.
  auto guide = server.serve("/guide");
  ASSERT_TRUE(guide);
  EXPECT_EQ(sources_of(guide->headers.at(0).second, "script-src").size(), 2u + 2u);
}

TEST(ContentPolicy, Completion) {
  CountingRandom random;
  const std::string_view one_hash[] = {"'sha256-x'"};
  // Nothing to add: the policy stays exactly as configured.
  auto plain = complete_document("script-src  https://a;", {}, "<p>", {}, {}, random);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->policy, "script-src  https://a;");
  // 'self' is added when missing, before the nonce and the hashes.
  auto added = complete_document("script-src https://a; object-src 'none';", {}, "<p>__CORVENLY_SCRIPT_NONCE__",
                                 one_hash, {}, random);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->policy, "script-src https://a 'self' 'nonce-506097522914230528' 'sha256-x'; object-src 'none';");
  EXPECT_EQ(added->body, "<p>506097522914230528");
  // An exempt script-src and a policy without script-src are left alone.
  const std::string exempt[] = {"script-src"};
  auto exempted = complete_document("script-src https://a;", exempt, "", one_hash, {}, random);
  EXPECT_EQ(exempted->policy, "script-src https://a;");
  auto none = complete_document("default-src 'self';", {}, "", one_hash, {}, random);
  EXPECT_EQ(none->policy, "default-src 'self';");
}

TEST(ContentPolicy, ARandomSourceFailureFailsTheServing) {
  FailingRandom random;
  EmbeddedAssetServer server(fixture_asset_table(), kPolicy, {"style-src"}, random);
  auto served = server.serve("/");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "random source unavailable");
  // Files without a policy do not need randomness.
  EXPECT_TRUE(server.serve("/assets/app-1.js"));
}

TEST(ContentPolicy, TheConfiguredPolicyRoundTrips) {
  const auto text = shell_commands::content_security_policy();
  EXPECT_EQ(format_policy(parse_policy(text)), text);
}

}  // namespace
}  // namespace corvenly::assets
