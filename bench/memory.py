#!/usr/bin/python3
"""The worker's peak resident memory under what peers may send, each load on a fresh worker
with the default configuration (max_mem_use 100 MiB), loopback only:

  1. SCRIPTS_BIG jobs (default 12), each a 9.99 MiB script comment and a sleep, 2 s apart;
  2. SCRIPTS_MB jobs (default 60) with 1 MB scripts, at once;
  3. 256 control connections that send only a header announcing a 256 KiB body, renewed
     every 2 s, for LOAD_S seconds (default 20);
  4. 1000 waiting jobs behind 100 running ones, and 256 clients a second that send GetJobs
     and never read, for LOAD_S seconds;
  5. once the link is up, a master whose heartbeat answer holds arrays nested 500 deep
     around 200000 numbers (392 KiB) and whose hardware answer nests 900 deep around 400000
     numbers (783 KiB);
  6. ATTACHED_BIG jobs (default 14), each a 9 MiB attachment and a 20 s sleep, 1 s apart;
  7. while a job sleeps, two unsigned job requests of about 9.5 MiB whose bodies pad the
     request with 3.3 million empty arrays and with 5 million numbers.
  8. OUTAGE_JOBS jobs (default 100), each a 12 s sleep and 1,000,000 bytes of output, while the
     job server stops reading 3 s after the pushes for OUTAGE_S seconds (default 90);
  9. the same, the worker killed (SIGKILL) once every job has ended during the outage, and a
     fresh worker started on the installation.

Per load: whether the worker kept its pid, accepted jobs against final results delivered,
the peak RSS (VmHWM) in MiB; target: the same pid, every job answered (its final result or a
refusal), under 64 MiB. Loads 8 and 9: every final result arrives with code 0 and the job's
whole output (progress and final together, each message counted once by its seq); for 8 each
final once, the same pid and under 80 MiB; for 9 some may come twice (what the killed worker's
socket held still arrives, and the next worker sends it again).

Usage: [LOADS=1,2,3,4,5,6,7,8,9] bench/memory.py [BUILD_DIR]   (default build/; runs in a private network
namespace)
"""
import json
import os
import resource
import socket
import struct
import sys
import time
from pathlib import Path

from bench_support import ROOT, PeakSampler, linked_worker, run_in_private_netns

run_in_private_netns(__file__)

from control_client import request_frame  # noqa: E402
from job_server import JOB_RUNNING, MSG_JOB_REQ, encode_frame  # noqa: E402
from loop_thread import poll_until  # noqa: E402

SCRIPTS_BIG = int(os.environ.get("SCRIPTS_BIG", "12"))
SCRIPTS_MB = int(os.environ.get("SCRIPTS_MB", "60"))
ATTACHED_BIG = int(os.environ.get("ATTACHED_BIG", "14"))
LOAD_S = float(os.environ.get("LOAD_S", "20"))
OUTAGE_JOBS = int(os.environ.get("OUTAGE_JOBS", "100"))
OUTAGE_S = float(os.environ.get("OUTAGE_S", "90"))
LOADS = os.environ.get("LOADS", "1,2,3,4,5,6,7,8,9")  # which loads to run, by number
TARGET_MIB = 64
QUEUE_FULL = "job queue is full, discard"
HEADER = struct.Struct(">HHIIII")


def finals(server, ids):
    return {f.body["jobId"]: f.body for f in server.results()
            if f.body.get("jobId") in ids and f.body.get("code") != JOB_RUNNING}


def comment_script(size: int, tail: str) -> str:
    return "# " + "x" * size + "\n" + tail


def report(name, linked, pid, jobs, wait_s):
    """Waits for every job's final result (bounded), then prints the load's line."""
    server = linked.server
    ids = {job["jobId"] for job in jobs}
    try:
        poll_until(lambda: len(finals(server, ids)) == len(ids) or linked.proc.poll() is not None,
                   wait_s, 0.2, name)
    except TimeoutError:
        pass
    got = finals(server, ids)
    refused = sum(1 for body in got.values() if body.get("errorMsg") == QUEUE_FULL)
    accepted = len(ids) - refused
    delivered = len(got) - refused
    same = linked.proc.poll() is None and linked.proc.pid == pid
    peak = linked.peak.stop() / 1024
    print(f"{name}: same worker pid {'yes' if same else 'no'}, "
          f"accepted {accepted} / final results {delivered} (refused {refused}), "
          f"peak RSS {peak:.1f} MiB (target < {TARGET_MIB} MiB)", flush=True)


def load_big_scripts(linked, pid):
    server = linked.server
    jobs = [server.job(comment_script(int(9.99 * 1048576), "sleep 20\n"), "BAT", timeout=60)
            for _ in range(SCRIPTS_BIG)]
    for job in jobs:
        server.push_job(job)
        time.sleep(2)
    report(f"{SCRIPTS_BIG} x 9.99 MiB scripts 2 s apart", linked, pid, jobs, 120)


def load_mb_scripts(linked, pid):
    server = linked.server
    jobs = [server.job(comment_script(1000000, "sleep 5\n"), "BAT", timeout=60)
            for _ in range(SCRIPTS_MB)]
    server.push_jobs(jobs)
    report(f"{SCRIPTS_MB} x 1 MB scripts at once", linked, pid, jobs, 120)


def load_big_attachments(linked, pid):
    server = linked.server
    jobs = [server.job("sleep 20\n", "BAT", timeout=60, attachment="a" * (9 * 1048576))
            for _ in range(ATTACHED_BIG)]
    for job in jobs:
        server.push_job(job)
        time.sleep(1)
    report(f"{ATTACHED_BIG} x 9 MiB attachments 1 s apart", linked, pid, jobs, 120)


def open_connection(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        return None


def load_announced_bodies(linked, pid):
    header = HEADER.pack(3357, 0, 0, 0, 0, 256 * 1024)
    end = time.time() + LOAD_S
    conns = []
    while time.time() < end and linked.proc.poll() is None:
        for conn in conns:
            conn.close()
        conns = [c for c in (open_connection(linked.port) for _ in range(256)) if c]
        for conn in conns:
            try:
                conn.sendall(header)
            except OSError:
                pass
        time.sleep(2)
    for conn in conns:
        conn.close()
    report("256 control connections announcing 256 KiB, renewed every 2 s", linked, pid, [], 1)


def load_unread_getjobs(linked, pid):
    server = linked.server
    gate = linked.inst / "gate"
    blockers = [server.job(f"while [ ! -e {gate} ]; do sleep 0.2; done\n", "BAT", timeout=600)
                for _ in range(100)]
    waiting = [server.job("exit 0\n", "BAT", timeout=600) for _ in range(1000)]
    server.push_jobs(blockers + waiting)
    time.sleep(5)  # let them arrive and fill the slots
    request = request_frame("GetJobs")
    end = time.time() + LOAD_S
    held = []
    while time.time() < end and linked.proc.poll() is None:
        second = time.time() + 1
        for _ in range(256):
            conn = open_connection(linked.port)
            if conn is None:
                continue
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                conn.sendall(request)
            except OSError:
                pass
            held.append(conn)
        time.sleep(max(0.0, second - time.time()))
    for conn in held:
        conn.close()
    gate.touch()
    report("1000 waiting jobs + 256 unread GetJobs a second", linked, pid, blockers + waiting, 300)


def nested_numbers(depth: int, count: int) -> str:
    """A JSON array nested depth deep around count numbers."""
    return "[" * depth + ",".join(["1"] * count) + "]" * depth


def deep_master_answers(linked):
    """Both report answers carry a deeply nested member beside what the worker reads. Set once
    the link is up: the first heartbeat answer names the job server."""
    master = linked.master
    hb_deep = nested_numbers(500, 200000)
    hw_deep = nested_numbers(900, 400000)

    def heartbeat(request):
        answer = json.dumps(master._heartbeat_answer(request))
        return answer[:-1] + ',"deep":' + hb_deep + "}"

    master.answers["heartbeat"] = heartbeat
    master.answers["hardware"] = lambda request: f'{{"md5":"{master.hw_md5}","deep":{hw_deep}}}'


def load_deep_master_answers(linked, pid):
    # The hardware report goes 10 s after the start, the next heartbeat 90 s after the first.
    deep_master_answers(linked)
    log = linked.inst / "log/agent.log"

    def outcomes():
        try:
            text = log.read_text(errors="replace")
        except OSError:
            text = ""
        hw = [o for o in ("do HW ok", "HW response is not JSON") if o in text]
        hb = text.count("do HB ok") + text.count("HB response is not JSON")
        return hw, hb

    try:
        poll_until(lambda: (outcomes()[0] and outcomes()[1] >= 2) or linked.proc.poll() is not None,
                   150, 0.5, "both answers")
    except TimeoutError:
        print("both answers were not handled within 150 s", flush=True)
    hw, hb = outcomes()
    print(f"hardware answer: {hw}, heartbeat answers handled: {hb}", flush=True)
    report("master answers nested 500 and 900 deep", linked, pid, [], 1)


def padded_request(server, job_id: str, item: str, count: int) -> bytes:
    """An unsigned job request frame whose body carries count copies of item in "pad"."""
    job = server.job("exit 0\n", "BAT", job_id=job_id)
    job["sign"] = ""
    body = json.dumps(job, separators=(",", ":"))[:-1] + ',"pad":[' + ",".join([item] * count)
    head = json.dumps({"ts": str(int(time.time() * 1000))}, separators=(",", ":"))
    return encode_frame(MSG_JOB_REQ, 900000 + count % 1000, head.encode(), (body + "]}").encode())


def load_padded_requests(linked, pid):
    server = linked.server
    sleeper = server.job("sleep 15\n", "BAT", timeout=60)
    server.push_job(sleeper)
    time.sleep(1)
    for job_id, item, count in (("pad-arrays", "[]", 3300000), ("pad-numbers", "0", 5000000)):
        frame = padded_request(server, job_id, item, count)
        server.send_raw(frame)
        print(f"pushed {job_id}: {len(frame) / 1048576:.1f} MiB", flush=True)
        time.sleep(2)
    report("two 9.5 MiB requests padded with millions of values while a job sleeps", linked,
           pid, [sleeper], 60)
    refused = [f for f in server.results() if f.msg_id >= 900000 and
               isinstance(f.body, dict) and f.body.get("errorMsg") == "args wrong, no permit"]
    print(f"padded requests refused: {len(refused)} of 2", flush=True)


def outage_results(server, jobs):
    """Per job: its final results, and the output of all its messages together, each message
    counted once by its seq, as a job server tells a package sent again."""
    ids = {job["jobId"] for job in jobs}
    finals_of = {i: [] for i in ids}
    seen, output = set(), {i: 0 for i in ids}
    for frame in server.results():
        job_id = frame.body.get("jobId")
        if job_id not in ids:
            continue
        key = (job_id, frame.body.get("seq"))
        if key not in seen:
            seen.add(key)
            output[job_id] += len(frame.body.get("message", ""))
        if frame.body.get("code") != JOB_RUNNING:
            finals_of[job_id].append(frame.body)
    return finals_of, output


def outage(linked, pid, kill):
    server = linked.server
    log = linked.inst / "log/agent.log"
    jobs = [server.job("sleep 12\nhead -c 1000000 /dev/zero | tr '\\000' x\n", "BAT",
                       timeout=120) for _ in range(OUTAGE_JOBS)]
    server.push_jobs(jobs)
    time.sleep(3)
    server.pause_reading()
    paused = time.time()
    name = f"{OUTAGE_JOBS} x 1 MB of output, job server not reading for {OUTAGE_S:.0f} s"
    if kill:
        name += ", worker killed"
        poll_until(lambda: log.read_text(errors="replace").count("doJob finish:") >= len(jobs),
                   180, 0.5, "every job to end")
        linked.proc.kill()
        linked.proc.wait()
    time.sleep(max(0.0, paused + OUTAGE_S - time.time()))
    server.resume_reading()
    if kill:
        linked.start()

    def all_in():
        finals_of, _ = outage_results(server, jobs)
        return all(finals_of.values())

    try:
        poll_until(all_in, 300, 0.5, name)
    except TimeoutError:
        pass
    finals_of, output = outage_results(server, jobs)
    arrived = sum(1 for f in finals_of.values() if f)
    once = sum(1 for f in finals_of.values() if len(f) == 1)
    whole = sum(1 for i, f in finals_of.items()
                if f and all(final["code"] == 0 for final in f) and output[i] == 1000000)
    same = linked.proc.poll() is None and linked.proc.pid == pid
    peak = linked.peak.stop() / 1024
    # What a killed worker's socket still held reaches the job server after its end, and the
    # next worker sends it again: at least once, then.
    target = "all, whole" + (", some may come twice" if kill else ", once, same pid, < 80 MiB")
    print(f"{name}: same worker pid {'yes' if same else 'no'}, final results {arrived} / "
          f"{len(jobs)}, once {once}, code 0 with 1,000,000 bytes {whole}, "
          f"peak RSS {peak:.1f} MiB (target: {target})", flush=True)


def load_outage(linked, pid):
    outage(linked, pid, kill=False)


def load_outage_killed(linked, pid):
    outage(linked, pid, kill=True)


def main() -> None:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    # Thousands of held connections, on both sides (the worker inherits the limit).
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    loads = [load_big_scripts, load_mb_scripts, load_announced_bodies, load_unread_getjobs,
             load_deep_master_answers, load_big_attachments, load_padded_requests,
             load_outage, load_outage_killed]
    for number, load in enumerate(loads, 1):
        if str(number) not in LOADS.split(","):
            continue
        with linked_worker(build, f"tessera-bench-memory-{number}.") as linked:
            linked.peak = PeakSampler(linked.proc.pid)
            load(linked, linked.proc.pid)


if __name__ == "__main__":
    main()
