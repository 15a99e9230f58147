/*
 * Exercises the store of TLS session tickets from its byte format up to real handshakes. Stacks of
 * sessions are encoded to files whose names stand for the server key, and the cache rewrites those
 * files as sessions are put and taken. The last test ties this together: each client starts with
 * no memory of the one before, so a resumed handshake proves that the ticket travelled through the
 * directory. It needs the openssl tool, which makes the certificates and runs the server.
 */
#include "central/ticket_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/state_file.h"
#include "base/text.h"
#include "central/client.h"
#include "support/scratch.h"

// POSIX leaves it to the program to declare this variable. Handing it to the spawned tools gives
// them this process's environment.
extern char** environ;

namespace vela {
namespace {

// Ticket and state get different text, so an encoder or decoder that swapped the two would fail
// the comparisons.
ResumableSession session(const std::string& tag) { return {"ticket-" + tag, "state-" + tag}; }

// Builds binary text from numbers. Zero bytes survive here, whereas a string made from a plain
// literal would end at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(TicketStack, RoundTripsAndIgnoresTrailingBytes) {
  SessionStack stack{session("a"), {"", "state-only"}, session("c")};
  auto encoded = encodeStack(stack);
  ASSERT_TRUE(encoded.has_value());
  // The header takes six bytes: four of magic, the version 1 and the count 3. The first length
  // follows at offset 6 and is 8, the size of "ticket-a".
  EXPECT_EQ(encoded->substr(0, 6), bytes({'P', 'G', 'S', 'V', 1, 3}));
  // Lengths are 4-byte big-endian.
  EXPECT_EQ(encoded->substr(6, 4), bytes({0, 0, 0, 8}));
  // Bytes after the last counted entry are ignored, not treated as corruption. The middle session
  // also shows that an empty ticket is valid framing.
  auto decoded = decodeStack(*encoded + "trailing");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, stack);

  // The count is a single byte, so 255 is the largest it can hold. 256 would wrap to 0 and has to
  // be refused.
  EXPECT_FALSE(encodeStack(SessionStack(256, session("x"))).has_value());
}

TEST(TicketStack, RefusesMalformedFiles) {
  // Supplies valid bytes for the rows that damage one spot: the magic, or the end of the second
  // entry.
  std::string good = *encodeStack({session("a"), session("b")});
  // The rows go from the header inwards. Five bytes are one short of a header; the length {0, 0,
  // 1, 0} claims 256 bytes where 3 follow; the last row ends right after its one-byte ticket,
  // before any state length.
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"five bytes", "PGSV\x01", "file too short"},
      {"other magic", "XGSV" + good.substr(4), "bad magic header"},
      {"version 2", "PGSV" + bytes({2, 0}), "unsupported version: 2"},
      {"count 9", "PGSV" + bytes({1, 9}), "absurd count: 9"},
      {"second entry cut", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"ticket longer than file", "PGSV" + bytes({1, 1, 0, 0, 1, 0}) + "abc", "unexpected EOF"},
      {"no state length", "PGSV" + bytes({1, 1, 0, 0, 0, 1}) + "t", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeStack(c.file);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().message(), c.error) << c.name;
  }
}

// Loading starts from file names, so a name has to lead back to its key. The colon before the port
// becomes an underscore and returns as a colon; a name with no underscore, or with one at the very
// start, comes back unchanged.
TEST(TicketFileNames, MapKeysBothWaysAndRefuseUnsafeOnes) {
  EXPECT_EQ(*keyToFilename("host:443"), "pg_vela.tls.host_443");
  EXPECT_EQ(filenameToKey("pg_vela.tls.host_443"), "host:443");
  EXPECT_EQ(filenameToKey("pg_vela.tls.plain"), "plain");
  EXPECT_EQ(filenameToKey("pg_vela.tls._x"), "_x");
  // This key also carries a trust digest behind the port, and the mapping must keep it intact.
  std::string key = serverKey("127.0.0.2", 19143, "0123456789abcdef");
  EXPECT_EQ(filenameToKey(*keyToFilename(key)), key);
  // A key becomes part of a path, so separators and ".." must not get through. The bracketed IPv6
  // form is refused as well.
  for (std::string bad : {"", "a/b:1", "a\\b:1", "..:1", "[::1]:443"}) {
    auto name = keyToFilename(bad);
    ASSERT_FALSE(name.has_value()) << bad;
    // The namespace is spelled out because the std::string argument would otherwise let lookup
    // consider std::quoted too.
    EXPECT_EQ(name.error().message(), "invalid session key: " + vela::quoted(bad));
  }
}

TEST(TicketCache, KeepsFourNewestUsesEachOnceAndPersistsEveryChange) {
  testing::ScratchDir dir;
  FileSessionCache cache(dir.path());
  // Five sessions go in for one host, and the oldest, "1", must fall out.
  for (const char* tag : {"1", "2", "3", "4", "5"}) cache.Put("host:443", session(tag));
  cache.Put("host:443", {});  // an empty session asks for nothing
  const std::string file = dir.file("pg_vela.tls.host_443");
  // The file lists the oldest session first. Reading it straight after the calls shows that
  // nothing waits for a later flush.
  EXPECT_EQ(*decodeStack(dir.read("pg_vela.tls.host_443")),
            (SessionStack{session("2"), session("3"), session("4"), session("5")}));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Session state holds key material, so the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Get hands out the newest session and removes it, in memory and on disk, so a ticket is not
  // offered twice.
  EXPECT_EQ(cache.Get("host:443"), session("5"));
  EXPECT_EQ(decodeStack(dir.read("pg_vela.tls.host_443"))->size(), 3u);
  cache.Put("other:443", session("o"));
  EXPECT_EQ(cache.Hosts(), 2u);
  // Three sessions remain for the first host and one for the second.
  EXPECT_EQ(cache.Entries(), 4u);
  EXPECT_EQ(cache.Get("other:443"), session("o"));
  // Taking the last session removes the host and its file, so no empty stack is left to load.
  EXPECT_FALSE(cache.Get("other:443").has_value());
  EXPECT_EQ(cache.Hosts(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vela.tls.other_443")));

  ::testing::internal::CaptureStdout();
  cache.Put("a/b:1", session("m"));  // memory only
  std::string warning = ::testing::internal::GetCapturedStdout();
  // A key that cannot become a file name costs persistence only: the warning is printed, and the
  // session can still be fetched in this process.
  EXPECT_NE(warning.find("persist skip: invalid session key: \"a/b:1\""), std::string::npos);
  EXPECT_EQ(cache.Get("a/b:1"), session("m"));
  // No temporary file is left behind by any of these writes.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(isTemporaryName(entry.path().filename().string())) << entry.path();
  }
}

// One directory holds a case of each kind, and a single load must sort them out: one usable stack,
// a stack under another digest, a corrupt one, an empty one, two temporary files and an unrelated
// file.
TEST(TicketCache, LoadRemovesCorruptLeftOverAndOtherTrustFiles) {
  testing::ScratchDir dir;
  const std::string digest = "00112233aabbccdd";
  dir.write("pg_vela.tls.good_443#" + digest, *encodeStack({session("g")}));
  dir.write("pg_vela.tls.stale_443#ffffffffffffffff", *encodeStack({session("s")}));
  dir.write("pg_vela.tls.bad_443#" + digest, "PGSV\x01");
  // A write that a crash interrupted a while ago goes; one that may still be in flight stays.
  dir.write("pg_vela.tls.x_443.tmp-Ab12Cd", "half written");
  // The age is set by hand because the file has just been created and would otherwise look like a
  // write in progress.
  std::filesystem::last_write_time(dir.file("pg_vela.tls.x_443.tmp-Ab12Cd"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  dir.write("pg_vela.tls.y_443.tmp-Ef34Gh", "being written");
  dir.write("pg_vela.tls.empty_443#" + digest, *encodeStack({}));
  dir.write("pg_vela.toml", "kept");

  FileSessionCache cache(dir.path());
  ::testing::internal::CaptureStdout();
  cache.loadAll(digest);
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("corrupt ticket file pg_vela.tls.bad_443#" + digest +
                         ", removing: file too short"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find(".tmp-"), std::string::npos);  // left-overs go silently
  // Only the "good" stack counts; the other files add no entries.
  EXPECT_EQ(cache.Entries(), 1u);
  // Taking this sole session also deletes its file, which is why it is absent from the list below.
  EXPECT_EQ(cache.Get("good:443#" + digest), session("g"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"pg_vela.tls.y_443.tmp-Ef34Gh", "pg_vela.toml"}));
}

// Both files use the same path, so a differing digest can come only from the content. An empty
// path has a digest of its own, and it must be stable, or tickets saved under it would not match
// on the next run.
TEST(TrustDigest, FollowsTheBundleContent) {
  testing::ScratchDir dir;
  dir.write("ca.pem", "one");
  std::string first = trustDigest(dir.file("ca.pem"));
  dir.write("ca.pem", "two");
  EXPECT_NE(trustDigest(dir.file("ca.pem")), first);
  EXPECT_NE(trustDigest(""), first);
  EXPECT_EQ(trustDigest(""), trustDigest(""));
}

// ---- Resumption against a real TLS server ---------------------------------------------------

int run(const std::vector<std::string>& argv) {
  // The pointers borrow from argv, which outlives the call. The cast is needed because
  // posix_spawnp takes non-const pointers although it does not modify the strings.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Gives the exit code, or -1 when the child was ended by a signal; a failed spawn also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A test CA and a server certificate for 127.0.0.1, made with the openssl tool.
void makeCertificates(const testing::ScratchDir& dir, const std::string& caName) {
  // The steps are chained with &&, so the first failure decides the exit status. The client
  // connects by address, hence the IP entry in subjectAltName. ASSERT needs a function returning
  // void, and its failure leaves this helper, not the calling test.
  std::string d = dir.path() + "/";
  ASSERT_EQ(run({"sh", "-c",
                 "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                 "-nodes -keyout " + caName + ".key -out " + caName + ".pem -days 2 -subj /CN=" +
                 caName + " 2>/dev/null && openssl req -newkey ec -pkeyopt "
                 "ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=srv "
                 "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1' > san.ext && openssl x509 "
                 "-req -in srv.csr -CA " + caName + ".pem -CAkey " + caName + ".key "
                 "-CAcreateserial -out srv.pem -days 2 -extfile san.ext 2>/dev/null"}),
            0);
}

// `openssl s_server -www` answers every GET with a page that says whether the handshake
// resumed a session ("Reused, TLSv1.3") or was a full one ("New, TLSv1.3").
// `openssl s_server -www` on a port the kernel picks; it reports the port on its standard
// output ("ACCEPT 127.0.0.1:PORT"), which goes to a file of the scratch directory.
class TlsStatusServer {
 public:
  // Returns once the port is known, the child has ended or 20 seconds have passed; callers tell
  // these apart through started().
  explicit TlsStatusServer(const testing::ScratchDir& dir) : log_(dir.file("s_server.out")) {
    std::vector<std::string> argv = {"openssl", "s_server", "-www", "-tls1_3",
                                     "-accept", "127.0.0.1:0",
                                     "-cert", dir.file("srv.pem"), "-key", dir.file("srv.key")};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pid is unspecified after a failed spawn, so it is reset to keep the loop and the
    // destructor from using it.
    if (::posix_spawnp(&pid_, "openssl", &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      auto text = readWholeFile(log_);
      size_t at = text ? text->find("ACCEPT 127.0.0.1:") : std::string::npos;
      // The file may be read while the server is still writing. Waiting for the newline prevents a
      // port such as 43210 from being taken as 43.
      if (at != std::string::npos && text->find('\n', at) != std::string::npos) {
        port_ = std::atoi(text->c_str() + at + 17);
      } else if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // waitpid has already reaped the child. Clearing the pid ends the loop and keeps the
        // destructor from signalling a number the system may have reused.
        pid_ = 0;  // it ended before listening
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~TlsStatusServer() {
    // A server that missed the deadline still has its pid here and is stopped too. The wait after
    // the signal leaves no zombie behind.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return port_ > 0; }
  // What the server printed, for the message of a server that did not start.
  std::string log() const { return readWholeFile(log_).value_or("(no output file)"); }
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string log_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// What the server saw for one request of a fresh client (a new run) over the ticket files.
std::string handshakeOf(const testing::ScratchDir& dir, const std::string& ca,
                        const TlsStatusServer& server) {
  // A new client per call means that the ticket files are the one thing carried from one handshake
  // to the next.
  CentralClient client(ca, dir.path());
  ::testing::internal::CaptureStdout();
  client.loadTickets();
  // TLS 1.3 sends tickets after the handshake, so the exchange of a request and its answer also
  // brings in what the next run will resume with.
  auto answer = client.send({.method = "GET", .url = server.url(), .timeout = std::chrono::seconds(5)});
  ::testing::internal::GetCapturedStdout();
  if (!answer) return "no answer: " + answer.error().message();
  if (answer->body.find("Reused, TLSv1.3") != std::string::npos) return "resumed";
  if (answer->body.find("New, TLSv1.3") != std::string::npos) return "full";
  return "unexpected page";
}

// The order matters: each call depends on the files left by the one before, and each full
// handshake supplies the ticket for a later resumption.
TEST(TicketResumption, NextRunResumesOnlyUnderTheSameTrustAndSurvivesACorruptFile) {
  testing::ScratchDir dir;
  makeCertificates(dir, "ca");
  TlsStatusServer server(dir);
  ASSERT_TRUE(server.started()) << "openssl s_server did not start: " << server.log();
  const std::string ca = dir.file("ca.pem");

  EXPECT_EQ(handshakeOf(dir, ca, server), "full");
  EXPECT_EQ(handshakeOf(dir, ca, server), "resumed");

  // The same CA in another file is other trust settings: no resumption, and the old tickets go.
  std::filesystem::copy_file(ca, dir.file("ca-copy.pem"));
  // Loading under the new digest also discards the tickets of the first CA path, so a return to it
  // has to start over.
  EXPECT_EQ(handshakeOf(dir, dir.file("ca-copy.pem"), server), "full");
  EXPECT_EQ(handshakeOf(dir, dir.file("ca-copy.pem"), server), "resumed");

  // A ticket file with valid framing but a state the TLS library cannot parse, then one that is
  // not a ticket file at all: a full handshake each time, then resumption again.
  std::string key = serverKey("127.0.0.1", server.port(), trustDigest(ca));
  std::string name = *keyToFilename(key);
  dir.write(name, *encodeStack({{"x", "not a session"}}));
  // This full handshake stores a good ticket again, and the next write replaces it with garbage.
  // The second case therefore starts from a damaged file too.
  EXPECT_EQ(handshakeOf(dir, ca, server), "full");
  dir.write(name, "garbage");
  EXPECT_EQ(handshakeOf(dir, ca, server), "full");
  EXPECT_EQ(handshakeOf(dir, ca, server), "resumed");
  // The name that held garbage must now hold a stack that decodes.
  ASSERT_TRUE(decodeStack(dir.read(name)).has_value());
}

}  // namespace
}  // namespace vela
