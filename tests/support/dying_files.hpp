#pragma once
// A file seam that kills its process part-way, for the crash tests of the
// folder work and of the sign-out.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/file_system.hpp"

namespace corvenly::testing {

// The real file system without flushes (a killed process, not a power cut);
// its process dies by SIGKILL at its `die_at`-th change (counting only
// changes beneath `only_under` when set), and a file write that dies there
// leaves half of its bytes behind.
class DyingFiles final : public vault::FileSystem {
 public:
  std::optional<std::size_t> die_at;
  std::optional<std::filesystem::path> only_under;

  vault::Io<std::optional<std::string>> hash_file(const std::filesystem::path& p) override {
    return real().hash_file(p);
  }
  vault::Io<std::optional<vault::FileIdentity>> entry(const std::filesystem::path& p) override {
    return real().entry(p);
  }
  vault::Io<void> create_directories(const std::filesystem::path& p) override {
    change(p);
    return real().create_directories(p);
  }
  vault::Io<void> write_new_file(const std::filesystem::path& p, std::string_view bytes) override {
    const bool dies = counted(p) && die_at && changes_ == *die_at;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(vault::io_error_from_errno(errno));
    const std::size_t size = dies ? bytes.size() / 2 : bytes.size();
    const bool full = ::write(fd, bytes.data(), size) == static_cast<ssize_t>(size);
    ::close(fd);
    change(p);
    if (!full) return std::unexpected(vault::io_error_from_errno(EIO));
    return {};
  }
  vault::Io<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    change(to);
    return real().rename(from, to);
  }
  vault::Io<void> sync_directory(const std::filesystem::path&) override { return {}; }
  vault::Io<void> remove_file(const std::filesystem::path& p) override {
    change(p);
    return real().remove_file(p);
  }
  vault::Io<void> remove_directory(const std::filesystem::path& p) override {
    change(p);
    return real().remove_directory(p);
  }
  vault::Io<std::vector<std::string>> regular_files(const std::filesystem::path& p) override {
    return real().regular_files(p);
  }

 private:
  static vault::RealFileSystem& real() { return vault::RealFileSystem::instance(); }
  bool counted(const std::filesystem::path& p) const {
    if (!only_under) return true;
    const auto rel = p.lexically_relative(*only_under);
    return !rel.empty() && *rel.begin() != "..";
  }
  void change(const std::filesystem::path& p) {
    if (counted(p) && die_at && changes_++ == *die_at) ::raise(SIGKILL);
  }
  std::size_t changes_ = 0;
};

}  // namespace corvenly::testing
