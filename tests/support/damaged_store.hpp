#pragma once
// Damage made to a store file by hand, as a failing disk or a write cut short
// would leave it: the pages a table or index lies on (from `dbstat`), and
// those pages overwritten.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace corvenly::testing {

// The pages of `table` (a table or an index) in the store file, in order;
// empty when the file cannot be read.
inline std::vector<std::uint64_t> store_pages(const std::filesystem::path& file, std::string_view table) {
  auto connection = db::Connection::open(file.string());
  std::vector<std::uint64_t> pages;
  if (!connection) return pages;
  auto stmt = connection->prepare("SELECT pageno FROM dbstat WHERE name = ?1 ORDER BY pageno");
  if (!stmt || !stmt->bind_text(1, table)) return pages;
  while (stmt->step().value_or(false)) pages.push_back(static_cast<std::uint64_t>(*stmt->column_int64(0)));
  return pages;
}

// The root page of `table` in the store file; 0 when it cannot be read.
inline std::uint64_t root_page(const std::filesystem::path& file, std::string_view table) {
  auto connection = db::Connection::open(file.string());
  if (!connection) return 0;
  auto stmt = connection->prepare("SELECT rootpage FROM sqlite_master WHERE name = ?1");
  if (!stmt || !stmt->bind_text(1, table) || !stmt->step().value_or(false)) return 0;
  return static_cast<std::uint64_t>(stmt->column_int64(0).value_or(0));
}

// The leaf pages of `table`, in order.
inline std::vector<std::uint64_t> leaf_pages(const std::filesystem::path& file, std::string_view table) {
  auto connection = db::Connection::open(file.string());
  std::vector<std::uint64_t> pages;
  if (!connection) return pages;
  auto stmt =
      connection->prepare("SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno");
  if (!stmt || !stmt->bind_text(1, table)) return pages;
  while (stmt->step().value_or(false)) pages.push_back(static_cast<std::uint64_t>(*stmt->column_int64(0)));
  return pages;
}

// The file cut short before `page`: it and every page after it missing.
inline void cut_before(const std::filesystem::path& file, std::uint64_t page) {
  std::filesystem::resize_file(file, (page - 1) * 4096);
}

// The file's first bytes, which name it an SQLite database, overwritten:
// SQLite then says it is no database at all.
inline void overwrite_header(const std::filesystem::path& file) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  const std::string junk(16, 'x');
  out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// Overwrites whole 4 KiB pages with junk, or (torn) the second half of each
// with zeros, as a write cut short would leave it.
inline void overwrite_pages(const std::filesystem::path& file, const std::vector<std::uint64_t>& pages,
                            bool torn = false) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  const std::string junk(4096, 'x');
  const std::string zeros(2048, '\0');
  for (const auto page : pages) {
    if (torn) {
      out.seekp(static_cast<std::streamoff>((page - 1) * 4096 + 2048));
      out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    } else {
      out.seekp(static_cast<std::streamoff>((page - 1) * 4096));
      out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  }
}

}  // namespace corvenly::testing
