#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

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

}  // namespace

std::string ProcessOutput::failureText() const {
  if (timedOut) return "signal: killed (time limit exceeded)";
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

  // Its own process group, so a time limit can end the program together with its children.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t noSignals, defaults;
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(&attr, &noSignals);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // An added entry replaces the agent's own entry of the same name: programs read the first.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& added : options.environment) {
      auto eq = added.find('=');
      if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(added).substr(0, eq + 1)) {
        replaced = true;
      }
    }
    if (!replaced) env.push_back(*e);
  }
  for (const auto& e : options.environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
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
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.timeout;
  pollfd fds[2] = {{outPipe.fd[0], POLLIN, 0}, {errPipe.fd[0], POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    int waitMs = -1;
    if (options.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timedOut = true;
        ::kill(-pid, SIGKILL);
        break;
      }
      waitMs = static_cast<int>(left.count());
    }
    int n = ::poll(fds, 2, waitMs);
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

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exitStatus = 128 + result.signal;
  }
  return result;
}

Result<std::string> runChecked(ProcessRunner& runner, const std::vector<std::string>& argv,
                               const ProcessOptions& options) {
  auto out = runner.run(argv, options);
  if (!out) return fail(out.error());
  if (!out->ok()) return fail(out->failureText());
  return std::move(out->out);
}

}  // namespace vela
