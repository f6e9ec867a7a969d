#!/usr/bin/python3
"""End-to-end job figures of a worker linked to the fake job server, each beside its reference
measured in the same run:

  1. a trivial job, request frame sent to result frame received: median and 99th percentile
     over ROUND_TRIPS jobs (default 200), beside a bare fork/exec of the same script;
  2. a job printing 1 MiB: its own end to its final result received (reference 0.5 s);
  3. BURST jobs (default 1000) pushed at once at the default concurrency: jobs per second
     against the main loop's one start per pass, results delivered, the worker's resident
     memory before and after.

Usage: bench/jobs.py [BUILD_DIR]   (default build/; runs in a private network namespace)
"""
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_support import ROOT, linked_worker, percentile, run_in_private_netns

run_in_private_netns(__file__)

from job_server import JOB_RUNNING  # noqa: E402
from loop_thread import poll_until  # noqa: E402

ROUND_TRIPS = int(os.environ.get("ROUND_TRIPS", "200"))
BURST = int(os.environ.get("BURST", "1000"))
BIG_RUNS = int(os.environ.get("BIG_RUNS", "5"))
# One start per main-loop pass: 100 ms of sleep and up to 30 ms in the pollset.
DESIGN_PASS_S = 0.130
# The link's pass while it has nothing to send.
LINK_PASS_S = 0.5


def rss_kb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def wait(condition, timeout, what, interval=0.005):
    return poll_until(condition, timeout, interval, what)


def final_frame(server, job_id):
    for frame in server.results(job_id):
        if frame.body.get("code") != JOB_RUNNING:
            return frame
    return None


def bare_fork_exec(work: Path, script: str, runs: int):
    path = work / "bare.sh"
    path.write_text(script)
    path.chmod(0o755)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        times.append(time.perf_counter() - start)
    return times


def main() -> None:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    with linked_worker(build, "tessera-bench-jobs.") as linked:
        server, worker, work = linked.server, linked.proc, linked.inst.parent
        print(f"worker pid {worker.pid} linked; {os.cpu_count()} processors", flush=True)

        # 1. Trivial job round trips, one at a time, at random phases of the loops: a result
        # arrives just after a link pass, so each next request waits a random part of one.
        script = "#!/bin/sh\nexit 0\n"
        trips = []
        for n in range(ROUND_TRIPS):
            job = server.job(script, "BAT", job_id=f"trip-{n}")
            sent = time.time()
            server.push_job(job)
            frame = wait(lambda: final_frame(server, job["jobId"]), 60, job["jobId"])
            trips.append(frame.at - sent)
            time.sleep(random.uniform(0, LINK_PASS_S))
        if trips:
            bare = bare_fork_exec(work, script, ROUND_TRIPS)
            print(f"trivial job round trip over {ROUND_TRIPS} jobs: "
                  f"median {statistics.median(trips):.3f} s, p99 {percentile(trips, 0.99):.3f} s "
                  f"(target median <= 0.75 s, design worst about 1.26 s)")
            print(f"  bare fork/exec of the same script: median "
                  f"{statistics.median(bare) * 1e3:.2f} ms, "
                  f"p99 {percentile(bare, 0.99) * 1e3:.2f} ms", flush=True)

        # 2. A job printing 1 MiB: from its own end to its final result.
        lags = []
        for n in range(BIG_RUNS):
            end_file = work / f"big-end-{n}"
            job = server.job(f"head -c 1048576 /dev/zero | tr '\\0' x\n"
                             f"date +%s.%N > {end_file}\n", "BAT", job_id=f"big-{n}")
            server.push_job(job)
            frame = wait(lambda: final_frame(server, job["jobId"]), 60, job["jobId"])
            total = sum(len(f.body["message"]) for f in server.results(job["jobId"]))
            if total != 1048576:
                raise SystemExit(f"1 MiB job delivered {total} bytes")
            lags.append(frame.at - float(end_file.read_text()))
            time.sleep(random.uniform(0, LINK_PASS_S))
        if lags:
            print(f"1 MiB job, its end to its final result over {BIG_RUNS} runs: "
                  f"median {statistics.median(lags):.3f} s, max {max(lags):.3f} s "
                  f"(target 0.5 s)", flush=True)

        # 3. A burst at the default concurrency.
        if BURST == 0:
            return
        rss_before = rss_kb(worker.pid)
        jobs = [server.job(script, "BAT", job_id=f"burst-{n}") for n in range(BURST)]
        start = time.time()
        server.push_jobs(jobs)
        ids = {job["jobId"] for job in jobs}

        def delivered():
            return {f.body["jobId"] for f in server.results()
                    if f.body.get("code") != JOB_RUNNING and f.body.get("jobId") in ids}

        wait(lambda: len(delivered()) == BURST, 60 + BURST, "the burst",
             interval=0.05)
        last = max(f.at for f in server.results() if f.body.get("jobId") in ids)
        rate = BURST / (last - start)
        finals = [f for f in server.results() if f.body.get("jobId") in ids
                  and f.body.get("code") != JOB_RUNNING]
        time.sleep(1)
        rss_after = rss_kb(worker.pid)
        design = 1 / DESIGN_PASS_S
        print(f"{BURST} jobs at once: {rate:.2f} jobs/s against the design's {design:.2f}/s "
              f"({rate / design:.2f} of it; target >= 0.95), "
              f"{len(delivered())}/{BURST} delivered, {len(finals)} final results, "
              f"{sum(1 for f in finals if f.body.get('code') == 0)} with code 0")
        print(f"  worker RSS before {rss_before} KB, after {rss_after} KB "
              f"({rss_after - rss_before:+d} KB; target within 1024 KB)", flush=True)


if __name__ == "__main__":
    main()
