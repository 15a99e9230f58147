// Starting a cpp-httplib test server on a port of the kernel's choice.
//
// Binds 127.0.0.1 port 0 and runs the listening loop on `thread`, returning once the loop runs
// (a stop() before it would be lost and the destructor's join would wait forever). A server
// that cannot bind or does not start within 20 s fails the running test loudly and returns 0,
// rather than leaving requests to fail later with a message about something else.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace vela::testing {

inline int startOnAnyPort(httplib::Server& server, std::thread& thread) {
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    ADD_FAILURE() << "the test server could not bind 127.0.0.1";
    return 0;
  }
  thread = std::thread([&server] { server.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server.is_running()) ADD_FAILURE() << "the test server on port " << port << " did not start";
  return port;
}

}  // namespace vela::testing
