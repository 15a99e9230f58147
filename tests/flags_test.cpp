/*
 * Checks how parseFlags turns an argument list into a Flags record. It fills the record passed in,
 * puts leftover words into rest, and returns an outcome of Parsed, Error or Help, with a message
 * for errors. Fields that no argument names keep the caller's values, so each case starts from a
 * fresh record.
 */
#include <gtest/gtest.h>

#include "agent/flags.h"

namespace vela {
namespace {

TEST(FlagParser, AcceptsTheUsualForms) {
  Flags f;
  // One or two dashes mean the same, and a text value may follow "=" or be the next word. A
  // boolean takes a value only after "=", so -v does not swallow the argument behind it.
  auto r = parseFlags({"--freq=15m", "-v", "-local-only=false", "-region", "eu", "--email", "a@b",
                       "-internal=1", "extra", "-v"},
                      f);
  ASSERT_EQ(r.outcome, FlagParse::Outcome::Parsed);
  EXPECT_EQ(f.freq, "15m");
  EXPECT_TRUE(f.verbose);
  EXPECT_FALSE(f.localOnly);
  EXPECT_EQ(f.region, "eu");
  EXPECT_EQ(f.email, "a@b");
  EXPECT_TRUE(f.internal);
  // Parsing stops at the first non-flag; what follows is left over, flags included.
  EXPECT_EQ(f.rest, (std::vector<std::string>{"extra", "-v"}));
}

TEST(FlagParser, DoubleDashEndsFlagsAndEmptyValuesAreValues) {
  Flags f;
  ASSERT_EQ(parseFlags({"-freq=", "--", "-v"}, f).outcome, FlagParse::Outcome::Parsed);
  EXPECT_EQ(f.freq, "");
  EXPECT_FALSE(f.verbose);
  EXPECT_EQ(f.rest, std::vector<std::string>{"-v"});

  Flags g;
  g.localOnly = true;  // the default comes from LOCAL_ONLY
  ASSERT_EQ(parseFlags({"-version=true"}, g).outcome, FlagParse::Outcome::Parsed);
  EXPECT_TRUE(g.version);
  EXPECT_TRUE(g.localOnly);
}

TEST(FlagParser, ReportsProblemsAndHelp) {
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"-info=1"}, "flag provided but not defined: -info"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-freq"}, "flag needs an argument: -freq"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : errors) {
    Flags f;
    auto r = parseFlags(args, f);
    EXPECT_EQ(r.outcome, FlagParse::Outcome::Error) << args[0];
    EXPECT_EQ(r.error, message);
  }
  for (std::string h : {"-h", "--h"}) {
    Flags f;
    EXPECT_EQ(parseFlags({h}, f).outcome, FlagParse::Outcome::Help) << h;
  }
  Flags f;
  // Spelled out, help is an ordinary boolean flag; only the short form gives the Help outcome.
  ASSERT_EQ(parseFlags({"-help"}, f).outcome, FlagParse::Outcome::Parsed);
  EXPECT_TRUE(f.help);
}

}  // namespace
}  // namespace vela
