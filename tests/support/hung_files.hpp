#pragma once
// The real file system, but a folder that never answers until released (a
// network mount that hung): the first look at a file waits.
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/file_system.hpp"

namespace corvenly::testing {

class HungFiles final : public vault::FileSystem {
 public:
  std::promise<void> entered;
  void release() { released_.set_value(); }

  vault::Io<std::optional<std::string>> hash_file(const std::filesystem::path& p) override {
    hang();
    return real().hash_file(p);
  }
  vault::Io<std::optional<vault::FileIdentity>> entry(const std::filesystem::path& p) override {
    hang();
    return real().entry(p);
  }
  vault::Io<void> create_directories(const std::filesystem::path& p) override { return real().create_directories(p); }
  vault::Io<void> write_new_file(const std::filesystem::path& p, std::string_view bytes) override {
    return real().write_new_file(p, bytes);
  }
  vault::Io<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override { return real().rename(from, to); }
  vault::Io<void> sync_directory(const std::filesystem::path& p) override { return real().sync_directory(p); }
  vault::Io<void> remove_file(const std::filesystem::path& p) override { return real().remove_file(p); }
  vault::Io<void> remove_directory(const std::filesystem::path& p) override { return real().remove_directory(p); }
  vault::Io<std::vector<std::string>> regular_files(const std::filesystem::path& p) override { return real().regular_files(p); }

 private:
  static vault::RealFileSystem& real() { return vault::RealFileSystem::instance(); }
  void hang() {
    if (hung_.exchange(true)) return;
    entered.set_value();
    released_future_.wait();
  }
  std::atomic<bool> hung_{false};
  std::promise<void> released_;
  std::shared_future<void> released_future_ = released_.get_future().share();
};

}  // namespace corvenly::testing
