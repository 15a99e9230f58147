#include <gtest/gtest.h>

#include "common/system.h"
#include "base/process.h"
#include "base/text.h"

namespace vela {
namespace {

TEST(ProcessRunner, CapturesOutputAndReportsFailuresAsShellsDo) {
  SystemProcessRunner runner;
  auto ok = runCommand(runner, "printf 'a b\\n'; echo hidden >&2");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "a b\n");  // standard error is not part of the output

  auto exited = runCommand(runner, "echo partial; exit 3");
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error().message(), "exit status 3");

  auto missing = runChecked(runner, {"no-such-program-vela"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "exec: \"no-such-program-vela\": executable file not found in $PATH");
}

TEST(ProcessRunner, StreamsTimeLimitsAndInput) {
  SystemProcessRunner runner;
  ProcessOptions merged;
  merged.mergeStderr = true;
  auto both = runner.run({"sh", "-c", "echo out; echo err >&2"}, merged);
  ASSERT_TRUE(both.has_value());
  EXPECT_NE(both->out.find("err"), std::string::npos);

  ProcessOptions limited;
  limited.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  // The grandchild sleep must die with its shell, or the pipe would stay open.
  auto slow = runner.run({"sh", "-c", "sleep 5 & sleep 5"}, limited);
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->timedOut);
  EXPECT_FALSE(slow->ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  ProcessOptions fed;
  fed.stdinText = "3\n";
  auto echoed = runner.run({"cat"}, fed);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->out, "3\n");

  // Without input, standard input is empty rather than the test's own.
  auto empty = runner.run({"cat"}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->out, "");
}

TEST(HostHelpers, HashAndHostName) {
  EXPECT_EQ(calculateHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(calculateHash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(getHostname().empty());
  auto start = std::chrono::steady_clock::now();
  applyJitter(3, 3, true);  // no range: returns at once
  applyJitter(0, 0, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace vela
