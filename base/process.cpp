#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

extern char** environ;

namespace vela {

namespace {

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    case SIGINT: return "interrupt";
    default: return strsignal(sig);
  }
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { closeBoth(); }
  bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void closeBoth() { closeEnd(0); closeEnd(1); }
};

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The children of every process now visible in /proc, by parent.
std::multimap<pid_t, pid_t> childrenByParent() {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read after
    // the last ")".
    char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2) {
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return children;
}

// Kills `root` and every process descended from it. Descendants that started a session or a
// process group of their own (su -c does) are found through their parent links; each is
// stopped as soon as it is found, so none can fork past the search, and all are killed at the
// end. A stopped process dies of SIGKILL as well.
void killTree(pid_t root) {
  std::set<pid_t> found{root};
  ::kill(-root, SIGSTOP);
  ::kill(root, SIGSTOP);
  for (int pass = 0; pass < 8; ++pass) {
    auto children = childrenByParent();
    std::vector<pid_t> queue(found.begin(), found.end());
    bool grew = false;
    while (!queue.empty()) {
      pid_t parent = queue.back();
      queue.pop_back();
      auto [b, e] = children.equal_range(parent);
      for (auto it = b; it != e; ++it) {
        if (found.insert(it->second).second) {
          ::kill(it->second, SIGSTOP);
          queue.push_back(it->second);
          grew = true;
        }
      }
    }
    if (!grew) break;
  }
  ::kill(-root, SIGKILL);
  for (pid_t pid : found) ::kill(pid, SIGKILL);
}

// The agent's environment with LC_ALL=C in place of any LC_ALL of its own.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

}  // namespace

std::string ProcessOutput::failureText() const {
  if (timedOut) return "time limit of " + durationText(timeLimit) + " exceeded, killed";
  if (signal != 0) return "signal: " + signalName(signal);
  return "exit status " + std::to_string(exitStatus);
}

Result<ProcessOutput> SystemProcessRunner::run(const std::vector<std::string>& argv,
                                               const ProcessOptions& options) {
  if (argv.empty()) return fail("exec: no command");

  Pipe outPipe, errPipe, inPipe;
  if (!outPipe.open() || !errPipe.open() || !inPipe.open()) {
    return fail(std::string("pipe: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinText) {
    posix_spawn_file_actions_adddup2(&actions, inPipe.fd[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe.fd[1], STDOUT_FILENO);
  if (options.mergeStderr) {
    posix_spawn_file_actions_adddup2(&actions, outPipe.fd[1], STDERR_FILENO);
  } else if (options.captureStderr) {
    posix_spawn_file_actions_adddup2(&actions, errPipe.fd[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // A session of its own: no controlling terminal to stop it or to prompt at, and a process
  // group that a time limit can end together with its children.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  sigset_t noSignals, defaults;
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(&attr, &noSignals);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText = childEnvironment();
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT) {
      return fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    }
    return fail("fork/exec " + argv[0] + ": " + std::strerror(rc));
  }

  outPipe.closeEnd(1);
  errPipe.closeEnd(1);
  inPipe.closeEnd(0);

  if (options.stdinText) {
    // Small inputs only (a menu answer, a passphrase-free script); a full pipe buffer would
    // block here, so larger inputs are not supported.
    signal(SIGPIPE, SIG_IGN);
    const std::string& text = *options.stdinText;
    size_t written = 0;
    while (written < text.size()) {
      ssize_t n = ::write(inPipe.fd[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
  }
  inPipe.closeEnd(1);

  ProcessOutput result;
  result.timeLimit = options.timeout.count() > 0 ? options.timeout : kDefaultTimeLimit;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + result.timeLimit;
  pollfd fds[2] = {{outPipe.fd[0], POLLIN, 0}, {errPipe.fd[0], POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      killTree(pid);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open;
      }
    }
  }

  // A program may close its output and go on running: the time limit holds for the wait too.
  int status = 0;
  int pauseMs = 1;
  while (!result.timedOut) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      result.timedOut = true;
      killTree(pid);
      break;
    }
    ::poll(nullptr, 0, pauseMs);
    pauseMs = std::min(pauseMs * 2, 20);
  }
  if (result.timedOut) {
    // A process in an uninterruptible wait dies only when that wait ends; the run does not
    // wait for it longer than a moment.
    auto grace = Clock::now() + std::chrono::seconds(2);
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < grace) {
      ::poll(nullptr, 0, 10);
    }
    if (done != pid) {
      result.signal = SIGKILL;
      result.exitStatus = 128 + SIGKILL;
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exitStatus = 128 + result.signal;
  }
  return result;
}

Result<ProcessOutput> TimeLimitWatch::run(const std::vector<std::string>& argv,
                                          const ProcessOptions& options) {
  auto out = inner_.run(argv, options);
  if (out && out->timedOut) {
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    expired_.push_back(out->failureText() + ": " + command);
  }
  return out;
}

Result<std::string> runChecked(ProcessRunner& runner, const std::vector<std::string>& argv,
                               const ProcessOptions& options) {
  auto out = runner.run(argv, options);
  if (!out) return fail(out.error());
  if (!out->ok()) return fail(out->failureText());
  return std::move(out->out);
}

}  // namespace vela
