"""Jobs end to end: the job server pushes signed jobs to a linked worker and reads back their
progress messages and results; refused jobs are answered at once and never run; timed-out jobs
leave nothing running; results queued while the link is down arrive exactly once."""
import json
import os
import signal
import time
from pathlib import Path

import pytest

from fixtures_peers import wait_until
from job_server import (JOB_FAILED, JOB_RUNNING, JOB_SUCCESS, JOB_TIMEOUT, MSG_JOB_REQ,
                        MSG_JOB_RESP, encode_frame)

# For jobs that start an interpreter: loading it alone may take seconds on a busy host, past a
# job's default time-out of 10 s.
INTERPRETER_TIMEOUT = 600
REFUSED = "args wrong, no permit"
BAD_ARGS = "args invalid, no permit"
QUEUE_FULL = "job queue is full, discard"


@pytest.fixture
def linked(linked_worker, job_server):
    """start(**conf) starts a worker and waits until its link to the job server is up."""

    def start(**conf):
        worker = linked_worker(**conf)
        job_server.wait_heartbeats(1, timeout=90)
        assert job_server.agent_id() == worker.agent_id
        return worker

    return start


def results_of(job_server, job_id):
    return [f.body for f in job_server.results(job_id)]


def assert_delivered_once(job_server, job_id):
    """The job's messages: progress with seq 0, 1, 2, ... then exactly one final result whose
    seq counts them. Gives the whole output they carried, in order."""
    bodies = results_of(job_server, job_id)
    codes = [b["code"] for b in bodies]
    assert codes and codes[-1] != JOB_RUNNING, codes
    assert all(c == JOB_RUNNING for c in codes[:-1]), codes
    assert [b["seq"] for b in bodies] == list(range(len(bodies))), bodies
    return "".join(b["message"] for b in bodies)


def script_files(install):
    return sorted(p.name for p in install.tmp.iterdir() if p.name.startswith("tmp_"))


def processes_using(path: Path):
    """Pids of processes whose command line mentions path."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if str(path) in cmdline:
            found.append(int(entry.name))
    return found


def gone(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return True
    return state == "Z"


def test_shell_and_python_jobs_come_back_with_output_exit_code_and_times(
        linked, job_server, install):
    linked()
    shell = job_server.job("echo out-$1\necho err >&2\nexit 3\n", "BAT", args="A",
                           attachment="att-1")
    python = job_server.job("import sys\nprint('py', sys.argv[1:])\n", "PYTHON", args="x y",
                            timeout=INTERPRETER_TIMEOUT)
    shell_msg = job_server.push_job(shell)
    python_msg = job_server.push_job(python)

    final = job_server.wait_final(shell["jobId"]).body
    assert final["code"] == JOB_SUCCESS
    assert final["exitCode"] == 3
    assert final["errorMsg"] == ""
    assert final["attachment"] == "att-1"
    assert final["agentId"] == job_server.agent_id()
    assert 0 < final["startTime"] <= final["endTime"]
    assert assert_delivered_once(job_server, shell["jobId"]) == "out-A\nerr\n"
    assert final["totalLen"] == len("out-A\nerr\n")
    assert {f.msg_id for f in job_server.results(shell["jobId"])} == {shell_msg}

    final = job_server.wait_final(python["jobId"]).body
    assert final["code"] == JOB_SUCCESS
    assert final["exitCode"] == 0
    assert 0 < final["startTime"] <= final["endTime"]
    assert assert_delivered_once(job_server, python["jobId"]) == "py ['x', 'y']\n"
    assert {f.msg_id for f in job_server.results(python["jobId"])} == {python_msg}
    assert script_files(install) == []


def test_jobs_find_their_input_at_its_end(linked, job_server):
    linked()
    cases = [(job_server.job("cat\necho cat=$?\n", "BAT"), "cat=0\n"),
             (job_server.job("import sys\nprint(repr(sys.stdin.read()))\n", "PYTHON",
                             timeout=INTERPRETER_TIMEOUT), "''\n")]
    for job, _ in cases:
        job_server.push_job(job)
    for job, output in cases:
        final = job_server.wait_final(job["jobId"]).body
        assert (final["code"], final["exitCode"], final["errorMsg"]) == (JOB_SUCCESS, 0, "")
        assert assert_delivered_once(job_server, job["jobId"]) == output


def test_job_ended_by_a_signal_says_which(linked, job_server):
    linked()
    cases = [(job_server.job("echo before\nkill -9 $$\necho after\n"), 9, "killed by signal 9"),
             (job_server.job("ulimit -c 0\nexec python3 -c 'import ctypes; ctypes.string_at(0)'\n",
                             timeout=INTERPRETER_TIMEOUT), 11, "killed by signal 11"),
             (job_server.job("exit 9\n"), 9, "")]
    for job, _, _ in cases:
        job_server.push_job(job)
    for job, exit_code, error in cases:
        final = job_server.wait_final(job["jobId"]).body
        assert (final["code"], final["exitCode"], final["errorMsg"]) == (JOB_SUCCESS, exit_code,
                                                                          error)


def test_job_script_and_its_directory_are_the_owners_alone(linked, job_server, install):
    install.tmp.chmod(0o777)
    linked()
    job = job_server.job('stat -c %a "$0" "$(dirname "$0")"\n')
    job_server.push_job(job)
    assert job_server.wait_final(job["jobId"]).body["code"] == JOB_SUCCESS
    assert assert_delivered_once(job_server, job["jobId"]) == "700\n700\n"
    assert install.tmp.stat().st_mode & 0o7777 == 0o700


def test_long_job_sends_paced_progress_then_the_rest(linked, job_server):
    linked()
    job = job_server.job("for i in $(seq 1 30); do echo tick$i; sleep 0.1; done\n", "BAT")
    job_server.push_job(job)
    job_server.wait_final(job["jobId"])
    output = assert_delivered_once(job_server, job["jobId"])
    assert output == "".join(f"tick{i}\n" for i in range(1, 31))
    bodies = results_of(job_server, job["jobId"])
    progress = bodies[:-1]
    assert [b["seq"] for b in progress][:3] == [0, 1, 2]
    assert all(b["message"] for b in progress)
    # Each progress message more than half a second after the previous one, by the agent's
    # own clock (milliseconds, taken just after its pacing decision).
    stamps = [b["endTime"] for b in progress]
    assert all(later - earlier > 400 for earlier, later in zip(stamps, stamps[1:])), stamps
    assert bodies[-1]["code"] == JOB_SUCCESS
    assert bodies[-1]["seq"] == len(progress)


def test_refusals_come_back_at_once_and_run_nothing(linked, job_server, install):
    linked()
    marker = install.root / "ran"

    def job(**kwargs):
        return job_server.job(f"touch {marker}\n", "BAT", **kwargs)

    changed_after_signing = {
        "appId": "other-app", "cmdUser": "root", "scriptContent": f"touch {marker}-changed\n",
        "scriptArgs": "--changed", "scriptType": "PYTHON", "timeout": 99,
    }
    cases = [(job(agent_id="agent-someone-else"), REFUSED)]
    for name, value in changed_after_signing.items():
        cases.append((_changed(job(), name, value), REFUSED))
    cases.append((_changed(job(), "jobId", "renamed-after-signing"), REFUSED))
    cases.append((_changed(job(), "sign", ""), REFUSED))
    cases.append((_without(job(), "sign"), REFUSED))
    cases.append((_changed(job(), "sign", "bm90IGEgc2lnbmF0dXJl"), REFUSED))
    cases.append((_changed(job(), "sign", "%%% garbage %%%"), REFUSED))
    for args in ("a;b", "a|b", "$(id)", "`id`", "a&b", "a>b", "a<b", "-v\0x"):
        cases.append((job(args=args), BAD_ARGS))
    cases.append((_changed(job(args="a;b"), "sign", "junk"), BAD_ARGS))
    valid = job_server.job("echo fine\n", "BAT")
    job_server.push_jobs([body for body, _ in cases] + [valid])

    job_server.wait_final(valid["jobId"])
    frames = job_server.frames_of(MSG_JOB_RESP)
    first_valid = next(i for i, f in enumerate(frames) if f.body["jobId"] == valid["jobId"])
    for body, error in cases:
        refusals = job_server.results(body["jobId"])
        assert len(refusals) == 1, body
        result = refusals[0].body
        assert (result["code"], result["errorMsg"]) == (JOB_FAILED, error), body
        assert result["agentId"] == body["agentId"]
        assert (result["seq"], result["exitCode"], result["totalLen"]) == (0, 0, 0)
        assert (result["startTime"], result["endTime"]) == (0, 0)
        # Answered on arrival, before the valid job that came after it even started.
        assert frames.index(refusals[0]) < first_valid
    assert not any(p.name.startswith("ran") for p in install.root.iterdir())
    assert script_files(install) == []
    assert processes_using(install.tmp) == []
    assert job_server.final_result(valid["jobId"]).body["code"] == JOB_SUCCESS


def test_a_request_full_of_comments_holds_up_no_job_behind_it(linked, job_server):
    linked()
    job = job_server.job("echo commented\n", "BAT")
    body = json.dumps(job, separators=(",", ":")).encode()
    # A megabyte of comments after the last value, on its line: read in time that grows with
    # its square, it held the link for about a minute.
    body = body[:-1] + b"/**/" * (1 << 18) + b"}"
    head = json.dumps({"ts": str(int(time.time() * 1000))}).encode()
    job_server.send_raw(encode_frame(MSG_JOB_REQ, 4242, head, body))
    after = job_server.job("echo after\n", "BAT")
    job_server.push_job(after)
    # A generous bound: the job behind it comes back within a second or two even on a busy
    # machine.
    final = job_server.wait_final(after["jobId"], timeout=30).body
    assert (final["code"], final["message"]) == (JOB_SUCCESS, "after\n")
    final = job_server.wait_final(job["jobId"]).body
    assert (final["code"], final["message"]) == (JOB_SUCCESS, "commented\n")


def test_texts_of_a_request_cannot_forge_log_lines(linked, job_server, install):
    worker = linked()
    forged = "ERROR 2024-01-01 00:00:00.0 job.cpp(line:1):forged"
    jobs = [job_server.job("echo hi\n", "BAT", job_id="job-crlf\r\n" + forged),
            job_server.job("echo hi\n", "BAT", app_id="app-crlf\r\n" + forged),
            job_server.job("echo hi\n", "BAT", cmd_user="nobody\r\n" + forged)]
    job_server.push_jobs(jobs)
    for job in jobs:
        job_server.wait_final(job["jobId"])
    worker.wait_log("doJob finish:", len(jobs))

    log = worker.log()
    shown = "\\r\\n" + forged
    # The forged text stands only where it came, behind its escaped line break.
    assert log.count(forged) == log.count(shown)
    assert [line for line in log.splitlines() if line.startswith(forged)] == []
    lines = log.splitlines()
    for text in ("jobId:job-crlf" + shown, "appId:app-crlf" + shown, "cmdUser:nobody" + shown):
        assert text in lines, text


def _changed(body, name, value):
    changed = dict(body)
    changed[name] = value
    return changed


def _without(body, name):
    return {k: v for k, v in body.items() if k != name}


def test_timed_out_job_ends_with_everything_it_started(linked, job_server, install):
    linked()
    pid_file = install.root / "child.pid"
    # Room for the script to write the file before its time-out, also on a busy machine.
    job = job_server.job(f"sleep 300 &\necho $! > {pid_file}.tmp\nmv {pid_file}.tmp {pid_file}\n"
                         f"echo started\nsleep 300\n", "BAT", timeout=5)
    job_server.push_job(job)
    final = job_server.wait_final(job["jobId"]).body
    assert (final["code"], final["errorMsg"]) == (JOB_TIMEOUT, "task run timeout")
    assert "started\n" in assert_delivered_once(job_server, job["jobId"])
    child = int(wait_until(lambda: pid_file.exists() and pid_file.read_text(), 60,
                           what="the background child's pid"))
    wait_until(lambda: gone(child), 30, what="the job's background child to end")
    wait_until(lambda: processes_using(install.tmp) == [], 30, what="the job's processes")
    assert script_files(install) == []


def running(pid: int) -> bool:
    """True while pid neither ended nor is stopped."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X", "T", "t")


def sleeping(pid: int, seconds: int) -> bool:
    """True while pid is a `sleep seconds` that has not ended (a stopped one has not)."""
    try:
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False
    return cmdline == f"sleep\0{seconds}\0".encode() and not gone(pid)


# How a program a job started may leave it: the line that starts the program $D, which writes
# its pid to $P and becomes `sleep 987`.
DETACHED_STARTS = {
    "same group": "sh $D $P &",
    "own session": "setsid sh $D $P &",
    "double fork": "setsid sh -c \"sh $D $P &\"",
    "double fork closing its descriptors": "setsid sh -c \"exec 0<&- 1>&- 2>&-; sh $D $P &\"",
}


def test_time_out_ends_every_program_the_job_started_however_it_left(linked, job_server,
                                                                     install):
    linked()
    program = install.root / "program.sh"
    program.write_text('echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 987\n')
    jobs = {}
    for n, (how, start) in enumerate(DETACHED_STARTS.items()):
        pid_file = install.root / f"detached-{n}.pid"
        # Room for the program to write its pid before the time-out, also on a busy machine.
        job = job_server.job(f"D={program}\nP={pid_file}\n{start}\nsleep 986\n", "BAT",
                             timeout=6)
        jobs[how] = (job, pid_file)
    job_server.push_jobs(job for job, _ in jobs.values())
    detached = {}
    try:
        for how, (job, pid_file) in jobs.items():
            final = job_server.wait_final(job["jobId"], timeout=120).body
            assert (final["code"], final["errorMsg"]) == (JOB_TIMEOUT, "task run timeout"), how
            detached[how] = int(wait_until(lambda: pid_file.exists() and pid_file.read_text(),
                                           60, what=f"the pid of the program ({how})"))
        for how, pid in detached.items():
            wait_until(lambda: not sleeping(pid, 987), 60,
                       what=f"the program that left the job by {how} to end")
    finally:
        for pid in detached.values():
            if sleeping(pid, 987):
                os.kill(pid, signal.SIGKILL)


def test_running_jobs_stay_when_the_worker_ends(linked, job_server, install):
    worker = linked()
    pid_file = install.root / "job.pid"
    job = job_server.job(f"sleep 988 &\necho $$ $! > {pid_file}.tmp\nmv {pid_file}.tmp {pid_file}\n"
                         f"sleep 989\n", "BAT", timeout=600)
    job_server.push_job(job)
    script, child = map(int, wait_until(lambda: pid_file.exists() and pid_file.read_text(), 60,
                                        what="the job's pids").split())
    job_group = os.getpgid(script)
    assert job_group != os.getpgrp()
    try:
        worker.proc.send_signal(signal.SIGTERM)
        assert worker.proc.wait(timeout=60) == 0
        assert "receive SIGTERM. Exiting..." in worker.log()
        assert running(script)
        assert sleeping(child, 988)
    finally:
        os.killpg(job_group, signal.SIGKILL)


def test_programs_a_job_left_running_stay_after_it_ended(linked, job_server, install):
    linked()
    pid_file = install.root / "service.pid"
    job = job_server.job(f"setsid sh -c 'echo $$ > {pid_file}.tmp; mv {pid_file}.tmp {pid_file}; "
                         f"exec sleep 987' &\n", "BAT")
    job_server.push_job(job)
    assert job_server.wait_final(job["jobId"], timeout=120).body["code"] == JOB_SUCCESS
    wait_until(pid_file.exists, 60, what="the service's pid")
    service = int(pid_file.read_text())
    try:
        assert not gone(service)
    finally:
        os.kill(service, signal.SIGKILL)


def test_running_jobs_stay_within_max_proc_size(linked, job_server, install):
    linked(max_proc_size=2)
    running = install.root / "running"
    running.mkdir()
    gate = install.root / "gate"
    script = (f"mkdir {running}/$1\nls {running} | wc -l > {install.root}/count-$1\n"
              f"while [ ! -e {gate}-$1 ]; do sleep 0.05; done\nrmdir {running}/$1\n")
    jobs = [job_server.job(script, "BAT", args=str(n), timeout=600) for n in range(4)]
    job_server.push_jobs(jobs)
    counts = lambda: sorted(p.name for p in install.root.iterdir() if p.name.startswith("count-"))
    entries = lambda: len(list(running.iterdir()))
    # Jobs start in their order: two at once, the next one only when one of them ended.
    for n in range(4):
        if n + 1 < 4:
            wait_until(lambda: entries() == 2 and len(counts()) == n + 2, 60,
                       what=f"jobs {n} and {n + 1} to run at once")
        (install.root / f"gate-{n}").touch()
        assert job_server.wait_final(jobs[n]["jobId"]).body["code"] == JOB_SUCCESS
    seen = [int((install.root / name).read_text()) for name in counts()]
    assert len(seen) == 4
    assert all(1 <= n <= 2 for n in seen), seen


def test_full_waiting_list_refuses_the_next_job(linked, job_server, install):
    # One job holds the only slot, so the default 1000 fill the waiting list and the 1001st
    # waiting job is refused.
    linked(max_proc_size=1)
    gate = install.root / "gate"
    blocker = job_server.job(f"touch {install.root}/blocking\n"
                             f"while [ ! -e {gate} ]; do sleep 0.05; done\n", "BAT",
                             timeout=600)
    job_server.push_job(blocker)
    wait_until(lambda: (install.root / "blocking").exists(), 60, what="the blocking job")
    burst = [job_server.job("echo queued\n", "BAT") for _ in range(1001)]
    job_server.push_jobs(burst)
    refusal = job_server.wait_final(burst[-1]["jobId"], timeout=180).body
    assert (refusal["code"], refusal["errorMsg"]) == (JOB_FAILED, QUEUE_FULL)
    refused = [f for f in job_server.frames_of(MSG_JOB_RESP) if f.body["code"] == JOB_FAILED]
    assert [f.body["jobId"] for f in refused] == [burst[-1]["jobId"]]
    assert len(script_files(install)) == 1  # the blocking job's; waiting jobs have none yet
    # The waiting jobs run, in their order, once the slot frees.
    gate.touch()
    first = burst[:10]
    for job in first:
        assert job_server.wait_final(job["jobId"], timeout=60).body["code"] == JOB_SUCCESS
    starts = [job_server.final_result(job["jobId"]).body["startTime"] for job in first]
    assert starts == sorted(starts)


def test_results_queued_while_the_link_is_down_arrive_exactly_once(linked, job_server,
                                                                   install):
    worker = linked()
    for round_number, break_link in enumerate((job_server.drop,
                                               lambda: job_server.send_malformed("magic"))):
        gate = install.root / f"gate-{round_number}"
        job = job_server.job(f"echo before\nwhile [ ! -e {gate} ]; do sleep 0.05; done\n"
                             f"echo after\n", "BAT", timeout=600)
        job_server.push_job(job)
        job_server.wait(lambda: results_of(job_server, job["jobId"]), 60, "the first progress")
        connects = job_server.connects
        disconnects = worker.count("Disconnected")
        break_link()
        # The job ends while the agent knows its link is down: its result waits in the queue.
        worker.wait_log("Disconnected", disconnects + 1)
        gate.touch()
        job_server.wait_final(job["jobId"], timeout=90)
        assert job_server.connects > connects
        assert assert_delivered_once(job_server, job["jobId"]) == "before\nafter\n"
        finals = [b for b in results_of(job_server, job["jobId"]) if b["code"] != JOB_RUNNING]
        assert len(finals) == 1
