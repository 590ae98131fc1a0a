#pragma once
// A private scratch folder (mode 0700), removed with everything in it. Its
// path is canonical, so it compares equal to paths the code resolves.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvenly::testing {

struct TempDir {
  std::filesystem::path path;

  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "corvenly-test-XXXXXX").string();
    const char* made = ::mkdtemp(templ.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path = std::filesystem::canonical(made);
  }
  // Tests may leave the folder itself unwritable; give it back first.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace corvenly::testing
