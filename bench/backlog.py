#!/usr/bin/python3
"""A long outage's backlog on disk, sent by the next worker: BACKLOG packages (default 100,000)
of progress, 300 payload bytes each, planted in the installation's spool/ as an earlier worker
leaves them (one frame per file, numbered in order); then the worker starts, links to the fake
job server, and a job is pushed as soon as the link is up.

Prints: the time from the worker's start until every planted package arrived, whether each came
once and in order; the time from the push to the job's final result; the worker's peak RSS
(VmHWM). Targets: all delivered once and in order within 60 s, the job answered within 10 s,
under 64 MiB.

Usage: [BACKLOG=100000] bench/backlog.py [BUILD_DIR]   (default build/; runs in a private
network namespace)
"""
import json
import os
import sys
import time
from pathlib import Path

from bench_support import ROOT, PeakSampler, linked_worker, run_in_private_netns

run_in_private_netns(__file__)

from job_server import JOB_RUNNING, MSG_JOB_RESP, encode_frame  # noqa: E402
from loop_thread import poll_until  # noqa: E402

BACKLOG = int(os.environ.get("BACKLOG", "100000"))
PAYLOAD = 300
WAIT_S = float(os.environ.get("WAIT_S", "120"))  # how long to wait for the backlog at most
TARGET_S, JOB_TARGET_S, TARGET_MIB = 60, 10, 64
FIRST_SEQ = 1 << 40  # where a worker's numbering starts
JOB_ID = "backlog-planted"


def progress_frame(seq: int) -> bytes:
    """A progress package of PAYLOAD payload bytes, as the worker writes it to a spool file."""
    head = json.dumps({"ts": "1700000000000"}, separators=(",", ":")).encode()
    body = {"jobId": JOB_ID, "code": JOB_RUNNING, "seq": seq, "message": ""}
    bare = len(head) + len(json.dumps(body, separators=(",", ":")))
    body["message"] = "x" * (PAYLOAD - bare)
    data = json.dumps(body, separators=(",", ":")).encode()
    assert len(head) + len(data) == PAYLOAD
    return encode_frame(MSG_JOB_RESP, seq % 100000, head, data)


def plant(linked) -> None:
    spool = linked.inst / "spool"
    spool.mkdir(mode=0o700, exist_ok=True)
    for seq in range(BACKLOG):
        path = spool / f"{FIRST_SEQ + seq:020d}.pkg"
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.write(fd, progress_frame(seq))
        finally:
            os.close(fd)
    linked.started = time.time()


def planted_seqs(server):
    return [f.body["seq"] for f in server.results(JOB_ID)]


def main() -> None:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    with linked_worker(build, "tessera-bench-backlog.", prepare=plant) as linked:
        peak = PeakSampler(linked.proc.pid)
        server = linked.server
        link_up = time.time() - linked.started
        job = server.job("exit 0\n", "BAT", timeout=60)
        pushed = time.time()
        server.push_job(job)
        answered = None
        delivered = None
        deadline = pushed + WAIT_S
        while time.time() < deadline and (answered is None or delivered is None):
            if answered is None and server.final_result(job["jobId"]) is not None:
                answered = time.time() - pushed
            # The length first: a scan of every frame holds the server's lock.
            if delivered is None and len(server.frames) >= BACKLOG and \
                    len(server.results(JOB_ID)) >= BACKLOG:
                delivered = time.time() - linked.started
            time.sleep(0.25)
        seqs = planted_seqs(server)
        same = linked.proc.poll() is None
        peak_mib = peak.stop() / 1024
        in_order = seqs == list(range(BACKLOG))
        shown = f"{delivered:.1f} s" if delivered is not None else f"not within {WAIT_S:.0f} s"
        job_shown = f"{answered:.1f} s" if answered is not None else f"not within {WAIT_S:.0f} s"
        print(f"{BACKLOG} planted progress packages of {PAYLOAD} bytes: link up after "
              f"{link_up:.1f} s, all delivered after {shown} (target < {TARGET_S} s), "
              f"arrived {len(seqs)}, distinct {len(set(seqs))}, once and in order "
              f"{'yes' if in_order else 'no'}", flush=True)
        print(f"job pushed at the link's start answered after {job_shown} "
              f"(target < {JOB_TARGET_S} s); worker alive {'yes' if same else 'no'}, "
              f"peak RSS {peak_mib:.1f} MiB (target < {TARGET_MIB} MiB)", flush=True)


if __name__ == "__main__":
    main()
