#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "common/poisonable.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvenly {
namespace {

TEST(Iso8601Utc, Table) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {86400, "1970-01-02T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {18446744073709551615ull, "584554051223-11-09T07:00:15Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_utc(c.seconds), c.text) << c.seconds;
}

TEST(Poisonable, FailureInsideMarksThePoison) {
  Poisonable<int> lock(1);
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  auto again = lock.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(*lock.lock_ignoring_poison(), 2);
}

TEST(Poisonable, NormalReleaseKeepsItHealthy) {
  Poisonable<int> lock(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto guard = lock.lock();
        if (guard) ++**guard;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**lock.lock(), 4000);
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00A0\u2003\u3000x\u2028\u2029\u205F", "x"},
      {"\u200Bx", "\u200Bx"},  // zero width space is not White_Space
      {"\x85x", "\x85x"},      // a lone byte 0x85 is not U+0085
      {"\u0085x\u0085", "x"},
      {"", ""},
      {" \u3000 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
  EXPECT_TRUE(text::is_blank("\u2002\t"));
  EXPECT_FALSE(text::is_blank("\u2002.\t"));
}

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  EXPECT_EQ(text::lossy_utf8("ok"), "ok");
  EXPECT_EQ(text::lossy_utf8("a\xff\xff" "b"), "a\uFFFD\uFFFDb");
  EXPECT_EQ(text::lossy_utf8("a\xe2\x82" "b"), "a\uFFFDb");
  EXPECT_EQ(text::lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xc0\x80"));
  EXPECT_TRUE(text::is_valid_utf8("\U0001F600"));
}

TEST(JsonRecord, ParseRefusesDuplicateKeysAtAnyDepth) {
  EXPECT_EQ(json::parse(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_EQ(json::parse(R"({"x":{"b":1,"b":2}})").error(), "duplicate field `b`");
  EXPECT_TRUE(json::parse(R"([{"a":1},{"a":2}])"));
  EXPECT_FALSE(json::parse("{"));
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(json::parse(deep).error(), "recursion limit exceeded");
}

TEST(JsonRecord, StrictReadersTable) {
  struct Case {
    const char* value;
    const char* as_i64_error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"5", nullptr},
      {"-9223372036854775808", nullptr},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.0", "invalid type: floating point `1.0`, expected i64"},
      {"1e3", "invalid type: floating point `1000.0`, expected i64"},
      {"\"5\"", "invalid type: string \"5\", expected i64"},
      {"null", "invalid type: null, expected i64"},
      {"true", "invalid type: boolean `true`, expected i64"},
      {"[]", "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected i64"},
  };
  for (const auto& c : cases) {
    const auto v = json::parse(c.value).value();
    const auto r = json::read_i64(v);
    if (c.as_i64_error == nullptr) {
      EXPECT_TRUE(r) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), c.as_i64_error);
    }
  }
  EXPECT_EQ(json::read_u32(json::parse("-1").value()).error(),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(json::read_string(json::parse("null").value()).error(),
            "invalid type: null, expected a string");
  const auto null_value = json::parse("null").value();
  EXPECT_FALSE(json::read_optional_string(&null_value).value());
}

TEST(JsonRecord, RecordViewObjectAndArrayForms) {
  const auto obj = json::parse(R"({"id":"a","n":2})").value();
  const auto arr = json::parse(R"(["a",2])").value();
  auto o = json::RecordView<json::Json>::open(obj, "struct T").value();
  auto a = json::RecordView<json::Json>::open(arr, "struct T").value();
  EXPECT_EQ(*o.get("n", 1), 2);
  EXPECT_EQ(*a.get("n", 1), 2);
  EXPECT_EQ(a.get("x", 2), nullptr);
  EXPECT_EQ(json::RecordView<json::Json>::open(json::Json("s"), "struct T").error(),
            "invalid type: string \"s\", expected struct T");
}

TEST(JsonRecord, DumpNeverThrowsOnInvalidUtf8) {
  json::OrderedJson v = {{"b", std::string("x\xff")}, {"a", 1}};
  EXPECT_EQ(json::dump(v), "{\"b\":\"x\uFFFD\",\"a\":1}");
  json::Json sorted = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(json::dump(sorted), R"({"a":2,"b":1})");
  EXPECT_EQ(json::dump_pretty(sorted), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(Crypto, Sha256AndBase64) {
  [[maybe_unused]] auto try_compiles = []() -> Result<int> { return CORVENLY_TRY(Result<int>(1)) + 1; };
  EXPECT_EQ(crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  crypto::Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(crypto::to_hex(h.finish()), crypto::sha256_hex("abc"));
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0x01};
  using A = crypto::Base64Alphabet;
  using P = crypto::Base64Padding;
  EXPECT_EQ(crypto::base64_encode(bytes, A::Standard, P::With), "+/8B");
  EXPECT_EQ(crypto::base64_encode(bytes, A::UrlSafe, P::Without), "-_8B");
  EXPECT_EQ(crypto::base64_decode("-_8B", A::UrlSafe, P::Without).value(), bytes);
  EXPECT_FALSE(crypto::base64_decode("+/8B", A::UrlSafe, P::Without));
  EXPECT_FALSE(crypto::base64_decode("+/8", A::Standard, P::With));
  std::array<std::uint8_t, 16> r1{}, r2{};
  ASSERT_TRUE(crypto::SystemRandom::instance().fill(r1));
  ASSERT_TRUE(crypto::SystemRandom::instance().fill(r2));
  EXPECT_NE(r1, r2);
}

TEST(Process, RunsWithArgumentsAndInput) {
  auto& runner = process::SystemRunner::instance();
  auto out = runner.run({"/bin/sh", {"-c", "cat; echo err >&2; exit 3"}, "in put", {}});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->exited);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_text, "in put");
  EXPECT_EQ(process::stderr_message(*out), "err");
  // Large input and output at once must not deadlock.
  std::string big(1 << 20, 'x');
  auto echo = runner.run({"/bin/cat", {}, big, {}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->stdout_text.size(), big.size());
  // The child may close its input early without killing us.
  auto early = runner.run({"/bin/true", {}, big, {}});
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->success());
  auto missing = runner.run({"/nonexistent/tool", {}, std::nullopt, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// Points one of our standard descriptors at a file for the scope's life.
class Redirected {
 public:
  Redirected(int fd, const std::filesystem::path& file, int flags) : fd_(fd), saved_(::dup(fd)) {
    const int opened = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
    ::dup2(opened, fd_);
    ::close(opened);
  }
  ~Redirected() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  Redirected(const Redirected&) = delete;
  Redirected& operator=(const Redirected&) = delete;

 private:
  int fd_;
  int saved_;
};

TEST(Process, StreamsLeftToTheChildAreOurOwn) {
  testing::TempDir dir;
  testing::write_file(dir.path / "in", "typed by the person");
  std::fflush(stdout);
  std::fflush(stderr);
  Result<process::Output> out;
  {
    const Redirected in(0, dir.path / "in", O_RDONLY);
    const Redirected o(1, dir.path / "out", O_WRONLY | O_CREAT | O_TRUNC);
    const Redirected e(2, dir.path / "err", O_WRONLY | O_CREAT | O_TRUNC);
    process::Spec spec{"/bin/sh", {"-c", "cat; echo err >&2"}, std::nullopt, std::nullopt};
    spec.inherit_input = true;
    spec.inherit_output = true;
    out = process::SystemRunner::instance().run(spec);
  }
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "");
  EXPECT_EQ(testing::read_file(dir.path / "out"), "typed by the person");
  EXPECT_EQ(testing::read_file(dir.path / "err"), "err\n");

  // Without the option the child's input is empty, whatever ours holds.
  {
    const Redirected in(0, dir.path / "in", O_RDONLY);
    out = process::SystemRunner::instance().run({"/bin/cat", {}, std::nullopt, std::nullopt});
  }
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "");
}

TEST(Process, ChildInheritsNoOtherDescriptors) {
  auto out = process::SystemRunner::instance().run({"/bin/ls", {"/proc/self/fd"}, {}, {}});
  ASSERT_TRUE(out);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_LE(std::count(out->stdout_text.begin(), out->stdout_text.end(), '\n'), 4);
}

}  // namespace
}  // namespace corvenly
