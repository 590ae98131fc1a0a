#pragma once
// Fixtures of self-update tests: scratch folders, bundles in the release
// layout, real minisign keys and signatures, a signed release (archive and
// manifest), and a curl stand-in that answers release checks and downloads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "https/curl.hpp"
#include "support/files.hpp"
#include "updater/build_settings.hpp"
#include "updater/tools.hpp"

namespace corvenly::testing {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with everything in it.
struct ScratchDir {
  fs::path path;
  explicit ScratchDir(std::string_view prefix = "update-fixture");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// The identity the test bundles carry and the test tools require.
const updater::BundleIdentity& test_bundle_identity();

// The release the tests offer unless they say otherwise, and the one their
// bundles say they are.
inline constexpr std::string_view kTestReleaseVersion = "1.1.0";
inline constexpr std::uint64_t kTestReleaseBuild = 150;

// parent/name with Contents/Info.plist (identifier, team, executable
// "Corvenly", version and build), Contents/MacOS/Corvenly (the tests'
// bundle program, mode 0755), the page bridge beside it
// (Contents/MacOS/page-bridge/<module>, the tests' module) and
// Contents/Resources/marker holding `marker`.
fs::path make_test_bundle(const fs::path& parent, std::string_view marker, std::string name = "Corvenly.app",
                          const updater::BundleIdentity& identity = test_bundle_identity(),
                          std::string_view version = kTestReleaseVersion, std::uint64_t build = kTestReleaseBuild);

// What the bundle's program prints when it runs: its marker; nullopt when it
// does not run or fails.
std::optional<std::string> run_test_bundle(const fs::path& bundle);

// From now on the bundle's program, when it runs, writes "relaunched
// <arguments>" and a line feed to `file`.
void write_on_start(const fs::path& bundle, const fs::path& file);

// tar -czf archive -C from names...
void tar_gz(const fs::path& from, const fs::path& archive, const std::vector<std::string>& names);

struct MinisignKey {
  fs::path secret;
  std::string public_text;
};
// A password-less key pair made by /usr/bin/minisign.
MinisignKey make_minisign_key(const fs::path& dir, const std::string& name);
// The legacy ("Ed") signature document of the file.
std::string minisign_sign(const MinisignKey& key, const fs::path& file, const std::string& comment);

// A signed archive of one bundle and the manifest that offers it.
struct TestRelease {
  MinisignKey key;
  fs::path archive;
  std::string signature;
  // {"version":..,"build":..,"platforms":{<platform>:{"signature":..,"url":..}}}
  std::string manifest(std::string_view version, std::uint64_t build, std::string_view url,
                       std::string_view platform = "linux-x86_64", bool mandatory = false) const;
};
// Made in `dir` from a bundle with `marker`; with `on_start`, its program
// writes there when it runs (write_on_start).
TestRelease make_test_release(const fs::path& dir, std::string_view marker,
                              const std::optional<fs::path>& on_start = std::nullopt,
                              std::string_view version = kTestReleaseVersion,
                              std::uint64_t build = kTestReleaseBuild);

// The system tools with the release's key and the test identity.
updater::Tools test_tools(const TestRelease& release, const https::Curl& curl);

// A curl stand-in. Downloads ("-fsSL") copy the served archive to the "-o"
// file (exit 22 when none is served). Release checks write the body to the
// "-o" file and print the status line, the headers, an empty line and
// "\n<status>", or fail with the set exit code and standard error. Every
// call's arguments are recorded.
class FakeReleaseCurl {
 public:
  FakeReleaseCurl();
  const https::Curl& curl() const { return curl_; }

  void answer_release(std::string_view body, int status = 200, std::string_view header_lines = "");
  void fail_release(int exit_code, std::string_view stderr_text);
  void serve_archive(const fs::path& archive);
  // The argument lists of every call so far, oldest first.
  std::vector<std::vector<std::string>> calls() const;
  // Calls that were release checks (not downloads).
  std::vector<std::vector<std::string>> release_calls() const;

 private:
  ScratchDir dir_{"fake-curl"};
  fs::path script_;
  https::Curl curl_;
};

}  // namespace corvenly::testing
