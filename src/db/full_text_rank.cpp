/*
 * Ranks the matches of a one-phrase full-text query by splitting a rowid range across several
 * connections. RankReaders::open registers the SQL function phrase_weight on each connection,
 * which the ranking statement needs. RankReaders::rank then runs that statement once per range,
 * the first on the calling thread and the others on the pool, and merges the partial lists into
 * one order. Errors inside a range become an empty optional, and their text is dropped.
 */
#include "db/full_text_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <latch>
#include <string>
#include <utility>

#include <asio/post.hpp>

namespace corvenly::db {
namespace {

// bm25's constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// Called by FTS5 for each matched row. Leaving out the IDF keeps the order only while there is one
// phrase, because with several each term would carry its own factor.
void phrase_weight(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int, sqlite3_value**) {
  if (api->xPhraseCount(fts) != 1) {
    sqlite3_result_error(out, "phrase_weight: several phrases", -1);
    return;
  }
  // The table's average row length in tokens, once per query, as bm25 takes it.
  auto* average = static_cast<double*>(api->xGetAuxdata(fts, 0));
  // Null until this query has stored its average; later rows reuse the stored value and skip the
  // table totals.
  if (average == nullptr) {
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) {
      average = static_cast<double*>(sqlite3_malloc(sizeof(double)));
      if (average == nullptr) rc = SQLITE_NOMEM;
    }
    if (rc == SQLITE_OK) {
      *average = static_cast<double>(tokens) / static_cast<double>(rows);
      // FTS5 takes ownership here and frees the value with sqlite3_free, so it must come from
      // sqlite3_malloc.
      rc = api->xSetAuxdata(fts, average, sqlite3_free);
    }
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(out, rc);
      return;
    }
  }
  // bm25 adds each instance's column weight (1 here), so its frequency is
  // the instance count, exactly.
  int instances = 0;
  int length = 0;
  int rc = api->xInstCount(fts, &instances);
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &length);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return;
  }
  // The same expression, in the same order, as bm25's.
  const double freq = static_cast<double>(instances);
  const double D = static_cast<double>(length);
  // With 2 instances in a row of average length this is 4.4 / 3.2 = 1.375; at twice the average
  // length it is 4.4 / 4.1, about 1.07. Longer rows weigh less.
  sqlite3_result_double(out, (freq * (kK1 + 1.0)) / (freq + kK1 * (1 - kB + kB * D / *average)));
}

// FTS5 hands out its API through SQL: the address of api is bound as a pointer, and stepping the
// statement makes fts5() write to it. The type string must be exactly "fts5_api_ptr", or api stays
// null.
Result<fts5_api*> fts5_api_of(Connection& connection) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(connection.handle(), "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK && sqlite3_step(stmt) != SQLITE_ROW) rc = SQLITE_ERROR;
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) return fail(connection.error_message());
  if (api == nullptr) return fail("this SQLite has no full-text search");
  return api;
}

struct Ranked {
  std::int64_t rowid;
  double weight;
};

// DESC because a larger weight is a better match here, whereas FTS5's bm25() returns smaller
// numbers for better ones.
constexpr std::string_view kRangeRank =
    "SELECT rowid, phrase_weight(fts_library_items) AS w FROM fts_library_items "
    "WHERE fts_library_items MATCH ?1 AND rowid >= ?2 AND rowid <= ?3 ORDER BY w DESC LIMIT ?4";

// Both ends of the range are inclusive. Each range may return up to the full limit, since all the
// best rows can lie in one range.
Result<std::vector<Ranked>> rank_range(Connection& reader, std::string_view query, std::int64_t limit,
                                       std::int64_t first, std::int64_t last) {
  auto stmt = CORVENLY_TRY(reader.prepare(kRangeRank));
  CORVENLY_TRY_VOID(stmt.bind_text(1, query));
  CORVENLY_TRY_VOID(stmt.bind_int64(2, first));
  CORVENLY_TRY_VOID(stmt.bind_int64(3, last));
  CORVENLY_TRY_VOID(stmt.bind_int64(4, limit));
  std::vector<Ranked> out;
  while (CORVENLY_TRY(stmt.step())) {
    out.push_back({CORVENLY_TRY(stmt.column_int64(0)), CORVENLY_TRY(stmt.column_double(1))});
  }
  return out;
}

Result<void> register_phrase_weight(Connection& connection) {
  fts5_api* api = CORVENLY_TRY(fts5_api_of(connection));
  if (api->xCreateFunction(api, "phrase_weight", nullptr, phrase_weight, nullptr) != SQLITE_OK) {
    return fail(connection.error_message());
  }
  return ok();
}

}  // namespace

// One thread fewer than readers, as the caller of rank works too. With a single reader there is no
// pool, and rank never posts to it.
RankReaders::RankReaders(std::vector<Connection> readers) : readers_(std::move(readers)) {
  if (readers_.size() > 1) threads_ = std::make_unique<asio::thread_pool>(readers_.size() - 1);
}

RankReaders::RankReaders(RankReaders&&) noexcept = default;
RankReaders& RankReaders::operator=(RankReaders&&) noexcept = default;
// The pool's threads are joined before the connections they use close.
RankReaders::~RankReaders() { threads_.reset(); }

// All or nothing: one failed connection gives up the whole set, and so does a count of 0.
std::optional<RankReaders> RankReaders::open(const std::string& file_name, std::size_t count) {
  std::vector<Connection> readers;
  for (std::size_t i = 0; i < count; ++i) {
    auto reader = Connection::open(file_name);
    if (!reader || !reader->exec("PRAGMA query_only = 1") || !register_phrase_weight(*reader)) return std::nullopt;
    readers.push_back(std::move(*reader));
  }
  if (readers.empty()) return std::nullopt;
  return RankReaders(std::move(readers));
}

std::optional<std::vector<std::int64_t>> RankReaders::rank(std::string_view query, std::int64_t limit,
                                                           std::int64_t first_rowid, std::int64_t last_rowid) {
  if (first_rowid > last_rowid) return std::nullopt;
  // Even ranges, counted as unsigned so the widest span cannot overflow.
  const auto span = static_cast<std::uint64_t>(last_rowid) - static_cast<std::uint64_t>(first_rowid);
  const std::size_t ranges = std::min<std::uint64_t>(readers_.size(), span + 1);
  // Rounded up so the ranges cover the whole span. Rowids 1 to 10 on 4 readers give span 9 and
  // step 3: 1-3, 4-6, 7-9 and 10.
  const std::uint64_t step = span / ranges + 1;
  std::vector<std::vector<Ranked>> found(ranges);
  // Chars, not vector<bool>, whose packed bits would make threads write to the same byte. Each
  // task touches only its own k in readers_, found and failed, so no lock is needed.
  std::vector<char> failed(ranges, 0);
  auto run = [&](std::size_t k) {
    const std::uint64_t from = step * k;
    // Rounding up can leave the last ranges with nothing: 5 rowids on 4 readers give step 2, and k
    // = 3 would start at offset 6, past span 4. Such a range counts as empty, not as failed.
    if (from > span) return;
    const std::uint64_t to = std::min(span, from + step - 1);
    auto ranked = rank_range(readers_[k], query, limit, first_rowid + static_cast<std::int64_t>(from),
                             first_rowid + static_cast<std::int64_t>(to));
    if (ranked) {
      found[k] = std::move(*ranked);
    } else {
      failed[k] = 1;
    }
  };
  std::latch done(static_cast<std::ptrdiff_t>(ranges - 1));
  for (std::size_t k = 1; k < ranges; ++k) {
    asio::post(*threads_, [&run, &done, k] {
      run(k);
      done.count_down();
    });
  }
  run(0);
  // The posted tasks hold references to locals of this call, so it must not return before they
  // have all counted down. With one range the latch starts at 0 and this does not block.
  done.wait();
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return std::nullopt;
  std::vector<Ranked> all;
  for (auto& range : found) all.insert(all.end(), range.begin(), range.end());
  // Rows of equal weight come out in no fixed order, as std::sort is not stable.
  std::sort(all.begin(), all.end(), [](const Ranked& a, const Ranked& b) { return a.weight > b.weight; });
  // A negative limit means no limit to SQLite, and the cast turns it into a huge number, so
  // nothing is cut here either.
  if (all.size() > static_cast<std::size_t>(limit)) all.resize(static_cast<std::size_t>(limit));
  std::vector<std::int64_t> rowids;
  rowids.reserve(all.size());
  for (const auto& r : all) rowids.push_back(r.rowid);
  return rowids;
}

}  // namespace corvenly::db
