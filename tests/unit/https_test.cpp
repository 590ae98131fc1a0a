#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "https/curl.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace corvenly::https {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using testing::TempDir;

// Loopback origins speak plain HTTP, so "=http,https" as for a local
// development origin; "--noproxy" keeps the test off any configured proxy.
std::vector<std::string> loopback_args(std::vector<std::string> extra, const std::string& url) {
  std::vector<std::string> args = {"-sS", "--noproxy", "*", "--proto", "=http,https", "--max-time", "20"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  return args;
}

TEST(HttpsCurl, StatusHeadersAndBodyFromRealCurl) {
  LoopbackHttpServer server({200, {{"X-Desktop-Upgrade-Required", "1"}}, R"({"version":"1.0.1"})"});
  TempDir dir;
  const fs::path body = dir.path / "response";
  const Curl curl;
  auto response = curl.run({loopback_args({"-A", "Corvenly/1.0.0 (136)", "-H", "X-Corvenly-Desktop-Build: 136",
                                           "-D", "-", "-o", body.string(), "-w", "\n%{http_code}"},
                                          server.origin() + "/api/v2/desktop/releases/latest.json"),
                            std::nullopt, body});
  ASSERT_TRUE(response) << response.error();
  ASSERT_TRUE(response->completed()) << response->tool.stderr_text;
  const auto output = split_status_output(response->tool.stdout_text);
  EXPECT_EQ(parse_status_code(output.status), 200);
  bool upgrade = false;
  for (const auto& h : parse_headers(output.headers)) {
    upgrade = upgrade || (h.name == "X-Desktop-Upgrade-Required" && h.value == "1");
  }
  EXPECT_TRUE(upgrade) << output.headers;
  EXPECT_EQ(response->body, R"({"version":"1.0.1"})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /api/v2/desktop/releases/latest.json HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("User-Agent: Corvenly/1.0.0 (136)\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("X-Corvenly-Desktop-Build: 136\r\n"), std::string::npos);
}

TEST(HttpsCurl, ConfigOnStandardInputKeepsTheHeaderOffTheCommandLine) {
  LoopbackHttpServer server({201, {}, R"({"id":"item-1"})"});
  const Curl curl;
  auto response = curl.run({loopback_args({"-K", "-", "-w", "%{http_code}", "-o", "/dev/null"},
                                          server.origin() + "/api/v2/saved/items/file"),
                            "header = \"Authorization: Bearer tok\\\"en\"\n", std::nullopt});
  ASSERT_TRUE(response) << response.error();
  ASSERT_TRUE(response->completed()) << response->tool.stderr_text;
  EXPECT_EQ(parse_status_code(response->tool.stdout_text), 201);
  EXPECT_FALSE(response->body.has_value());  // not asked for
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("Authorization: Bearer tok\"en\r\n"), std::string::npos) << requests[0];
}

TEST(HttpsCurl, FailuresAreReportedAsTheCallersNeedThem) {
  LoopbackHttpServer not_found({404, {}, "missing"});
  TempDir dir;
  const Curl curl;

  // "-f": an HTTP error status ends the transfer with a non-zero exit.
  auto failed = curl.run({loopback_args({"-f", "-o", (dir.path / "x").string()}, not_found.origin() + "/a"),
                          std::nullopt, dir.path / "x"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->completed());
  EXPECT_EQ(failed->tool.exit_code, 22);
  EXPECT_NE(failed->tool.stderr_text.find("404"), std::string::npos) << failed->tool.stderr_text;
  EXPECT_FALSE(failed->body.has_value());  // -f wrote no body file

  // Without "-f" the same answer is a completed transfer with its status.
  auto answered = curl.run({loopback_args({"-w", "%{http_code}", "-o", "/dev/null"}, not_found.origin() + "/a"),
                            std::nullopt, std::nullopt});
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->completed());
  EXPECT_EQ(answered->tool.stdout_text, "404");

  // HTTPS only: a plain-HTTP address is refused before anything is sent.
  auto refused = curl.run({{"-sS", "--noproxy", "*", "--proto", "=https", not_found.origin() + "/a"},
                           std::nullopt, std::nullopt});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->tool.exit_code, 1);
  EXPECT_NE(refused->tool.stderr_text.find("http"), std::string::npos) << refused->tool.stderr_text;
  EXPECT_EQ(not_found.requests().size(), 2u);

  // A tool that cannot be started is the run's own failure.
  const Curl missing(process::SystemRunner::instance(), (dir.path / "no-curl").string());
  auto not_started = missing.run({{"-sS", "https://example.invalid/"}, std::nullopt, std::nullopt});
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error(), "No such file or directory");
}

// A server that takes the connection and never answers: curl's own
// --max-time is far off, and the transfer's bound of ours ends it.
TEST(HttpsCurl, OurBoundEndsACurlThatHangs) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  Transfer transfer{loopback_args({"-o", "/dev/null"}, origin + "/never"), std::nullopt, std::nullopt};
  transfer.limits.deadline = std::chrono::milliseconds(300);
  const auto run = Curl().run(transfer);
  ::close(listener);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "curl did not finish within 300 milliseconds and was stopped");
  EXPECT_EQ(transfer_limits(std::chrono::seconds(30)).deadline, std::chrono::seconds(45));
}

TEST(HttpsCurl, StatusOutputSplitsAtTheLastLineFeed) {
  struct Case {
    std::string out;
    std::string headers;
    std::string status;
    std::optional<std::uint16_t> code;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n\n200", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "200", 200},
      {"HTTP/1.1 301 Moved\r\n\r\nHTTP/1.1 204 No\r\n\r\n\n204", "HTTP/1.1 301 Moved\r\n\r\nHTTP/1.1 204 No\r\n\r\n", "204", 204},
      {"abc", "", "abc", std::nullopt},
      {"\n +304 ", "", " +304 ", 304},
      {"\n65535", "", "65535", 65535},
      {"\n65536", "", "65536", std::nullopt},
      {"\n-1", "", "-1", std::nullopt},
      {"\n2 0", "", "2 0", std::nullopt},
      {"\n", "", "", std::nullopt},
      {"\n+", "", "+", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = split_status_output(c.out);
    EXPECT_EQ(split.headers, c.headers) << c.out;
    EXPECT_EQ(split.status, c.status) << c.out;
    EXPECT_EQ(parse_status_code(split.status), c.code) << c.out;
  }
}

TEST(HttpsCurl, HeaderLinesAndLoopbackProtocols) {
  const auto headers = parse_headers("HTTP/1.1 200 OK\r\n x-a :  1 \r\nno colon\nB: c: d\n:empty\n");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].name, "x-a");
  EXPECT_EQ(headers[0].value, "1");
  EXPECT_EQ(headers[1].name, "B");
  EXPECT_EQ(headers[1].value, "c: d");
  EXPECT_EQ(headers[2].name, "");

  struct Case {
    const char* origin;
    const char* proto;
  };
  const Case cases[] = {
      {"http://localhost", "=http,https"},
      {"http://localhost:8080", "=http,https"},
      {"http://127.0.0.1:3000/", "=http,https"},
      {"https://api.corvenly.com", "=https"},
      {"http://localhost.example.net", "=https"},
      {"http://localhost:80@example.net", "=https"},
      {"http://127.0.0.10", "=https"},
      {"http://local", "=https"},
      {"HTTP://localhost", "=https"},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_protocols(c.origin), c.proto) << c.origin;
}

}  // namespace
}  // namespace corvenly::https
