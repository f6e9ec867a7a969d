#!/usr/bin/python3
"""What ending timed-out jobs costs the main loop on a busy host: GetStatus round trips on the
control port (median, 99th percentile, max) while a worker linked to the fake job server ends
timed-out jobs, with IDLE other processes (default 5000, idle children of a helper) on the
host:

  1. JOBS jobs (default 60), each with 5 children (in its group, in a session of their own and
     handed to it by a double fork), timing out within about a second: each final result's lag
     behind its job's time-out (code -100 expected), and what of theirs is left afterwards;
  2. a program whose main thread ends while a second thread starts a short-lived child every
     0.5 ms (time-out 2 s): its final result's lag behind its push, and what of it is left;
  3. TREES jobs (default 5) of TREE_SIZE processes each (default 400: 20 shells in sessions of
     their own, each with 19 children), timing out together: as in 1;
  4. a job whose one program has THREADS threads (default 16000), timing out: GetStatus from
     just before its time-out until its final, the final's lag and code, what of it is left.

Targets: GetStatus p99 under 0.5 s in all; every final within 2 s of its time-out and nothing
left in 1; the final within 6 s of the push and nothing left in 2; nothing left in 3 and 4.
Where the host is too slow to set a scenario up in its time (the trees or the threads not all
running before the time-out) or allows fewer threads, it says so and what it reached.

Usage: bench/timeouts.py [BUILD_DIR]   (default build/; runs in PID and network namespaces of its
own; SCENARIOS=14 runs 1 and 4 alone)
"""
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

from bench_support import ROOT, linked_worker, percentile, run_in_private_netns

run_in_private_netns(__file__)

from control_client import exchange, parse_reply, request_frame  # noqa: E402
from job_server import JOB_RUNNING, JOB_TIMEOUT  # noqa: E402
from loop_thread import poll_until  # noqa: E402

IDLE = int(os.environ.get("IDLE", "5000"))
JOBS = int(os.environ.get("JOBS", "60"))
TREES = int(os.environ.get("TREES", "5"))
TREE_SIZE = int(os.environ.get("TREE_SIZE", "400"))
THREADS = int(os.environ.get("THREADS", "16000"))
# Which of the scenarios run, by number.
SCENARIOS = os.environ.get("SCENARIOS", "1234")
# One start per main-loop pass: 100 ms of sleep and up to 30 ms in the pollset.
DESIGN_PASS_S = 0.130
# Time-out of the last job started; the earlier ones get a second more per second of starts,
# so that all time out within about a second.
BASE_TIMEOUT = 12
CHILD_MARK = "9871"
SCRIPT_MARK = "9870"
TREE_MARK = "9872"
# Room to start a large tree on a busy host before the time-out.
TREE_TIMEOUT = 15
# Room to start the threads, and how long before the time-out the round trips are sampled.
THREADS_TIMEOUT = 30
THREADS_SAMPLED_BEFORE_S = 1.0

HELPER_C = r"""
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

/* idle N: N children that wait until their parent ends; prints "ready" once all run. */
static int idle(int n) {
  pid_t parent = getpid();
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) { perror("fork"); return 1; }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      for (;;) pause();
    }
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}

/* forker: the main thread ends; a second one starts a short-lived child every 0.5 ms. */
static void* fork_loop(void* arg) {
  (void)arg;
  for (;;) {
    pid_t pid = fork();
    if (pid == 0) { usleep(2000); _exit(0); }
    usleep(500);
  }
  return NULL;
}

static void* wait_forever(void* arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}

/* threads N FILE: N more threads (small stacks) that wait; FILE gets how many started. */
static int threads(int n, const char* file) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  int started = 0;
  for (; started < n; ++started) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, wait_forever, NULL) != 0) break;
  }
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", file);
  FILE* out = fopen(tmp, "w");
  if (out == NULL) return 1;
  fprintf(out, "%d\n", started);
  fclose(out);
  rename(tmp, file);
  for (;;) pause();
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "idle") == 0) return idle(atoi(argv[2]));
  if (argc == 4 && strcmp(argv[1], "threads") == 0) return threads(atoi(argv[2]), argv[3]);
  if (argc == 2 && strcmp(argv[1], "forker") == 0) {
    signal(SIGCHLD, SIG_IGN);  /* its children are collected by the kernel */
    pthread_t thread;
    if (pthread_create(&thread, NULL, fork_loop, NULL) != 0) return 1;
    pthread_exit(NULL);
  }
  fprintf(stderr, "usage: helper idle N | helper forker | helper threads N FILE\n");
  return 2;
}
"""


def state_of(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return ""


def left_running(cmdline_prefix: bytes):
    """Pids whose command line starts with cmdline_prefix and that have not ended (stopped
    ones count: they are not ended)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if cmdline.startswith(cmdline_prefix) and state_of(int(entry.name)) not in ("", "Z", "X"):
            found.append(int(entry.name))
    return found


class StatusSampler:
    """GetStatus round trips on the control port, at random phases of the main loop, from
    start() to stop()."""

    def __init__(self, port: int):
        self.port, self.times, self.failures = port, [], 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.times

    def _run(self):
        request = request_frame("GetStatus")
        while not self._stop.is_set():
            start = time.perf_counter()
            try:
                if "Status" not in parse_reply(exchange(self.port, request, timeout=60)):
                    self.failures += 1
            except (OSError, AssertionError, ValueError):
                self.failures += 1
            self.times.append(time.perf_counter() - start)
            time.sleep(random.uniform(0, DESIGN_PASS_S))


def report_status(times, failures):
    ms = 1e3
    print(f"  GetStatus over {len(times)} calls: median {statistics.median(times) * ms:.1f} ms, "
          f"p99 {percentile(times, 0.99) * ms:.1f} ms, max {max(times) * ms:.1f} ms, "
          f"{failures} failed (target p99 < 500 ms)", flush=True)


def final_frame(server, job_id):
    for frame in server.results(job_id):
        if frame.body.get("code") != JOB_RUNNING:
            return frame
    return None


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def await_finals(server, port, jobs):
    """GetStatus sampled until every job's final result came and a second more: the finals by
    job id, the round trips and the failures."""
    sampler = StatusSampler(port).start()
    try:
        finals = {}
        for job in jobs:
            finals[job["jobId"]] = poll_until(lambda: final_frame(server, job["jobId"]), 600,
                                              0.05, job["jobId"])
        time.sleep(1)
    finally:
        times = sampler.stop()
    return finals, times, sampler.failures


def lags_and_codes(finals, jobs):
    """Each final result's lag behind its job's time-out, and the count of each code."""
    lags, codes = [], {}
    for job in jobs:
        frame = finals[job["jobId"]]
        lags.append(frame.at - (frame.body["startTime"] / 1e3 + job["timeout"]))
        codes[frame.body["code"]] = codes.get(frame.body["code"], 0) + 1
    return lags, codes


def timed_out_jobs(server, port):
    script = (f"sleep {CHILD_MARK} &\nsleep {CHILD_MARK} &\nsleep {CHILD_MARK} &\n"
              f"setsid sleep {CHILD_MARK} &\nsetsid sh -c 'sleep {CHILD_MARK} &' &\n"
              f"sleep {SCRIPT_MARK}\n")
    jobs = [server.job(script, "BAT", job_id=f"slow-{n}",
                       timeout=BASE_TIMEOUT + int((JOBS - 1 - n) * DESIGN_PASS_S) -
                       int((JOBS - 1) * DESIGN_PASS_S))
            for n in range(JOBS)]
    server.push_jobs(jobs)
    finals, times, failures = await_finals(server, port, jobs)
    left = [pid for mark in (CHILD_MARK, SCRIPT_MARK)
            for pid in left_running(f"sleep\0{mark}\0".encode())]
    kill_all(left)
    lags, codes = lags_and_codes(finals, jobs)
    moments = [finals[j["jobId"]].body["startTime"] / 1e3 + j["timeout"] for j in jobs]
    print(f"1. {JOBS} jobs with 5 children each timing out within "
          f"{max(moments) - min(moments):.2f} s, {IDLE} idle processes on the host:")
    print(f"  final result after the time-out: median {statistics.median(lags):.2f} s, "
          f"max {max(lags):.2f} s (target max < 2 s); codes {codes} "
          f"(expected all {JOB_TIMEOUT})")
    print(f"  processes of the jobs left running: {len(left)} (target 0)")
    report_status(times, failures)


def forking_job(server, port, helper: Path):
    job = server.job(f"exec {helper} forker\n", "BAT", job_id="forker", timeout=2)
    sampler = StatusSampler(port).start()
    try:
        pushed = time.time()
        server.push_job(job)
        frame = poll_until(lambda: final_frame(server, "forker"), 600, 0.02, "the forker")
        time.sleep(1)
    finally:
        times = sampler.stop()
    left = left_running(f"{helper}\0forker\0".encode())
    kill_all(left)
    print("2. a program whose main thread ended, forking every 0.5 ms, time-out 2 s:")
    print(f"  final result {frame.at - pushed:.2f} s after its push (target < 6 s), "
          f"code {frame.body['code']}; processes of it left: {len(left)} (target 0)")
    report_status(times, sampler.failures)


def large_trees(server, port):
    shells = 20
    per_shell = max(1, TREE_SIZE // shells - 1)
    # The job's shell waits for each subshell to start all of its children before it waits
    # itself, so that the whole tree stands at the time-out.
    script = (f"i=0\nwhile [ $i -lt {shells} ]; do\n"
              f"  setsid sh -c 'j=0; while [ $j -lt {per_shell} ]; do sleep {TREE_MARK} & "
              f"j=$((j+1)); done; printf x; wait' &\n"
              f"  i=$((i+1))\ndone | head -c {shells} >/dev/null\n"
              f"sleep {SCRIPT_MARK}\n")
    jobs = [server.job(script, "BAT", job_id=f"tree-{n}", timeout=TREE_TIMEOUT)
            for n in range(TREES)]
    server.push_jobs(jobs)
    # Sampled from when the trees stand until their ends: the time of interest alone.
    leaves = TREES * shells * per_shell
    running = wait_for_count(lambda: len(left_running(f"sleep\0{TREE_MARK}\0".encode())),
                             leaves, TREE_TIMEOUT)
    if running < leaves:
        print(f"  (host too slow: {running} of the {leaves} leaves of the trees ran before their "
              f"time-out; the figures are for what ran)", flush=True)
    finals, times, failures = await_finals(server, port, jobs)
    left = (left_running(f"sleep\0{TREE_MARK}\0".encode()) +
            left_running(f"sleep\0{SCRIPT_MARK}\0".encode()) +
            left_running(b"sh\0-c\0j=0; while"))
    kill_all(left)
    lags, codes = lags_and_codes(finals, jobs)
    print(f"3. {TREES} jobs of {shells * (per_shell + 1)} processes each timing out together:")
    print(f"  final result after the time-out: median {statistics.median(lags):.2f} s, "
          f"max {max(lags):.2f} s; codes {codes} (expected all {JOB_TIMEOUT})")
    print(f"  processes of the jobs left running: {len(left)} (target 0)")
    report_status(times, failures)


def wait_for_count(count, wanted, timeout):
    """count() until it reaches wanted or timeout s have passed: what it reached."""
    deadline = time.monotonic() + timeout
    reached = count()
    while reached < wanted and time.monotonic() < deadline:
        time.sleep(0.2)
        reached = count()
    return reached


def thread_count(pid: int) -> int:
    """The threads pid started: all of its threads but the first."""
    try:
        return len(os.listdir(f"/proc/{pid}/task")) - 1
    except OSError:
        return 0


def many_threads(server, port, helper: Path, work: Path):
    count_file = work / "threads.count"
    job = server.job(f"{helper} threads {THREADS} {count_file}\n", "BAT", job_id="threads",
                     timeout=THREADS_TIMEOUT)
    server.push_job(job)
    pushed = time.monotonic()

    def started():
        try:
            return int(count_file.read_text())
        except (OSError, ValueError):
            return 0

    # The job starts within a pass or two of its push: its time-out is reckoned from there.
    sample_from = pushed + THREADS_TIMEOUT - THREADS_SAMPLED_BEFORE_S
    wait_for_count(lambda: int(count_file.exists()), 1, max(0.0, sample_from - time.monotonic()))
    if count_file.exists():
        threads_now = started()
    else:
        threads_now = sum(thread_count(pid)
                          for pid in left_running(f"{helper}\0threads\0".encode()))
        print(f"  (host too slow: {threads_now} of the {THREADS} threads ran "
              f"{THREADS_SAMPLED_BEFORE_S:.0f} s before the time-out)", flush=True)
    if count_file.exists() and threads_now < THREADS:
        print(f"  (the host allowed {threads_now} of the {THREADS} threads: ulimit -u "
              f"{os.sysconf('SC_CHILD_MAX')}, threads-max "
              f"{Path('/proc/sys/kernel/threads-max').read_text().strip()}, pid_max "
              f"{Path('/proc/sys/kernel/pid_max').read_text().strip()})", flush=True)
    time.sleep(max(0.0, sample_from - time.monotonic()))
    finals, times, failures = await_finals(server, port, [job])
    left = left_running(f"{helper}\0threads\0".encode())
    kill_all(left)
    lags, codes = lags_and_codes(finals, [job])
    print(f"4. a job whose program has {threads_now} threads timing out "
          f"(time-out {THREADS_TIMEOUT} s):")
    print(f"  final result {lags[0]:.2f} s after the time-out; codes {codes} (expected all "
          f"{JOB_TIMEOUT}); processes of it left running: {len(left)} (target 0)")
    report_status(times, failures)


def main() -> None:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    with linked_worker(build, "tessera-bench-timeouts.") as linked:
        work = linked.inst.parent
        source = work / "helper.c"
        source.write_text(HELPER_C)
        helper = work / "helper"
        subprocess.run(["cc", "-O2", "-pthread", "-o", str(helper), str(source)], check=True)
        idle = subprocess.Popen([str(helper), "idle", str(IDLE)], stdout=subprocess.PIPE,
                                start_new_session=True)
        try:
            if idle.stdout.readline().strip() != b"ready":
                raise SystemExit("the idle processes did not start")
            print(f"worker pid {linked.proc.pid} linked; {IDLE} idle processes; "
                  f"{os.cpu_count()} processors", flush=True)
            scenarios = {"1": lambda: timed_out_jobs(linked.server, linked.port),
                         "2": lambda: forking_job(linked.server, linked.port, helper),
                         "3": lambda: large_trees(linked.server, linked.port),
                         "4": lambda: many_threads(linked.server, linked.port, helper, work)}
            for number in SCENARIOS:
                scenarios[number]()
        finally:
            os.killpg(idle.pid, signal.SIGKILL)
            idle.wait()


if __name__ == "__main__":
    main()
