#pragma once
// Whole-file reads and writes for test fixtures; a missing file reads as "",
// and so does one that goes while it is read (a /proc file of a process that
// ends meanwhile, whose read fails with ESRCH).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

namespace corvenly::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return "";
  }
}

// Replaces the file, making its parent folders first.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A shell script the owner may run: "#!/bin/sh" then `body`.
inline std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Every entry below root, relative, "/"-separated, folders marked with a
// final "/" (a link to a folder is not one); a missing root holds nothing.
inline std::set<std::string> tree(const std::filesystem::path& root) {
  std::set<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Lexically: a link is listed under its own name, not its target's.
    std::string rel = e.path().lexically_relative(root).generic_string();
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    out.insert(rel);
  }
  return out;
}

}  // namespace corvenly::testing
