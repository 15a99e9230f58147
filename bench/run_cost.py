#!/usr/bin/env python3
"""Runs the built agent once over a band and reports what the agent itself costs.

wall time        the whole run, as the scheduler sees it
collectors       the sum of the per-metric durations printed on the collection lines
overhead         the difference: everything the agent does around its collectors
checks           the durations of the progress lines (psql and server checks, schedule file):
                 programs the agent starts before collecting, not its own work
peak RSS         VmHWM of the agent process alone (its children are separate processes),
                 sampled from /proc every half millisecond until it exits
                 RssAnon, the private part, is reported beside it
own CPU          user + system CPU time of the agent process alone, children excluded
-version         the mean time of the early "-version" path over 200 runs
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from sampling import run_sampled

def main():
    binary = sys.argv[1]
    band = sys.argv[2] if len(sys.argv) > 2 else "03m"
    extra = sys.argv[3:]
    with tempfile.TemporaryDirectory() as scratch:
        agent = os.path.join(scratch, "pg_vela")
        shutil.copy(binary, agent)
        run = run_sampled([agent, "-local-only", "-freq", band, *extra], cwd=scratch)
        wall, output = run.wall, run.output
        peak_kib, anon_kib, own_ticks = run.peak_kib, run.anon_kib, run.own_ticks

        durations = [float(m) for m in re.findall(r"^\[\d{3,}/\d{3,}\] .*\((\d+\.\d+)s\)$",
                                                   output, re.MULTILINE)]
        collectors = sum(durations)
        checks = sum(float(m) for m in re.findall(r"^(?!\[\d).*(?:✅ OK|❌ ERRO) +\((\d+\.\d+)s\)$",
                                                   output, re.MULTILINE))

        runs = 200
        t0 = time.perf_counter()
        for _ in range(runs):
            subprocess.run([agent, "-version"], stdout=subprocess.DEVNULL, check=True)
        version_ms = (time.perf_counter() - t0) / runs * 1000

    print(f"band               {band} ({len(durations)} metrics, exit status {run.status})")
    print(f"wall time          {wall * 1000:8.1f} ms")
    print(f"collectors         {collectors * 1000:8.1f} ms")
    print(f"agent overhead     {(wall - collectors) * 1000:8.1f} ms  (wall - collectors)")
    print(f"  of it: checks    {checks * 1000:8.1f} ms  (psql, server and schedule checks)")
    print(f"own CPU (agent)    {own_ticks * 1000 / os.sysconf('SC_CLK_TCK'):8.1f} ms  (sampled, 10 ms ticks)")
    print(f"peak RSS (agent)   {peak_kib / 1024:8.2f} MiB  (of it private, peak: {anon_kib / 1024:.2f} MiB;"
          " the rest is mapped library pages)")
    print(f"-version           {version_ms:8.2f} ms (mean of {runs}, including process start)")

if __name__ == "__main__":
    main()
