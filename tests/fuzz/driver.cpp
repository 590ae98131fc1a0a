// The fuzz driver. Without input files it replays each target's seed corpus
// (<corpus>/<target>/*) and then runs a fixed number of mutations of those
// seeds, drawn from a fixed seed, so every run tries the same inputs. It
// fails on a crash, a sanitizer report, a failed property, or an input that
// takes longer than the limit. With input files it runs one target once on
// each, as afl++ calls it (`--target url @@`) and to replay a saved input.
// A failing input is written to the artifact folder first.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVENLY_FUZZ_SANITIZED 1
#include <sanitizer/common_interface_defs.h>
#endif

#include "fuzz/targets.hpp"

namespace fs = std::filesystem;
using corvenly::fuzz::Target;

namespace {

// An input that takes more processor time than this fails the run. Inputs
// are up to a target's maximum size (256 KiB by default): a reader quadratic
// in the number of values takes several seconds there, a linear one a few
// hundred milliseconds under the sanitizers. Processor time, not wall time,
// so a busy machine does not fail the run. An input still running after the
// hang limit (wall time) is cut off by an alarm.
constexpr auto kDefaultSlowLimit = std::chrono::milliseconds(2000);
constexpr unsigned kHangSeconds = 30;
constexpr std::uint64_t kDefaultMutations = 3000;
constexpr std::uint64_t kDefaultSeed = 20240917;

// --- Where a failing input goes --------------------------------------------

// The input being run, for the handlers that save it. Set before each call.
const std::uint8_t* g_input = nullptr;
std::size_t g_input_size = 0;
char g_artifact_path[4096] = {};

// Async-signal-safe: open, write, close and a message.
void save_current_input() {
  if (g_artifact_path[0] == '\0') return;
  const int fd = ::open(g_artifact_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < g_input_size) {
      const ssize_t n = ::write(fd, g_input + done, g_input_size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  constexpr char kSaved[] = "fuzz: failing input saved as ";
  (void)!::write(STDERR_FILENO, kSaved, sizeof kSaved - 1);
  (void)!::write(STDERR_FILENO, g_artifact_path, std::strlen(g_artifact_path));
  (void)!::write(STDERR_FILENO, "\n", 1);
}

void on_fatal_signal(int signal) {
  if (signal == SIGALRM) {
    constexpr char kHang[] = "fuzz: input still running after the hang limit\n";
    (void)!::write(STDERR_FILENO, kHang, sizeof kHang - 1);
  }
  save_current_input();
  ::signal(signal, SIG_DFL);
  ::raise(signal == SIGALRM ? SIGABRT : signal);
}

void install_handlers() {
  // The sanitizers handle faults themselves and call back before they exit.
#ifdef CORVENLY_FUZZ_SANITIZED
  __sanitizer_set_death_callback(save_current_input);
  const int signals[] = {SIGABRT, SIGALRM};
#else
  const int signals[] = {SIGABRT, SIGALRM, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
#endif
  for (const int signal : signals) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ull;
  for (const unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// An empty folder keeps nothing (the input is a file already).
void set_artifact_path(const fs::path& folder, std::string_view target, std::string_view input) {
  if (folder.empty()) {
    g_artifact_path[0] = '\0';
    return;
  }
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(input)));
  const std::string path = (folder / (std::string(target) + "-" + hash)).string();
  std::snprintf(g_artifact_path, sizeof g_artifact_path, "%s", path.c_str());
}

// --- Running one input -------------------------------------------------------

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct Timing {
  std::chrono::nanoseconds slowest{0};
  std::size_t slowest_size = 0;
};

// Runs the input; false (after saving it) when it was slower than the limit.
bool run_one(const Target& target, const std::string& input, const fs::path& artifacts,
             std::chrono::milliseconds slow_limit, Timing& timing) {
  set_artifact_path(artifacts, target.name, input);
  g_input = reinterpret_cast<const std::uint8_t*>(input.data());
  g_input_size = input.size();
  ::alarm(kHangSeconds);
  const auto start = thread_cpu_time();
  target.run(g_input, g_input_size);
  const auto took = thread_cpu_time() - start;
  ::alarm(0);
  if (took > timing.slowest) {
    timing.slowest = took;
    timing.slowest_size = input.size();
  }
  if (took > slow_limit) {
    std::fprintf(stderr, "fuzz %.*s: an input of %zu bytes took %lld ms of processor time (limit %lld ms)\n",
                 static_cast<int>(target.name.size()), target.name.data(), input.size(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                 static_cast<long long>(slow_limit.count()));
    save_current_input();
    return false;
  }
  return true;
}

// --- Mutations ---------------------------------------------------------------

class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<std::string>& corpus, std::size_t max_size)
      : rng_(seed), corpus_(corpus), max_size_(max_size) {
    // Quoted strings of the seeds (keys, event types, schemes) become tokens.
    for (const auto& seed_input : corpus) {
      for (std::size_t at = seed_input.find('"'); at != std::string::npos;) {
        const std::size_t end = seed_input.find('"', at + 1);
        if (end == std::string::npos) break;
        if (end - at <= 40) tokens_.push_back(seed_input.substr(at, end - at + 1));
        at = seed_input.find('"', end + 1);
      }
    }
    for (const char* token : kTokens) tokens_.emplace_back(token);
    std::sort(tokens_.begin(), tokens_.end());
    tokens_.erase(std::unique(tokens_.begin(), tokens_.end()), tokens_.end());
  }

  std::string next() {
    std::string input = corpus_.empty() ? std::string() : corpus_[below(corpus_.size())];
    const std::size_t steps = 1 + below(4) + (below(4) == 0 ? below(8) : 0);
    for (std::size_t i = 0; i < steps; ++i) mutate(input);
    if (input.size() > max_size_) input.resize(max_size_);
    return input;
  }

 private:
  static constexpr const char* kTokens[] = {
      "{", "}", "[", "]", ",", ":", "\"", "\\", "\\\"", "\\u0000", "\\ud800", "\\udfff", "\\u00e9",
      "null", "true", "false", "0", "-0", "-1", "1.5", "1e308", "1e400", "-1e400", "4294967296",
      "9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616",
      "%", "%00", "%2F", "%2e%2e", "%ff", "%C3%A9", "/", "//", "/./", "/../", "?", "#", "&", "=", "@",
      ":", "[::1]", "\t", "\n", "\r\n", " ", "\xc2\xa0", "\xe2\x80\x83", "\xef\xbb\xbf", "\xff", "\xc0\x80",
      "corvenly://", "corvenly://auth-callback", "https://", "file:", "untrusted comment:",
      "trusted comment: ", "RWT", "==", "+", "-", "_"};

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  // How many copies a repeat makes: mostly few, sometimes enough to fill.
  std::size_t repeats(std::size_t unit) {
    static constexpr std::size_t kCounts[] = {1, 2, 3, 8, 64, 1024, 100000};
    return std::min(kCounts[below(std::size(kCounts))], max_size_ / std::max<std::size_t>(unit, 1));
  }

  // [begin, end) of the bracketed value opening at `open`, strings skipped;
  // npos when it does not close.
  static std::size_t closing(const std::string& s, std::size_t open) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = open; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string::npos;
  }

  void mutate(std::string& s) {
    const std::size_t size = s.size();
    switch (below(10)) {
      case 0:  // flip a bit
        if (size > 0) s[below(size)] ^= static_cast<char>(1u << below(8));
        break;
      case 1: {  // an interesting byte
        static constexpr char kBytes[] = {'\0', '\x01', '\x7f', '\x80', '\xff', '"', '\\', '{', '[', '}', ']', '%', '/', ' '};
        if (size > 0) s[below(size)] = kBytes[below(sizeof kBytes)];
        break;
      }
      case 2: {  // random bytes
        std::string bytes(1 + below(8), '\0');
        for (auto& c : bytes) c = static_cast<char>(below(256));
        s.insert(below(size + 1), bytes);
        break;
      }
      case 3:  // erase a range
        if (size > 0) {
          const std::size_t at = below(size);
          s.erase(at, 1 + below(std::min<std::size_t>(size - at, 32)));
        }
        break;
      case 4:  // a token
      case 5:
        s.insert(below(size + 1), tokens_[below(tokens_.size())]);
        break;
      case 6: {  // a piece of another seed
        if (corpus_.empty()) break;
        const std::string& other = corpus_[below(corpus_.size())];
        if (other.empty()) break;
        const std::size_t at = below(other.size());
        s.insert(below(size + 1), other.substr(at, 1 + below(other.size() - at)));
        break;
      }
      case 7: {  // a bracketed value repeated after itself, comma-separated
        std::vector<std::size_t> opens;
        for (std::size_t i = 0; i < size; ++i) {
          if (s[i] == '{' || s[i] == '[') opens.push_back(i);
        }
        if (opens.empty()) break;
        const std::size_t open = opens[below(opens.size())];
        const std::size_t end = closing(s, open);
        if (end == std::string::npos) break;
        const std::string unit = "," + s.substr(open, end - open);
        std::string copies;
        for (std::size_t n = repeats(unit.size()); n > 0 && copies.size() + s.size() < max_size_; --n) copies += unit;
        s.insert(end, copies);
        break;
      }
      case 8: {  // a range repeated
        if (size == 0) break;
        const std::size_t at = below(size);
        const std::string unit = s.substr(at, 1 + below(std::min<std::size_t>(size - at, 64)));
        std::string copies;
        for (std::size_t n = repeats(unit.size()); n > 0 && copies.size() + s.size() < max_size_; --n) copies += unit;
        s.insert(at, copies);
        break;
      }
      case 9: {  // a number replaced
        std::vector<std::size_t> digits;
        for (std::size_t i = 0; i < size; ++i) {
          if (s[i] >= '0' && s[i] <= '9' && (i == 0 || s[i - 1] < '0' || s[i - 1] > '9')) digits.push_back(i);
        }
        if (digits.empty()) break;
        const std::size_t at = digits[below(digits.size())];
        std::size_t end = at;
        while (end < size && s[end] >= '0' && s[end] <= '9') ++end;
        static constexpr const char* kNumbers[] = {"0", "-1", "255", "256", "4294967296", "9223372036854775808",
                                                   "18446744073709551615", "18446744073709551616", "1e400", "0.5"};
        s.replace(at, end - at, kNumbers[below(std::size(kNumbers))]);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  const std::vector<std::string>& corpus_;
  std::size_t max_size_;
  std::vector<std::string> tokens_;
};

// --- The runs ------------------------------------------------------------------

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> load_corpus(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> corpus;
  for (const auto& file : files) corpus.push_back(read_whole(file));
  return corpus;
}

struct Options {
  std::vector<std::string> targets;
  fs::path corpus = CORVENLY_FUZZ_CORPUS;
  fs::path artifacts = ".";
  std::uint64_t mutations = kDefaultMutations;
  std::uint64_t seed = kDefaultSeed;
  std::chrono::milliseconds slow_limit = kDefaultSlowLimit;
  std::vector<fs::path> inputs;
};

int usage() {
  std::fprintf(stderr,
               "usage: fuzz_driver [--target NAME]... [--corpus DIR] [--mutations N] [--seed N]\n"
               "                   [--slow-ms N] [--artifacts DIR] [INPUT...]\n"
               "targets:");
  for (const auto& target : corvenly::fuzz::targets()) {
    std::fprintf(stderr, " %.*s", static_cast<int>(target.name.size()), target.name.data());
  }
  std::fprintf(stderr, "\n");
  return 2;
}

bool parse_number(const char* text, std::uint64_t& out) {
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end;
}

const Target* find_target(std::string_view name) {
  for (const auto& target : corvenly::fuzz::targets()) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

int fuzz_target(const Target& target, const Options& options) {
  const auto corpus = load_corpus(options.corpus / std::string(target.name));
  if (corpus.empty()) {
    std::fprintf(stderr, "fuzz %.*s: no seeds in %s\n", static_cast<int>(target.name.size()), target.name.data(),
                 (options.corpus / std::string(target.name)).c_str());
    return 1;
  }
  Timing timing;
  for (const auto& input : corpus) {
    if (!run_one(target, input, options.artifacts, options.slow_limit, timing)) return 1;
  }
  // Each target draws its own sequence, so one target run alone tries the
  // same inputs as in a run of all.
  Mutator mutator(options.seed ^ fnv1a(target.name), corpus, target.max_size);
  for (std::uint64_t i = 0; i < options.mutations; ++i) {
    if (!run_one(target, mutator.next(), options.artifacts, options.slow_limit, timing)) return 1;
  }
  std::printf("fuzz %.*s: %zu seeds and %llu mutations passed; slowest input %.1f ms of processor time (%zu bytes)\n",
              static_cast<int>(target.name.size()), target.name.data(), corpus.size(),
              static_cast<unsigned long long>(options.mutations),
              std::chrono::duration<double, std::milli>(timing.slowest).count(), timing.slowest_size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    std::uint64_t number = 0;
    if (arg == "--target" && has_value) {
      options.targets.emplace_back(argv[++i]);
    } else if (arg == "--corpus" && has_value) {
      options.corpus = argv[++i];
    } else if (arg == "--artifacts" && has_value) {
      options.artifacts = argv[++i];
    } else if (arg == "--mutations" && has_value && parse_number(argv[i + 1], number)) {
      options.mutations = number;
      ++i;
    } else if (arg == "--seed" && has_value && parse_number(argv[i + 1], number)) {
      options.seed = number;
      ++i;
    } else if (arg == "--slow-ms" && has_value && parse_number(argv[i + 1], number)) {
      options.slow_limit = std::chrono::milliseconds(number);
      ++i;
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      options.inputs.emplace_back(arg);
    }
  }
  std::vector<const Target*> chosen;
  for (const auto& name : options.targets) {
    const Target* target = find_target(name);
    if (target == nullptr) return usage();
    chosen.push_back(target);
  }
  if (chosen.empty()) {
    for (const auto& target : corvenly::fuzz::targets()) chosen.push_back(&target);
  }
  std::error_code ec;
  fs::create_directories(options.artifacts, ec);
  install_handlers();

  if (!options.inputs.empty()) {
    if (chosen.size() != 1) {
      std::fprintf(stderr, "fuzz: input files need exactly one --target\n");
      return 2;
    }
    Timing timing;
    for (const auto& path : options.inputs) {
      if (!run_one(*chosen.front(), read_whole(path), {}, options.slow_limit, timing)) return 1;
    }
    return 0;
  }
  int status = 0;
  for (const Target* target : chosen) status |= fuzz_target(*target, options);
  return status;
}
