/*
 * Checks HTTP requests against loopback servers, from a plain answer to one that never comes. A
 * request ends in one of three ways, and the tests keep them apart: an error when no answer
 * arrived, a response with whatever status the server gave, and a response whose `bodyError` marks
 * a body that was not received whole. The last test looks at the process's own memory map, so it
 * can only judge a process in which libcurl is not loaded yet.
 */
#include "base/http.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.h"

#include "ha/loopback.h"
#include "support/http_server.h"

namespace vela {
namespace {

// A 404 is an answer, not a failure: the result holds a value and the caller judges the status.
TEST(HttpGet, SendsHeadersAndReturnsAnyStatusWithItsBody) {
  testing::LoopbackHTTPServer server({{"/missing", {404, "not here"}}});
  auto response = httpGet({.url = server.baseURL() + "/missing",
                           .headers = {{"X-Trace", "abc123"}, {"Accept", "text/plain"}},
                           .timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "not here");
  EXPECT_FALSE(response->bodyError.has_value());
  auto headers = server.lastHeaders();
  auto trace = headers.find("X-Trace");
  ASSERT_NE(trace, headers.end());
  EXPECT_EQ(trace->second, "abc123");
}

TEST(HttpGet, NoAnswerIsAnErrorAndACutBodyIsMarked) {
  auto refused = httpGet({.url = testing::closedPortURL() + "/x",
                          .headers = {},
                          .timeout = std::chrono::seconds(5)});
  ASSERT_FALSE(refused.has_value());
  // The error names the method and the URL, so a log line shows which request failed.
  EXPECT_NE(refused.error().message().find("GET http://127.0.0.1:"), std::string::npos);

  testing::SilentServer silent;
  auto start = std::chrono::steady_clock::now();
  auto timedOut = httpGet({.url = silent.baseURL() + "/x",
                           .headers = {},
                           .timeout = std::chrono::milliseconds(300)});
  EXPECT_FALSE(timedOut.has_value());
  // The bound of 2 s is well above the 300 ms timeout, so a slow machine passes while an ignored
  // timeout does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  testing::TruncatingServer cut;
  auto partial = httpGet({.url = cut.baseURL() + "/x",
                          .headers = {},
                          .timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(partial.has_value());
  // The status came before the body broke off, so it is kept and only the body is marked.
  EXPECT_EQ(partial->status, 200);
  EXPECT_TRUE(partial->bodyError.has_value());
}

TEST(HttpRequest, PostsItsBodyAndCutsAnOversizedAnswer) {
  httplib::Server server;
  std::string received;
  std::string receivedType;
  server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    receivedType = req.get_header_value("Content-Type");
    res.set_content("stored", "text/plain");
  });
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3000, 'x'), "text/plain");
  });
  std::thread thread;
  int port = testing::startOnAnyPort(server, thread);
  ASSERT_GT(port, 0);
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The length is given because the literal holds a NUL: 5 bytes before it, the NUL, and 4 after
  // make 10. Without the length the string would end after the colon.
  auto posted = httpRequest({.method = "POST",
                             .url = base + "/echo",
                             .headers = {{"Content-Type", "application/json"}},
                             .body = std::string("{\"a\":\0\"b\"}", 10),
                             .timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, "stored");
  EXPECT_EQ(received, std::string("{\"a\":\0\"b\"}", 10));  // a NUL byte does not end the body
  EXPECT_EQ(receivedType, "application/json");

  auto cut = httpGet({.url = base + "/big", .timeout = std::chrono::seconds(5), .maxBodyBytes = 1000});
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  ASSERT_TRUE(cut->bodyError.has_value());
  EXPECT_NE(cut->bodyError->find("larger than 1000 bytes"), std::string::npos);
  EXPECT_LE(cut->body.size(), 1000u);

  // The limit is inclusive: 3000 bytes under a limit of 3000 arrive whole and unmarked.
  auto whole = httpGet({.url = base + "/big", .timeout = std::chrono::seconds(5), .maxBodyBytes = 3000});
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->bodyError.has_value());
  EXPECT_EQ(whole->body.size(), 3000u);

  // Stopping comes first, since the join waits for the thread that runs the server.
  server.stop();
  thread.join();
}

// A local service that is not there is found out without loading libcurl; one that is there
// is asked through it.
TEST(HttpGet, LoadsLibcurlOnlyForAPeerThatListens) {
  auto maps = readWholeFile("/proc/self/maps");
  ASSERT_TRUE(maps.has_value());
  if (maps->find("libcurl") != std::string::npos) {
    GTEST_SKIP() << "an earlier test in this process loaded libcurl; ctest runs this one alone";
  }
  // Each probe runs in a forked child, so a libcurl loaded there never reaches the parent and the
  // next probe starts without it. The exit status is the answer: 0 not loaded, 1 loaded, 2 map
  // unreadable; -1 stands for a child that did not exit normally.
  auto libcurlLoadedAfter = [](const std::string& url) {
    pid_t pid = ::fork();
    if (pid == 0) {
      (void)httpGet({.url = url, .headers = {}, .timeout = std::chrono::seconds(2)});
      auto maps = readWholeFile("/proc/self/maps");
      ::_exit(!maps ? 2 : maps->find("libcurl") != std::string::npos ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(libcurlLoadedAfter(testing::closedPortURL() + "/cluster"), 0);
  testing::LoopbackHTTPServer server({{"/cluster", {200, "{}"}}});
  EXPECT_EQ(libcurlLoadedAfter(server.baseURL() + "/cluster"), 1);
}

}  // namespace
}  // namespace vela
