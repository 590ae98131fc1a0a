#pragma once
// Ranking a one-phrase full-text query over the rowid ranges of the table in
// parallel, each range on its own read connection to the store's file.
//
// bm25's score of a row for a one-phrase query is the phrase's IDF (the same
// for every row of the query) times a weight of the row's own counts: how
// often the phrase occurs in it and its length against the table's average.
// So the rows ordered by that weight, highest first, are the rows ordered by
// bm25, best first, with equal scores still together; and the weight needs
// nothing from other rows. bm25 itself counts the phrase's rows over the
// whole table before its first score, which every range would pay again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>

#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace corvenly::db {

// Read-only connections to one store file, each with phrase_weight (for the
// row being matched, bm25's term of the query's one phrase without the IDF
// factor, computed as bm25 computes it: k1 = 1.2, b = 0.75, every column
// weighted 1; a query of several phrases fails), and a thread for each but
// the first (the caller ranks the first range).
class RankReaders {
 public:
  // None when any connection cannot be opened or set up.
  static std::optional<RankReaders> open(const std::string& file_name, std::size_t count);

  RankReaders(RankReaders&&) noexcept;
  RankReaders& operator=(RankReaders&&) noexcept;
  ~RankReaders();

  // The rowids of fts_library_items that the query matches, best bm25
  // first, at most `limit`, ranked over [first_rowid, last_rowid] split
  // evenly across the readers. Owners are not looked at. None when a reader
  // fails in any way (a query of several phrases, a syntax error, a busy
  // file): the caller then ranks with bm25 on its own connection, which
  // gives the canonical errors. Each range is read in its own transaction,
  // so the ranges see one state only when nothing commits meanwhile: the
  // caller checks that.
  std::optional<std::vector<std::int64_t>> rank(std::string_view query, std::int64_t limit,
                                                std::int64_t first_rowid, std::int64_t last_rowid);

 private:
  RankReaders(std::vector<Connection> readers);
  std::vector<Connection> readers_;
  std::unique_ptr<asio::thread_pool> threads_;
};

}  // namespace corvenly::db
