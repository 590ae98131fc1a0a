// A damaged store met on every road (a start, a list, a search, the sync, a
// sign-out's or switch's clear, the compaction), set aside on the way, and
// what a sign-out leaves of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/local_database.hpp"
#include "engine/desktop_engine.hpp"
#include "shell_commands/store_status.hpp"
#include "support/auth_fakes.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvenly::engine {
namespace {

namespace fs = std::filesystem;
using db::LocalLibraryItem;

template <class R>
std::string error_of(const R& result) {
  return result.has_value() ? std::string() : result.error();
}

LocalLibraryItem person_item(int n, const std::string& user = "u") {
  LocalLibraryItem out;
  out.id = "q" + std::to_string(100 + n);
  out.user_id = user;
  out.title = "Quokka note " + std::to_string(n);
  out.content = std::string(3000, 'w') + " quokka orchard " + std::to_string(n);
  out.saved_at = "2026-01-01T00:00:00Z";
  out.updated_at = out.saved_at;
  return out;
}

auth::DesktopAuthSession session_of(const std::string& user) {
  auth::DesktopAuthSession session;
  session.token = "tok-" + user;
  session.user_id = user;
  session.expires_at_ms = 1'800'000'000'000;
  return session;
}

std::vector<std::uint64_t> pages_of(const fs::path& file, std::string_view table) {
  auto connection = db::Connection::open(file.string());
  std::vector<std::uint64_t> pages;
  if (!connection) return pages;
  auto stmt = connection->prepare("SELECT pageno FROM dbstat WHERE name = ?1 ORDER BY pageno");
  if (!stmt || !stmt->bind_text(1, table)) return pages;
  while (stmt->step().value_or(false)) pages.push_back(static_cast<std::uint64_t>(*stmt->column_int64(0)));
  return pages;
}

void overwrite_pages(const fs::path& file, const std::vector<std::uint64_t>& pages) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  const std::string junk(4096, 'x');
  for (const auto page : pages) {
    out.seekp(static_cast<std::streamoff>((page - 1) * 4096));
    out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
}

struct StoreDamage : ::testing::Test {
  testing::TempDir dir;
  fs::path file = dir.path / db::kDatabaseFileName;
  testing::MemoryKeychain keychain;
  testing::RecordingUrlOpener opener;
  testing::FixedClock clock;

  EngineEnvironment environment() {
    EngineEnvironment env;
    env.hardware = models::profile_for(16ull << 30, "x86_64");
    env.keychain = &keychain;
    env.url_opener = &opener;
    env.clock = &clock;
    return env;
  }
  std::unique_ptr<DesktopEngine> start() {
    auto made = DesktopEngine::new_file(file, environment());
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  void make_person() {
    auto engine = start();
    ASSERT_TRUE(engine->set_auth_session(session_of("u")));
    std::vector<LocalLibraryItem> items;
    for (int n = 0; n < 20; ++n) items.push_back(person_item(n));
    auto guard = engine->store.lock();
    ASSERT_TRUE((*guard)->upsert_library_items_batch(items));
  }
};

TEST_F(StoreDamage, DamageMetFirstByASignOutLocksNobodyOut) {
  make_person();
  overwrite_pages(file, {pages_of(file, "saved_items_content").back()});
  {
    auto engine = start();
    ASSERT_TRUE(engine->clear_auth_session());
    EXPECT_EQ(error_of(engine->set_auth_session(session_of("v"))), "");
  }
  auto engine = start();
  EXPECT_EQ(error_of(engine->set_auth_session(session_of("w"))), "");
}

}  // namespace
}  // namespace corvenly::engine
