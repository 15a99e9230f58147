// The agent's own files: refusing special files, keeping owner and mode across a replacement,
// creating through a dangling link without clobbering, the edit lock, and stale temporaries.
#include "base/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#include "support/scratch.h"

namespace vela {
namespace {

using testing::finishesInTime;
using testing::ScratchDir;

// Uses lstat, so a symbolic link is described itself and not its target. A failure is recorded but
// the test goes on with a zeroed struct.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Names directly inside the directory, without descending. Comparing the whole set also reveals a
// temporary file left behind.
std::set<std::string> entries(const ScratchDir& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.insert(e.path().filename());
  }
  return names;
}

// Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
// an end, so each read runs under a limit of 5 and must fail with the message about the file type,
// not just fail.
TEST(ReadStateFile, RefusesEverythingButARegularFileWithoutBlocking) {
  ScratchDir dir;
  dir.write("plain", "content\n");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("directory"));

  EXPECT_EQ(readStateFile(dir.file("plain")).value_or(""), "content\n");
  for (std::string path : {dir.file("fifo"), dir.file("directory"), std::string("/dev/zero")}) {
    EXPECT_TRUE(finishesInTime(
        [&] {
          auto text = readStateFile(path);
          return !text && text.error().message().find("not a regular file") != std::string::npos;
        },
        5))
        << path;
  }
  EXPECT_FALSE(readStateFile(dir.file("absent")));
}

TEST(ReplaceFileAtomic, KeepsTheOwnerAndModeOfAnExistingFile) {
  ScratchDir dir;
  const std::string path = dir.file("state");
  // A new file is private, whatever the umask.
  ASSERT_TRUE(replaceFileAtomic(path, "one\n", 0600));
  // The mask 07777 drops the file type bits and keeps the permissions with the set-id and sticky
  // bits.
  EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);

  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(replaceFileAtomic(path, "two\n", 0600));
  // The mode argument counts only for a new file: 0600 was passed, yet the 0640 already on the
  // file stays.
  EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);

  // The mode checks above have already run for every user; only the ownership part below is
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  // A root run rewriting the file of the account the scheduler uses.
  const passwd* account = ::getpwnam("postgres");
  ASSERT_NE(account, nullptr);
  ASSERT_EQ(::chown(path.c_str(), account->pw_uid, account->pw_gid), 0);
  ASSERT_TRUE(replaceFileAtomic(path, "three\n", 0600));
  struct stat st = statOf(path);
  EXPECT_EQ(st.st_uid, account->pw_uid);
  EXPECT_EQ(st.st_gid, account->pw_gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readStateFile(path).value_or(""), "three\n");
  // The replacement leaves no temporary file beside the result.
  EXPECT_EQ(entries(dir), std::set<std::string>{"state"});
}

// Three outcomes are told apart: true when the file was created, false when one already existed
// and was left alone, and an error when the path leads nowhere usable. Each case gets a fresh
// directory and always asks for "file", which the setup may have made a link.
TEST(CreateFileExclusive, FollowsDanglingLinksAndNeverReplaces) {
  const struct {
    const char* name;
    std::function<void(const ScratchDir&)> setup;
    std::optional<bool> created;  // nullopt: an error
    const char* createdAt;        // where the content must be found afterwards
  } cases[] = {
      {"nothing there", [](const ScratchDir&) {}, true, "file"},
      {"relative dangling link", [](const ScratchDir& d) {
         // A relative link is resolved from the directory that holds it, so "real/target" is found
         // inside the scratch directory and not under the working directory.
         std::filesystem::create_directory(d.file("real"));
         std::filesystem::create_symlink("real/target", d.file("file"));
       }, true, "real/target"},
      {"chain of links, the last one absolute", [](const ScratchDir& d) {
         std::filesystem::create_symlink("second", d.file("file"));
         std::filesystem::create_symlink(d.file("target"), d.file("second"));
       }, true, "target"},
      {"existing file", [](const ScratchDir& d) { d.write("file", "mine\n"); }, false, nullptr},
      {"link to an existing file", [](const ScratchDir& d) {
         d.write("target", "mine\n");
         std::filesystem::create_symlink("target", d.file("file"));
       }, false, nullptr},
      {"link into a missing directory", [](const ScratchDir& d) {
         // Only the last part of the target may be missing; the parent directory is not created.
         std::filesystem::create_symlink("nowhere/target", d.file("file"));
       }, std::nullopt, nullptr},
      {"link loop", [](const ScratchDir& d) {
         // The link names itself, so following it never arrives at a file.
         std::filesystem::create_symlink("file", d.file("file"));
       }, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    c.setup(dir);
    // Taken after the setup, so that a refused creation can be shown to have added and removed
    // nothing.
    auto before = entries(dir);
    auto created = createFileExclusive(dir.file("file"), "default\n", 0644);
    // Compares only whether there is a value; the error cases then leave the loop body before
    // `created` is dereferenced.
    ASSERT_EQ(created.has_value(), c.created.has_value()) << c.name;
    if (!created) continue;
    EXPECT_EQ(*created, *c.created) << c.name;
    if (*created) {
      EXPECT_EQ(readStateFile(dir.file(c.createdAt)).value_or(""), "default\n") << c.name;
      // Checked on the target's own path, because lstat on "file" would give the mode of the link.
      EXPECT_EQ(statOf(dir.file(c.createdAt)).st_mode & 07777, 0644u) << c.name;
      EXPECT_EQ(readStateFile(dir.file("file")).value_or(""), "default\n") << c.name;
    } else {
      EXPECT_EQ(readStateFile(dir.file("file")).value_or(""), "mine\n") << c.name;
      EXPECT_EQ(entries(dir), before) << c.name;
    }
  }
}

// Six processes race to create the same target through one link. Exactly one may win, and the file
// must hold that one's content in full.
TEST(CreateFileExclusive, ConcurrentCreatorsThroughOneLinkLeaveOneWholeFile) {
  ScratchDir dir;
  std::filesystem::create_symlink("target", dir.file("file"));
  // Each writer's content is distinct and long, so an interleaving would show.
  constexpr int kWriters = 6;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Writer 0 fills its content with 'a', writer 5 with 'f'. The exit status reports the
      // result: 0 created, 1 already there, 2 an error.
      auto created = createFileExclusive(dir.file("file"), std::string(200000, 'a' + i), 0644);
      ::_exit(!created ? 2 : *created ? 0 : 1);
    }
    pids.push_back(pid);
  }
  int winners = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Losing the race is a normal result, but an error or a crash in any child fails the test.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
    winners += WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(winners, 1);
  std::string content = readStateFile(dir.file("target")).value_or("");
  ASSERT_EQ(content.size(), 200000u);
  // Whoever won, every byte must equal the first one; a mix of two writers would differ somewhere.
  EXPECT_EQ(content, std::string(content.size(), content.front()));
  // The link itself is still there, and the losers left no temporary files.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"file", "target"}));
}

// Parent and child each add 1 to the same counter 100 times. If two edits read the same value, one
// increment would be lost and the total would fall short of 200.
TEST(FileLock, TwoWritersUnderTheLockLoseNoEdit) {
  ScratchDir dir;
  const std::string path = dir.file("counter");
  dir.write("counter", "0");
  // The callback receives the current text and returns the new one. Reading and writing both have
  // to happen under one hold of the lock for the count to come out right.
  auto increment = [&] {
    return editFileLocked(path, [](const std::string& text) -> std::optional<std::string> {
      return std::to_string(std::stoi(text) + 1);
    });
  };
  constexpr int kRounds = 100;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = true;
    // The call stands before `&& ok`, so every round still runs after a failed one.
    for (int i = 0; i < kRounds; ++i) ok = increment().has_value() && ok;
    ::_exit(ok ? 0 : 1);
  }
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(increment());
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readStateFile(path).value_or(""), std::to_string(2 * kRounds));
  // The lock is a file of its own beside the edited one, and it stays after the edits.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"counter", "counter.lock"}));
}

TEST(FileLock, AHeldLockIsReportedAfterTheWaitAndFreedWithItsHolder) {
  ScratchDir dir;
  const std::string lockPath = dir.file("state.lock");
  {
    // Held until the end of this block, where its destruction frees the lock.
    auto held = FileLock::acquire(lockPath, dir.file("state"));
    ASSERT_TRUE(held);
    EXPECT_EQ(statOf(lockPath).st_mode & 07777, 0600u);
    auto start = std::chrono::steady_clock::now();
    // The second attempt comes from the same process and must still be refused. Classic POSIX
    // record locks belong to the process and would grant it.
    auto second = FileLock::acquire(lockPath, dir.file("state"), std::chrono::milliseconds(150));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("still held"), std::string::npos);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  }
  // With a wait of zero this succeeds only if the lock is already free when the block ends.
  EXPECT_TRUE(FileLock::acquire(lockPath, dir.file("state"), std::chrono::milliseconds(0)));

  // Something that is not a regular file is never taken for the lock file.
  ASSERT_EQ(::mkfifo(dir.file("fifo.lock").c_str(), 0600), 0);
  EXPECT_FALSE(FileLock::acquire(dir.file("fifo.lock"), dir.file("fifo")));
}

TEST(RemoveStaleTemporaries, RemovesOnlyOldLeftoversOfTheNamedFiles) {
  ScratchDir dir;
  const std::string state = dir.file("pg_vela.toml");
  // Sets access and modification time back by `by`, on the entry itself and not on a link's
  // target.
  auto age = [&](const std::string& name, std::chrono::seconds by) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= by.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  // Only two of these are to go: the ones named after the state file with ".tmp-" and exactly six
  // characters. "short" has five, "abcdef.bak" has more, and other.toml was not passed in.
  for (const char* name : {"pg_vela.toml", "pg_vela.toml.tmp-a1B2c3", "pg_vela.toml.tmp-Zz9yY8",
                           "pg_vela.toml.tmp-short", "pg_vela.toml.tmp-abcdef.bak",
                           "other.toml.tmp-a1B2c3"}) {
    dir.write(name, "ingestkey_main = \"secret\"\n");
    age(name, std::chrono::seconds(3600));
  }
  dir.write("pg_vela.toml.tmp-young1", "being written right now\n");
  // The name fits the pattern, but a directory is not a leftover file. Like the young file it is
  // recent, so it is the second call, without a minimum age, that shows its type protects it.
  std::filesystem::create_directory(dir.file("pg_vela.toml.tmp-dir123"));

  // The default minimum age must lie below the 3600 s given to the old files and above the age of
  // the one just written.
  EXPECT_EQ(removeStaleTemporaries({state}), 2);
  EXPECT_EQ(entries(dir), (std::set<std::string>{
                              "pg_vela.toml", "pg_vela.toml.tmp-short",
                              "pg_vela.toml.tmp-abcdef.bak", "other.toml.tmp-a1B2c3",
                              "pg_vela.toml.tmp-young1", "pg_vela.toml.tmp-dir123"}));
  // Without a minimum age (the revocation cleanup) the young one goes too.
  EXPECT_EQ(removeStaleTemporaries({state}, std::chrono::seconds(0)), 1);
  // The count of 1 above together with this check shows that the young file was removed and the
  // directory was not.
  EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vela.toml.tmp-young1")));
}

}  // namespace
}  // namespace vela
