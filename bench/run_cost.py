#!/usr/bin/env python3
"""Runs the built agent once over a band and reports what the agent itself costs.

wall time        the whole run, as the scheduler sees it
collectors       the sum of the per-metric durations printed on the collection lines
overhead         the difference: everything the agent does around its collectors
checks           the durations of the progress lines (psql and server checks, schedule file):
                 programs the agent starts before collecting, not its own work
peak RSS         VmHWM of the agent process alone (its children are separate processes),
                 sampled from /proc every half millisecond until it exits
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

def main():
    binary = sys.argv[1]
    band = sys.argv[2] if len(sys.argv) > 2 else "03m"
    extra = sys.argv[3:]
    with tempfile.TemporaryDirectory() as scratch:
        agent = os.path.join(scratch, "pg_vela")
        shutil.copy(binary, agent)
        start = time.perf_counter()
        proc = subprocess.Popen([agent, "-local-only", "-freq", band, *extra], cwd=scratch,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        peak_kib = 0
        own_ticks = 0
        status_path = f"/proc/{proc.pid}/status"
        stat_path = f"/proc/{proc.pid}/stat"
        chunks = []
        os.set_blocking(proc.stdout.fileno(), False)
        while proc.poll() is None:
            try:
                with open(status_path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak_kib = max(peak_kib, int(line.split()[1]))
                with open(stat_path) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                    own_ticks = max(own_ticks, int(fields[11]) + int(fields[12]))
            except (OSError, IndexError, ValueError):
                pass
            chunk = proc.stdout.read()
            if chunk:
                chunks.append(chunk)
            time.sleep(0.0005)
        wall = time.perf_counter() - start
        rest = proc.stdout.read()
        if rest:
            chunks.append(rest)
        output = b"".join(chunks).decode("utf-8", "replace")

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

    print(f"band               {band} ({len(durations)} metrics, exit status {proc.returncode})")
    print(f"wall time          {wall * 1000:8.1f} ms")
    print(f"collectors         {collectors * 1000:8.1f} ms")
    print(f"agent overhead     {(wall - collectors) * 1000:8.1f} ms  (wall - collectors)")
    print(f"  of it: checks    {checks * 1000:8.1f} ms  (psql, server and schedule checks)")
    print(f"own CPU (agent)    {own_ticks * 1000 / os.sysconf('SC_CLK_TCK'):8.1f} ms  (sampled, 10 ms ticks)")
    print(f"peak RSS (agent)   {peak_kib / 1024:8.2f} MiB")
    print(f"-version           {version_ms:8.2f} ms (mean of {runs}, including process start)")

if __name__ == "__main__":
    main()
