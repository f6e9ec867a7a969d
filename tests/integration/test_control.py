"""The worker's local control port as a raw client sees it: every function's reply document
(on an idle worker, and on one linked to a job server with jobs waiting, running and
recycling), refusals answered by a closed connection, and a port that no crowd of silent
clients can hold up."""
import json
import re
import socket
import struct
import time

import pytest

from control_client import SilentHerd, call, exchange, frame, parse_reply, request_frame
from fixtures_peers import MASTER_AK, MASTER_SK, wait_until
from job_server import JOB_RUNNING, JOB_SUCCESS
from test_worker import SN, prepare

TIME_TEXT = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{1,6}$")
SECRETS = {"ak": "AKCONTROLTEST01", "sk": "sk-control-test-secret-01"}


def epoch_text() -> str:
    """The local time of the epoch as the worker writes a time that never happened."""
    t = time.localtime(0)
    return (f"{t.tm_year:04d}-{t.tm_mon:02d}-{t.tm_mday:02d} "
            f"{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d}.0")


@pytest.fixture
def worker(install):
    return prepare(install, proxy="127.0.0.1:9,127.0.0.2:1080", max_proc_size=5,
                   **SECRETS).start().wait_ready()


def check_time(text):
    assert TIME_TEXT.match(text), text


def test_log_level_functions(worker):
    assert call(worker.port, "GetLogLevel") == {"level": "info"}
    assert call(worker.port, "SetLogLevel", "debug") == {"msg": "SetLogLevel [info->debug] ok"}
    assert call(worker.port, "GetLogLevel", "ignored") == {"level": "debug"}
    assert call(worker.port, "SetLogLevel", "WARN") == {"msg": "SetLogLevel [debug->WARN] failed"}
    assert call(worker.port, "SetLogLevel", "") == {"msg": "SetLogLevel [debug->] failed"}
    worker.wait_log("SetLogLevel [info->debug] ok")
    worker.wait_log("SetLogLevel [debug->WARN] failed")


def test_texts_from_a_request_cannot_forge_log_lines(worker):
    forged = "x\r\nERROR 2030-01-01 00:00:00.0 forged.cpp(line:1):forged"
    assert call(worker.port, "SetLogLevel", forged) == {
        "msg": "SetLogLevel [info->x\\r\\nERROR 2030-01-01 00:00:00.0 forged.cpp(line:1):forged]"
               " failed"}
    assert exchange(worker.port, request_frame("Get\nStatus" + forged[1:])) == b""
    worker.wait_log("op type not supprot: Get\\nStatus\\r\\n")
    assert call(worker.port, "SetLogLevel", "debug")["msg"].endswith("] ok")
    assert exchange(worker.port, frame(b'{"func":"\x01' + forged.encode() + b'"')) == b""
    worker.wait_log("json value is not JSON![")
    worker.wait_log("recv data (")
    lines = worker.log().splitlines()
    assert not [line for line in lines if line.startswith("ERROR 2030")], lines


def test_agent_info(worker):
    info = call(worker.port, "GetAgentInfo")["AgentInfo"]
    assert set(info) == {"AgentId", "OsType", "Arch", "MainIp", "HostName"}, info
    assert info["AgentId"] == SN["agent_id"]
    assert info["OsType"] == "Linux"
    assert info["Arch"] == "x86_64"
    assert info["HostName"] == socket.gethostname()[:127]
    assert isinstance(info["MainIp"], str)


def test_config_shows_lists_and_limits_without_secrets(worker):
    config = call(worker.port, "GetConfig")["config"]
    assert config == {
        "proxyList": ["127.0.0.1:9", "127.0.0.2:1080"],
        "proxyRegion": {"id": 0},
        "option": {"maxTaskQueueSize": 1000, "maxMsgQueueSize": 2000, "maxProcSize": 5,
                   "maxOutputSize": 1048576, "maxMsgResideSize": 33554432,
                   "maxMemUse": 104857600, "maxCpuUse": 50},
    }
    text = json.dumps(config)
    for secret in (*SECRETS.values(), SN["crc"], SN["agent_id"]):
        assert secret not in text


def test_status_before_any_master_or_job_server(worker):
    assert call(worker.port, "GetStatus") == {"Status": {
        "MasterHost": "[]", "ServerHost": "[:33554]", "ConnectState": 0,
        "ConnectTime": epoch_text()}}


def test_jobs_and_counters_of_an_idle_worker(worker):
    assert call(worker.port, "GetJobs", "any args") == {
        "Jobs": {"LeftSize": 0, "RunningSize": 0, "RecyclingSize": 0}}
    info = call(worker.port, "GetProcessInfo")["ProcessInfo"]
    assert info["Process"] == {"Total": 0, "Finish": 0, "Left": 0, "Running": 0, "Failed": 0,
                               "Recycle": 0, "Discard": 0, "MaxTime": 0, "MinTime": 0}
    assert info["Sender"] == {"Total": 0, "Finish": 0, "Left": 0, "Discard": 0, "MaxLen": 0,
                              "LeftLen": 0, "Cut": 0}
    for report in ("HB", "HW"):
        assert set(info[report]) == {"count", "failCount", "lastTime", "lastFailTime"}
        check_time(info[report]["lastTime"])
        check_time(info[report]["lastFailTime"])
    # The first hardware report is 10 s away.
    assert info["HW"] == {"count": 0, "failCount": 0, "lastTime": epoch_text(),
                          "lastFailTime": epoch_text()}


BAD_REQUESTS = [
    # (what is sent, log line)
    (struct.pack(">HHI", 3357, 0, 0), "recv data failed"),
    (frame(b'{"func":"GetStatus","args":""}', msg_type=22),
     "msg type error:22 ! only support inner type"),
    (frame(b'{"func":"GetStatus",'), 'json value is not JSON![{"func":"GetStatus",]'),
    (frame(b'{"args":""}'), "error to get func and args"),
    (request_frame("SetLogLevelX", "debug"), "op type not supprot: SetLogLevelX"),
    # A payload announced past what one request may carry.
    (frame(b"{}")[:16] + struct.pack(">I", 0x40001), "recv data failed"),
]


def test_bad_requests_get_a_closed_connection_and_the_worker_goes_on(worker):
    for data, line in BAD_REQUESTS:
        before = worker.log().count(line)
        assert exchange(worker.port, data) == b"", line
        wait_until(lambda: worker.log().count(line) > before, 15, what=line)
    assert call(worker.port, "GetLogLevel") == {"level": "info"}
    assert worker.proc.poll() is None


def test_requests_full_of_comments_are_answered_in_time_that_follows_their_length(worker):
    status = call(worker.port, "GetStatus")
    # Comments after the last value, on its line, up to what a request may carry: read in time
    # that grows with the text's square, each held the main loop for some seconds.
    request = frame(b'{"func":"GetStatus","args":""' + b"/**/" * 65000 + b"}")
    # A generous bound: all of them take well under a second even on a busy machine.
    deadline = time.monotonic() + 30
    for _ in range(24):
        left = deadline - time.monotonic()
        assert left > 0, "the requests took more than 30 s"
        assert parse_reply(exchange(worker.port, request, timeout=left)) == status
    assert worker.proc.poll() is None


def test_clients_that_leave_before_their_reply(worker):
    for func in ("GetJobs", "GetConfig", "GetProcessInfo") * 5:
        conn = socket.create_connection(("127.0.0.1", worker.port), timeout=10)
        conn.sendall(request_frame(func))
        # Reset rather than a polite close: the reply meets a connection that is gone.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    assert call(worker.port, "GetStatus")["Status"]["ConnectState"] == 0
    assert worker.proc.poll() is None


def test_status_is_answered_while_200_silent_clients_are_connected(worker):
    herd = SilentHerd(worker.port, 200).start()
    try:
        for _ in range(20):
            assert herd.open_count() > 0
            assert call(worker.port, "GetStatus", timeout=30)["Status"]["MasterHost"] == "[]"
    finally:
        herd.stop()
    assert worker.proc.poll() is None



# ---- A worker linked to a job server ---------------------------------------------------------

@pytest.fixture
def linked(linked_worker, job_server):
    """start(**conf) starts a worker, waits until its link to the job server is up and gives
    (worker, control port)."""

    def start(**conf):
        worker = linked_worker(**conf)
        job_server.wait_heartbeats(1, timeout=90)
        port = int(re.search(r"local_listen_port=(\d+)", worker.conf_text()).group(1))
        return worker, port

    return start


def final_results(job_server):
    return [f for f in job_server.results() if f.body.get("code") != JOB_RUNNING]


def test_status_and_config_of_a_linked_worker(linked, job_server, master):
    worker, port = linked()
    status = call(port, "GetStatus")["Status"]
    host, server_port = job_server.address
    assert status["MasterHost"] == f"[{master.url}]"
    assert status["ServerHost"] == f"[{host}:{server_port}]"
    assert status["ConnectState"] == 2
    check_time(status["ConnectTime"])
    assert status["ConnectTime"] != epoch_text()
    assert set(status) == {"MasterHost", "ServerHost", "ConnectState", "ConnectTime"}

    config = call(port, "GetConfig")["config"]
    assert config["masterList"] == [master.url]
    assert config["serverList"] == [f"{host}:{server_port}"]
    assert "proxyList" not in config
    assert set(config) == {"masterList", "serverList", "proxyRegion", "option"}
    text = json.dumps(config)
    assert MASTER_AK not in text and MASTER_SK not in text


def test_jobs_waiting_running_and_recycling(linked, job_server):
    worker, port = linked(max_proc_size=3)
    quick = job_server.job("exit 0\n", "BAT", job_id="quick-1", cmd_user="nobody")
    job_server.push_job(quick)
    job_server.wait_final("quick-1")
    for n in (1, 2):
        job_server.push_job(job_server.job("sleep 600\n", "BAT", job_id=f"long-{n}",
                                           timeout=600, cmd_user="nobody"))
    # One slot left: these run one after another, each past its 1-second limit, so that one
    # of them is in the recycling list at nearly every pass while the rest wait.
    late = [job_server.job("sleep 600\n", "BAT", job_id=f"late-{n:02d}", timeout=1)
            for n in range(20)]
    job_server.push_jobs(late)

    def all_three():
        jobs = call(port, "GetJobs", timeout=30)["Jobs"]
        return jobs if jobs.get("Left") and jobs.get("Running") and jobs.get("Recycling") else None

    jobs = wait_until(all_three, 120, interval=0.01, what="jobs in all three lists")
    assert set(jobs) == {"LeftSize", "Left", "RunningSize", "Running", "RecyclingSize",
                         "Recycling"}
    for name in ("Left", "Running", "Recycling"):
        assert jobs[f"{name}Size"] == len(jobs[name])
    left_ids = [e["jobId"] for e in jobs["Left"]]
    assert left_ids == sorted(left_ids) and all(i.startswith("late-") for i in left_ids)
    for entry in jobs["Left"]:
        assert entry == {"jobId": entry["jobId"], "cmd": "", "user": "nobody", "timeout": 1}
    running = {e["jobId"]: e for e in jobs["Running"]}
    assert {"long-1", "long-2"} <= set(running)
    long_1 = running["long-1"]
    assert set(long_1) == {"jobId", "cmd", "user", "timeout", "begin"}
    assert long_1["user"] == "nobody" and long_1["timeout"] == 600
    assert long_1["cmd"].startswith(str(worker.install.tmp)), long_1["cmd"]
    check_time(long_1["begin"])
    for entry in jobs["Recycling"]:
        assert entry["jobId"].startswith("late-") and entry["timeout"] == 1
        assert set(entry) == {"jobId", "cmd", "user", "timeout", "begin"}
        check_time(entry["begin"])

    job_server.wait_final("late-00")

    def all_offered():
        info = call(port, "GetProcessInfo", timeout=30)["ProcessInfo"]
        return info if info["Process"]["Total"] == 23 else None

    info = wait_until(all_offered, 120, what="all 23 jobs offered to the queue")
    process = info["Process"]
    assert process["Discard"] == 0
    assert process["Running"] >= 2
    assert process["Failed"] >= 1
    assert process["Finish"] >= 2
    assert process["Left"] + process["Running"] + process["Recycle"] + process["Finish"] == 23
    assert 0 <= process["MinTime"] <= process["MaxTime"]
    sender = info["Sender"]
    assert sender["Total"] >= 1 + process["Finish"]  # the heartbeats and the results
    assert sender["Finish"] <= sender["Total"] and sender["Discard"] == 0
    assert sender["MaxLen"] > 0
    assert info["HB"]["count"] >= 1 and info["HB"]["lastTime"] != epoch_text()
    check_time(info["HB"]["lastTime"])


def test_jobs_keep_running_while_200_silent_clients_are_connected(linked, job_server):
    worker, port = linked()
    herd = SilentHerd(port, 200).start()
    try:
        wait_until(lambda: herd.open_count() >= 150, 60, what="the silent clients")
        jobs = [job_server.job(f"echo herd-{n}\n", "BAT", job_id=f"herd-{n:02d}")
                for n in range(10)]
        job_server.push_jobs(jobs)
        status = call(port, "GetStatus", timeout=30)["Status"]
        assert status["ConnectState"] == 2
        for job in jobs:
            final = job_server.wait_final(job["jobId"], timeout=120).body
            assert final["code"] == JOB_SUCCESS, final
        assert call(port, "GetProcessInfo", timeout=30)["ProcessInfo"]["Process"]["Finish"] == 10
    finally:
        herd.stop()
    assert worker.proc.poll() is None
