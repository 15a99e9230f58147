// The spool of undelivered payloads on its own: the bounds keep the newest, and files that do
// not read back whole are dropped without stopping the others.
#include "central/spool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "support/scratch.h"

namespace vela {
namespace {

SpooledPayload payload(const std::string& tag, size_t sealedBytes = 40) {
  return {.name = {},
          .region = "br",
          .band = "03m",
          .originalSize = 100,
          .collectorID = tag,
          .keptAt = 1700000000,
          .sealed = std::string(sealedBytes, 'A')};
}

std::vector<std::string> tags(Spool& spool) {
  std::vector<std::string> out;
  for (const auto& p : spool.load()) out.push_back(p.collectorID);
  return out;
}

TEST(Spool, AnOutageLongerThanTheBoundsKeepsTheNewest) {
  const struct {
    const char* name;
    SpoolLimits limits;
    std::vector<std::string> kept;
  } cases[] = {
      {"count", {.maxPayloads = 3, .maxBytes = 1 << 20}, {"p3", "p4", "p5"}},
      // Each file is its header (156 bytes) and 400 sealed bytes: two fit in 1200, three do not.
      {"bytes", {.maxPayloads = 60, .maxBytes = 1200}, {"p4", "p5"}},
  };
  for (const auto& c : cases) {
    testing::ScratchDir dir;
    Spool spool(dir.file("pg_vela.spool"), c.limits);
    for (const char* tag : {"p1", "p2", "p3", "p4", "p5"}) {
      ASSERT_TRUE(spool.keep(payload(tag, 400))) << c.name;
    }
    EXPECT_EQ(tags(spool), c.kept) << c.name;
  }
  // One payload larger than the whole spool is refused and displaces nothing.
  testing::ScratchDir dir;
  Spool spool(dir.file("pg_vela.spool"), {.maxPayloads = 60, .maxBytes = 1000});
  ASSERT_TRUE(spool.keep(payload("small")));
  EXPECT_FALSE(spool.keep(payload("huge", 2000)));
  EXPECT_EQ(tags(spool), (std::vector<std::string>{"small"}));
}

TEST(Spool, FilesThatDoNotReadBackAreDroppedAndTheRestStays) {
  testing::ScratchDir dir;
  Spool spool(dir.file("pg_vela.spool"), {});
  for (const char* tag : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(spool.keep(payload(tag)));
  auto kept = spool.load();
  ASSERT_EQ(kept.size(), 5u);
  const std::string whole = formatSpoolFile(kept[0]);
  auto in = [&](size_t i) { return "pg_vela.spool/" + kept[i].name; };
  dir.write(in(0), whole.substr(0, whole.size() - 3));                 // cut short
  dir.write(in(1), replaceAll(formatSpoolFile(kept[1]), "AAAA", "AAAB"));  // a changed byte
  dir.write(in(3), "garbage");                                         // not a spool file
  // A temporary file of a write that a crash interrupted is not a payload.
  dir.write("pg_vela.spool/" + kept[4].name + ".tmp-abc123", "partial");

  ::testing::internal::CaptureStdout();
  std::vector<std::string> left = tags(spool);
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(left, (std::vector<std::string>{"c", "e"}));
  EXPECT_NE(console.find("SPOOL: corrupt spool file " + kept[0].name + " dropped: digest mismatch"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find(kept[1].name + " dropped: digest mismatch"), std::string::npos) << console;
  EXPECT_NE(console.find(kept[3].name + " dropped: no end of header"), std::string::npos) << console;
  EXPECT_EQ(spool.count(), 2u);
}

TEST(Spool, OnlyOneRunResendsAtATime) {
  testing::ScratchDir dir;
  Spool spool(dir.file("pg_vela.spool"), {});
  auto first = spool.lockForResend();
  ASSERT_TRUE(first);
  EXPECT_FALSE(spool.lockForResend());
}

}  // namespace
}  // namespace vela
