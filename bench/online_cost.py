#!/usr/bin/env python3
"""What sending costs an enrolled agent, measured against a running central service.

    python3 bench/online_cost.py BINARY AGENT_DIR [RUNS [CA_BUNDLE]]

BINARY is an agent built for that service (scripts/run_local.sh builds one in build-online/),
AGENT_DIR the directory of an agent it enrolled (its pg_vela.toml and pg_vela.id are copied,
never changed). Every run happens in a scratch copy with a schedule whose band 03m holds two
cheap metrics, so collection costs next to nothing and the runs differ only in what the
online cycle adds:

delivery cost     median wall time of an online run, less its random start-up pause (the
                  "Jitter" line of -v, 1 to 3 s), minus that of a local-only run of the same
                  band: health check, sealing, the ingest post, TLS, loading libcurl; and the
                  same figure less the service's side as the agent saw it (RTT health + RTT
                  ingest from the telemetry line: on loopback, the service's processing)
first health      median time of the run's first request with a ticket from the previous run
                  (resumed TLS session) and without (ticket files removed: full handshake);
                  it includes loading libcurl
handshake         bench/handshake (vela_handshake beside the agent binary's build, when
                  built): the same comparison in one process, libcurl already loaded
peak RSS          VmHWM of the agent process of an online run, sampled every half millisecond
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from sampling import run_sampled

SCHEDULE = """[BEGIN-EXECUTION-AREA]
[03m]
UPTIME
CPU_CORES
[END-EXECUTION-AREA]
"""


def run(agent, scratch, args):
    """One run; returns wall seconds, peak RSS in KiB and the output."""
    env = {k: v for k, v in os.environ.items() if k not in ("LOCAL_ONLY", "SEND_TO_API")}
    sampled = run_sampled([agent, *args], cwd=scratch, env=env, merge_stderr=True)
    if sampled.status != 0:
        sys.exit(f"{' '.join(args)}: exit status {sampled.status}\n{sampled.output}")
    return sampled.wall, sampled.peak_kib, sampled.output


def first_health_ms(output):
    m = re.search(r"^API: \S+/health +✅ OK +\((\d+\.\d+)s\)$", output, re.MULTILINE)
    if not m:
        sys.exit("no health line in the output:\n" + output)
    return float(m.group(1)) * 1000


def jitter_s(output):
    m = re.search(r"^ +Jitter: (\d+)s$", output, re.MULTILINE)
    return int(m.group(1)) if m else 0


def telemetry_ms(output):
    m = re.search(r"RTT health: (\d+)ms \| RTT ingest: (\d+\.\d+)s", output)
    if not m:
        sys.exit("no telemetry line in the output:\n" + output)
    return int(m.group(1)) + float(m.group(2)) * 1000


def remove_tickets(scratch):
    for name in os.listdir(scratch):
        if name.startswith("pg_vela.tls."):
            os.remove(os.path.join(scratch, name))


def main():
    binary, agent_dir = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    with tempfile.TemporaryDirectory() as scratch:
        agent = os.path.join(scratch, "pg_vela")
        shutil.copy(binary, agent)
        for name in ("pg_vela.toml", "pg_vela.id"):
            shutil.copy(os.path.join(agent_dir, name), scratch)
        with open(os.path.join(scratch, "pg_vela.onconfig"), "w") as f:
            f.write(SCHEDULE)
        run(agent, scratch, ["-freq", "03m"])  # warm-up; leaves a ticket for the next run

        local, online, resumed, full, service, peaks = [], [], [], [], [], []
        for _ in range(runs):
            local.append(run(agent, scratch, ["-local-only", "-freq", "03m"])[0])
            wall, peak, out = run(agent, scratch, ["-v", "-freq", "03m"])
            online.append(wall - jitter_s(out))
            peaks.append(peak)
            resumed.append(first_health_ms(out))
            service.append(telemetry_ms(out))
            remove_tickets(scratch)
            full.append(first_health_ms(run(agent, scratch, ["-freq", "03m"])[2]))

        handshake = None
        tool = os.path.join(os.path.dirname(os.path.abspath(binary)), "bench", "vela_handshake")
        url = re.search(r"^API: (\S+/health) ", out, re.MULTILINE).group(1)
        if os.access(tool, os.X_OK) and len(sys.argv) > 4:
            handshake = subprocess.run([tool, sys.argv[4], url, "50"], capture_output=True,
                                       text=True).stdout.strip()

    ms = lambda xs: statistics.median(xs) * 1000
    delta = ms(online) - ms(local)
    print(f"runs                 {runs} of each kind, band 03m with 2 metrics, medians")
    print(f"local-only run       {ms(local):8.1f} ms")
    print(f"online run           {ms(online):8.1f} ms  (TLS session resumed)")
    print(f"delivery cost        {delta:8.1f} ms  (online - local-only)")
    print(f"  beyond the service {delta - statistics.median(service):8.1f} ms  "
          f"(less RTT health + RTT ingest, {statistics.median(service):.1f} ms)")
    print(f"first health, resumed {statistics.median(resumed):7.1f} ms")
    print(f"first health, full    {statistics.median(full):7.1f} ms")
    print(f"resumed / full        {statistics.median(resumed) / statistics.median(full):7.2f}")
    if handshake:
        print(handshake)
    print(f"peak RSS (online)    {max(peaks) / 1024:8.2f} MiB  (median {statistics.median(peaks) / 1024:.2f})")


if __name__ == "__main__":
    main()
