// The central service fixture from the agent's side: the agent's own HTTP client reaches it over
// HTTPS with the test CA, which is how whole-run tests use it.
#include "support/central_service.h"

#include <gtest/gtest.h>

#include "base/http.h"

namespace vela::testing {
namespace {

TEST(CentralServiceFixture, AnswersTheAgentsHttpClient) {
  CentralService service;
  const Registered server = service.registerServer();
  service.queueHealthCommand(server.serverId, "rotate");
  HttpRequest request;
  request.url = service.baseURL() + "/vla/v3x/health";
  request.headers = {{"Authorization", "Bearer " + server.mainKey}};
  request.timeout = std::chrono::seconds(5);
  request.caBundle = service.caFile();
  auto answer = httpGet(request);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("|c:rotate|s:" + server.serverId), std::string::npos) << answer->body;
  EXPECT_EQ(service.handshakes("127.0.0.2", false), 2) << "the registration and this request";

  request.caBundle.clear();  // the system store does not know the test CA
  EXPECT_FALSE(httpGet(request));
}

}  // namespace
}  // namespace vela::testing
