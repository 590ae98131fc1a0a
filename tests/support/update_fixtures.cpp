/*
 * Builds what a self-update test needs on disk: a bundle, its tar.gz archive, a minisign signature
 * and the manifest that offers it, using the system's tar and minisign. make_test_release() runs
 * the bundle, archive and signing steps in order, and test_tools() hands the same key and identity
 * to the updater so that both sides match. FakeReleaseCurl is a shell script that reads its
 * answers from files in its scratch folder on each run, so a test can change them between calls
 * without rewriting the script.
 */
#include "support/update_fixtures.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/json_record.hpp"
#include "common/process.hpp"

namespace corvenly::testing {
namespace {

void run_or_throw(const std::string& program, std::vector<std::string> args) {
  auto out = process::SystemRunner::instance().run({program, std::move(args), std::nullopt, std::nullopt});
  if (!out) throw std::runtime_error(program + ": " + out.error());
  if (!out->success()) throw std::runtime_error(program + ": " + out->stderr_text);
}

// Splits NUL-separated arguments, calls separated by a line of "\x01".
std::vector<std::vector<std::string>> read_calls(const fs::path& file) {
  std::vector<std::vector<std::string>> calls;
  const std::string all = read_file(file);
  std::vector<std::string> current;
  std::size_t at = 0;
  while (at < all.size()) {
    // The marker counts only where an argument would begin. The bytes "-o", NUL, "x", NUL, \x01
    // give one call {"-o", "x"}; arguments with no marker after them are not returned.
    if (all[at] == '\x01') {
      calls.push_back(std::move(current));
      current.clear();
      ++at;
      continue;
    }
    const auto end = all.find('\0', at);
    if (end == std::string::npos) break;
    current.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return calls;
}

}  // namespace

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp() replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

const updater::BundleIdentity& test_bundle_identity() {
  static const updater::BundleIdentity identity{"com.corvenly.desktop.test", "TESTTEAM01"};
  return identity;
}

fs::path make_test_bundle(const fs::path& parent, std::string_view marker, std::string name,
                          const updater::BundleIdentity& identity, std::string_view version, std::uint64_t build) {
  const fs::path bundle = parent / name;
  // The values go into the XML unescaped, so they must not hold characters such as < or &. The
  // defaults give a short version of 1.1.0 and a bundle version of 150.
  write_file(bundle / "Contents" / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "  <key>CFBundleIdentifier</key>\n  <string>" + identity.bundle_identifier + "</string>\n"
             "  <key>CFBundleExecutable</key>\n  <string>Corvenly</string>\n"
             "  <key>CorvenlyTeamIdentifier</key>\n  <string>" + identity.team_identifier + "</string>\n"
             "  <key>CFBundleShortVersionString</key>\n  <string>" + std::string(version) + "</string>\n"
             "  <key>CFBundleVersion</key>\n  <string>" + std::to_string(build) + "</string>\n"
             "</dict>\n</plist>\n");
  const fs::path macos = bundle / "Contents" / "MacOS";
  const fs::path bridge = macos / std::string(updater::kPageBridgeFolder);
  fs::create_directories(bridge);
  fs::copy_file(CORVENLY_TEST_BUNDLE_PROGRAM, macos / "Corvenly", fs::copy_options::overwrite_existing);
  fs::permissions(macos / "Corvenly", fs::perms(0755));
  fs::copy_file(CORVENLY_TEST_BUNDLE_MODULE, bridge / std::string(updater::kPageBridgeFile),
                fs::copy_options::overwrite_existing);
  write_file(bundle / "Contents" / "Resources" / "marker", marker);
  return bundle;
}

std::optional<std::string> run_test_bundle(const fs::path& bundle) {
  auto out = process::SystemRunner::instance().run(
      {(bundle / "Contents" / "MacOS" / "Corvenly").string(), {}, std::nullopt, std::nullopt});
  if (!out || !out->success()) return std::nullopt;
  return out->stdout_text;
}

void write_on_start(const fs::path& bundle, const fs::path& file) {
  write_file(bundle / "Contents" / "Resources" / "on-start", file.string());
}

void tar_gz(const fs::path& from, const fs::path& archive, const std::vector<std::string>& names) {
  // -C makes the names relative to `from`, so the entries start at Corvenly.app and carry no path
  // of the scratch folder.
  std::vector<std::string> args = {"-czf", archive.string(), "-C", from.string()};
  args.insert(args.end(), names.begin(), names.end());
  run_or_throw("/usr/bin/tar", args);
}

MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
  const fs::path pub = dir / (name + ".pub");
  const fs::path sec = dir / (name + ".key");
  // -W leaves the secret key without a password, so signing does not stop to ask. Without -f
  // minisign refuses to overwrite a key, so a name can be used once per folder.
  run_or_throw("/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()});
  return {sec, read_file(pub)};
}

std::string minisign_sign(const MinisignKey& key, const fs::path& file, const std::string& comment) {
  // The signature is written beside the signed file (x.tar.gz gives x.tar.gz.minisig) and removed
  // once read, so only its text remains.
  const fs::path sig = file.string() + ".minisig";
  run_or_throw("/usr/bin/minisign",
               {"-S", "-l", "-s", key.secret.string(), "-m", file.string(), "-x", sig.string(), "-t", comment});
  std::string text = read_file(sig);
  fs::remove(sig);
  return text;
}

std::string TestRelease::manifest(std::string_view version, std::uint64_t build, std::string_view url,
                                  std::string_view platform, bool mandatory) const {
  json::OrderedJson artifact;
  // The signature is the archive's, while version, build and url are whatever the caller passes,
  // so a manifest can disagree with the bundle inside.
  artifact["signature"] = signature;
  artifact["url"] = std::string(url);
  json::OrderedJson body;
  body["version"] = std::string(version);
  body["build"] = build;
  // The minimum is far above the default release 1.1.0, so a bundle of that version falls below
  // it.
  if (mandatory) body["min_supported_version"] = "99.0.0";
  body["platforms"][std::string(platform)] = artifact;
  return json::dump(body);
}

TestRelease make_test_release(const fs::path& dir, std::string_view marker, const std::optional<fs::path>& on_start,
                              std::string_view version, std::uint64_t build) {
  TestRelease release;
  release.key = make_minisign_key(dir, "release");
  const fs::path source = dir / "release-src";
  const fs::path bundle = make_test_bundle(source, marker, "Corvenly.app", test_bundle_identity(), version, build);
  // Has to come before tar_gz(), or the file would be missing from the archive; signing comes last
  // because the signature covers the archive's final bytes.
  if (on_start) write_on_start(bundle, *on_start);
  release.archive = dir / "Corvenly.app.tar.gz";
  tar_gz(source, release.archive, {"Corvenly.app"});
  release.signature = minisign_sign(release.key, release.archive, "timestamp:1767225600\tfile:Corvenly.app.tar.gz");
  return release;
}

updater::Tools test_tools(const TestRelease& release, const https::Curl& curl) {
  updater::Tools tools = updater::Tools::system();
  tools.curl = curl;
  tools.public_key = release.key.public_text;
  tools.identity = test_bundle_identity();
  return tools;
}

FakeReleaseCurl::FakeReleaseCurl()
    : script_(dir_.path / "curl"), curl_(process::SystemRunner::instance(), script_.string()) {
  // Arguments are logged before they are parsed, so failed calls are recorded too. A set
  // release_exit wins over a stored body, and with no status stored a check answers 204. With
  // status 200 and no headers the output is "HTTP/1.1 200 X\r\n\r\n\n200". Downloads look only at
  // the archive file, so fail_release() does not affect them.
  write_file(script_,
             "#!/bin/sh\n"
             "d='" + dir_.path.string() + "'\n"
             "printf '%s\\0' \"$@\" >> \"$d/calls\"; printf '\\001' >> \"$d/calls\"\n"
             "out=; download=0\n"
             "while [ $# -gt 0 ]; do\n"
             "  case \"$1\" in -o) out=\"$2\"; shift;; -fsSL) download=1;; esac\n"
             "  shift\n"
             "done\n"
             "if [ $download = 1 ]; then\n"
             "  if [ ! -e \"$d/archive\" ]; then echo 'curl: (22) The requested URL returned error: 404' >&2; exit 22; fi\n"
             "  cat \"$d/archive\" > \"$out\"; exit 0\n"
             "fi\n"
             "if [ -e \"$d/release_exit\" ]; then cat \"$d/release_stderr\" >&2; exit $(cat \"$d/release_exit\"); fi\n"
             "if [ -e \"$d/release_body\" ]; then cat \"$d/release_body\" > \"$out\"; fi\n"
             "status=$(cat \"$d/release_status\" 2>/dev/null || echo 204)\n"
             "printf 'HTTP/1.1 %s X\\r\\n' \"$status\"\n"
             "if [ -e \"$d/release_headers\" ]; then cat \"$d/release_headers\"; fi\n"
             "printf '\\r\\n\\n%s' \"$status\"\n");
  fs::permissions(script_, fs::perms(0755));
}

void FakeReleaseCurl::answer_release(std::string_view body, int status, std::string_view header_lines) {
  // The script tests release_exit first, so an earlier fail_release() would hide this answer if
  // the file stayed; removing an absent file is no error. Header lines are printed as given, so
  // each needs its own "\r\n".
  fs::remove(dir_.path / "release_exit");
  write_file(dir_.path / "release_body", body);
  write_file(dir_.path / "release_status", std::to_string(status));
  write_file(dir_.path / "release_headers", header_lines);
}

void FakeReleaseCurl::fail_release(int exit_code, std::string_view stderr_text) {
  write_file(dir_.path / "release_exit", std::to_string(exit_code));
  write_file(dir_.path / "release_stderr", stderr_text);
}

void FakeReleaseCurl::serve_archive(const fs::path& archive) {
  fs::copy_file(archive, dir_.path / "archive", fs::copy_options::overwrite_existing);
}

std::vector<std::vector<std::string>> FakeReleaseCurl::calls() const { return read_calls(dir_.path / "calls"); }

std::vector<std::vector<std::string>> FakeReleaseCurl::release_calls() const {
  std::vector<std::vector<std::string>> out;
  for (auto& call : calls()) {
    // Only the first argument is looked at, while the script finds -fsSL anywhere, so a download
    // has to pass it first to be left out here.
    if (call.empty() || call.front() != "-fsSL") out.push_back(call);
  }
  return out;
}

}  // namespace corvenly::testing
