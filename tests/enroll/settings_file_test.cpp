// The settings and identity files: layout, readers, targeted editors, refused values.
#include "enroll/settings_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/state_file.h"
#include "base/text.h"
#include "enroll/agent_info.h"
#include "enroll/enroll_test_util.h"

namespace vela {
namespace {

using enroll_test::fileMode;
using enroll_test::fixture;
using enroll_test::inodeOf;
using enroll_test::readFile;
using enroll_test::ScratchDir;
using enroll_test::writeFile;
using std::chrono::system_clock;

// The initialiser is positional, so reordering the fields of SettingsRecord would shift these
// strings without an error. The fixture registered.toml spells out the same host name and both
// keys; change them here and the fixture has to follow.
const SettingsRecord kRecord{"db-01",
                             "srvE0123456789",
                             "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                             "eu",
                             "ik_main_0123456789abcdef",
                             "ik_back_fedcba9876543210"};
constexpr const char* kSupport = "https://support.example.test";
// The text that sanitizeTOML must append to a file holding neither row. The padding is part of the
// expectation: jitter is filled up to 10 characters, not to the 17 of the registration rows.
const std::string kRepairRows = "last_update_check = 0\njitter     = 0\n";

// --- layout --------------------------------------------------------------------------------

TEST(TomlRow, PadsKeyAndValueByCharacters) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    const char* comment;
    std::string want;
  };
  // A key is padded to 17 characters, and a value to 34 when a comment follows, with five more
  // blanks before the "#". The value "db-01" with its quotes has 7 characters, hence 27 blanks.
  // The value "ação" has 6 characters but 8 bytes in UTF-8, so counting bytes would give 26 blanks
  // instead of the 28 wanted here.
  const Case cases[] = {
      {"hostname row", "hostname", "\"db-01\"", "Auto-detected",
       "hostname          = \"db-01\"" + std::string(27, ' ') + "     # Auto-detected\n"},
      {"no comment: no padding behind the value", "delta", "\"S\"", "",
       "delta             = \"S\"\n"},
      {"long key and value are not cut", "a_key_longer_than_17", "\"0123456789012345678901234567890123456789\"", "c",
       "a_key_longer_than_17 = \"0123456789012345678901234567890123456789\"     # c\n"},
      {"multi-byte characters count once", "region", "\"ação\"", "c",
       "region            = \"ação\"" + std::string(28, ' ') + "     # c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tomlRow(c.key, c.value, c.comment), c.want) << c.name;
}

TEST(SettingsFile, RegistrationLayoutMatchesTheFixtureAndIsPrivate) {
  ScratchDir dir;
  std::string path = dir.file("pg_vela.toml");
  ASSERT_TRUE(writeSettingsFile(path, kRecord, kSupport));
  // The comparison is byte for byte, so any change to a row, comment or blank in the layout needs
  // the same change in the fixture.
  EXPECT_EQ(readFile(path), fixture("registered.toml"));
  EXPECT_EQ(fileMode(path), 0600u);
  // A rewrite replaces the whole content and keeps the mode the operator gave the file.
  ::chmod(path.c_str(), 0640);
  SettingsRecord other = kRecord;
  other.hostname = "db-02";
  ASSERT_TRUE(writeSettingsFile(path, other, kSupport));
  // The expected text is the fixture with one substitution, which shows that the new host name
  // reaches its row and that no text of the first write is left behind.
  EXPECT_EQ(readFile(path), replaceFirst(fixture("registered.toml"), "\"db-01\"", "\"db-02\""));
  EXPECT_EQ(fileMode(path), 0640u);
}

// Values go between double quotes in the file, so a quote, backslash or control character could
// end the string or the row. The second case would close its row after k and start an
// ingestkey_back row of its own. Such values are refused, not escaped.
TEST(SettingsFile, RefusesValuesThatWouldBreakTheLayout) {
  const struct {
    const char* name;
    // A pointer to member lets a single loop put the bad value into whichever field the case
    // names, while the other fields keep their valid values from kRecord.
    std::string SettingsRecord::*field;
    std::string value;
  } cases[] = {
      {"quote in host name", &SettingsRecord::hostname, "db\"01"},
      {"newline injects a key", &SettingsRecord::ingestKeyMain, "k\ningestkey_back = \"x\""},
      {"a key with a line end", &SettingsRecord::ingestKeyMain, "ik_main_SECRET0123456789\n"},
      {"backslash in server id", &SettingsRecord::serverID, "srvB\\1"},
      {"tab in region", &SettingsRecord::region, "e\tu"},
      {"DEL in backup key", &SettingsRecord::ingestKeyBack, "abc\x7f"},
      {"quote in machine id", &SettingsRecord::machineID, "\""},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("pg_vela.toml");
    SettingsRecord r = kRecord;
    r.*(c.field) = c.value;
    auto written = writeSettingsFile(path, r, kSupport);
    ASSERT_FALSE(written) << c.name;
    // The message names the field; the value, which may be a key, never appears in it.
    const std::string& message = written.error().message();
    EXPECT_NE(message.find("refused"), std::string::npos) << c.name;
    // For the machine id case the value is a single double quote, so this also demands that the
    // message contains no double quote at all.
    EXPECT_EQ(message.find(c.value), std::string::npos) << c.name << ": " << message;
    // The check has to come before the file is created: a refused record must not leave an empty
    // or half-written file that later counts as present.
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
}

// --- readers -------------------------------------------------------------------------------

TEST(SettingsReaders, Channel) {
  // Channel 1 is the fallback for whatever cannot be used: no file, no row, zero, or a number
  // above the 64-bit limit of 9223372036854775807. A caller therefore cannot tell a stored 1 from
  // a missing one.
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    int64_t want;
  } cases[] = {
      {"no file", std::nullopt, 1},
      {"no row", "region = \"br\"\n", 1},
      {"zero", "channel = 0\n", 1},
      {"three", "channel           = 3     # best\n", 3},
      {"does not fit 64 bits", "channel = 99999999999999999999\n", 1},
      {"first match counts", "channel = 2\nchannel = 3\n", 2},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("pg_vela.toml");
    if (c.content) writeFile(path, *c.content);
    EXPECT_EQ(readChannelFromTOML(path), c.want) << c.name;
  }
}

// The four readers run on the same file, so each case also shows that one odd row does not disturb
// the others. Automatic update is on when the key is absent, but a present key turns it on only
// with "yes", after trimming and ignoring case. An unknown strategy falls back to "region". The
// region keeps the case it was stored in.
TEST(SettingsReaders, AutoUpdateStrategyRegionAndLastCheck) {
  const struct {
    const char* name;
    std::optional<std::string> content;
    bool autoUpdate;
    const char* strategy;
    const char* region;
    // With a clock that counts nanoseconds in 64 bits, 9223372036 is the last whole second that
    // fits. A stored 9999999999 would overflow in the conversion, so it has to read as never.
    int64_t lastCheck;  // seconds since the epoch; 0 is never
  } cases[] = {
      {"no file", std::nullopt, true, "region", "", 0},
      {"keys missing", "[server]\n", true, "region", "", 0},
      {"YES with a trailing blank, fastest mixed case",
       "auto_update = \"YES \"\ndownload_strategy = \" Fastest\"\nregion = \"EU\"\n"
       "last_update_check = 1765800000\n",
       true, "fastest", "EU", 1765800000},
      {"true is not yes, unknown strategy", "auto_update = \"true\"\ndownload_strategy = \"closest\"\n",
       false, "region", "", 0},
      {"no", "auto_update       = \"no\"   # x\nlast_update_check = 0\n", false, "region", "", 0},
      {"check time past the clock's range is never", "last_update_check = 9999999999\n", true,
       "region", "", 0},
      {"latest check time the clock holds", "last_update_check = 9223372036\n", true, "region",
       "", 9223372036},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("pg_vela.toml");
    if (c.content) writeFile(path, *c.content);
    EXPECT_EQ(readAutoUpdateFromTOML(path), c.autoUpdate) << c.name;
    EXPECT_EQ(readDownloadStrategyFromTOML(path), c.strategy) << c.name;
    EXPECT_EQ(readRegionFromTOML(path), c.region) << c.name;
    // The case with the oversized number expects 0, so the conversion on this side stays within
    // the clock's range too.
    EXPECT_EQ(readLastUpdateCheckFromTOML(path),
              system_clock::time_point{std::chrono::seconds(c.lastCheck)})
        << c.name;
  }
}

// --- editors -------------------------------------------------------------------------------

const auto kCheckTime = system_clock::time_point{std::chrono::seconds(1765800000)};

TEST(SettingsEditors, ChannelRowKeepsItsComment) {
  ScratchDir dir;
  std::string path = dir.file("pg_vela.toml");
  writeFile(path, fixture("registered.toml") + kRepairRows, 0600);
  ASSERT_TRUE(updateChannelInTOML(path, 3));
  // Both search and replacement text have a one-digit number, so the row keeps its length and the
  // comment behind it stays in its column.
  std::string want = replaceFirst(fixture("registered.toml"), "channel           = 1 ",
                                  "channel           = 3 ") + kRepairRows;
  EXPECT_EQ(readFile(path), want);
  EXPECT_EQ(readChannelFromTOML(path), 3);
  EXPECT_EQ(fileMode(path), 0600u);

  // The same channel again changes nothing and writes nothing.
  ino_t before = inodeOf(path);
  ASSERT_TRUE(updateChannelInTOML(path, 3));
  // Equal text alone would not show that the write was skipped. Replacing a file by renaming a new
  // one over it changes the inode, so the same inode means that no such replacement took place.
  EXPECT_EQ(inodeOf(path), before);

  // A channel stored with odd spacing is normalised to the padded key.
  writeFile(path, "channel=0 # c\n");
  ASSERT_TRUE(updateChannelInTOML(path, 2));
  // Only the part up to the number is rewritten. The single blank before "# c" is kept as found,
  // so the comment is not moved to the usual column.
  EXPECT_EQ(readFile(path), "channel           = 2 # c\n");
}

// The row is replaced where it exists, otherwise inserted right after jitter, otherwise the file
// is left as it is. All three count as success, so a true result does not prove that the time was
// stored; a caller that needs the row must run sanitizeTOML first.
TEST(SettingsEditors, LastUpdateCheckReplacesOrAnchorsOnJitter) {
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> want;  // nullopt: file untouched
  } cases[] = {
      {"row present", "a = 1\nlast_update_check = 0\njitter     = 0\n",
       "a = 1\nlast_update_check = 1765800000\njitter     = 0\n"},
      {"only jitter: inserted on the next line", "a = 1\njitter     = 0\n# tail\n",
       "a = 1\njitter     = 0\nlast_update_check = 1765800000\n# tail\n"},
      {"neither row: left alone", "a = 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("pg_vela.toml");
    writeFile(path, c.content);
    ino_t before = inodeOf(path);
    ASSERT_TRUE(updateLastUpdateCheckInTOML(path, kCheckTime)) << c.name;
    if (c.want) {
      EXPECT_EQ(readFile(path), *c.want) << c.name;
      // Reading the value back ties the editor to the reader: the seconds written must give
      // exactly the time point passed in.
      EXPECT_EQ(readLastUpdateCheckFromTOML(path), kCheckTime) << c.name;
      EXPECT_EQ(fileMode(path), 0600u) << c.name;
    } else {
      EXPECT_EQ(readFile(path), c.content) << c.name;
      // With neither row to work on, the file must not even be replaced by an identical copy.
      EXPECT_EQ(inodeOf(path), before) << c.name;
    }
  }
}

TEST(SettingsEditors, RepairAppendsMissingRowsOnce) {
  // This row starts with a line feed, which leaves a blank line between the existing text and the
  // appended block.
  const std::string autoUpdateRow =
      "\nauto_update = \"yes\"" + std::string(29, ' ') + "# Auto-update agent: yes | no\n";
  // Each of the three rows is looked for separately and only the missing ones are added, in the
  // order auto_update, last_update_check, jitter. If the file does not end in a line feed, one has
  // to be added first; otherwise the result would be the broken line auto_update =
  // "no"last_update_check = 0.
  const struct {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"registration file: exactly the two rows", fixture("registered.toml"),
       fixture("registered.toml") + kRepairRows},
      {"no auto_update either", "[auth]\n", "[auth]\n" + autoUpdateRow + kRepairRows},
      {"last line without line feed stays intact", "auto_update = \"no\"",
       "auto_update = \"no\"\n" + kRepairRows},
      {"jitter with odd spacing counts", "auto_update = \"no\"\njitter=7\n",
       "auto_update = \"no\"\njitter=7\nlast_update_check = 0\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("pg_vela.toml");
    // The mode is deliberately not 0600 here: a repair that gave its new file the private default
    // would otherwise go unnoticed.
    writeFile(path, c.content, 0644);
    ASSERT_TRUE(sanitizeTOML(path)) << c.name;
    EXPECT_EQ(readFile(path), c.want) << c.name;
    EXPECT_EQ(fileMode(path), 0644u) << c.name;
    // A second repair finds nothing to add and does not write.
    ino_t before = inodeOf(path);
    ASSERT_TRUE(sanitizeTOML(path)) << c.name;
    EXPECT_EQ(inodeOf(path), before) << c.name;
  }
  ScratchDir dir;
  // A missing file is a success with nothing to do. Creating one here would leave a settings file
  // without keys that settingsFileMissing no longer reports.
  EXPECT_TRUE(sanitizeTOML(dir.file("pg_vela.toml")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vela.toml")));
}

TEST(SettingsEditors, KeyClearingEmptiesBothKeysAndKeepsComments) {
  ScratchDir dir;
  std::string path = dir.file("pg_vela.toml");
  writeFile(path, fixture("registered.toml"));
  ASSERT_TRUE(clearIngestKeysInTOML(path));
  // Unlike the channel editor, clearing does not keep the padded key: the blanks before the "="
  // shrink to one. The rest of the row, with its comment, stays.
  std::string want = replaceFirst(fixture("registered.toml"),
                                  "ingestkey_main    = \"ik_main_0123456789abcdef\"",
                                  "ingestkey_main = \"\"");
  want = replaceFirst(want, "ingestkey_back    = \"ik_back_fedcba9876543210\"",
                      "ingestkey_back = \"\"");
  EXPECT_EQ(readFile(path), want);
  EXPECT_EQ(fileMode(path), 0600u);
  // A missing file is a failure here, although sanitizeTOML accepts one, so a caller learns that
  // no key was cleared.
  EXPECT_FALSE(clearIngestKeysInTOML(dir.file("absent.toml")));
}

// Only a row that starts with the key itself counts, so a commented-out hostname and my_hostname
// are passed over. The Latin-1 case holds a byte that is not valid UTF-8; the old name must still
// be found and replaced, and printed unchanged. An empty host name is ignored, so a failed lookup
// cannot wipe the stored name.
TEST(SettingsEditors, HostnameSync) {
  const std::string row = "hostname          = \"old-host\"     # read-only\n";
  const struct {
    const char* name;
    std::string content;
    std::string host;
    std::optional<std::string> want;  // nullopt: not written
    // An empty text here means that the console must stay silent, not that any output will do.
    std::string log;                  // expected part of the console output
  } cases[] = {
      {"renamed host", "[server]\n" + row + "# hostname = \"old-host\" in a comment\n", "new-host",
       "[server]\nhostname          = \"new-host\"     # read-only\n"
       "# hostname = \"old-host\" in a comment\n",
       "hostname sync: 'old-host' (toml) → 'new-host' (SO)"},
      {"stored name in Latin-1", "hostname = \"caf\xe9\"\n", "cafe", "hostname = \"cafe\"\n",
       "hostname sync: 'caf\xe9' (toml) → 'cafe' (SO)"},
      {"same name", row, "old-host", std::nullopt, ""},
      {"no hostname row", "[server]\nmy_hostname = \"old-host\"\n", "new-host", std::nullopt, ""},
      {"empty host name", row, "", std::nullopt, ""},
      {"host name with a quote is refused", row, "evil\"\nregion = \"au", std::nullopt,
       "sync hostname falhou: host name"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("pg_vela.toml");
    writeFile(path, c.content);
    ino_t before = inodeOf(path);
    ::testing::internal::CaptureStdout();
    // The call gives the test no result to check; what happened is judged from the file and from
    // the captured console output alone.
    syncTomlHostname(path, c.host);
    std::string console = ::testing::internal::GetCapturedStdout();
    if (c.want) {
      EXPECT_EQ(readFile(path), *c.want) << c.name;
      EXPECT_EQ(fileMode(path), 0600u) << c.name;
    } else {
      EXPECT_EQ(readFile(path), c.content) << c.name;
      EXPECT_EQ(inodeOf(path), before) << c.name;
    }
    // Searching for an empty string succeeds in any text, so the silent cases need this exact
    // comparison.
    if (c.log.empty()) {
      EXPECT_EQ(console, "") << c.name;
    } else {
      EXPECT_NE(console.find(c.log), std::string::npos) << c.name << ": " << console;
    }
  }
}

// Every edit changes its own row and nothing else of a hand-edited file.
TEST(SettingsEditors, CommentsAndUnknownKeysSurviveEveryEdit) {
  const std::string original = fixture("hand_edited.toml");
  const struct {
    const char* name;
    // An ASSERT inside one of these lambdas leaves only the lambda, not the test. The comparison
    // of the file further down still runs and reports the case by name.
    std::function<void(const std::string&)> apply;
    // Derives the wanted text from the untouched fixture, so whatever else the fixture contains is
    // automatically part of the expectation.
    std::function<std::string(std::string)> expected;
  } cases[] = {
      {"channel", [](auto& p) { ASSERT_TRUE(updateChannelInTOML(p, 2)); },
       [](std::string t) { return replaceFirst(t, "channel = 3", "channel           = 2"); }},
      {"update check", [](auto& p) { ASSERT_TRUE(updateLastUpdateCheckInTOML(p, kCheckTime)); },
       [](std::string t) {
         return replaceFirst(t, "last_update_check = 12", "last_update_check = 1765800000");
       }},
      {"repair", [](auto& p) { ASSERT_TRUE(sanitizeTOML(p)); },
       [](std::string t) { return t + "jitter     = 0\n"; }},
      {"key clearing", [](auto& p) { ASSERT_TRUE(clearIngestKeysInTOML(p)); },
       [](std::string t) {
         // The hand-edited row has two blanks on each side of the "="; clearing brings both down
         // to one.
         t = replaceFirst(t, "ingestkey_main  =  \"ik_main_0123456789abcdef\"", "ingestkey_main = \"\"");
         return replaceFirst(t, "ingestkey_back = \"ik_back_fedcba9876543210\"", "ingestkey_back = \"\"");
       }},
      {"host name", [](auto& p) { syncTomlHostname(p, "db-99"); },
       [](std::string t) { return replaceFirst(t, "hostname = \"db-01\"", "hostname = \"db-99\""); }},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("pg_vela.toml");
    writeFile(path, original);
    ::testing::internal::CaptureStdout();
    c.apply(path);
    ::testing::internal::GetCapturedStdout();
    std::string want = c.expected(original);
    // Guards the test itself. If a search text no longer occurred in the fixture, the wanted text
    // could equal the original, and an editor that does nothing would pass.
    ASSERT_NE(want, original) << c.name;
    EXPECT_EQ(readFile(path), want) << c.name;
    EXPECT_EQ(fileMode(path), 0600u) << c.name;
  }
}

// A row whose closing quote is missing stays on its own line: no edit reaches into the next
// row and no reader takes the next row's text for its value.
TEST(SettingsEditors, AMissingClosingQuoteLeavesTheNextRowAlone) {
  // This intact row follows the broken one because its opening quote is what a match running over
  // the line end would take for the missing closing quote.
  const std::string keyRow =
      "ingestkey_main    = \"ik_main_0123456789abcdef\"     # Available in your dashboard\n";
  // Leaving a broken row alone is not an error: key clearing still succeeds and empties the intact
  // backup key, and the channel update succeeds without changing anything. In the last case, a
  // pattern whose blanks may include a line feed would read the 3 on the next line as the channel.
  const struct {
    const char* name;
    std::string content;
    std::function<void(const std::string&)> apply;
    std::string want;
  } cases[] = {
      {"host-name sync", "[server]\nhostname          = \"db-01     # read-only\n" + keyRow,
       [](auto& p) { syncTomlHostname(p, "db-02"); },
       "[server]\nhostname          = \"db-01     # read-only\n" + keyRow},
      {"key clearing", "ingestkey_main = \"ik_main_unterminated\ningestkey_back = \"ik_back_1\"\n",
       [](auto& p) { ASSERT_TRUE(clearIngestKeysInTOML(p)); },
       "ingestkey_main = \"ik_main_unterminated\ningestkey_back = \"\"\n"},
      {"channel with its number on the next line", "channel =\n3\nregion = \"eu\"\n",
       [](auto& p) { ASSERT_TRUE(updateChannelInTOML(p, 2)); },
       "channel =\n3\nregion = \"eu\"\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("pg_vela.toml");
    writeFile(path, c.content);
    ::testing::internal::CaptureStdout();
    c.apply(path);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(path), c.want) << c.name;
  }

  // -info then shows no key on the host-name line.
  ScratchDir dir;
  std::string path = dir.file("pg_vela.toml");
  // If the host name were read up to the next quote, it would take in the start of the key row,
  // and printing or replacing it would drag that text along.
  writeFile(path, "hostname          = \"db-01\n" + keyRow);
  ::testing::internal::CaptureStdout();
  syncTomlHostname(path, "db-02");
  runInfo(path, enroll_test::testCatalogue(), "br", false);
  std::string info = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(info.find("ik_main_0123456789abcdef"), std::string::npos) << info;
  // The key is shown by its first four and last four characters: ik_main_0123456789abcdef becomes
  // ik_m…cdef. Finding this form also shows that the broken line above did not hide the key row
  // from the reader.
  EXPECT_NE(info.find("ingestkey_main    : ik_m…cdef"), std::string::npos) << info;

  // Readers find no value rather than one that runs over the line end.
  writeFile(path, "region = \"eu\ningestkey_main = \"k\"\n");
  EXPECT_EQ(readRegionFromTOML(path), "");
  writeFile(dir.file("pg_vela.id"), "server_id_ext = \"srvB1\nregion        = \"eu\"\n");
  IDFile id = readIDFile(dir.file("pg_vela.id"));
  EXPECT_EQ(id.serverID, "");
  // The region row is intact, yet the region is empty as well: without an identifier the file
  // yields neither value.
  EXPECT_EQ(id.region, "");
}

// Waits (at most 20 s) until process `pid` has `file` open: the observable sign that it
// reached a lock, where a fixed sleep would stop testing anything on a loaded machine.
bool waitUntilOpens(pid_t pid, const std::string& file) {
  // Each entry in this directory is a symbolic link to what the descriptor has open. The
  // comparison is on plain text, so the path passed in must be absolute and free of links, as the
  // kernel reports it.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // A descriptor may be closed between listing and reading. With an error code, read_symlink
    // then returns an empty path, which matches nothing, where the other overload would throw.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      if (std::filesystem::read_symlink(entry.path(), ec).string() == file) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A process that has already exited ends up here too, but only once the full waiting time has
  // passed.
  return false;
}

// Two runs editing at once: an edit waits for the lock and then works on the text that the
// lock holder left, so neither undoes the other.
TEST(SettingsEditors, EditsAndTheRegistrationWaitForTheLock) {
  const std::string original = fixture("registered.toml") + kRepairRows;
  SettingsRecord fresh = kRecord;
  fresh.ingestKeyMain = "ik_main_fresh_after_registration";
  // The exact text that writeSettingsFile must produce for this record. It serves both as what the
  // lock holder writes and as what the waiting registration should leave.
  const std::string freshText = *renderSettingsFile(fresh, kSupport);
  const struct {
    const char* name;
    std::function<bool(const std::string&)> waiting;  // runs in a second process
    // An edit that read the file before taking the lock would lose this text. In the first case it
    // would write the old content with channel 3, and the fresh key would be gone.
    std::string holderWrites;                          // written while the lock is held
    // Empty stands for a deleted file, which is checked separately at the end of the loop.
    std::string want;
  } cases[] = {
      {"a channel update waits for a registration",
       [](auto& p) { return updateChannelInTOML(p, 3).has_value(); }, freshText,
       replaceFirst(freshText, "channel           = 1", "channel           = 3")},
      {"a registration waits for a channel update",
       [&](auto& p) { return writeSettingsFile(p, fresh, kSupport).has_value(); },
       replaceFirst(original, "channel           = 1", "channel           = 3"), freshText},
      {"a revocation's deletion waits for a channel update, which cannot bring the file back",
       [](auto& p) { return removeFileLocked(p).has_value(); },
       replaceFirst(original, "channel           = 1", "channel           = 3"), ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("pg_vela.toml");
    writeFile(path, original);
    // The second run starts before the lock is taken: a child forked later would share the
    // lock's open file and hold it itself.
    int go[2];
    // The pipe carries the start signal: the child is created first but may begin its edit only
    // after the parent holds the lock.
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char byte;
      ::close(go[1]);
      // Blocks until the parent sends its byte. The child has closed its own write end, so if the
      // parent ends without sending, read returns 0 instead of waiting forever and the child exits
      // with 2. Using _exit keeps the child from running the test program's own cleanup.
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      ::_exit(c.waiting(path) ? 0 : 1);
    }
    ::close(go[0]);
    auto lock = FileLock::acquire(lockPathFor(path), path);
    ASSERT_TRUE(lock) << lock.error().message();
    // Moved into an optional so that the lock can be released at a chosen point in the middle of
    // the loop body instead of at its end.
    std::optional<FileLock> held(std::move(*lock));
    // Must come after the lock is taken. Sent earlier, the child could win the lock and finish
    // before the parent had anything to hold back.
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    // Once the second run holds the lock file open it is at the lock; while it still runs, the
    // file must be untouched.
    ASSERT_TRUE(waitUntilOpens(pid, lockPathFor(path))) << c.name << ": never reached the lock";
    EXPECT_EQ(readFile(path), original) << c.name << ": wrote without the lock";
    // With WNOHANG, a result of 0 means that the child is still running. A child that had gone
    // past the lock and exited would be reported by its pid.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << c.name << ": finished without the lock";
    // Uses the bare replacement instead of an editor, because the editors take the lock themselves
    // and this process already holds it.
    ASSERT_TRUE(replaceFileAtomic(path, c.holderWrites, 0600));
    // Releasing only after the write is what makes the outcome certain: the waiting run can now
    // see nothing but the holder's text.
    held.reset();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 0 means that the waiting call reported success, 1 that it failed, and 2 that it
    // never got the start signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    EXPECT_EQ(readFile(path), c.want) << c.name;
    EXPECT_EQ(std::filesystem::exists(path), !c.want.empty()) << c.name;
  }
}

TEST(SettingsEditors, RootRewriteKeepsTheAccountsOwnership) {
  // Run as another user, the chown below would fail, so the test is skipped there. As root it also
  // needs a postgres account on the machine and fails without one.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const passwd* account = ::getpwnam("postgres");
  ASSERT_NE(account, nullptr);
  ScratchDir dir;
  std::string path = dir.file("pg_vela.toml");
  writeFile(path, fixture("registered.toml"), 0600);
  ASSERT_EQ(::chown(path.c_str(), account->pw_uid, account->pw_gid), 0);
  // Root replaces a file that belongs to the account. A new file made by root belongs to root
  // unless the owner is set, and with mode 0600 that would lock the account out.
  ASSERT_TRUE(sanitizeTOML(path));
  EXPECT_EQ(readFile(path), fixture("registered.toml") + kRepairRows);
  // The lock file is checked as well: it is created during the root run, and the account must be
  // able to open it for its own edits.
  for (const std::string& file : {path, lockPathFor(path)}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, account->pw_uid) << file;
    EXPECT_EQ(st.st_gid, account->pw_gid) << file;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
    // may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  // The account's own next run can still read the file and take the lock.
  auto asAccount = [&](const std::string& command) {
    // The command sits between single quotes, so neither it nor the scratch path may contain one.
    // All output is dropped; only the exit status counts.
    std::string line = "runuser -u postgres -- sh -c '" + command + "' >/dev/null 2>&1";
    return std::system(line.c_str());
  };
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(asAccount("cat " + path), 0);
  // With -n, flock fails at once instead of waiting, so a 0 shows both that the account may open
  // the file and that the repair has let go of the lock.
  EXPECT_EQ(asAccount("flock -n " + lockPathFor(path) + " true"), 0);
}

TEST(SettingsEditors, AFifoInPlaceOfTheFileIsTreatedAsUnreadable) {
  ScratchDir dir;
  std::string path = dir.file("pg_vela.toml");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. The time limit turns such a
  // hang into a failed test instead of a stuck run.
  EXPECT_TRUE(testing::finishesInTime(
      [&] {
        ::testing::internal::CaptureStdout();
        syncTomlHostname(path, "db-02");
        ::testing::internal::GetCapturedStdout();
        // The readers must return the same defaults as for a missing file. Channel update and
        // repair report success without doing anything, while key clearing reports failure, since
        // it could not clear the keys.
        return readRegionFromTOML(path).empty() && readChannelFromTOML(path) == 1 &&
               readAutoUpdateFromTOML(path) && updateChannelInTOML(path, 2) &&
               sanitizeTOML(path) && !clearIngestKeysInTOML(path) &&
               readIDFile(path).serverID.empty();
      },
      10));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // No editor may have put a regular file in place of the FIFO. lstat looks at the entry itself
  // and does not open it.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// --- identity file -------------------------------------------------------------------------

TEST(IdentityFile, ReadsBothLayouts) {
  // Without a server_id_ext row, the first line counts as the identifier, with surrounding blanks
  // and a trailing comment removed; that older layout has no region. An empty identifier voids the
  // region too, so a caller never gets a region without an identifier.
  const struct {
    const char* name;
    std::optional<std::string> content;
    const char* serverID;
    const char* region;
  } cases[] = {
      {"current layout",
       "server_id_ext = \"srvA42\"\ncreated_at    = 1765800000\nregion        = \"au\"\n", "srvA42",
       "au"},
      {"current layout without region", "server_id_ext = \"srvA42\"\n", "srvA42", ""},
      {"legacy line with comment", "  srvC77   # registered by hand\n", "srvC77", ""},
      {"legacy line alone, no line feed", "srvB1", "srvB1", ""},
      {"legacy: only the first line counts", "srvB1\nsrvE2\n", "srvB1", ""},
      {"empty identifier is none", "server_id_ext = \"\"\nregion        = \"eu\"\n", "", ""},
      {"empty file", "", "", ""},
      {"no file", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    std::string path = dir.file("pg_vela.id");
    if (c.content) writeFile(path, *c.content);
    IDFile id = readIDFile(path);
    EXPECT_EQ(id.serverID, c.serverID) << c.name;
    EXPECT_EQ(id.region, c.region) << c.name;
  }
}

TEST(IdentityFile, WritesThreeLinesPrivatelyAndRefusesBadValues) {
  ScratchDir dir;
  std::string path = dir.file("pg_vela.id");
  ASSERT_TRUE(writeIDFile(path, "srvE0001", "br", 1));
  EXPECT_EQ(fileMode(path), 0600u);
  // A rewrite replaces all of a longer content and keeps the mode the file has.
  writeFile(path, "old content that is longer than the new one\n\n\n\n\n", 0640);
  ASSERT_TRUE(writeIDFile(path, "srvE0123", "eu", 1765800000));
  // Like the settings rows these are compared exactly, but here keys are padded to 13 characters.
  // The creation time is the number passed in, not the current time.
  EXPECT_EQ(readFile(path),
            "server_id_ext = \"srvE0123\"\ncreated_at    = 1765800000\nregion        = \"eu\"\n");
  EXPECT_EQ(fileMode(path), 0640u);
  IDFile id = readIDFile(path);
  EXPECT_EQ(id.serverID, "srvE0123");
  EXPECT_EQ(id.region, "eu");

  EXPECT_FALSE(writeIDFile(path, "srv\"E", "eu", 1));
  EXPECT_FALSE(writeIDFile(path, "srvE", "e\nu", 1));
  // Both refused writes, one for a quote in the identifier and one for a line feed in the region,
  // must leave the earlier file readable with its old identifier.
  EXPECT_EQ(readIDFile(path).serverID, "srvE0123");
}

TEST(Paths, SettingsAndIdentityFilesSitTogether) {
  EXPECT_EQ(getIngestkeyPath("/opt/vela"), "/opt/vela/pg_vela.toml");
  EXPECT_EQ(getIngestkeyPath("/opt/vela/"), "/opt/vela/pg_vela.toml");
  // An empty directory gives a bare relative name. Adding the separator regardless would point to
  // the root directory.
  EXPECT_EQ(getIngestkeyPath(""), "pg_vela.toml");
  EXPECT_EQ(idFilePathFor("/opt/vela/pg_vela.toml"), "/opt/vela/pg_vela.id");
  EXPECT_EQ(idFilePathFor("pg_vela.toml"), "pg_vela.id");
  // The slash belongs to the directory part and has to survive when that part is the root itself;
  // a bare name, by contrast, must not gain one.
  EXPECT_EQ(idFilePathFor("/pg_vela.toml"), "/pg_vela.id");
  EXPECT_EQ(idFilePathFor("state/pg_vela.toml"), "state/pg_vela.id");

  ScratchDir dir;
  EXPECT_TRUE(settingsFileMissing(dir.file("pg_vela.toml")));
  writeFile(dir.file("pg_vela.toml"), "", 0000);
  // Only absence counts as missing. An empty file that its owner may not even read is still
  // present, so it must not be mistaken for one that was never written.
  EXPECT_FALSE(settingsFileMissing(dir.file("pg_vela.toml")));
}

}  // namespace
}  // namespace vela
