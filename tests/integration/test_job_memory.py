"""What a job server sends cannot make the worker end itself, and every job it accepted gets
its final result: large scripts are held only until they are written, the jobs' requests are
bounded in bytes, results and progress wait on disk past the send queue's memory bounds,
results too large for one frame are cut to fit, text beyond ASCII travels as it is, a
character split between two progress messages arrives whole, and a request padded with
millions of values is refused before it is built."""
import contextlib
import errno
import json
import re
import subprocess
import time

from pathlib import Path

import pytest

from conftest import memory_figures
from control_client import call
from fixtures_peers import wait_until
from job_server import JOB_FAILED, JOB_RUNNING, JOB_SUCCESS, MSG_JOB_REQ, encode_frame

QUEUE_FULL = "job queue is full, discard"
DEFAULT_MAX_MEM_KB = 100 * 1024  # the default max_mem_use, 100 MiB
SCRIPT_BYTES = int(9.99 * 1048576)
MAX_FRAME = 10485760


@pytest.fixture
def linked(linked_worker, job_server):
    def start(**conf):
        worker = linked_worker(**conf)
        job_server.wait_heartbeats(1, timeout=90)
        return worker

    return start


def memory_kb(pid: int) -> dict:
    """VmHWM (peak) and VmRSS of a process, in KB."""
    figures = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmHWM", "VmRSS"):
            figures[key] = int(value.split()[0])
    return figures


def finals_of(job_server, job_id):
    return [f.body for f in job_server.results(job_id) if f.body["code"] != JOB_RUNNING]


def push_to_the_agent(job_server, worker, job):
    """Pushes job until the worker has received it whole. A push while the link is down, or on
    a connection that ends before the worker has read all of the frame, reaches no agent: the
    job server pushes it again once the next connection is up. What the worker received whole
    it logs before it ends a connection; that is never pushed twice."""
    for _ in range(10):
        msg_id = job_server.push_job(job)
        received = f"agent recv [{MSG_JOB_REQ},{msg_id},"

        def arrived_or_lost():
            # In this order: what the worker logged before the connection ended shows.
            lost = not job_server.push_open(msg_id)
            return "arrived" if received in worker.log() else "lost" if lost else None

        if job_server.wait(arrived_or_lost, 300, f"msgId {msg_id} to arrive") == "arrived":
            return
        job_server.wait(lambda: job_server.connected() > 0, 120, "a connection to push on")
    raise AssertionError(f"no connection took {job['jobId']} whole")


def dropped_note(error_msg: str) -> tuple:
    """The bytes of output a final result's errorMsg says the worker dropped on the way (0 when
    none), and the errorMsg without that note."""
    found = re.match(r"(?:(.*); )?(\d+) bytes of output dropped(?:; (.*))?$", error_msg)
    if not found:
        return 0, error_msg
    rest = "; ".join(part for part in (found.group(1), found.group(3)) if part)
    return int(found.group(2)), rest


@memory_figures
def test_large_scripts_keep_the_worker_within_its_memory_limit(linked, job_server, install):
    worker = linked(max_proc_size=1)  # else the default configuration: max_mem_use 100 MiB
    pid = worker.proc.pid
    started = install.root / "started"
    started.mkdir()
    gate = install.root / "gate"
    script = ("# " + "x" * SCRIPT_BYTES + "\n"
              f"touch {started}/$1\nwhile [ ! -e {gate} ]; do sleep 0.1; done\n")
    jobs = [job_server.job(script, "BAT", args=str(n), timeout=600) for n in range(12)]
    # The first one runs and holds no script; the second waits with its script, which leaves
    # no room for a third: each of the other ten is refused.
    push_to_the_agent(job_server, worker, jobs[0])
    wait_until(lambda: (started / "0").exists(), 120, what="the first job to start")
    for job in jobs[1:]:
        push_to_the_agent(job_server, worker, job)
    refused = jobs[2:]
    for job in refused:
        wait_until(lambda: finals_of(job_server, job["jobId"]), 120, what=job["jobId"])
    assert memory_kb(pid)["VmRSS"] < DEFAULT_MAX_MEM_KB
    assert not finals_of(job_server, jobs[1]["jobId"])
    gate.touch()
    for job in jobs[:2]:
        wait_until(lambda: finals_of(job_server, job["jobId"]), 120, what=job["jobId"])
    for job in jobs:
        finals = finals_of(job_server, job["jobId"])
        assert len(finals) == 1, job["jobId"]
        final = finals[0]
        if job in refused:
            assert (final["code"], final["errorMsg"]) == (JOB_FAILED, QUEUE_FULL)
        else:
            assert (final["code"], final["errorMsg"]) == (JOB_SUCCESS, ""), final["errorMsg"]
    assert sorted(p.name for p in started.iterdir()) == ["0", "1"]
    assert worker.proc.poll() is None, "the worker ended"
    assert memory_kb(pid)["VmHWM"] < DEFAULT_MAX_MEM_KB, memory_kb(pid)
    assert "resource exceed" not in worker.log()


def listen_port(install) -> int:
    for line in install.conf_file.read_text().splitlines():
        key, _, value = line.partition("=")
        if key == "local_listen_port":
            return int(value)
    raise AssertionError("no local_listen_port")


def test_results_past_the_memory_bounds_wait_on_disk_and_reach_the_next_worker(
        linked, job_server, install):
    # Not a memory test: room for the sanitizers' overhead, so that no self check intervenes.
    reside = 2 * 1048576
    worker = linked(max_msg_reside_size=reside, max_mem_use=1 << 30)
    gate = install.root / "gate"
    started = install.root / "started"
    started.mkdir()
    spool = install.root / "spool"
    # Every message echoes the attachment: a few seconds of progress pass the memory bounds.
    jobs = [job_server.job(f"touch {started}/$1\n"
                           f"while [ ! -e {gate} ]; do echo line; sleep 0.2; done\nexit 3\n",
                           "BAT", args=str(n), attachment="a" * 524288, timeout=600)
            for n in range(6)]
    job_server.push_jobs(jobs)
    wait_until(lambda: len(list(started.iterdir())) == len(jobs), 60, what="every job to start")
    job_server.pause_reading()
    try:
        wait_until(lambda: len(list(spool.iterdir())) >= 20, 120, what="packages on disk")
        info = call(listen_port(install), "GetProcessInfo")["ProcessInfo"]["Sender"]
        assert info["LeftLen"] > 20 * 524288 > reside
        gate.touch()
        worker.wait_log("doJob finish:", len(jobs), timeout=120)
        # An orderly end writes what waits in memory to disk too.
        worker.proc.terminate()
        assert worker.proc.wait(timeout=60) == 0
    finally:
        job_server.resume_reading()
    assert worker.count("send queue kept on disk(") == 1
    assert (spool.stat().st_mode & 0o777) == 0o700
    assert {p.stat().st_mode & 0o777 for p in spool.iterdir()} == {0o600}
    log = worker.log()
    for line in ("shed ", "total msg size too large(", "final result queued past the bounds"):
        assert line not in log
    # The next worker sends what waits on disk, each package once, in its place.
    linked(max_msg_reside_size=reside, max_mem_use=1 << 30)
    for job in jobs:
        final = job_server.wait_final(job["jobId"], timeout=120).body
        assert (final["code"], final["exitCode"], final["errorMsg"]) == (JOB_SUCCESS, 3, "")
        assert final["attachment"] == "a" * 524288
        frames = [f.body for f in job_server.results(job["jobId"])]
        assert [f["seq"] for f in frames] == list(range(len(frames))), job["jobId"]
        assert [f["code"] for f in frames] == [JOB_RUNNING] * (len(frames) - 1) + [JOB_SUCCESS]
        for progress in frames[:-1]:
            assert set(progress["message"].split()) == {"line"}
            assert progress["attachment"] == "a" * 524288
    wait_until(lambda: not list(spool.iterdir()), 60, what="the disk part to empty")


@contextlib.contextmanager
def spool_of_its_own(install, options: str = "size=8m"):
    """spool/ as a small file system of its own (tmpfs mount options), gone afterwards."""
    spool = install.root / "spool"
    spool.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(spool)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small file system: " + mounted.stderr.decode())
    try:
        yield spool
    finally:
        subprocess.run(["umount", "-l", str(spool)], check=False)


@pytest.fixture
def small_spool(install):
    with spool_of_its_own(install) as spool:
        yield spool


@pytest.mark.parametrize("takes", ["no file", "no write"])
def test_jobs_wait_while_the_disk_takes_no_result_and_every_result_arrives(
        linked, job_server, install, takes):
    # A file system without a free inode, or one that turns read-only under the worker.
    options = "size=8m,nr_inodes=1" if takes == "no file" else "size=8m"
    with spool_of_its_own(install, options) as spool:
        reside = 4 * 1048576
        worker = linked(max_proc_size=2, max_msg_reside_size=reside, max_mem_use=1 << 30)
        if takes == "no write":
            subprocess.run(["mount", "-o", "remount,ro", str(spool)], check=True)
        started = install.root / "started"
        started.mkdir()
        # Each result carries 1 MB of output.
        jobs = [job_server.job(f"touch {started}/$1\nhead -c 1000000 /dev/zero | tr '\\0' x\n",
                               "BAT", args=str(n), timeout=600) for n in range(40)]
        job_server.pause_reading()
        try:
            job_server.push_jobs(jobs)
            wait_until(lambda: len(list(started.iterdir())) >= 4, 120, what="jobs to start")
            # The results that memory holds, those of the two running and the few that the
            # system's buffers took: then no job starts until the job server reads again.
            time.sleep(10)
            started_while_stalled = len(list(started.iterdir()))
        finally:
            job_server.resume_reading()
        for job in jobs:
            final = job_server.wait_final(job["jobId"], timeout=120).body
            assert final["code"] == JOB_SUCCESS
            assert len(finals_of(job_server, job["jobId"])) == 1
            # Progress that memory had no room for is dropped; its final result says how much.
            output = "".join(f.body["message"] for f in job_server.results(job["jobId"]))
            dropped, rest = dropped_note(final["errorMsg"])
            assert rest == ""
            assert set(output) <= {"x"}
            assert len(output) + dropped == 1000000, final["errorMsg"]
        assert started_while_stalled <= 20, started_while_stalled
        assert "resource exceed" not in worker.log()


def fill(directory: Path) -> None:
    """Another program takes every byte left on directory's file system."""
    with open(directory / "filler", "ab") as filler:
        try:
            while True:
                filler.write(b"\0" * 65536)
                filler.flush()
        except OSError as e:
            assert e.errno == errno.ENOSPC, e


def test_packages_arrive_in_order_when_the_disk_fills_during_an_outage(
        linked, job_server, install, small_spool):
    attachment = "a" * 262144
    # Not a memory test: room for the sanitizers' overhead, so that no self check intervenes.
    worker = linked(max_msg_reside_size=1048576, max_mem_use=1 << 30)
    gate = install.root / "gate"
    # Every message echoes the attachment: progress soon passes the memory bounds.
    jobs = [job_server.job(f"while [ ! -e {gate} ]; do echo line; sleep 0.2; done\nexit 3\n",
                           "BAT", attachment=attachment, timeout=600)
            for _ in range(6)]
    job_server.pause_reading()
    try:
        job_server.push_jobs(jobs)
        wait_until(lambda: len(list(small_spool.iterdir())) >= 24, 120, what="packages on disk")
        fill(small_spool)
        gate.touch()
        # It takes what the link frees too, until every final result is queued.
        wait_until(lambda: fill(small_spool) or worker.count("doJob finish:") == len(jobs), 120,
                   what="every job to finish", interval=0.01)
    finally:
        job_server.resume_reading()
    for job in jobs:
        job_server.wait_final(job["jobId"], timeout=120)
    # Once the other program has gone, a last job's result comes after everything queued
    # before it.
    (small_spool / "filler").unlink()
    last = job_server.job("exit 0\n", "BAT")
    job_server.push_job(last)
    job_server.wait_final(last["jobId"], timeout=120)
    for job in jobs:
        frames = [f.body for f in job_server.results(job["jobId"])]
        seqs = [f["seq"] for f in frames]
        # Progress the full disk had no room for is dropped, and the final result says so;
        # what came is in order.
        assert seqs == sorted(set(seqs)), f"{job['jobId']}: {seqs}"
        assert [f["code"] for f in frames] == [JOB_RUNNING] * (len(frames) - 1) + [JOB_SUCCESS]
        dropped, rest = dropped_note(frames[-1]["errorMsg"])
        assert rest == ""
        assert (seqs != list(range(len(seqs)))) == (dropped > 0), (seqs, frames[-1]["errorMsg"])


def test_results_beyond_the_frame_bound_are_cut_to_fit_and_arrive(linked, job_server):
    # Not a memory test: room for the sanitizers' overhead, so that no self check intervenes.
    worker = linked(max_output_size=4 * 1048576, max_mem_use=1 << 30)
    # Every message echoes a 9.5 MB attachment, which leaves room for little output; the
    # output is 3 MB of control characters, six times that size escaped.
    attachment = "x" * 9500000
    job = job_server.job("head -c 3000000 /dev/zero | tr '\\0' '\\001'\nexit 4\n", "BAT",
                         attachment=attachment, timeout=600)
    job_server.push_job(job)
    final = job_server.wait_final(job["jobId"], timeout=600).body
    assert (final["code"], final["exitCode"]) == (JOB_SUCCESS, 4)
    frames = job_server.results(job["jobId"])
    assert [f.body["seq"] for f in frames] == list(range(len(frames)))
    assert all(len(f.raw) <= MAX_FRAME for f in frames)
    assert all(f.body["attachment"] == attachment for f in frames)
    output = "".join(f.body["message"] for f in frames)
    assert output and set(output) == {"\x01"}
    cut_note = "result too long, message cut to fit the frame"
    # Progress a slow reader left no room for is dropped, and the final result says so.
    notes = [dropped_note(f.body["errorMsg"])[1] for f in frames]
    assert set(notes) <= {"", cut_note}
    assert cut_note in notes
    assert "too long, cut to" in worker.log()
    assert "message too long, discarded" not in worker.log()


def test_text_beyond_ascii_travels_as_utf8(linked, job_server, install):
    linked()
    gate = install.root / "gate"
    # The second half of a character is written only once the first half's progress message
    # has gone out: it must have been held back for the next message.
    job = job_server.job(f"printf 'a\\303'\nwhile [ ! -e {gate} ]; do sleep 0.05; done\n"
                         "printf '\\251\\n'\nprintf '\\342\\202\\254 \\377\\n'\n", "BAT",
                         attachment="\u00e9t\u00e9", timeout=600)
    job_server.push_job(job)
    first = job_server.wait(lambda: job_server.results(job["jobId"]), 60, "the first progress")
    gate.touch()
    final = job_server.wait_final(job["jobId"], timeout=60)
    assert first[0].body["message"] == "a"
    frames = job_server.results(job["jobId"])
    output = "".join(f.body["message"] for f in frames)
    assert output == "a\u00e9\n\u20ac \ufffd\n"
    assert final.body["attachment"] == "\u00e9t\u00e9"
    assert "\u00e9t\u00e9".encode() in final.raw  # as it is, not as \u escapes


@memory_figures
def test_request_padded_with_millions_of_values_is_refused_while_a_job_runs(
        linked, job_server, install):
    worker = linked()
    pid = worker.proc.pid
    gate = install.root / "gate"
    running = job_server.job(f"while [ ! -e {gate} ]; do sleep 0.1; done\necho done\n", "BAT",
                             timeout=600)
    job_server.push_job(running)
    job_server.wait(lambda: worker.count("doJob, appId:") >= 1, 60, "the job to be accepted")
    head = json.dumps({"ts": str(int(time.time() * 1000))}).encode()
    # About 9.5 MiB each; parsed, either would take the worker to some 500 MiB.
    sizes = []
    for msg_id, item, count in ((9001, b"[]", 3300000), (9002, b"0", 5000000)):
        body = b'{"agentId":"x","jobId":"padded","pad":[' + b",".join([item] * count) + b"]}"
        sizes.append(len(body))
        job_server.send_raw(encode_frame(MSG_JOB_REQ, msg_id, head, body))
        refusal = job_server.wait(
            lambda: [f for f in job_server.results() if f.msg_id == msg_id], 120,
            f"the refusal of request {msg_id}")[0]
        assert (refusal.body["code"], refusal.body["errorMsg"]) == (JOB_FAILED,
                                                                   "args wrong, no permit")
    assert memory_kb(pid)["VmHWM"] < DEFAULT_MAX_MEM_KB, memory_kb(pid)
    for size in sizes:
        assert f"JSON text of {size} bytes refused: more than 1024 values" in worker.log()
    gate.touch()
    final = job_server.wait_final(running["jobId"], timeout=120).body
    assert (final["code"], final["exitCode"]) == (JOB_SUCCESS, 0)
    assert worker.proc.poll() is None and worker.proc.pid == pid
    assert "resource exceed" not in worker.log()
