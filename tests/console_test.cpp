#include <gtest/gtest.h>

#include "agent/console.h"

TEST(Placeholder, Builds) { EXPECT_EQ(vela::formatBytes(512), "512 B"); }
