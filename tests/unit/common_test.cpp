/*
 * Exercises the common layer through its public calls: time and text formatting, a poisonable
 * lock, JSON reading and writing, file access, hashing, child processes and the folder worker.
 * Much of it is table driven: a local Case struct lists inputs with the exact value or error text
 * expected, and one loop feeds them through the call under test. The file tests work in a
 * temporary folder and go through a seam, whose faulty twin injects refusals, a full disk, a kill
 * or a stalled read at a chosen step. The process tests start real programs and read /proc to
 * confirm what still runs. In the later process and worker tests the order of steps matters, since
 * one runner or worker carries its state from call to call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <span>
#include <string>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/file_seam.hpp"
#include "common/folder_worker.hpp"
#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "common/poisonable.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/faulty_file_seam.hpp"
#include "support/files.hpp"
#include "support/process_counts.hpp"
#include "support/stall.hpp"
#include "support/temp_dir.hpp"

namespace corvenly {
namespace {

// The rows sit on calendar edges. 86399 and 86400 are the last second of one day and the first of
// the next; 2000 has a 29 February because it divides by 400. 2100 has none: 4107542400 is 59 days
// after 1 January 2100, which is already 1 March. Past 9999 the year simply grows wider, up to the
// largest 64-bit count, so the arithmetic must not overflow on the way.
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
  // The value starts at 1 and is set to 2 before the throw, so the test can tell the half-done
  // work from the untouched value.
  Poisonable<int> lock(1);
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
    // Unwinding destroys the guard while the exception is in flight, before the handler is
    // entered. That is how the lock learns of the failure, so the guard has to live inside the try
    // block.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  // A poisoned lock answers with an error in place of a guard; it neither throws nor blocks.
  auto again = lock.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // Poison does not roll anything back: whoever chooses to ignore it sees the 2 written just
  // before the failure.
  EXPECT_EQ(*lock.lock_ignoring_poison(), 2);
}

TEST(Poisonable, NormalReleaseKeepsItHealthy) {
  Poisonable<int> lock(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The guard lives for one turn of the loop, so the four threads contend for the lock 4 x
      // 1000 times. A lost update, or a lock() wrongly refused and therefore skipped, would leave
      // the sum under 4000.
      for (int i = 0; i < 1000; ++i) {
        auto guard = lock.lock();
        if (guard) ++**guard;
      }
    });
  }
  // Joining first means no thread can still add to the count when it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(**lock.lock(), 4000);
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  // White space here can take several bytes: U+3000 is three in UTF-8. Trimming therefore has to
  // step over whole characters from both ends, and the inner space of "a b" has to stay.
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
  // Blank means that nothing but white space is present: an en space and a tab qualify, and a
  // single full stop between them is enough to fail.
  EXPECT_TRUE(text::is_blank("\u2002\t"));
  EXPECT_FALSE(text::is_blank("\u2002.\t"));
}

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  EXPECT_EQ(text::lossy_utf8("ok"), "ok");
  // 0xff can start no sequence, so each of the two bytes gets its own U+FFFD. The literal is split
  // because `b` is a hex digit and would otherwise be taken into the escape.
  EXPECT_EQ(text::lossy_utf8("a\xff\xff" "b"), "a\uFFFD\uFFFDb");
  // E2 82 is the valid beginning of a three-byte character, so the pair is replaced together by
  // one U+FFFD and the `b` after it is kept.
  EXPECT_EQ(text::lossy_utf8("a\xe2\x82" "b"), "a\uFFFDb");
  // After ED only 80 to 9F may follow, so A0 ends the sequence at once. ED, A0 and 80 are then
  // three separate errors, which gives three replacements.
  EXPECT_EQ(text::lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  // C0 80 spells U+0000 in two bytes where one is enough; such overlong forms are not valid UTF-8.
  EXPECT_FALSE(text::is_valid_utf8("\xc0\x80"));
  EXPECT_TRUE(text::is_valid_utf8("\U0001F600"));
}

TEST(JsonRecord, ParseRefusesDuplicateKeysAtAnyDepth) {
  EXPECT_EQ(json::parse(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_EQ(json::parse(R"({"x":{"b":1,"b":2}})").error(), "duplicate field `b`");
  // Keys are compared within one object only, so two neighbours in an array may both have an `a`.
  EXPECT_TRUE(json::parse(R"([{"a":1},{"a":2}])"));
  EXPECT_FALSE(json::parse("{"));
  // The brackets are balanced, so depth is the only thing wrong with this text.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(json::parse(deep).error(), "recursion limit exceeded");
}

// What JavaScript's JSON.stringify writes for a string cut through a
// surrogate pair reads as U+FFFD, wherever it stands; a whole pair, an
// escaped backslash and a malformed escape are read as ever.
TEST(JsonRecord, ALoneSurrogateReadsAsTheReplacementCharacter) {
  struct Case {
    const char* text;
    const char* value;  // nullptr: the parse fails
  };
  const Case cases[] = {
      {R"("cut \ud83d")", "cut \uFFFD"},
      {R"("\ud83d\ude00 whole")", "\U0001F600 whole"},
      {R"("\uDE00 low alone")", "\uFFFD low alone"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\\ud83d")", "\\ud83d"},
      {R"("\\\ud83d")", "\\\uFFFD"},
      {R"("\ud83")", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = json::parse(c.text);
    if (c.value == nullptr) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    // Stops the test on a failed parse, because the next line reads through the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(got->get<std::string>(), c.value) << c.text;
  }
  // In a key, and in a value nothing reads.
  const auto object = json::parse(R"({"k\udc00":1,"unread":["\udbff"]})");
  ASSERT_TRUE(object) << object.error();
  // Dumping the whole object shows that the replacement took place in the key and in the nested
  // value without either being asked for by name.
  EXPECT_EQ(json::dump(*object), "{\"k\uFFFD\":1,\"unread\":[\"\uFFFD\"]}");
}

// Nesting is refused at 129 levels: counted from the root by a plain parse,
// or, for a call's arguments, from each value a reader keeps whole.
TEST(JsonRecord, DepthIsJudgedFromTheRootOrWhereAValueIsRead) {
  // Builds that many arrays inside one another: nested(2) is `[[]]`.
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  // 128 and 129 sit on either side of the limit, so an off-by-one in the count fails one of the
  // two lines.
  EXPECT_TRUE(json::parse(nested(128)));
  EXPECT_EQ(json::parse(nested(129)).error(), "recursion limit exceeded");
  const auto keep = [](std::span<const json::PathStep>, std::string_view) { return false; };
  // Each `marks` value already stands three levels down, inside the root object, the `items` array
  // and an item. Counted from the root, nested(128) is therefore 131 levels and the default parse
  // refuses the call; counted from itself it just fits.
  const std::string call = R"({"items":[{"marks":)" + nested(128) + R"(},{"marks":)" + nested(129) +
                           R"(}],"junk":)" + nested(100000) + "}";
  EXPECT_EQ(json::parse(call, keep).error(), "recursion limit exceeded");
  // With AtReader the parse lets any of these depths through, even the 100000 levels of `junk`.
  // Whoever keeps a value whole must then call check_depth on it, as the next lines do.
  const auto args = json::parse(call, keep, json::Depth::AtReader);
  ASSERT_TRUE(args) << args.error();
  EXPECT_TRUE(json::check_depth((*args)["items"][0]["marks"]));
  EXPECT_EQ(json::check_depth((*args)["items"][1]["marks"]).error(), "recursion limit exceeded");
  // A value that is no container adds no level and passes.
  EXPECT_TRUE(json::check_depth(json::Json("scalar")));
}

// The same errors and texts from the one-pass reader: syntax errors carry
// nlohmann's own descriptions, the first problem met wins, and a key given
// twice that is not refused keeps its later value.
TEST(JsonRecord, ParseErrorsAndRepeatedKeys) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses to `dump`
    // Left null in the rows that expect an error, where there is nothing to dump.
    const char* dump = nullptr;
  };
  // In `{"a":1,"a":2,` the text is also cut short, but the repeated key is met first and is what
  // gets reported. The accepted row comes back with its keys as e, k, u, because the plain Json
  // type sorts them. The largest unsigned 64-bit number survives exactly, while 1e400 is beyond a
  // double and is an error, not infinity.
  const Case cases[] = {
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
           "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"a":1} x)", "[json.exception.parse_error.101] parse error at line 1, column 9: syntax "
                       "error while parsing value - invalid literal; last read: '1} x'; expected end of input"},
      {R"({"a":1,"a":2,)", "duplicate field `a`"},
      {R"([{"b":1},{"a":[1,{"c":0,"c":1}]}])", "duplicate field `c`"},
      {R"({"a":1,{)", "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error "
                      "while parsing object key - unexpected '{'; expected string literal"},
      {R"({"k":[1,2.5,"s",true,null,{},[]],"e":-3,"u":18446744073709551615})", nullptr,
       R"({"e":-3,"k":[1,2.5,"s",true,null,{},[]],"u":18446744073709551615})"},
      {"1e400", "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    const auto got = json::parse(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(json::dump(*got), c.dump);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
  // A rule that refuses nothing keeps the later value, at every depth and in
  // both value kinds.
  const auto keep = [](std::span<const json::PathStep>, std::string_view) { return false; };
  // The later value wins even when its kind differs: `a` goes from an object to 3, and the inner
  // `y` from 1 to an array. Nothing of the replaced object may remain.
  EXPECT_EQ(json::dump(json::parse(R"({"a":{"x":1},"b":[{"y":1,"y":[2]}],"a":3})", keep).value()),
            R"({"a":3,"b":[{"y":[2]}]})");
  // The ordered kind keeps members as they were written, z before a and q before p, where the
  // plain kind would sort them.
  const auto ordered = json::parse_ordered(R"({"z":1,"a":[{"q":2,"p":3}]})").value();
  EXPECT_EQ(json::dump(ordered), R"({"z":1,"a":[{"q":2,"p":3}]})");
}

// The rule sees the path of the object holding the repeated key: member
// names and array positions from the root.
TEST(JsonRecord, DuplicateRuleSeesThePath) {
  // Collects one entry for each call of the rule, in the order the parser makes them.
  std::vector<std::string> seen;
  // Turns the steps into text: a member adds `.name`, an array position adds `[n]`, and the key
  // follows after a space. The root has no steps, so its entry begins with the space. Returning
  // false accepts the repeat, so the parse goes on to the next one.
  const auto note = [&](std::span<const json::PathStep> path, std::string_view key) {
    std::string where;
    for (const auto& step : path) {
      where += step.in_array ? "[" + std::to_string(step.position) + "]" : "." + step.key;
    }
    seen.push_back(where + " " + std::string(key));
    return false;
  };
  // The repeated `m` sits in the first element of the third element of `l`, hence `.l[2][0] m`.
  // Its two values are equal, and the rule is asked all the same: the key counts, not the value.
  ASSERT_TRUE(json::parse(R"({"a":1,"a":2,"l":[0,{"k":1,"k":2},[{"m":1,"m":1}]],"o":{"p":{"q":1,"q":2}}})",
                          note));
  EXPECT_EQ(seen, (std::vector<std::string>{" a", ".l[1] k", ".l[2][0] m", ".o.p q"}));
}

// A Shape refuses a repeated key only where its reader reads it.
TEST(JsonRecord, ShapeRefusesOnlyKeysThatAreRead) {
  using json::Shape;
  const Shape artifact = Shape::record({{"signature"}, {"url"}});
  // The order of the fields is their position in the array form: id 0, items 1, by_name 2, blob 3.
  // The second list given to the inner record holds names that are read but have no position. `id`
  // and `blob` carry no shape of their own, so nothing inside them is checked.
  const Shape shape = Shape::record({{"id"}, {"items", Shape::list(Shape::record({{"n"}}, {{"alias"}}))},
                                     {"by_name", Shape::map(artifact)}, {"blob"}});
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // A map's own keys may repeat, as `x` does, but each value under them is checked as an artifact.
  // In `{"items":[[{"n":1,"n":2}]]}` the inner array is an item in positional form: its first
  // element stands for `n`, whose inside is not read, so the repeat passes. In the last two rows
  // the object stands at position 3, which is `blob`, and at position 4, past the last field.
  const Case cases[] = {
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {R"({"id":1,"other":1,"other":2})", nullptr},
      {R"({"other":{"id":1,"id":2}})", nullptr},
      {R"({"items":[{"n":1},{"n":1,"n":2}]})", "duplicate field `n`"},
      {R"({"items":[{"alias":1,"alias":2}]})", "duplicate field `alias`"},
      {R"({"items":[{"m":1,"m":2}]})", nullptr},
      {R"({"items":[[{"n":1,"n":2}]]})", nullptr},
      {R"({"by_name":{"x":{},"x":{}}})", nullptr},
      {R"({"by_name":{"x":{"url":"a","url":"b"}}})", "duplicate field `url`"},
      {R"({"by_name":{"x":{"size":1,"size":2}}})", nullptr},
      {R"({"blob":{"id":1,"id":2}})", nullptr},
      // Positional form: elements stand for the fields in order; "alias"
      // has no position.
      {R"([1,[{"n":1,"n":2}]])", "duplicate field `n`"},
      {R"([1,[],{"x":{"signature":"a","signature":"b"}}])", "duplicate field `signature`"},
      {R"([1,[],{},{"id":1,"id":2}])", nullptr},
      {R"([1,[],{},null,{"id":1,"id":2}])", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = json::parse(c.text, shape);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.text << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
  // A repeated key that the shape lets pass follows the usual rule, and the later value is kept.
  EXPECT_EQ(json::dump(json::parse(R"({"id":1,"x":1,"x":2})", shape).value()), R"({"id":1,"x":2})");
}

TEST(JsonRecord, StrictReadersTable) {
  struct Case {
    const char* value;
    const char* as_i64_error;  // nullptr: accepted
  };
  // The limits are exact: the lowest i64 is accepted, and one above the highest is an invalid
  // value, not an invalid type. The spelling decides the type: 1.0 and 1e3 are whole numbers but
  // parse as floating point, so they are refused without conversion.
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
  // The parse itself accepts -1; it is the narrower reader that refuses it for its range.
  EXPECT_EQ(json::read_u32(json::parse("-1").value()).error(),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(json::read_string(json::parse("null").value()).error(),
            "invalid type: null, expected a string");
  // Here a JSON null is a successful read that yields no string, whereas read_string just above
  // treats the same null as an error.
  const auto null_value = json::parse("null").value();
  EXPECT_FALSE(json::read_optional_string(&null_value).value());
}

TEST(JsonRecord, RecordViewObjectAndArrayForms) {
  const auto obj = json::parse(R"({"id":"a","n":2})").value();
  const auto arr = json::parse(R"(["a",2])").value();
  auto o = json::RecordView<json::Json>::open(obj, "struct T").value();
  auto a = json::RecordView<json::Json>::open(arr, "struct T").value();
  // Each field is asked for by name and by position together, so one reader serves both forms: the
  // object is looked up by `n`, the array by index 1.
  EXPECT_EQ(*o.get("n", 1), 2);
  EXPECT_EQ(*a.get("n", 1), 2);
  // Index 2 is past the end of a two-element array, which gives a null pointer, so callers have to
  // test the pointer before they follow it.
  EXPECT_EQ(a.get("x", 2), nullptr);
  EXPECT_EQ(json::RecordView<json::Json>::open(json::Json("s"), "struct T").error(),
            "invalid type: string \"s\", expected struct T");
}

TEST(JsonRecord, DumpNeverThrowsOnInvalidUtf8) {
  // The byte 0xff cannot occur in UTF-8, and the library's default serializer throws on it. The
  // ordered kind also shows that `b` stays ahead of `a`.
  json::OrderedJson v = {{"b", std::string("x\xff")}, {"a", 1}};
  EXPECT_EQ(json::dump(v), "{\"b\":\"x\uFFFD\",\"a\":1}");
  json::Json sorted = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(json::dump(sorted), R"({"a":2,"b":1})");
  EXPECT_EQ(json::dump_pretty(sorted), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

// The JSON library's own serializer is the reference for the writer's bytes.
template <class J>
std::string library_dump(const J& value, int indent = -1) {
  // An indent of -1 asks for the compact form. `false` leaves characters beyond ASCII unescaped,
  // and `replace` writes U+FFFD for broken UTF-8 where the library's default would throw.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(JsonWriter, StringsMatchTheJsonLibraryByteForByte) {
  // The broken sequences stand beside valid neighbours: ED 9F BF is the last character before the
  // surrogates and ED A0 80 the first surrogate; F4 8F BF BF is U+10FFFF and F4 90 80 80 lies just
  // beyond it. The control characters need an explicit length because the text begins with a NUL:
  // twelve are written out and the thirteenth is the literal's own terminator.
  const std::string cases[] = {
      "", "plain text that is longer than one block of eight", "\"quoted\" \\ back/slash",
      std::string("\0\x01\x07\b\t\n\x0b\f\r\x1f \x7f", 13), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9a",
      "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\x9f\xbf",
      "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xf5\x80", "\xff\xfe",
      "\x80 stray", "cut \xe2\x82", "cut \xe2\x82" "A after", "\xf0\x9f\x93", "\xe2\x82\xe2\x82\xac",
      "seven b\xc3", "eight by\xc3\xa9" "te blocks \"\x01\xc3", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"};
  for (const auto& text : cases) {
    std::string out;
    json::append_string_literal(out, text);
    EXPECT_EQ(out, library_dump(json::Json(text))) << ::testing::PrintToString(text);
  }
  // Random bytes, biased to the ones that need care, across block edges.
  std::mt19937 rng(5);
  // The fixed seed above gives the same texts on each run, so a failure can be repeated. The picks
  // are the characters JSON must escape and the bytes at the borders of the UTF-8 ranges.
  const unsigned char picks[] = {'a', ' ', '"', '\\', 0x01, 0x1f, 0x7f, 0x80, 0x9f, 0xa0, 0xbf, 0xc2,
                                 0xc3, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  // Lengths run from 0 to 23, so an awkward byte can fall before, on or after an eight-byte edge.
  // About two bytes in three come from the picks and the rest may be any value. The check is an
  // ASSERT so that one defect does not print thousands of failures.
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 24, 'x');
    for (auto& c : text) c = static_cast<char>(rng() % 3 ? picks[rng() % std::size(picks)] : rng() % 256);
    std::string out;
    json::append_string_literal(out, text);
    ASSERT_EQ(out, library_dump(json::Json(text))) << ::testing::PrintToString(text);
  }
}

TEST(JsonWriter, ValuesMatchTheJsonLibraryCompactAndIndented) {
  const double inf = std::numeric_limits<double>::infinity();
  // These are numbers whose text is easy to get wrong: the lowest i64, whose magnitude does not
  // fit a signed 64-bit value, negative zero, the largest and smallest doubles, and switches to
  // exponent form. JSON has no infinity or NaN, and the library writes null for them. Empty
  // containers matter to the indented form, which must not break a line inside them.
  const json::Json values[] = {
      nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(), 0.0, -0.0, 1.0, -2.5, 0.1, 1e20, 1e21, 1.5e-7, 123456789.125,
      std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), inf, std::nan(""),
      json::Json::array(), json::Json::object(), json::Json::parse(R"({"b":[1,{"c":[]},{}],"a":{"x":"\u0001"}})")};
  for (const auto& value : values) {
    EXPECT_EQ(json::dump(value), library_dump(value)) << library_dump(value);
    EXPECT_EQ(json::dump_pretty(value), library_dump(value, 2)) << library_dump(value);
  }
  const auto ordered = json::OrderedJson::parse(R"({"z":1,"a":[true,null,"s"],"m":{}})");
  EXPECT_EQ(json::dump(ordered), library_dump(ordered));
  EXPECT_EQ(json::dump_pretty(ordered), library_dump(ordered, 2));
}

TEST(JsonWriter, StreamsMembersAndElementsWithTheirCommas) {
  std::string out;
  // The writer appends to `out` as it goes, and the caller keeps begins, keys and ends in matching
  // order.
  json::Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.integer(-3);
  w.unsigned_integer(4);
  w.number(0.5);
  // An empty container is still an element: the array begun after it needs a comma, and the first
  // thing inside either must not get one.
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  // An absent string is written as null, not skipped, so later elements keep their positions.
  w.optional_string(std::optional<std::string>());
  w.optional_string(std::optional<std::string>("t"));
  w.end_array();
  // Keys go through the same escaping as values, so the line feed comes out as a backslash and an
  // `n`.
  w.key("b\n");
  // A ready-made value can be placed in the middle of a stream. It is of the sorted kind, so x is
  // written before y.
  w.value(json::Json::parse(R"({"y":[1],"x":null})"));
  w.key("c");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(out, R"({"a":[-3,4,0.5,{},[],null,"t"],"b\n":{"x":null,"y":[1]},"c":false})");
}

// --- The file seam -------------------------------------------------------------

namespace fs = std::filesystem;
using files::Kind;
using files::RenameMode;
using files::SystemFileSeam;

// Throws where the seam returns an error, so a test can initialise a const folder in one line and
// still fail with the reason.
files::Folder open_dir(const fs::path& p) {
  auto folder = SystemFileSeam::instance().open_folder(p);
  if (!folder) throw std::runtime_error(folder.error().text);
  return std::move(*folder);
}

// Accepts at most 1 MiB, plenty for the small files made here.
std::string contents(files::FileSeam& seam, const files::File& f) {
  return files::read_all(seam, f, 1 << 20).value();
}

// Below a folder nothing follows a link, whichever component it replaces;
// what was opened is the descriptor, whatever the path holds later.
TEST(FileSeam, OpensBeneathItsFolderWithoutFollowingLinks) {
  testing::TempDir dir;
  auto& seam = SystemFileSeam::instance();
  testing::write_file(dir.path / "root/Library/note.md", "ours");
  testing::write_file(dir.path / "elsewhere/secret", "not ours");
  testing::write_file(dir.path / "root/plain", "x");
  fs::create_directory_symlink(dir.path / "elsewhere", dir.path / "root/Linked");
  fs::create_symlink(dir.path / "elsewhere/secret", dir.path / "root/Library/link.md");
  fs::create_symlink("/dev/zero", dir.path / "root/Library/zero.md");
  ASSERT_EQ(::mkfifo((dir.path / "root/Library/pipe.md").c_str(), 0600), 0);
  const files::Folder root = open_dir(dir.path / "root");

  struct Case {
    std::string rel;
    bool create;
    int code;  // 0: opened
    std::string text;
  };
  // The empty path is the root itself. `Library/../Linked` would stay inside the root, yet a path
  // with `..` is refused as a path, before any link is looked at. For `Linked/sub` creation is
  // allowed, so the refusal at the link has to come before `sub` is made. `Made/deeper` needs two
  // new folders from a single call.
  const Case folders[] = {
      {"Library", false, 0, ""},
      {"./Library/", false, 0, ""},
      {"", false, 0, ""},
      {"Linked", false, ELOOP, "Linked is a link, not a folder"},
      {"Linked/sub", true, ELOOP, "Linked is a link, not a folder"},
      {"Library/../Linked", false, EINVAL, "not a path inside its folder: Library/../Linked"},
      {"/etc", false, EINVAL, "not a path inside its folder: /etc"},
      {"plain", false, ENOTDIR, "Not a directory"},
      {"Missing/deeper", false, ENOENT, "No such file or directory"},
      {"Made/deeper", true, 0, ""},
  };
  for (const auto& c : folders) {
    SCOPED_TRACE(c.rel);
    const auto opened = seam.open_folder_in(root, c.rel, c.create);
    if (c.code == 0) {
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      EXPECT_EQ(opened->status().kind, Kind::Folder);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), (files::IoError{c.code, c.text}));
    }
  }
  EXPECT_TRUE(fs::is_directory(dir.path / "root/Made/deeper"));
  // A follower of links would have made `sub` here, on the far side of `Linked`.
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere/sub"));

  const files::Folder library = seam.open_folder_in(root, "Library").value();
  struct FileCase {
    std::string name;
    int code;
    std::string text;
  };
  // The pipe has no writer: an open that blocked would never return.
  const FileCase opens[] = {
      {"note.md", 0, ""},
      {"link.md", ELOOP, "a link, not a file"},
      {"zero.md", ELOOP, "a link, not a file"},
      {"pipe.md", EINVAL, "Not a regular file"},
      {"missing.md", ENOENT, "No such file or directory"},
      {"../plain", EINVAL, "not a name inside its folder: ../plain"},
  };
  for (const auto& c : opens) {
    SCOPED_TRACE(c.name);
    const auto opened = seam.open_file(library, c.name);
    if (c.code == 0) {
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), (files::IoError{c.code, c.text}));
    }
  }
  const auto folder_as_file = seam.open_file(root, "Library");
  ASSERT_FALSE(folder_as_file.has_value());
  // The code alone is compared; the wording for a folder is not fixed by this test.
  EXPECT_EQ(folder_as_file.error().code, EISDIR);

  // Swapped after the open: the descriptor still reads what was checked,
  // and the entry's identity tells the swap.
  const files::File note = seam.open_file(library, "note.md").value();
  // The rename moves the link itself over note.md. The old file loses its name but lives on as
  // long as `note` keeps it open, which is why its text can still be read below.
  fs::rename(dir.path / "root/Library/link.md", dir.path / "root/Library/note.md");
  EXPECT_EQ(contents(seam, note), "ours");
  const auto now_there = seam.entry(library, "note.md").value();
  ASSERT_TRUE(now_there.has_value());
  EXPECT_EQ(now_there->kind, Kind::Link);
  EXPECT_NE(now_there->identity, note.status().identity);
  // A name that is not there is an ordinary answer, an empty optional, and not an error.
  EXPECT_EQ(seam.entry(library, "gone.md").value(), std::nullopt);

  // Where a folder opened through a link really is.
  EXPECT_EQ(files::path_of(open_dir(dir.path / "root/Linked")).value(), dir.path / "elsewhere");
}

TEST(FileSeam, ListsRenamesAndRemoves) {
  testing::TempDir dir;
  auto& seam = SystemFileSeam::instance();
  testing::write_file(dir.path / "a", "A");
  testing::write_file(dir.path / "b", "B");
  fs::create_directory(dir.path / "sub");
  fs::create_symlink("a", dir.path / "l");
  const files::Folder folder = open_dir(dir.path);

  for (int twice = 0; twice < 2; ++twice) {  // a listing leaves no read position behind
    // A map makes the comparison independent of the order in which the folder hands out its names.
    std::map<std::string, Kind> listed;
    const auto entries = seam.list(folder).value();
    for (const auto& e : entries) listed[e.name] = e.status.kind;
    EXPECT_EQ(listed, (std::map<std::string, Kind>{
                          {"a", Kind::Regular}, {"b", Kind::Regular}, {"l", Kind::Link}, {"sub", Kind::Folder}}));
  }

  const auto taken = seam.rename(folder, "a", folder, "b", RenameMode::NoReplace);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, EEXIST);
  // `a` held "A" and `b` held "B"; after the exchange both names exist with their contents
  // swapped.
  ASSERT_TRUE(seam.rename(folder, "a", folder, "b", RenameMode::Exchange));
  EXPECT_EQ(testing::read_file(dir.path / "a"), "B");
  EXPECT_EQ(testing::read_file(dir.path / "b"), "A");
  // An exchange needs both names to exist. The refusal leaves `a` in place, which the following
  // Replace relies on.
  EXPECT_EQ(seam.rename(folder, "a", folder, "none", RenameMode::Exchange).error().code, ENOENT);
  // `a` holds "B" by now, so `b` ends up with "B" and the name `a` is gone.
  ASSERT_TRUE(seam.rename(folder, "a", folder, "b", RenameMode::Replace));
  EXPECT_EQ(testing::read_file(dir.path / "b"), "B");
  ASSERT_TRUE(seam.rename(folder, "b", folder, "c", RenameMode::NoReplace));

  EXPECT_EQ(seam.remove(folder, "sub").error().code, EISDIR);
  // The link pointed at `a`, which was renamed away above. Removing it works on the link itself,
  // so a missing target does not matter.
  ASSERT_TRUE(seam.remove(folder, "l"));
  EXPECT_TRUE(fs::exists(dir.path / "c"));
  ASSERT_TRUE(seam.remove_folder(folder, "sub"));
  EXPECT_EQ(seam.remove(folder, "sub").error().code, ENOENT);
  EXPECT_GT(seam.free_bytes(folder).value(), 0u);
}

TEST(FileSeam, ReadsAreBoundedAndNewFilesWholeOrNotAtAll) {
  testing::TempDir dir;
  auto& seam = SystemFileSeam::instance();
  std::string big(200'000, '\0');
  // 31 is odd, so the bytes run through all 256 values, NUL included, before they repeat. A reader
  // that stopped at a NUL or mixed up its order would give another hash.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  testing::write_file(dir.path / "big", big);
  const files::Folder folder = open_dir(dir.path);
  const files::File file = seam.open_file(folder, "big").value();
  // Hashing reads the file to its end, and read_all on the same open file still gets the whole
  // content. Neither call may depend on a read position left by the other.
  EXPECT_EQ(files::sha256_hex(seam, file).value(), crypto::sha256_hex(big));
  // The limit is inclusive: 200000 bytes pass with a limit of 200000, and a limit one lower is
  // refused with an error instead of a shortened text.
  EXPECT_EQ(files::read_all(seam, file, big.size()).value(), big);
  EXPECT_EQ(files::read_all(seam, file, big.size() - 1).error(),
            (files::IoError{EFBIG, "larger than 199999 bytes"}));

  ASSERT_TRUE(files::write_new_file(seam, folder, "new", "fresh", 0600));
  EXPECT_EQ(testing::read_file(dir.path / "new"), "fresh");
  EXPECT_EQ(fs::status(dir.path / "new").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // An existing name is refused, and the next line checks that the refusal did not touch what was
  // there.
  EXPECT_EQ(files::write_new_file(seam, folder, "new", "again").error().code, EEXIST);
  EXPECT_EQ(testing::read_file(dir.path / "new"), "fresh");

  // A full disk part-way: nothing of the new file stays.
  testing::FaultyFileSeam full;
  // The twin asks this function before each step and applies the fault it returns. Only writes
  // fail here, so the file does get created and the cleanup afterwards runs without faults.
  full.at = [](const testing::SeamStep& s) {
    return s.op == testing::SeamOp::Write ? testing::Fault::NoRoom : testing::Fault::None;
  };
  EXPECT_EQ(files::write_new_file(full, folder, "half", "0123456789").error().code, ENOSPC);
  EXPECT_FALSE(fs::exists(dir.path / "half"));
}

// The twin numbers every step, may refuse the exchange as a volume without
// it does, and kills its process at a chosen change with half a write done.
TEST(FaultyFileSeam, NumbersStepsRefusesAndKills) {
  testing::TempDir dir;
  testing::write_file(dir.path / "a", "A");
  testing::write_file(dir.path / "b", "B");
  const files::Folder folder = open_dir(dir.path);
  testing::FaultyFileSeam seam;
  std::vector<std::string> seen;
  // Notes each step before its outcome is chosen, with a star on those that change the disk.
  seam.at = [&](const testing::SeamStep& s) {
    seen.push_back(std::string(testing::op_name(s.op)) + " " + s.name + (s.change ? " *" : ""));
    return s.op == testing::SeamOp::Rename && s.mode == RenameMode::Exchange ? testing::Fault::Refuse
                                                                             : testing::Fault::None;
  };
  EXPECT_EQ(seam.rename(folder, "a", folder, "b", RenameMode::Exchange).error().code, EINVAL);
  ASSERT_TRUE(seam.open_file(folder, "a"));
  // The refused exchange was still asked about and still counts as a change, so the numbering does
  // not depend on whether a step succeeds.
  EXPECT_EQ(seen, (std::vector<std::string>{"rename a *", "open_file a"}));
  EXPECT_EQ(seam.steps(), 2u);
  EXPECT_EQ(seam.changes(), 1u);
  EXPECT_EQ(testing::read_file(dir.path / "a"), "A");

  const pid_t pid = ::fork();
  // The child must not fall through into the rest of the test, where it would remove the parent's
  // temporary folder on its way out. If the kill does not come, _exit ends it without running
  // destructors, and the WIFSIGNALED check fails.
  if (pid == 0) {
    testing::FaultyFileSeam dying;
    // Change 1 is the write in this sequence: ten bytes were to be written and five are in the
    // file afterwards.
    dying.at = testing::FaultyFileSeam::kill_at_change(1);
    (void)files::write_new_file(dying, folder, "torn", "0123456789");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(testing::read_file(dir.path / "torn"), "01234");
}

TEST(Crypto, Sha256AndBase64) {
  // Not called: it only has to compile, which proves that the macro can stand inside a larger
  // expression, here with 1 added to the value it unwraps.
  [[maybe_unused]] auto try_compiles = []() -> Result<int> { return CORVENLY_TRY(Result<int>(1)) + 1; };
  EXPECT_EQ(crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must give the digest of "abc", so where the pieces are cut has no
  // influence.
  crypto::Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(crypto::to_hex(h.finish()), crypto::sha256_hex("abc"));
  // The 24 bits split into 62, 63, 60 and 1. The first two are exactly the positions where the
  // alphabets differ, `+/` against `-_`; the others are `8` and `B` in both. Three bytes fill four
  // characters, so neither form needs padding.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0x01};
  using A = crypto::Base64Alphabet;
  using P = crypto::Base64Padding;
  EXPECT_EQ(crypto::base64_encode(bytes, A::Standard, P::With), "+/8B");
  EXPECT_EQ(crypto::base64_encode(bytes, A::UrlSafe, P::Without), "-_8B");
  EXPECT_EQ(crypto::base64_decode("-_8B", A::UrlSafe, P::Without).value(), bytes);
  // Decoding is strict: characters of the other alphabet are refused, and so are three characters
  // without the padding that was asked for.
  EXPECT_FALSE(crypto::base64_decode("+/8B", A::UrlSafe, P::Without));
  EXPECT_FALSE(crypto::base64_decode("+/8", A::Standard, P::With));
  // Two honest draws of 16 bytes are equal with a chance of 1 in 2^128, so an equal pair means
  // that fill() did nothing or repeated itself.
  std::array<std::uint8_t, 16> r1{}, r2{};
  ASSERT_TRUE(crypto::SystemRandom::instance().fill(r1));
  ASSERT_TRUE(crypto::SystemRandom::instance().fill(r2));
  EXPECT_NE(r1, r2);
}

TEST(Process, RunsWithArgumentsAndInput) {
  auto& runner = process::SystemRunner::instance();
  auto out = runner.run({"/bin/sh", {"-c", "cat; echo err >&2; exit 3"}, "in put", {}});
  // A program that ends with status 3 is still a successful run: the result holds an Output, and
  // the status is for the caller to judge.
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->exited);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_text, "in put");
  EXPECT_EQ(process::stderr_message(*out), "err");
  // Large input and output at once must not deadlock.
  std::string big(1 << 20, 'x');
  // 1 MiB is more than a pipe holds by default on Linux. cat blocks on its output once that pipe
  // is full, so the runner has to read while it is still writing.
  auto echo = runner.run({"/bin/cat", {}, big, {}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->stdout_text.size(), big.size());
  // The child may close its input early without killing us.
  auto early = runner.run({"/bin/true", {}, big, {}});
  // Writing to a pipe nobody reads raises SIGPIPE, which ends a process by default, so the runner
  // has to turn that into an ordinary end of input.
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->success());
  auto missing = runner.run({"/nonexistent/tool", {}, std::nullopt, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// Points one of our standard descriptors at a file for the scope's life.
class Redirected {
 public:
  // The copy in saved_ is taken before the body replaces the descriptor; otherwise there would be
  // nothing to go back to.
  Redirected(int fd, const std::filesystem::path& file, int flags) : fd_(fd), saved_(::dup(fd)) {
    // O_CLOEXEC stays with this temporary descriptor. The copy made by dup2 does not carry the
    // flag, so a child can still inherit it.
    const int opened = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
    ::dup2(opened, fd_);
    ::close(opened);
  }
  ~Redirected() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  // A copy would restore the descriptor and close saved_ a second time.
  Redirected(const Redirected&) = delete;
  Redirected& operator=(const Redirected&) = delete;

 private:
  int fd_;
  int saved_;
};

TEST(Process, StreamsLeftToTheChildAreOurOwn) {
  testing::TempDir dir;
  testing::write_file(dir.path / "in", "typed by the person");
  // Text still in the buffers would otherwise be written after the switch and land in the files
  // that are compared below.
  std::fflush(stdout);
  std::fflush(stderr);
  // Declared outside the block so that the checks run once the descriptors are restored and their
  // messages reach the real output.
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
  // What the child wrote went straight to our descriptors, so there is nothing for the runner to
  // have captured.
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "");
  EXPECT_EQ(testing::read_file(dir.path / "out"), "typed by the person");
  EXPECT_EQ(testing::read_file(dir.path / "err"), "err\n");

  // Without the option the child's input is empty, whatever ours holds.
  {
    // Our own input has text waiting in it. An empty result from cat proves that the child did not
    // get that descriptor.
    const Redirected in(0, dir.path / "in", O_RDONLY);
    out = process::SystemRunner::instance().run({"/bin/cat", {}, std::nullopt, std::nullopt});
  }
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "");
}

TEST(Process, ChildInheritsNoOtherDescriptors) {
  // /proc/self is ls itself here, and with its output going to a pipe it prints one name per line,
  // so counting newlines counts descriptors.
  auto out = process::SystemRunner::instance().run({"/bin/ls", {"/proc/self/fd"}, {}, {}});
  ASSERT_TRUE(out);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_LE(std::count(out->stdout_text.begin(), out->stdout_text.end(), '\n'), 4);
}

// The processes this one started that still exist, zombies included.
std::vector<pid_t> our_children() {
  std::vector<pid_t> pids;
  // Linux lists children under the thread that started them, so each thread of this process has to
  // be looked at, not just the calling one.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream list(testing::read_file(task.path() / "children"));
    for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
  }
  return pids;
}

// A shell script with its three limits: how long it may run, how much it may write, and whether
// going over that fails the run or drops the rest.
process::Spec limited(std::string script, std::chrono::milliseconds deadline,
                      std::size_t cap = 1024 * 1024, process::OverCap over = process::OverCap::Fail) {
  process::Spec spec{"/bin/sh", {"-c", std::move(script)}, std::nullopt, std::nullopt};
  spec.limits = {deadline, cap, over};
  return spec;
}

// A tool that never ends, or says too much, is ended and reaped, and the
// call fails in words; what the cap drops is said where the error is read.
TEST(Process, DeadlineAndCapEndTheChild) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    process::Spec spec;
    const char* error;  // nullptr: the run succeeds
    std::size_t stdout_size = 0;
    const char* stderr_message = "";
  };
  // With the output left to the child there is no pipe whose closing could tell the runner
  // anything, so the deadline has to work without one.
  process::Spec inherited = limited("exec sleep 1000", 200ms);
  inherited.inherit_output = true;
  process::Spec unread_input = limited("exec sleep 1000", 200ms);
  // The child never reads, so the pipe fills long before 1 MiB is through. A runner that blocked
  // on the write would miss its deadline.
  unread_input.stdin_data = std::string(1 << 20, 'x');
  // `exec` replaces the shell, so the process that was started is the one that sleeps or writes,
  // though messages name the program asked for, sh. The cases about size get 60 seconds, so only
  // the cap can end them in time. With Drop, 100000 bytes against a cap of 1024 leave 1024 and a
  // note, and writing exactly 1024 is not yet over.
  const Case cases[] = {
      {"never ends", limited("exec sleep 1000", 200ms), "sh did not finish within 200 milliseconds and was stopped"},
      {"closes its output and goes on", limited("exec >&- 2>&-; exec sleep 1000", 200ms),
       "sh did not finish within 200 milliseconds and was stopped"},
      {"output left to it", inherited, "sh did not finish within 200 milliseconds and was stopped"},
      {"never reads its input", unread_input, "sh did not finish within 200 milliseconds and was stopped"},
      {"says too much", limited("exec yes", 60s, 64 * 1024), "sh wrote more than 64 KiB and was stopped"},
      {"says too much on standard error", limited("exec yes >&2", 60s, 64 * 1024),
       "sh wrote more than 64 KiB and was stopped"},
      {"the rest dropped", limited("head -c 100000 /dev/zero; echo done >&2", 60s, 1024, process::OverCap::Drop),
       nullptr, 1024, "done (sh wrote more than 1 KiB; the rest was dropped)"},
      {"dropping, never ends", limited("exec yes", 200ms, 1024, process::OverCap::Drop),
       "sh did not finish within 200 milliseconds and was stopped"},
      {"exactly the cap", limited("head -c 1024 /dev/zero", 60s, 1024), nullptr, 1024},
  };
  process::SystemRunner runner;
  for (const auto& c : cases) {
    const auto out = runner.run(c.spec);
    if (c.error != nullptr) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(out) << c.name << ": " << out.error();
      EXPECT_TRUE(out->success()) << c.name;
      EXPECT_EQ(out->stdout_text.size(), c.stdout_size) << c.name;
      EXPECT_EQ(process::stderr_message(*out), c.stderr_message) << c.name;
    }
    // Checked after each case, so a child or zombie left behind is blamed on the case that left
    // it.
    EXPECT_EQ(our_children(), std::vector<pid_t>{}) << c.name;
    EXPECT_EQ(runner.running(), 0u) << c.name;
  }
}

// Running, and not a zombie waiting for its parent.
bool alive(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may itself contain spaces or `)`, so the search
  // is for the last one. In `7 (sh) S 1` the state letter stands two characters after it. Text
  // without a `)` counts as not running.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The process whose pid a script wrote to `file`, killed when the scope
// ends, whatever the test found.
class LeftBehind {
 public:
  explicit LeftBehind(std::filesystem::path file) : file_(std::move(file)) {}
  ~LeftBehind() {
    // The test for a positive pid matters: pid() gives -1 when nothing was written, and kill(-1,
    // ...) would signal every process this user may signal.
    if (const pid_t pid = this->pid(); pid > 0) ::kill(pid, SIGKILL);
    // A destructor must not throw, so the removal reports into a variable. Removing the file also
    // keeps the next case from reading an old pid.
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }
  LeftBehind(const LeftBehind&) = delete;
  LeftBehind& operator=(const LeftBehind&) = delete;
  // Reads the file on each call, because the object is made before the script has written to it.
  pid_t pid() const {
    const std::string text = testing::read_file(file_);
    return text.empty() ? -1 : std::stoi(text);
  }

 private:
  std::filesystem::path file_;
};

// Polls `done` every few milliseconds for at most a minute.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 60'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, so that a condition that came true during the final sleep still counts.
  return done();
}

// A tool that has ended is done, whatever a child it left behind still
// holds open: what it said is read for a short drain, and the run ends with
// its status instead of running into its deadline.
TEST(Process, AToolThatEndedIsNotWaitedForPastAShortDrain) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  // Made before the run so that the sleeper is killed even if a check ends the test early, and
  // after `dir` so that this happens while the folder still exists.
  const LeftBehind background(dir.path / "background");
  process::SystemRunner runner;
  // The child left running says nothing more; the one that ended said its
  // line before it went.
  const auto left = runner.run(
      limited("sleep 1000 & echo $! > '" + (dir.path / "background").string() + "'; echo said; exit 4", 10s));
  // The background sleep inherits the output pipe, so end of file does not come when sh exits. A
  // runner waiting for it would reach the 10 second deadline and fail here.
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->exited);
  EXPECT_EQ(left->exit_code, 4);
  EXPECT_EQ(left->stdout_text, "said\n");
  // Its pid was written by the script before sh ended, and the drain must not have killed it.
  EXPECT_TRUE(alive(background.pid()));
  EXPECT_EQ(runner.running(), 0u);
}

// A launcher that is still running after its short wait has handed over:
// the call returns then, and the launcher stays the runner's until it ends,
// is ended at its deadline or at quit. What it started is never ended.
TEST(Process, ALauncherStillRunningAfterItsWaitHasHandedOver) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  const auto browser_pid = dir.path / "browser";
  auto launcher = [&](std::chrono::milliseconds deadline) {
    // `wait` keeps the shell running for as long as its background child does, which is what makes
    // it a launcher that does not return.
    auto spec = limited("sleep 1000 & echo $! > '" + browser_pid.string() + "'; wait", deadline);
    spec.inherit_output = true;
    spec.handed_over_after = 100ms;
    return spec;
  };
  process::SystemRunner runner;
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    bool quit;  // ended by the quit, else by its deadline
  };
  // The quit has to be the last case: both share one runner, which starts nothing after
  // end_children. Its 600 second deadline is far beyond the polling, so only the quit can be what
  // ended it.
  const Case cases[] = {{"ended at its deadline", 400ms, false}, {"ended at quit", 600s, true}};
  for (const auto& c : cases) {
    const LeftBehind left(browser_pid);
    const auto out = runner.run(launcher(c.deadline));
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_TRUE(out->handed_over) << c.name;
    EXPECT_FALSE(out->success()) << c.name;  // no status yet
    // Handing over ends the call, not the runner's duty: the launcher still counts until it has
    // ended and been reaped.
    EXPECT_EQ(runner.running(), 1u) << c.name;
    if (c.quit) runner.end_children(60s);
    // The launcher is ended in the background, after run() has returned, so its end can only be
    // polled for.
    EXPECT_TRUE(eventually([&] { return runner.running() == 0; })) << c.name;
    EXPECT_TRUE(eventually([&] { return our_children().empty(); })) << c.name << ": reaped";
    // The sleeper outlives its launcher. It was the launcher's child and not ours, so the empty
    // list above says nothing about it.
    EXPECT_TRUE(alive(left.pid())) << c.name;
  }
  // One that ends within its wait is an ordinary run, status and all.
  process::SystemRunner other;
  auto quick = limited("exit 3", 60s);
  quick.handed_over_after = 10s;
  const auto ended = other.run(quick);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_FALSE(ended->handed_over);
  EXPECT_EQ(ended->exit_code, 3);
}

// A failed run says whether its program had been started: ended at its
// deadline or cap it may have done its work; never started, it did not.
TEST(Process, AFailureSaysWhetherTheProgramHadStarted) {
  using namespace std::chrono_literals;
  process::SystemRunner ended;
  // Called before anything ran, so this runner refuses from its first call on.
  ended.end_children();
  process::SystemRunner runner;
  struct Case {
    const char* name;
    // A reference, so that rows can choose between the working runner and the one that has quit.
    process::Runner& runner;
    process::Spec spec;
    bool started;
  };
  process::Spec missing = limited("exit 0", 60s);
  missing.program = "/nonexistent/tool";
  const Case cases[] = {
      {"not there", runner, missing, false},
      {"after the quit", ended, limited("exit 0", 60s), false},
      {"past its deadline", runner, limited("exec sleep 1000", 200ms), true},
      {"over its cap", runner, limited("exec yes", 60s, 1024), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = c.runner.run_noting_start(c.spec);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().started, c.started);
    // Runs the same spec again through the plain call, which must fail in the same words; the
    // noting form adds the flag and changes nothing else.
    EXPECT_EQ(out.error().text, c.runner.run(c.spec).error());
  }
}

// At quit the runner ends what still runs (the call fails in words), waits
// for it to be reaped and starts nothing more.
TEST(Process, EndChildrenAtQuit) {
  using namespace std::chrono_literals;
  process::SystemRunner runner;
  // Sized once before any thread starts, so the references handed to the threads stay valid.
  std::vector<Result<process::Output>> results(3);
  std::vector<std::thread> calls;
  for (auto& result : results) {
    calls.emplace_back([&runner, &result] { result = runner.run(limited("exec sleep 1000", 600s)); });
  }
  // Waits for both counts, so that the quit meets three real processes and not calls that are
  // still starting them.
  for (int i = 0; i < 30'000 && (runner.running() < 3 || our_children().size() < 3); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(runner.running(), 3u);
  // Returns once the children are reaped, within the 60 seconds given, so the count can be checked
  // at once without polling.
  runner.end_children(60s);
  EXPECT_EQ(runner.running(), 0u);
  // The threads write the results, so they are joined before any result is read.
  for (auto& call : calls) call.join();
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "sh was stopped: the program is quitting");
  }
  EXPECT_EQ(our_children(), std::vector<pid_t>{});
  const auto later = runner.run(limited("exit 0", 60s));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "sh was not started: the program is quitting");
}

TEST(Process, DescribesLimitsInWords) {
  using namespace std::chrono_literals;
  // The largest unit that divides evenly is used: 1500 milliseconds is not a whole number of
  // seconds and 1000 is no multiple of 1024, so both stay in the smaller unit. One second is
  // singular.
  EXPECT_EQ(process::describe_duration(20s), "20 seconds");
  EXPECT_EQ(process::describe_duration(1s), "1 second");
  EXPECT_EQ(process::describe_duration(1500ms), "1500 milliseconds");
  EXPECT_EQ(process::describe_size(16 * 1024 * 1024), "16 MiB");
  EXPECT_EQ(process::describe_size(64 * 1024), "64 KiB");
  EXPECT_EQ(process::describe_size(1000), "1000 bytes");
}


// ---------------------------------------------------------------------------
// The folder worker: a read that never returns holds its file, nothing more

TEST(FolderWorker, AReadThatNeverReturnsHoldsItsFileOnlyAndNothingGrows) {
  using Outcome = files::FolderWorker::Outcome;
  testing::TempDir dir;
  testing::write_file(dir.path / "a", "stuck");
  testing::write_file(dir.path / "b", "fine");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "a").c_str(), &st), 0);
  // The device and inode numbers identify `a` whatever path leads to it, which is how the seam
  // picks out its reads.
  const files::Identity stuck{st.st_dev, st.st_ino};
  testing::Stall stall;
  testing::FaultyFileSeam seam;
  seam.at = [&](const testing::SeamStep& s) {
    // Only reads of `a` are held. Opening it still works, so the job gets stuck in the middle of
    // its work with a descriptor open.
    if (s.op == testing::SeamOp::Read && s.folder == stuck) stall.hold();
    return testing::Fault::None;
  };
  // Declared after the stall and the seam, so it is destroyed before them and its jobs do not
  // outlive what they use.
  files::FolderWorker worker(seam, /*most_stuck=*/2);
  // Long enough that a loaded machine's pause is no stall.
  const files::FolderWorker::Bounds bounds{std::chrono::milliseconds(1000), std::nullopt};
  std::atomic<int> late_runs{0};
  // Reads the file; what it records goes through settle().
  const auto read = [&](std::string name) {
    // `name` is copied because it is a parameter of the outer lambda and gone by the time the job
    // runs; the rest lives as long as the test.
    return [&, name](files::FolderWorker::Context& ctx) {
      auto folder = ctx.seam().open_folder(dir.path);
      if (!folder) return;
      auto file = ctx.seam().open_file(*folder, name);
      if (!file) return;
      (void)files::sha256_hex(ctx.seam(), *file);
      ctx.settle([&] { ++late_runs; });
    };
  };

  EXPECT_EQ(worker.run("a", read("a"), bounds), Outcome::Stalled);
  // Confirms that a thread really sits in the read, so that the calls below meet a hung job and
  // not a slow start.
  ASSERT_TRUE(stall.wait_held(1));
  std::size_t threads = 0, descriptors = 0;
  for (int pass = 0; pass < 50; ++pass) {
    SCOPED_TRACE(pass);
    // Not read a second time while the first read hangs; the others go on.
    EXPECT_EQ(worker.run("a", read("a"), bounds), Outcome::Blocked);
    EXPECT_EQ(worker.run("b", read("b"), bounds), Outcome::Done);
    // One thread is lost in the read of `a` and one serves `b`. The second is used again on each
    // pass, and the Blocked calls start none.
    EXPECT_EQ(worker.threads(), 2u);
    // The baseline is taken after the first pass, when the thread for `b` exists; from there 49
    // more passes must add neither a thread nor a descriptor.
    if (pass == 0) {
      threads = testing::thread_count();
      descriptors = testing::descriptor_count();
    }
  }
  EXPECT_EQ(testing::thread_count(), threads);
  EXPECT_EQ(testing::descriptor_count(), descriptors);
  EXPECT_EQ(late_runs.load(), 50);  // b's, while their caller waited
  EXPECT_TRUE(worker.take_late().empty());

  // Answering again, the read ends alone; what it records waits for the
  // next caller, and the file can be read again.
  stall.release();
  // Waits up to 30 seconds, 3000 turns of 10 milliseconds, for the job to come back.
  for (int i = 0; i < 3000 && worker.stuck() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(worker.stuck(), 0u);
  auto late = worker.take_late();
  ASSERT_EQ(late.size(), 1u);
  // What the late job wanted to record is handed over as a function and has not run yet; calling
  // it here is what takes the count from 50 to 51.
  late.front()();
  EXPECT_EQ(late_runs.load(), 51);
  EXPECT_EQ(worker.run("a", read("a"), bounds), Outcome::Done);
}

TEST(FolderWorker, BoundsAndAFolderWhoseReadsAllHang) {
  using Outcome = files::FolderWorker::Outcome;
  testing::Stall stall;
  testing::FaultyFileSeam seam;
  files::FolderWorker worker(seam, /*most_stuck=*/2);
  const auto hang = [&](files::FolderWorker::Context&) { stall.hold(); };
  // At least 300 milliseconds in all, but with a sign of life about every 10, so the first bound,
  // the longest silence allowed, is not reached.
  const auto ticking = [](files::FolderWorker::Context& ctx) {
    // Steady steps never stall, however long the whole.
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ctx.progress();
    }
  };
  EXPECT_EQ(worker.run("slow", ticking, {std::chrono::milliseconds(1000), std::nullopt}), Outcome::Done);
  // The whole call's bound cuts it all the same.
  EXPECT_EQ(worker.run("slow", ticking, {std::chrono::milliseconds(1000), std::chrono::milliseconds(50)}),
            Outcome::Stalled);
  // The job ticking under the 50 millisecond bound was given up as well, and it needs about
  // another quarter of a second to end.
  EXPECT_EQ(worker.run("x", hang, {std::chrono::milliseconds(50), std::nullopt}), Outcome::Stalled);
  // Two given up (the slow one may still be ending): past that the folder
  // counts as hung.
  for (int i = 0; i < 3000 && worker.stuck() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With the slow job ended, only `x` is stuck, so `y` may still start and becomes the second.
  // That fills most_stuck, and `z` is turned away as Hung without being started.
  EXPECT_EQ(worker.run("y", hang, {std::chrono::milliseconds(50), std::nullopt}), Outcome::Stalled);
  EXPECT_EQ(worker.run("z", hang, {std::chrono::milliseconds(50), std::nullopt}), Outcome::Hung);
  stall.release();
  for (int i = 0; i < 3000 && worker.stuck() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The same job as before: with the stall released hold() returns at once, and with nobody stuck
  // the worker accepts work again.
  EXPECT_EQ(worker.run("z", hang, {std::chrono::milliseconds(50), std::nullopt}), Outcome::Done);
}

// What a job given up records when it ends late is recorded before the
// folder's next job begins, while that one's caller waits; or, with no next
// job, handed to take_late().
TEST(FolderWorker, WhatAJobGivenUpRecordsComesBeforeTheNextJob) {
  using Outcome = files::FolderWorker::Outcome;
  testing::Stall stall;
  testing::FaultyFileSeam seam;
  files::FolderWorker worker(seam);
  std::vector<std::string> records;  // only ever touched through settle()
  const auto late_job = [&](std::string what) {
    return [&, what](files::FolderWorker::Context& ctx) {
      stall.hold();
      // The record owns a copy of its text, since it may be run after the job that made it has
      // returned.
      ctx.settle([&, what] { records.push_back(what); });
    };
  };
  const auto wait_unstuck = [&] {
    // A stuck count of zero means that the late job has ended, not that its record has been
    // written; that still waits for the next job or for take_late().
    for (int i = 0; i < 3000 && worker.stuck() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(worker.stuck(), 0u);
  };
  ASSERT_EQ(worker.run("folder", late_job("first"), {std::chrono::milliseconds(50), std::nullopt}),
            Outcome::Stalled);
  stall.release();
  wait_unstuck();
  std::vector<std::string> seen;
  // Run under the same name as the late job. It copies what is there when its own settle runs, so
  // "first" in `seen` proves the order.
  EXPECT_EQ(worker.run("folder", [&](files::FolderWorker::Context& ctx) {
    ctx.settle([&] { seen = records; });
  }, {std::chrono::milliseconds(1000), std::nullopt}), Outcome::Done);
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
  // The next job already caused the record to be written, so it must not be offered a second time.
  EXPECT_TRUE(worker.take_late().empty());

  // A second stall is needed because the first has been released and would no longer hold the job.
  testing::Stall again;
  ASSERT_EQ(worker.run("folder", [&](files::FolderWorker::Context& ctx) {
    again.hold();
    ctx.settle([&] { records.push_back("second"); });
  }, {std::chrono::milliseconds(50), std::nullopt}), Outcome::Stalled);
  again.release();
  wait_unstuck();
  // No job follows this time, so the record is waiting here, and "second" appears only once the
  // function is called.
  auto late = worker.take_late();
  ASSERT_EQ(late.size(), 1u);
  late[0]();
  EXPECT_EQ(records, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace corvenly
