#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "auth/authorize.hpp"
#include "auth/callback.hpp"
#include "auth/keychain.hpp"
#include "auth/pkce.hpp"
#include "auth/session.hpp"
#include "common/process.hpp"
#include "engine/desktop_engine.hpp"
#include "models/hardware.hpp"
#include "identity/identity.hpp"
#include "support/auth_fakes.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvenly {
namespace {

namespace fs = std::filesystem;
using auth::DesktopAuthSession;
using auth::PkceAuthAttempt;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

PkceAuthAttempt sample_attempt() {
  PkceAuthAttempt a;
  a.state = "STATE";
  a.code_verifier = "VERIFIER";
  a.code_challenge = "CHAL-_";
  a.redirect_uri = "corvenly://auth-callback";
  a.api_origin = "https://api.example";
  a.created_at_ms = 1'000'000;
  return a;
}

// ---------------------------------------------------------------- coding

TEST(AuthCoding, S256ChallengeMatchesTheRfc7636Vector) {
  EXPECT_EQ(auth::compute_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthCoding, Base64FormIsUrlSafeUnpaddedAndStrict) {
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff};
  EXPECT_EQ(auth::base64url_encode(bytes), "-_8");
  EXPECT_EQ(auth::base64url_decode("-_8").value(), bytes);
  EXPECT_EQ(auth::base64url_decode("AA").value(), std::vector<std::uint8_t>{0});
  for (const char* bad : {"AA==", "AB", "A", "+/8", "-_8=", "A A"}) {
    EXPECT_FALSE(auth::base64url_decode(bad)) << bad;
  }
}

TEST(AuthCoding, UrlEncodeTable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"openid profile email", "openid%20profile%20email"},
      {"a+b/c", "a%2Bb%2Fc"},
      {"\xC3\xA9", "%C3%A9"},
      {"-._~", "-._~"},
      {"AZaz09", "AZaz09"},
      {"corvenly://auth-callback", "corvenly%3A%2F%2Fauth-callback"},
      {"%&=?#", "%25%26%3D%3F%23"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::url_encode_component(c.in), c.out) << c.in;
}

TEST(AuthCoding, UrlDecodeTable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a+b%2B", "a b+"},
      {"%zz", "%zz"},
      {"abc%4", "abc%4"},
      {"100%", "100%"},
      {"%41%4", "A%4"},
      {"%%41", "%A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%2", "%2"},
      {"%", "%"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::url_decode_component(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------- attempt

TEST(PkceAttempt, DrawsVerifierFirstThenState) {
  testing::CountingRandom random;
  const auto a = auth::generate_pkce_attempt("https://api.example", std::nullopt, 42, random).value();
  EXPECT_EQ(random.calls, 2);
  EXPECT_EQ(a.code_verifier, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  EXPECT_EQ(a.code_challenge, "6oZqdX5MOLq_qBJ8vppAnT4fk6AP8UiP9zX8-Rev_9A");
  EXPECT_EQ(a.state, "ICEiIyQlJicoKSorLC0uLw");
  EXPECT_EQ(a.created_at_ms, 42);
}

TEST(PkceAttempt, SystemAttemptsHaveTheRightShapeAndDiffer) {
  std::set<std::string> states;
  for (int i = 0; i < 4; ++i) {
    const auto a = auth::generate_pkce_attempt("", std::nullopt, 0).value();
    EXPECT_EQ(a.state.size(), 22u);
    EXPECT_EQ(a.code_verifier.size(), 43u);
    EXPECT_EQ(a.code_challenge.size(), 43u);
    for (const auto* s : {&a.state, &a.code_verifier, &a.code_challenge}) {
      EXPECT_TRUE(std::all_of(s->begin(), s->end(), is_base64url_char)) << *s;
    }
    EXPECT_EQ(a.code_challenge, auth::compute_s256_challenge(a.code_verifier));
    EXPECT_EQ(a.api_origin, identity::API_ORIGIN);
    EXPECT_EQ(a.redirect_uri, identity::SIGNED_IN_URL);
    states.insert(a.state);
  }
  EXPECT_EQ(states.size(), 4u);
}

TEST(PkceAttempt, RandomFailureIsAnErrorNotAWeakerAttempt) {
  testing::CountingRandom random;
  random.error = "random bytes unavailable: Function not implemented";
  const auto a = auth::generate_pkce_attempt("", std::nullopt, 0, random);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "random bytes unavailable: Function not implemented");

  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(auth::fill_random_bytes(none, random));  // nothing to read, no call
  EXPECT_EQ(random.calls, 1);
}

TEST(PkceAttempt, OriginRedirectAndConnectionRules) {
  struct Case {
    std::string origin;
    std::optional<std::string> connection;
    std::string signed_in_url;
    std::string want_origin;
    std::optional<std::string> want_connection;
    std::string want_redirect;
  };
  const std::string built = "https://built.example";
  const Case cases[] = {
      {"  https://api.example///  ", std::nullopt, "corvenly://auth-callback", "https://api.example",
       std::nullopt, "corvenly://auth-callback"},
      {"", std::nullopt, " x://signed-in \n", built, std::nullopt, "x://signed-in"},
      {" \u3000 ", "   ", "", built, std::nullopt, "corvenly://auth-callback"},
      {"///", " google ", "\t", built, "google", "corvenly://auth-callback"},
      {"http://127.0.0.1:8080/", "", "y", "http://127.0.0.1:8080", std::nullopt, "y"},
  };
  for (const auto& c : cases) {
    testing::CountingRandom random;
    const auto a = auth::generate_pkce_attempt(c.origin, c.connection, 7, random,
                                               {built, c.signed_in_url})
                       .value();
    EXPECT_EQ(a.api_origin, c.want_origin) << c.origin;
    EXPECT_EQ(a.connection, c.want_connection) << c.origin;
    EXPECT_EQ(a.redirect_uri, c.want_redirect) << c.origin;
  }
}

TEST(PkceAttempt, JsonFormIsExactAndReadsBack) {
  auto a = sample_attempt();
  EXPECT_EQ(auth::to_json(a),
            R"({"state":"STATE","code_verifier":"VERIFIER","code_challenge":"CHAL-_",)"
            R"("redirect_uri":"corvenly://auth-callback","api_origin":"https://api.example",)"
            R"("connection":null,"created_at_ms":1000000})");
  EXPECT_EQ(auth::attempt_from_json(auth::to_json(a)).value(), a);
  a.connection = "google";
  a.created_at_ms = INT64_MIN;
  EXPECT_EQ(auth::attempt_from_json(auth::to_json(a)).value(), a);
}

TEST(PkceAttempt, ReaderTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted; "*": any error
  };
  const std::string tail = R"("code_challenge":"c","redirect_uri":"r","api_origin":"o")";
  const Case cases[] = {
      {R"({"state":"s","code_verifier":"v",)" + tail + R"(,"created_at_ms":1})", ""},
      {R"({"state":"s","code_verifier":"v",)" + tail + R"(,"connection":null,"created_at_ms":1,"extra":[1]})",
       ""},
      {R"({"state":"s","code_verifier":"v",)" + tail + "}", "missing field `created_at_ms`"},
      {R"({"code_verifier":"v",)" + tail + "}", "missing field `state`"},
      {R"({"created_at_ms":1.0,)" + tail + "}", "invalid type: floating point `1.0`, expected i64"},
      {R"({"state":"s","code_verifier":"v",)" + tail + R"(,"created_at_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"state":"s","state":"t","code_verifier":"v",)" + tail + R"(,"created_at_ms":1})",
       "duplicate field `state`"},
      {R"({"state":"s","code_verifier":"v",)" + tail + R"(,"created_at_ms":1,"x":1,"x":[{"state":1,"state":2}]})",
       ""},
      {R"({"state":5,"code_verifier":"v",)" + tail + R"(,"created_at_ms":1})",
       "invalid type: integer `5`, expected a string"},
      {R"({"state":"s","code_verifier":"v",)" + tail + R"(,"connection":7,"created_at_ms":1})",
       "invalid type: integer `7`, expected a string"},
      {R"(["s","v","c","r","o",null,1])", ""},
      {R"(["s","v","c","r","o","conn",1])", ""},
      {R"(["s","v","c","r","o",1])", "invalid length 6, expected struct PkceAuthAttempt with 7 elements"},
      {R"(["s","v","c","r","o",null,1,2])",
       "invalid length 8, expected struct PkceAuthAttempt with 7 elements"},
      {R"({"state":"s","code_verifier":"v",)" + tail + R"(,"created_at_ms":1} x)", "*"},
      {R"({"state":"s","code_verifier":"v",)" + tail + R"(,"created_at_ms":1}  )", ""},
      {"\"s\"", "invalid type: string \"s\", expected struct PkceAuthAttempt"},
      {"", "*"},
  };
  for (const auto& c : cases) {
    const auto r = auth::attempt_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      if (c.error != "*") {
        EXPECT_EQ(r.error(), c.error) << c.text;
      }
    }
  }
  EXPECT_EQ(auth::attempt_from_json(R"(["s","v","c","r","o","conn",1])")->connection, "conn");
}

// ---------------------------------------------------------------- authorize

TEST(AuthorizeUrl, Table) {
  const std::string tail =
      "/authorize?response_type=code&client_id=CID&redirect_uri=corvenly%3A%2F%2Fauth-callback"
      "&scope=openid%20profile%20email&code_challenge=CHAL-_&code_challenge_method=S256&state=STATE";
  const std::string base = "https://login.example.com" + tail;
  struct Case {
    std::string domain, client;
    std::optional<std::string> connection, hint;
    std::string want;  // the URL, or the error text
  };
  const std::string required(auth::kDomainAndClientRequired);
  const std::string not_host(auth::kDomainNotHostName);
  const Case cases[] = {
      {"login.example.com", "CID", {}, {}, base},
      {"  https://https://login.example.com/ ", " CID\t", {}, {}, base},
      {"http://http://login.example.com//", "CID", {}, {}, base},
      {"https://http://login.example.com", "CID", {}, {}, base},
      {"login.example.com:8443", "CID", {}, {}, "https://login.example.com:8443" + tail},
      {"login.example.com", "CID", " google oauth ", "signup",
       base + "&connection=google%20oauth&screen_hint=signup"},
      {"login.example.com", "CID", {}, " sign+up ", base + "&screen_hint=sign%2Bup"},
      {"login.example.com", "CID", "gh", "  ", base + "&connection=gh"},
      {"login.example.com", "CID", "  ", {}, base},
      {"https://", "CID", {}, {}, required},
      {"https:///", "CID", {}, {}, required},
      {" \u2003 ", "CID", {}, {}, required},
      {"login.example.com", "  ", {}, {}, required},
      {"login.example.com@evil.example", "CID", {}, {}, not_host},
      {"evil.example/path", "CID", {}, {}, not_host},
      {"http://https://login.example.com", "CID", {}, {}, not_host},
      {"login example.com", "CID", {}, {}, not_host},
      {"evil.example?x=", "CID", {}, {}, not_host},
      {"evil.example#", "CID", {}, {}, not_host},
      {"login.example.com:", "CID", {}, {}, not_host},
      {"login.example.com:0", "CID", {}, {}, not_host},
      {"login.example.com:65536", "CID", {}, {}, not_host},
      {"login.example.com:8a", "CID", {}, {}, not_host},
      {":443", "CID", {}, {}, not_host},
      {"[::1]", "CID", {}, {}, not_host},
      {"l\xC3\xB6gin.example", "CID", {}, {}, not_host},
  };
  for (const auto& c : cases) {
    auto attempt = sample_attempt();
    attempt.connection = c.connection;
    const auto url = auth::build_auth0_authorize_url(c.domain, c.client, attempt, c.hint);
    EXPECT_EQ(url ? *url : url.error(), c.want) << c.domain;
  }
  const auto spaced = auth::build_auth0_authorize_url("login.example.com", "a b+c", sample_attempt(),
                                                      std::nullopt);
  EXPECT_NE(spaced->find("client_id=a%20b%2Bc&"), std::string::npos);
}

TEST(SystemBrowser, RefusedUrlsNeverReachTheOpener) {
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"https://login.example.com/authorize?x=1", true},
      {"http://localhost:8080", true},
      {"http://localhost:8080/cb?x=1", true},
      {"http://localhost:1#f", true},
      {"http://login.example.com/", false},
      {"http://localhost", false},
      {"http://localhost/", false},
      {"http://localhost:/x", false},
      {"http://localhost:@evil.example/", false},
      {"http://localhost:8080@evil.example/", false},
      {"HTTPS://login.example.com/", false},
      {"/tmp/file.html", false},
      {"file:///etc/passwd", false},
      {" https://login.example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    testing::RecordingUrlOpener opener;
    const auto r = auth::open_url_in_system_browser(c.url, opener);
    if (c.opened) {
      EXPECT_TRUE(r) << c.url;
      EXPECT_EQ(opener.opened, std::vector<std::string>{c.url});
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), "Refusing to open non-HTTPS URL in system browser");
      EXPECT_TRUE(opener.opened.empty()) << c.url;
    }
  }
}

TEST(SystemBrowser, XdgOpenerRunsTheToolWithTheUrlAloneAndMapsItsStatus) {
  TempDir dir;
  const auto log = dir.path / "argv.log";
  const auto status = dir.path / "status";
  const auto tool = write_script(dir.path / "xdg-open",
                                 "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '" +
                                     log.string() + "'\nexit $(cat '" + status.string() + "')\n");
  auth::XdgUrlOpener opener(tool.string());
  const std::string url = "https://login.example.com/authorize?a=1&b=%20 x";

  write_file(status, "0");
  EXPECT_TRUE(auth::open_url_in_system_browser(url, opener));
  EXPECT_EQ(read_file(log), "[" + url + "]\n");

  write_file(status, "3");
  const auto failed = auth::open_url_in_system_browser(url, opener);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "macOS /usr/bin/open returned non-zero status");

  write_file(status, "0");
  EXPECT_FALSE(auth::open_url_in_system_browser("http://evil.example/", opener));
  EXPECT_EQ(read_file(log), "[" + url + "]\n[" + url + "]\n");  // the refused one never ran

  auth::XdgUrlOpener missing((dir.path / "no-such-tool").string());
  EXPECT_EQ(missing.open(url).error(), "No such file or directory");
}

// On a desktop xdg-open does not know, it runs the browser it started in
// the foreground and stays for the browser's life. The browser has the URL
// at once: the call succeeds after the short wait, long before the
// launcher's deadline, and the launcher stays the runner's, ended at quit,
// while the browser is the person's and goes on.
TEST(SystemBrowser, ALauncherThatStaysWithTheBrowserHasHandedTheUrlOver) {
  TempDir dir;
  const auto pid_file = dir.path / "browser.pid";
  const auto tool = write_script(dir.path / "xdg-open",
                                 "sleep 1000 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  process::SystemRunner runner;
  auth::XdgUrlOpener opener(tool.string(), runner,
                            process::Limits{std::chrono::seconds(10), 64 * 1024, process::OverCap::Fail});
  const auto opened = auth::open_url_in_system_browser("https://login.example.com/authorize", opener);
  const pid_t browser = std::stoi(read_file(pid_file));
  EXPECT_TRUE(opened) << opened.error();
  EXPECT_EQ(runner.running(), 1u);
  runner.end_children();
  EXPECT_EQ(runner.running(), 0u);
  const auto stat = read_file("/proc/" + std::to_string(browser) + "/stat");
  EXPECT_TRUE(!stat.empty() && stat[stat.rfind(')') + 2] != 'Z') << "the browser was ended with the launcher";
  ::kill(browser, SIGKILL);
}

// A launcher that fails after the short wait had not handed the URL over
// after all: the call has answered, and the failure is told afterwards. One
// that ends well, or that the runner ends at its deadline, tells nothing.
TEST(SystemBrowser, ALauncherThatFailsAfterTheWaitIsStillTold) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> told;
  };
  const Case cases[] = {
      {"exit 3 at 2.5 s", "sleep 2.5\nexit 3\n", std::string(auth::kOpenerNonZero)},
      {"exit 0 at 2.5 s", "sleep 2.5\nexit 0\n", std::nullopt},
      {"ended at its deadline", "exec sleep 1000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto tool = write_script(dir.path / "xdg-open", c.script);
    process::SystemRunner runner;
    auth::XdgUrlOpener opener(tool.string(), runner,
                              process::Limits{std::chrono::seconds(4), 64 * 1024, process::OverCap::Fail});
    auto told = std::make_shared<std::promise<std::string>>();
    auto heard = told->get_future();
    EXPECT_TRUE(opener.open("https://login.example.com/", [told](std::string error) { told->set_value(error); }))
        << c.name;
    // Reaped, whichever way it ended, before anything is looked at.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (runner.running() != 0 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (c.told) {
      ASSERT_EQ(heard.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
      EXPECT_EQ(heard.get(), *c.told) << c.name;
    } else {
      EXPECT_EQ(heard.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << c.name;
    }
  }
}

TEST(SystemBrowser, OpenerDoesNotWaitForTheBrowserItStarted) {
  // Launchers often leave the browser running with their output streams;
  // the start of sign-in must not wait for that browser to quit.
  TempDir dir;
  const auto pid_file = dir.path / "browser.pid";
  const auto tool = write_script(dir.path / "xdg-open",
                                 "sleep 20 &\necho $! > '" + pid_file.string() + "'\nexit 0\n");
  auth::XdgUrlOpener opener(tool.string());
  EXPECT_TRUE(opener.open("https://login.example.com/"));
  const pid_t browser = std::stoi(read_file(pid_file));
  const auto stat = read_file("/proc/" + std::to_string(browser) + "/stat");
  const auto state = stat.substr(stat.rfind(')') + 2, 1);
  EXPECT_TRUE(state != "Z" && state != "X" && !stat.empty())
      << "the opener waited for the browser to end";
  ::kill(browser, SIGKILL);
}

TEST(SystemBrowser, StartResponseJson) {
  const auth::StartPkceResponse r{"https://x/authorize", "S", "C", "corvenly://auth-callback", true};
  EXPECT_EQ(auth::to_json(r),
            R"({"authorize_url":"https://x/authorize","state":"S","code_challenge":"C",)"
            R"("redirect_uri":"corvenly://auth-callback","opened_system_browser":true})");
}

// ---------------------------------------------------------------- callback

TEST(DeepLinkCallback, ParseTable) {
  struct Case {
    std::string url;
    std::string code, state;  // expected when error is empty
    std::string error;
  };
  const std::string p = "corvenly://auth-callback";
  const std::string unsupported(auth::kUnsupportedCallback);
  const std::string no_query(auth::kCallbackMissingQuery);
  const std::string no_code(auth::kCallbackMissingCode);
  const std::string no_state(auth::kCallbackMissingState);
  const Case cases[] = {
      {p + "?code=C&state=S", "C", "S", ""},
      {p + "/?code=C&state=S", "C", "S", ""},
      {" \t" + p + "?code=C&state=S\n ", "C", "S", ""},
      {"CORVENLY://auth-callback?code=C&state=S", "", "", unsupported},
      {"other://auth-callback?code=C&state=S", "", "", unsupported},
      {"corvenly://auth-callbac", "", "", unsupported},
      {p, "", "", no_query},
      {p + "/", "", "", no_query},
      {p + "#?code=C&state=S", "", "", no_query},
      {p + "x?code=C&state=S", "", "", no_query},
      {p + "//?code=C&state=S", "", "", no_query},
      {p + "?", "", "", no_code},
      {p + "?error=access_denied&code=C&state=S", "", "",
       "Auth0 login failed (access_denied): Authentication was cancelled"},
      {p + "?error=access_denied&error_description=User+said+no", "", "",
       "Auth0 login failed (access_denied): User said no"},
      {p + "?error_description=x&code=C&state=S", "C", "S", ""},
      {p + "?error=&code=C&state=S", "C", "S", ""},
      {p + "?error=%20%20&code=C&state=S", "C", "S", ""},
      {p + "?code=%20C%20&state=S", "C", "S", ""},
      {p + "?code=a+b&state=S", "a b", "S", ""},
      {p + "?code=C1&code=&state=S", "C1", "S", ""},
      {p + "?code=C1&code=C2&state=S", "C2", "S", ""},
      {p + "?code=C&&state=S#frag", "C", "S", ""},
      {p + "?code=C&state=S#&state=T", "C", "S", ""},
      {p + "?code=C=D&state=S", "C=D", "S", ""},
      {p + "?co%64e=C&state=S", "C", "S", ""},
      {p + "?code=C&state=%E2%80%83S%E2%80%83", "C", "S", ""},
      {p + "?code=C%FF&state=S", "C\uFFFD", "S", ""},
      {p + "?Code=C&state=S", "", "", no_code},
      {p + "? code=C&state=S", "", "", no_code},
      {p + "?code&state=S", "", "", no_code},
      {p + "?code=C", "", "", no_state},
      {p + "?code=C&state=", "", "", no_state},
  };
  for (const auto& c : cases) {
    const auto r = auth::parse_deep_link_callback_for(c.url, p);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.url << " -> " << r.error();
      EXPECT_EQ(*r, (auth::CallbackParams{c.code, c.state})) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
    }
  }
}

TEST(DeepLinkCallback, VerifyOrderAndAgeTable) {
  struct Case {
    std::string url;
    bool has_attempt;
    std::int64_t created, now;
    std::string error;  // empty: verified
  };
  const std::string good = "corvenly://auth-callback?code=C&state=STATE";
  const std::string other = "corvenly://auth-callback?code=C&state=OTHER";
  const std::string expired(auth::kAttemptExpired);
  const Case cases[] = {
      {good, true, 1'000'000, 1'600'000, ""},
      {good, true, 1'000'000, 1'600'001, expired},
      {good, true, 1'000'000, 1'000'000, ""},
      {good, true, 1'000'000, 0, ""},  // dated later than now
      {other, true, 1'000'000, 1'000'000, "PKCE state mismatch on auth callback"},
      {other, true, 0, INT64_MAX, "PKCE state mismatch on auth callback"},
      {good, false, 0, 0, "No pending desktop sign-in attempt found"},
      {"corvenly://auth-callback", false, 0, 0, "Deep-link callback is missing query parameters"},
      {"corvenly://other?code=C&state=STATE", true, 0, 0, "Unsupported deep-link callback URI"},
      {good, true, INT64_MIN, INT64_MAX, expired},  // the age saturates high
      {good, true, INT64_MAX, INT64_MIN, ""},       // and low
      {good, true, -600'000, 0, ""},
      {good, true, INT64_MIN, 0, expired},
  };
  for (const auto& c : cases) {
    std::optional<PkceAuthAttempt> attempt;
    if (c.has_attempt) {
      attempt = sample_attempt();
      attempt->created_at_ms = c.created;
    }
    const auto before = attempt;
    const auto r = auth::verify_deep_link_against_attempt(c.url, attempt, c.now);
    EXPECT_EQ(attempt, before);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.url << " " << c.created << " " << c.now << " -> " << r.error();
      EXPECT_EQ(*r, (auth::VerifiedPkceExchangePayload{"C", "VERIFIER", "corvenly://auth-callback",
                                                       "https://api.example"}));
    } else {
      ASSERT_FALSE(r) << c.url << " " << c.created << " " << c.now;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(auth::to_json(auth::VerifiedPkceExchangePayload{"C", "V", "R", "O"}),
            R"({"code":"C","code_verifier":"V","redirect_uri":"R","api_origin":"O"})");
}

// ---------------------------------------------------------------- session

TEST(SessionRecord, WriterIsCompactOrderedAndNeverWritesExpiresAt) {
  DesktopAuthSession s{"t", "u", std::nullopt, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(auth::to_json(s),
            R"({"token":"t","user_id":"u","email":null,"name":null,"picture":null,"expires_at_ms":0})");
  s = {"t", "u", "e@x", "N\xff", "p", -5};
  EXPECT_EQ(auth::to_json(s),
            "{\"token\":\"t\",\"user_id\":\"u\",\"email\":\"e@x\",\"name\":\"N\uFFFD\","
            "\"picture\":\"p\",\"expires_at_ms\":-5}");
}

TEST(SessionRecord, LenientReaderTable) {
  struct Case {
    std::string text;
    std::optional<DesktopAuthSession> want;
    std::string error;  // when want is empty; "*": any error
  };
  const auto tu = [](std::int64_t ms) {
    return DesktopAuthSession{"t", "u", std::nullopt, std::nullopt, std::nullopt, ms};
  };
  const Case cases[] = {
      {R"({"token":"t","user_id":"u"})", tu(0), ""},
      {R"({"token":"t","user_id":"u","expires_at":5})", tu(5000), ""},
      {R"({"token":"t","user_id":"u","expires_at":5,"expires_at_ms":7})", tu(7), ""},
      {R"({"token":"t","user_id":"u","expires_at_ms":0,"expires_at":5})", tu(0), ""},
      {R"({"token":"t","user_id":"u","expires_at_ms":null,"expires_at":5})", tu(5000), ""},
      {R"({"token":"t","user_id":"u","expires_at":9223372036854776})", tu(INT64_MAX), ""},
      {R"({"token":"t","user_id":"u","expires_at":-9223372036854776})", tu(INT64_MIN), ""},
      {R"({"token":"t","user_id":"u","expires_at":9223372036854775807})", tu(INT64_MAX), ""},
      {R"({"token":"t","user_id":"u","expires_at_ms":-5})", tu(-5), ""},
      {R"({"token":"t","user_id":"u","refresh":"r"})", tu(0), ""},
      {R"({"token":"","user_id":""})", DesktopAuthSession{"", "", {}, {}, {}, 0}, ""},
      {R"({"token":"t","user_id":"u","email":"e","name":null,"picture":"p"})",
       DesktopAuthSession{"t", "u", "e", std::nullopt, "p", 0}, ""},
      {R"({"token":"t","user_id":"u","expires_at_ms":1.5})", {},
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"token":"t","user_id":"u","expires_at":1e3})", {},
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"token":"t","user_id":"u","expires_at_ms":9223372036854775808})", {},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"token":5,"user_id":"u"})", {}, "invalid type: integer `5`, expected a string"},
      {R"({"token":"t","user_id":"u","email":true})", {},
       "invalid type: boolean `true`, expected a string"},
      {R"({})", {}, "missing field `token`"},
      {R"({"user_id":"u"})", {}, "missing field `token`"},
      {R"({"token":"t"})", {}, "missing field `user_id`"},
      {R"({"token":"t","token":"x","user_id":"u"})", {}, "duplicate field `token`"},
      {R"({"token":"t","user_id":"u","refresh":"r","refresh":{"token":1,"token":2}})", tu(0), ""},
      {R"(["t","u"])", tu(0), ""},
      {R"(["t","u",null,null,null,null,5])", tu(5000), ""},
      {R"(["t","u","e","n","p",7,5])", DesktopAuthSession{"t", "u", "e", "n", "p", 7}, ""},
      {R"(["t"])", {}, "invalid length 1, expected struct DesktopAuthSessionWire with at least 2 elements"},
      {R"([])", {}, "invalid length 0, expected struct DesktopAuthSessionWire with at least 2 elements"},
      {R"(["t","u",null,null,null,null,5,1])", {},
       "invalid length 8, expected struct DesktopAuthSessionWire with at most 7 elements"},
      {R"("t")", {}, "invalid type: string \"t\", expected struct DesktopAuthSessionWire"},
      {R"({"token":"t","user_id":"u"} {})", {}, "*"},
  };
  for (const auto& c : cases) {
    const auto r = auth::session_from_json(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << " -> " << r.error();
      EXPECT_EQ(*r, *c.want) << c.text;
      EXPECT_EQ(auth::to_json(*r).find("\"expires_at\""), std::string::npos);
    } else {
      ASSERT_FALSE(r) << c.text;
      if (c.error != "*") {
        EXPECT_EQ(r.error(), c.error) << c.text;
      }
    }
  }
}

// ---------------------------------------------------------------- keychain

DesktopAuthSession sample_session() {
  return {"tok.en-SECRET", "user-1", "a@example.com", std::nullopt, "https://p/x.png",
          1'700'000'000'000};
}

TEST(KeychainSession, RoundTripAndDamagedItemsThroughAMemoryKeychain) {
  testing::MemoryKeychain keychain;
  const auto s = sample_session();
  ASSERT_TRUE(auth::save_session_to_macos_keychain(s, keychain));
  EXPECT_EQ(*keychain.item, auth::base64url_encode(auth::to_json(s)));
  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), s);

  // Surrounding white space and line breaks from the tool are dropped.
  keychain.item = " \n" + *keychain.item + "\r\n";
  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), s);

  const auto encoded = [](std::string json) { return auth::base64url_encode(json); };
  const std::string damaged[] = {
      encoded(R"({"token":"t","user_id":"u"})") + "==",  // needs no padding, and "=" is refused
      "eyJ0b2tlbiI6InQiLCJ1c2VyX2lkIjoidSJ9==",
      "eyJ0b2tlbiI6InQi+CJ1c2VyX2lkIjoidSJ9",  // "+" is not in the URL-safe alphabet
      encoded(R"({"token":"t"})"),               // no user_id
      encoded("not json"),
      "\xff\xfe",
      "",
  };
  for (const auto& item : damaged) {
    keychain.item = item;
    EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), std::nullopt) << item;
  }
  keychain.item = encoded(R"({"token":"t","user_id":"u"})");
  EXPECT_TRUE(auth::load_session_from_macos_keychain(keychain));

  keychain.item.reset();
  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), std::nullopt);
  // A keychain that cannot be read is its error, never "no session".
  keychain.load_error = "Failed to read session from macOS Keychain: the keyring is locked";
  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain).error(),
            "Failed to read session from macOS Keychain: the keyring is locked");

  keychain.save_error = "Failed to store session in macOS Keychain";
  EXPECT_EQ(auth::save_session_to_macos_keychain(s, keychain).error().text,
            "Failed to store session in macOS Keychain");
  EXPECT_TRUE(auth::delete_session_from_macos_keychain(keychain));
  keychain.remove_error = "Failed to delete session from macOS Keychain";
  EXPECT_EQ(auth::delete_session_from_macos_keychain(keychain).error().text,
            "Failed to delete session from macOS Keychain");
}

// A stand-in secret-tool keeps the item in a file and logs every argument
// list and every standard input it was given.
TEST(KeychainSecretTool, ArgumentsAndTheSecretOnlyOnStandardInput) {
  TempDir dir;
  const auto item = dir.path / "item";
  const auto tool = testing::write_secret_tool_stand_in(dir.path);
  auth::SecretToolKeychain keychain("com.corvenly.test", tool.string());
  const auto s = sample_session();
  const auto secret = auth::base64url_encode(auth::to_json(s));

  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), std::nullopt);  // no item yet
  EXPECT_TRUE(auth::delete_session_from_macos_keychain(keychain));            // absent is fine
  ASSERT_TRUE(auth::save_session_to_macos_keychain(s, keychain));
  EXPECT_EQ(read_file(item), secret);
  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), s);
  ASSERT_TRUE(auth::delete_session_from_macos_keychain(keychain));
  EXPECT_FALSE(fs::exists(item));
  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), std::nullopt);

  // A silent exit 1 is followed by a search, which tells no item from a
  // locked one.
  const std::string attrs = "[service][com.corvenly.test][account][session_jwt]";
  const std::string lookup = "[lookup]" + attrs + "\n", clear = "[clear]" + attrs + "\n",
                    search = "[search]" + attrs + "\n";
  EXPECT_EQ(read_file(dir.path / "argv.log"),
            lookup + search + clear + search + "[store][--label=com.corvenly.test session]" + attrs + "\n" +
                lookup + clear + lookup + search);
  // The secret, and the token inside it, went only through standard input.
  EXPECT_EQ(read_file(dir.path / "argv.log").find(secret), std::string::npos);
  EXPECT_EQ(read_file(dir.path / "argv.log").find(s.token), std::string::npos);
  EXPECT_EQ(read_file(dir.path / "stdin.log"), secret);
}

template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "(no error)" : result.error();
}

// A failed change in words, and "(may have happened)" after a change the
// keyring may still make.
std::string error_of(const auth::KeychainChange& change) {
  if (change) return "(no error)";
  return change.error().text + (change.error().may_have_happened ? " (may have happened)" : "");
}

// What each keyring answer gives each of the three operations, in words.
// A locked keyring (exit 1 and nothing said, as when no item matches) is
// never taken for one without the item: the read and the delete fail and
// the item stays. A save or delete whose tool was started and ended before
// it answered (its bound, the way out, a signal) may have happened; one
// refused, or never started, did not.
TEST(KeychainSecretTool, EveryAnswerOfTheKeyringInWords) {
  struct Case {
    const char* mode;
    const char* save;
    const char* load;
    const char* remove;
  };
  const Case cases[] = {
      {"locked", "Failed to store session in macOS Keychain",
       "Failed to read session from macOS Keychain: the keyring is locked",
       "Failed to delete session from macOS Keychain: the keyring is locked"},
      {"broken", "Failed to store session in macOS Keychain",
       "Failed to read session from macOS Keychain: secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY",
       "Failed to delete session from macOS Keychain: secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {"hung", "secret-tool did not finish within 300 milliseconds and was stopped (may have happened)",
       "Failed to read session from macOS Keychain: secret-tool did not finish within 300 milliseconds and was stopped",
       "Failed to delete session from macOS Keychain: secret-tool did not finish within 300 milliseconds and was "
       "stopped (may have happened)"},
      {"killed", "Failed to store session in macOS Keychain (may have happened)",
       "Failed to read session from macOS Keychain: secret-tool was ended by signal 9",
       "Failed to delete session from macOS Keychain: secret-tool was ended by signal 9 (may have happened)"},
      {"quit", "secret-tool was stopped: the program is quitting (may have happened)",
       "Failed to read session from macOS Keychain: secret-tool was stopped: the program is quitting",
       "Failed to delete session from macOS Keychain: secret-tool was stopped: the program is quitting (may have "
       "happened)"},
      {"after quit", "secret-tool was not started: the program is quitting",
       "Failed to read session from macOS Keychain: secret-tool was not started: the program is quitting",
       "Failed to delete session from macOS Keychain: secret-tool was not started: the program is quitting"},
      {"missing", "No such file or directory", "Failed to read session from macOS Keychain: No such file or directory",
       "Failed to delete session from macOS Keychain: No such file or directory"},
  };
  const auto s = sample_session();
  const auto secret = auth::base64url_encode(auth::to_json(s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string_view mode = c.mode;
    TempDir dir;
    auto tool = testing::write_secret_tool_stand_in(dir.path);
    if (mode == "missing") tool = dir.path / "none";
    write_file(dir.path / "item", secret);
    write_file(dir.path / "mode", mode == "quit" ? "hung" : c.mode);
    process::Limits limits = tools::kSecretToolLimits;
    if (mode == "hung") limits.deadline = std::chrono::milliseconds(300);
    testing::QuittingRunner quitting;
    process::SystemRunner ended;
    ended.end_children();
    process::Runner& runner = mode == "quit"         ? static_cast<process::Runner&>(quitting)
                              : mode == "after quit" ? static_cast<process::Runner&>(ended)
                                                     : process::SystemRunner::instance();
    auth::SecretToolKeychain keychain("com.corvenly.test", tool.string(), runner, limits);
    EXPECT_EQ(error_of(auth::save_session_to_macos_keychain(s, keychain)), c.save);
    EXPECT_EQ(error_of(keychain.load()), c.load);
    EXPECT_EQ(error_of(auth::load_session_from_macos_keychain(keychain)), c.load);
    EXPECT_EQ(error_of(auth::delete_session_from_macos_keychain(keychain)), c.remove);
    EXPECT_EQ(read_file(dir.path / "item"), secret);
  }

  // An item that is no session reads as none; a tool that says more than a
  // session ever holds is ended at the cap.
  TempDir dir;
  const auto tool = testing::write_secret_tool_stand_in(dir.path);
  write_file(dir.path / "mode", "garbage");
  auth::SecretToolKeychain keychain("com.corvenly.test", tool.string());
  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), std::nullopt);
  write_file(dir.path / "mode", "");
  write_file(dir.path / "item", std::string(1 << 20, 'x'));
  EXPECT_EQ(keychain.load().error(),
            "Failed to read session from macOS Keychain: secret-tool wrote more than 64 KiB and was stopped");
}

// ------------------------------------------------- the real Secret Service
//
// The parent test re-runs this program under dbus-run-session with a fresh
// HOME; only there is the child test registered. The child starts
// gnome-keyring-daemon, which creates and unlocks a login keyring, and
// works on it through the secret-tool keychain.

constexpr const char* kChildMarker = "CORVENLY_SECRET_SERVICE_CHILD";

std::vector<std::string> keyring_items(const std::string& service) {
  process::Spec spec;
  spec.program = "/usr/bin/secret-tool";
  spec.args = {"search", "--all", "service", service, "account", "session_jwt"};
  const auto out = process::SystemRunner::instance().run(spec);
  std::vector<std::string> paths;
  if (!out) return paths;
  std::istringstream lines(out->stdout_text + out->stderr_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[/")) paths.push_back(line);
  }
  return paths;
}

bool lock_login_collection() {
  process::Spec spec{"/usr/bin/dbus-send",
                     {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                      "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"},
                     std::nullopt,
                     std::nullopt};
  const auto out = process::SystemRunner::instance().run(spec);
  return out && out->success();
}

// A new daemon in the old one's place, unlocking the login keyring with its
// password.
bool unlock_login_collection() {
  process::Spec daemon{"/usr/bin/gnome-keyring-daemon",
                       {"--replace", "--unlock", "--daemonize", "--components=secrets"},
                       "corvenly-test-password",
                       std::nullopt};
  const auto out = process::SystemRunner::instance().run(daemon);
  return out && out->success() && testing::wait_for_bus_name("org.freedesktop.secrets");
}

void secret_service_child_body() {
  const std::string keyring = testing::start_unlocked_keyring();
  ASSERT_TRUE(keyring.empty()) << keyring;

  const std::string service(identity::BUNDLE_IDENTIFIER);
  auth::SecretToolKeychain keychain(service);
  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), std::nullopt);
  EXPECT_TRUE(auth::delete_session_from_macos_keychain(keychain));  // nothing there yet

  auto s = sample_session();
  ASSERT_TRUE(auth::save_session_to_macos_keychain(s, keychain));
  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), s);
  EXPECT_EQ(keychain.load().value(), auth::base64url_encode(auth::to_json(s)));

  s.token = "second-token";
  s.email.reset();
  ASSERT_TRUE(auth::save_session_to_macos_keychain(s, keychain));
  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), s);
  EXPECT_EQ(keyring_items(service).size(), 1u);  // replaced, not added

  ASSERT_TRUE(auth::delete_session_from_macos_keychain(keychain));
  EXPECT_EQ(auth::load_session_from_macos_keychain(keychain), std::nullopt);
  EXPECT_TRUE(keyring_items(service).empty());
  EXPECT_TRUE(auth::delete_session_from_macos_keychain(keychain));

  // The login collection locked, its unlock prompt dismissed (no prompter
  // can show here): secret-tool's lookup and clear exit 1 saying nothing,
  // as for no item. The sign-out is refused in words and the person is
  // told the keyring is locked; the item stays.
  TempDir store;
  testing::RecordingUrlOpener opener;
  engine::EngineEnvironment env;
  env.hardware = models::profile_for(std::uint64_t{16} << 30, "x86_64");
  env.keychain = &keychain;
  env.url_opener = &opener;
  auto signed_in = engine::DesktopEngine::new_file(store.path / "db.sqlite3", env).value();
  ASSERT_TRUE(signed_in->set_auth_session(s));
  ASSERT_TRUE(lock_login_collection());
  EXPECT_EQ(signed_in->get_auth_session().error(), "Failed to read session from macOS Keychain: the keyring is locked");
  EXPECT_EQ(signed_in->clear_auth_session().error(),
            "Failed to delete session from macOS Keychain: the keyring is locked");
  EXPECT_FALSE(signed_in->sign_out_unfinished());
  EXPECT_EQ(keyring_items(service).size(), 1u);
  signed_in.reset();

  // Unlocked again, the next start finds the person signed in, as the
  // refused sign-out told them.
  ASSERT_TRUE(unlock_login_collection());
  auto restarted = engine::DesktopEngine::new_file(store.path / "db.sqlite3", env).value();
  Result<std::optional<DesktopAuthSession>> read = fail("not read");
  for (int i = 0; i < 100 && !(read = restarted->get_auth_session()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(read, s);
  ASSERT_TRUE(restarted->clear_auth_session());
  EXPECT_TRUE(keyring_items(service).empty());
}

class SecretServiceChildTest : public ::testing::Test {
 public:
  void TestBody() override { secret_service_child_body(); }
};

const bool kChildRegistered = [] {
  if (::getenv(kChildMarker) == nullptr) return false;
  ::testing::RegisterTest("SecretServiceChild", "SaveLoadDelete", nullptr, nullptr, __FILE__,
                          __LINE__, []() -> ::testing::Test* { return new SecretServiceChildTest; });
  return true;
}();

TEST(SecretServiceKeyring, SessionRoundTripOnARealKeyring) {
  if (kChildRegistered) GTEST_SKIP() << "inside the session";
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon",
                           "/usr/bin/secret-tool", "/usr/bin/timeout", "/usr/bin/env"}) {
    if (::access(tool, X_OK) != 0) {
      GTEST_SKIP() << tool << " is missing (packages dbus, gnome-keyring, libsecret-tools)";
    }
  }
  TempDir home;
  const auto run_dir = home.path / "run";
  fs::create_directories(run_dir);
  fs::permissions(run_dir, fs::perms::owner_all);
  const auto self = fs::read_symlink("/proc/self/exe");

  // Daemons that outlive the session are re-parented to us, so they can be
  // ended and reaped here instead of lingering.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  process::Spec spec;
  spec.program = "/usr/bin/timeout";
  spec.args = {"-s", "KILL", "120", "/usr/bin/dbus-run-session", "--", "/usr/bin/env",
               "HOME=" + home.path.string(),
               "XDG_RUNTIME_DIR=" + run_dir.string(),
               "XDG_DATA_HOME=" + (home.path / ".local/share").string(),
               "XDG_CONFIG_HOME=" + (home.path / ".config").string(),
               "XDG_CACHE_HOME=" + (home.path / ".cache").string(),
               std::string(kChildMarker) + "=1", self.string(),
               "--gtest_filter=SecretServiceChild.*"};
  spec.limits.deadline = std::chrono::seconds(150);  // past timeout's own bound
  const auto out = process::SystemRunner::instance().run(spec);
  testing::end_orphans();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(testing::children_of(::getpid()).empty());

  ASSERT_TRUE(out) << out.error();
  const std::string log = out->stdout_text + out->stderr_text;
  EXPECT_TRUE(out->success()) << log;
  EXPECT_NE(log.find("[       OK ] SecretServiceChild.SaveLoadDelete"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(home.path / ".local/share/keyrings/login.keyring")) << log;
}

}  // namespace
}  // namespace corvenly
