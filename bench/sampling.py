"""Runs a program and samples what it alone costs, from /proc, until it exits."""
import os
import subprocess
import time
from dataclasses import dataclass


@dataclass
class Sampled:
    wall: float        # seconds, as the caller sees the run
    status: int        # exit status
    output: str        # standard output (and standard error when merged)
    peak_kib: int      # VmHWM: peak resident set of the process, children excluded
    anon_kib: int      # largest RssAnon seen: the private part of it
    own_ticks: int     # user + system CPU ticks of the process, children excluded


def run_sampled(argv, cwd, env=None, merge_stderr=False, interval=0.0005):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if merge_stderr else subprocess.DEVNULL)
    peak = anon = ticks = 0
    chunks = []
    os.set_blocking(proc.stdout.fileno(), False)
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
                    elif line.startswith("RssAnon:"):
                        anon = max(anon, int(line.split()[1]))
            with open(f"/proc/{proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
                ticks = max(ticks, int(fields[11]) + int(fields[12]))
        except (OSError, IndexError, ValueError):
            pass
        chunk = proc.stdout.read()
        if chunk:
            chunks.append(chunk)
        time.sleep(interval)
    wall = time.perf_counter() - start
    rest = proc.stdout.read()
    if rest:
        chunks.append(rest)
    output = b"".join(chunks).decode("utf-8", "replace")
    return Sampled(wall, proc.returncode, output, peak, anon, ticks)
