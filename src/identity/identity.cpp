/*
 * Computes the build number, the sign-in origin, the identity line and the support folder from the
 * linked constants and a little of the environment. The folder takes two steps: locating it
 * touches no folder and picks HOME or a per-user root in the temporary folder, and
 * ensure_support_dir then creates it. Whether private_root is set chooses the walk: by path below
 * HOME, where links are followed, or by descriptor below the shared temporary folder, where they
 * are refused.
 */
#include "identity/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace corvenly::identity {
namespace {

constexpr std::string_view kSupportParent = "Library/Application Support";
constexpr mode_t kPrivateMode = 0700;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string create_failed(const std::filesystem::path& path, int err) {
  return "Could not create the support folder " + path.string() + ": " + errno_text(err) + ".";
}

// Like create_directories, but every folder it makes is 0700.
Result<void> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder and is kept.
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Another process may make the folder after the stat above, so EEXIST is no failure. A plain
    // file in the way also gets past here, and is caught by the next mkdir or the check after the
    // loop.
    if (::mkdir(prefix.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
      return fail(create_failed(prefix, errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(create_failed(dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(create_failed(dir, ENOTDIR));
  return ok();
}

// The shared temporary folder is writable by every user, so the root there
// must be ours alone before anything below it is trusted, and the walk below
// it goes through descriptors that never follow a link.
Result<void> create_below_private_root(const std::filesystem::path& root,
                                       const std::filesystem::path& dir) {
  const std::string refused =
      "The temporary support folder " + root.string() + " is not a private folder of this user.";
  if (::mkdir(root.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
    return fail(create_failed(root, errno));
  }
  // The checks below look at this descriptor, not the name, so the folder checked is the very one
  // the walk starts from even if the name is replaced meanwhile.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(refused);
  struct stat st {};
  // The mask 077 covers the group and other bits: mode 0700 passes, 0750 is refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return fail(refused);
  }
  // This compares text alone. For dir equal to root it gives ".", which the loop skips; for a dir
  // beside the root it starts with "..", which the loop refuses; it is empty when no relative path
  // exists, such as between an absolute and a relative one.
  const auto below = dir.lexically_relative(root);
  if (below.empty() && dir != root) return fail(create_failed(dir, EINVAL));
  std::filesystem::path walked = root;
  for (const auto& part : below) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    if (part == "..") return fail(create_failed(walked, EINVAL));
    if (::mkdirat(fd.get(), part.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
      return fail(create_failed(walked, errno));
    }
    // Each step opens its folder relative to the parent already held, so swapping a folder higher
    // up cannot redirect the walk. An existing link or plain file, let through by EEXIST above,
    // fails here.
    const int next = ::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(create_failed(walked, errno));
    fd.reset(next);
  }
  return ok();
}

std::filesystem::path system_temp_dir() {
  std::error_code ec;
  // The error_code form does not throw when TMPDIR names no folder; "/tmp" is used then.
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return "/tmp";
  return dir;
}

}  // namespace

std::uint64_t parse_build_number(std::string_view text) {
  std::string_view digits = text::trim(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit of 5 still fits, giving 2^64 - 1, while 6 gives 0.
    if (value > (kMax - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

std::uint64_t build_number() { return parse_build_number(BUILD); }

std::string resolve_api_origin(std::optional<std::string_view> requested) {
  if (requested) {
    const std::string_view trimmed = text::trim(*requested);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(API_ORIGIN);
}

std::string describe(const IdentityFields& fields) {
  std::string redirect(text::trim(fields.signed_in_url));
  if (redirect.empty()) redirect = std::string(fields.url_scheme) + "://auth-callback";
  std::string line;
  line.append(fields.bundle_identifier).append(" ");
  line.append(fields.url_scheme).append(" ");
  line.append(fields.api_origin).append(" ");
  line.append(redirect).append(" ");
  line.append(fields.release_channel).append(" ");
  line.append(std::to_string(parse_build_number(fields.build)));
  return line;
}

std::string describe() { return describe(IdentityFields{}); }

SupportDirLocation locate_support_dir(const std::optional<std::string>& home,
                                      const std::filesystem::path& temp_dir, uid_t uid) {
  const auto tail = std::filesystem::path(kSupportParent) / std::string(BUNDLE_IDENTIFIER);
  if (home && text::is_valid_utf8(*home)) {
    return {std::filesystem::path(*home) / tail, std::nullopt};
  }
  // With "/tmp" and user id 501 the root is "/tmp/corvenly-501".
  auto root = temp_dir / ("corvenly-" + std::to_string(uid));
  return {root / tail, root};
}

SupportDirLocation support_dir_location() {
  std::optional<std::string> home;
  // An unset HOME stays nullopt, which differs from an empty one; the text is copied, so later
  // changes to the environment do not reach it.
  if (const char* value = std::getenv("HOME")) home = value;
  return locate_support_dir(home, system_temp_dir(), ::geteuid());
}

std::filesystem::path app_support_dir() { return support_dir_location().dir; }

Result<void> ensure_support_dir(const SupportDirLocation& location) {
  if (location.private_root) return create_below_private_root(*location.private_root, location.dir);
  return create_private_dirs(location.dir);
}

Result<std::filesystem::path> ensure_support_dir() {
  auto location = support_dir_location();
  CORVENLY_TRY_VOID(ensure_support_dir(location));
  return location.dir;
}

}  // namespace corvenly::identity
