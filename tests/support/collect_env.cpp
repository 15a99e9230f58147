/*
 * Loads fixture text for collector tests; a missing file fails the test and yields empty text.
 */
#include "support/collect_env.h"

#include <gtest/gtest.h>

namespace vela::testing {

std::string fixture(const std::string& relative) {
  auto text = readWholeFile(fixturePath(relative));
  EXPECT_TRUE(text.has_value()) << "missing fixture " << relative;
  return text.value_or("");
}

}  // namespace vela::testing
