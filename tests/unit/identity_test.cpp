#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "identity/identity.hpp"
#include "support/temp_dir.hpp"

namespace corvenly::identity {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

const std::string kTail = "Library/Application Support/" + std::string(BUNDLE_IDENTIFIER);

TEST(Identity, LineOfThisBuild) {
  const std::string origin(API_ORIGIN);
  EXPECT_EQ(describe(), std::string(BUNDLE_IDENTIFIER) + " corvenly " + origin + " " + origin +
                            "/desktop/signed-in stable 136");
  EXPECT_EQ(SIGNED_IN_URL, origin + "/desktop/signed-in");
  EXPECT_EQ(APP_VERSION, "1.0.0");
  EXPECT_EQ(build_number(), 136u);
  EXPECT_EQ(TEAM_IDENTIFIER.size(), 10u);
  const std::string line = describe();
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 5);
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(Identity, LineFallbacks) {
  struct Case {
    std::string_view signed_in_url;
    std::string_view build;
    std::string line;
  };
  const Case cases[] = {
      {"https://a.example/desktop/signed-in", "136", "b.id corvenly https://a.example https://a.example/desktop/signed-in stable 136"},
      {"", "136", "b.id corvenly https://a.example corvenly://auth-callback stable 136"},
      {" \t\u3000", "7", "b.id corvenly https://a.example corvenly://auth-callback stable 7"},
      {"  https://r.example  ", " +42 ", "b.id corvenly https://a.example https://r.example stable 42"},
      {"https://r.example", "build-136", "b.id corvenly https://a.example https://r.example stable 0"},
  };
  for (const auto& c : cases) {
    IdentityFields f{"b.id", "corvenly", "https://a.example", c.signed_in_url, "stable", c.build};
    EXPECT_EQ(describe(f), c.line) << c.signed_in_url << "|" << c.build;
  }
}

TEST(Identity, BuildNumberRule) {
  struct Case {
    std::string_view text;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"136", 136},
      {" 136\n", 136},
      {"\u00A0136\u2003", 136},
      {"+136", 136},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
      {"", 0},
      {"   ", 0},
      {"+", 0},
      {"-", 0},
      {"-1", 0},
      {"++1", 0},
      {"+ 1", 0},
      {"1 2", 0},
      {"12a", 0},
      {"1.0", 0},
      {"\xd9\xa3", 0},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_build_number(c.text), c.value) << "[" << c.text << "]";
}

TEST(Identity, ResolveApiOrigin) {
  struct Case {
    std::optional<std::string_view> requested;
    std::string origin;
  };
  const std::string fallback(API_ORIGIN);
  const Case cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t\n\u2028", fallback},
      {"  https://x.example  ", "https://x.example"},
      {"https://x.example/", "https://x.example/"},
      {"https://x.example/api/", "https://x.example/api/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_api_origin(c.requested), c.origin);
}

TEST(SupportDir, Location) {
  struct Case {
    std::optional<std::string> home;
    std::string dir;
    bool private_root;
  };
  const std::string temp_dir = "/var/tmp-x";
  const std::string temp_root = temp_dir + "/corvenly-1234";
  const Case cases[] = {
      {"/home/ana", "/home/ana/" + kTail, false},
      {"/home/ana/", "/home/ana/" + kTail, false},
      {"", kTail, false},
      {std::nullopt, temp_root + "/" + kTail, true},
      {std::string("/home/\xff"), temp_root + "/" + kTail, true},
  };
  for (const auto& c : cases) {
    const auto loc = locate_support_dir(c.home, temp_dir, 1234);
    EXPECT_EQ(loc.dir.string(), c.dir) << c.home.value_or("(unset)");
    EXPECT_EQ(loc.private_root.has_value(), c.private_root);
    if (c.private_root) {
      EXPECT_EQ(loc.private_root->string(), temp_root);
    }
  }
  EXPECT_FALSE(locate_support_dir(std::string(""), temp_dir, 1).dir.is_absolute());
}

TEST(SupportDir, CreatedPrivateUnderHome) {
  TempDir tmp;
  const auto loc = locate_support_dir(tmp.path.string(), "/nonexistent", ::geteuid());
  ASSERT_TRUE(ensure_support_dir(loc)) << ensure_support_dir(loc).error();
  EXPECT_EQ(mode_of(loc.dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path / "Library"), 0700u);
  // An existing folder is used as it is.
  ASSERT_EQ(::chmod(loc.dir.c_str(), 0755), 0);
  EXPECT_TRUE(ensure_support_dir(loc));
  EXPECT_EQ(mode_of(loc.dir), 0755u);
}

TEST(SupportDir, HomeBlockedByAFile) {
  TempDir tmp;
  { std::FILE* f = std::fopen((tmp.path / "Library").c_str(), "w"); std::fclose(f); }
  const auto loc = locate_support_dir(tmp.path.string(), "/nonexistent", ::geteuid());
  const auto made = ensure_support_dir(loc);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().rfind("Could not create the support folder ", 0), 0u) << made.error();
}

TEST(SupportDir, PrivateRootInSharedTemp) {
  TempDir tmp;
  const auto loc = locate_support_dir(std::nullopt, tmp.path, ::geteuid());
  ASSERT_TRUE(ensure_support_dir(loc));
  EXPECT_EQ(mode_of(*loc.private_root), 0700u);
  EXPECT_EQ(mode_of(loc.dir), 0700u);
  EXPECT_TRUE(fs::is_directory(loc.dir));
  EXPECT_TRUE(ensure_support_dir(loc)) << "a second start reuses the folder";
}

TEST(SupportDir, PrivateRootRefusedUnlessOurs) {
  const auto refused = [](const fs::path& root) {
    return "The temporary support folder " + root.string() + " is not a private folder of this user.";
  };
  struct Case {
    const char* name;
    void (*plant)(const fs::path& temp, const fs::path& root);
  };
  const Case cases[] = {
      {"open to others", [](const fs::path&, const fs::path& root) {
         fs::create_directory(root);
         ::chmod(root.c_str(), 0777);
       }},
      {"readable by the group", [](const fs::path&, const fs::path& root) {
         fs::create_directory(root);
         ::chmod(root.c_str(), 0750);
       }},
      {"a link to a private folder", [](const fs::path& temp, const fs::path& root) {
         fs::create_directory(temp / "elsewhere");
         ::chmod((temp / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(temp / "elsewhere", root);
       }},
      {"a file", [](const fs::path&, const fs::path& root) {
         std::FILE* f = std::fopen(root.c_str(), "w");
         std::fclose(f);
       }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto loc = locate_support_dir(std::nullopt, tmp.path, ::geteuid());
    c.plant(tmp.path, *loc.private_root);
    const auto made = ensure_support_dir(loc);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), refused(*loc.private_root)) << c.name;
    EXPECT_FALSE(fs::exists(tmp.path / "elsewhere" / "Library")) << c.name;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(loc.dir, ec)) << c.name;
  }
}

TEST(SupportDir, PrivateRootOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  TempDir tmp;
  const auto loc = locate_support_dir(std::nullopt, tmp.path, ::geteuid());
  fs::create_directory(*loc.private_root);
  ::chmod(loc.private_root->c_str(), 0700);
  ASSERT_EQ(::chown(loc.private_root->c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ensure_support_dir(loc));
  EXPECT_FALSE(fs::exists(*loc.private_root / "Library"));
}

TEST(SupportDir, NoLinkFollowedBelowThePrivateRoot) {
  TempDir tmp;
  const auto loc = locate_support_dir(std::nullopt, tmp.path, ::geteuid());
  fs::create_directory(*loc.private_root);
  ::chmod(loc.private_root->c_str(), 0700);
  fs::create_directory(tmp.path / "target");
  fs::create_directory_symlink(tmp.path / "target", *loc.private_root / "Library");
  const auto made = ensure_support_dir(loc);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().rfind("Could not create the support folder ", 0), 0u) << made.error();
  EXPECT_TRUE(fs::is_empty(tmp.path / "target"));
}

}  // namespace
}  // namespace corvenly::identity
