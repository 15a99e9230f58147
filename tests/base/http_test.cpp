#include "base/http.h"

#include <gtest/gtest.h>

#include "ha/loopback.h"

namespace vela {
namespace {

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
  EXPECT_NE(refused.error().message().find("GET http://127.0.0.1:"), std::string::npos);

  testing::SilentServer silent;
  auto start = std::chrono::steady_clock::now();
  auto timedOut = httpGet({.url = silent.baseURL() + "/x",
                           .headers = {},
                           .timeout = std::chrono::milliseconds(300)});
  EXPECT_FALSE(timedOut.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  testing::TruncatingServer cut;
  auto partial = httpGet({.url = cut.baseURL() + "/x",
                          .headers = {},
                          .timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->status, 200);
  EXPECT_TRUE(partial->bodyError.has_value());
}

}  // namespace
}  // namespace vela
