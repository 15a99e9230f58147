// Where the machine's CPU went during a bench run, from /proc: the figures that stay put while
// the machine's speed drifts from one minute to the next, which a rate does not.
//
// A `CpuSample` taken before and after the run; the difference, divided by the payloads, is what
// each payload cost the process under test, PostgreSQL (every process named "postgres", with
// the time of backends that have exited, which the postmaster collects as its children's) and
// the whole machine.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vela::bench {

struct CpuSample {
  double process = 0;     // seconds of user and system time of the process under test
  double postgres = 0;    // the same, of all of PostgreSQL's processes
  double machineBusy = 0; // seconds any CPU spent outside idle and I/O wait
  double machineAll = 0;

  CpuSample operator-(const CpuSample& o) const {
    return {process - o.process, postgres - o.postgres, machineBusy - o.machineBusy, machineAll - o.machineAll};
  }
};

namespace detail {

// utime + stime (with `children`, also cutime + cstime) of /proc/<pid>/stat, in seconds; the
// name, which may hold spaces, is given back in `comm`.
inline double statSeconds(const std::string& pid, bool children, std::string* comm = nullptr) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(in, text)) return 0;
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (comm != nullptr) *comm = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt, cmajflt.
  for (int i = 0; i < 11; ++i) fields >> skip;
  double utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (utime + stime + (children ? cutime + cstime : 0)) / ticks;
}

inline double postgresSeconds() {
  double total = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    const double seconds = statSeconds(pid, true, &comm);
    if (comm == "postgres") total += seconds;
  }
  ::closedir(dir);
  return total;
}

}  // namespace detail

inline CpuSample sampleCpu(int pid) {
  CpuSample s;
  s.process = detail::statSeconds(std::to_string(pid), false);
  s.postgres = detail::postgresSeconds();
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double v[8] = {};  // user nice system idle iowait irq softirq steal
  stat >> cpu;
  for (double& x : v) stat >> x;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double idle = v[3] + v[4];
  double all = 0;
  for (double x : v) all += x;
  s.machineBusy = (all - idle) / ticks;
  s.machineAll = all / ticks;
  return s;
}

// "cpu per payload: <who> 512 us, PostgreSQL 1490 us, machine busy 2210 us (idle 6%)"
inline void printCpuPerPayload(const char* who, const CpuSample& used, int payloads) {
  if (payloads <= 0 || used.machineAll <= 0) return;
  const double us = 1e6 / payloads;
  std::printf("cpu per payload: %s %.0f us, PostgreSQL %.0f us, machine busy %.0f us (idle %.0f%%)\n", who,
              used.process * us, used.postgres * us, used.machineBusy * us,
              100.0 * (1 - used.machineBusy / used.machineAll));
}

}  // namespace vela::bench
