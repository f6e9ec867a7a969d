"""The worker: its start-up, its control port and its refusals (started on its own with
agent_mode=server), and its life under the watchdog (restarts, SIGTERM, the self check)."""
import json
import os
import re
import signal
import socket
import time
from pathlib import Path

import pytest

from control_client import exchange, frame
from fixtures_peers import free_port, wait_until, write_agent_conf

SN = {"agent_id": "agent-worker-test-0001", "crc": "0123456789abcdef0123456789abcdef"}


def request(port: int, data: bytes, timeout=60.0) -> bytes:
    """Sends data and the end of the stream on a fresh connection and returns what the worker
    sent before closing."""
    return exchange(port, data, timeout, half_close=True)


def control_request(port: int, doc) -> bytes:
    text = doc if isinstance(doc, str) else json.dumps(doc, separators=(",", ":"))
    return request(port, frame(text.encode()))


class Worker:
    """A worker started directly in an installation with a control port of its own."""

    def __init__(self, install, port):
        self.install, self.port = install, port
        self.proc = None

    def start(self):
        self.proc = self.install.start("tesserad", env={"agent_mode": "server"})
        return self

    def log(self) -> str:
        return self.install.log_text("agent.log")

    def wait_log(self, text, timeout=60.0):
        try:
            wait_until(lambda: text in self.log(), timeout, what=repr(text))
        except TimeoutError as e:
            raise AssertionError(f"{e}; the log holds:\n{self.log()}") from None

    def wait_ready(self):
        self.wait_log(f"Add inner listener to poll successful(127.0.0.1:{self.port})")
        return self


def prepare(install, sn=True, **conf):
    port = conf.pop("local_listen_port", None) or free_port()
    install.write_conf(local_listen_port=port, **conf)
    if sn:
        install.sn_file.write_text(json.dumps(SN, indent=3))
    return Worker(install, port)


@pytest.fixture
def worker(install):
    return prepare(install).start().wait_ready()


def test_worker_starts_and_keeps_running(worker):
    log = worker.log()
    assert "agent start ..." in log
    assert (worker.install.log / "agent.log").stat().st_mode & 0o777 == 0o600
    # Its first heartbeat is a second in: by then it has gone past its start.
    worker.wait_log("[Agent->Master] HB ...")
    assert worker.proc.poll() is None


def test_unregistered_worker_refuses_after_taking_its_port(install):
    w = prepare(install, sn=False).start()
    assert w.proc.wait(timeout=30) == 0
    log = w.log()
    assert "Please Register First!" in log
    assert log.index("Add inner listener to poll successful") < log.index("Please Register First!")


def test_worker_without_its_port_gives_up_after_two_tries(install):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        w = prepare(install, local_listen_port=port).start()
        started = time.monotonic()
        assert w.proc.wait(timeout=60) == 0
        took = time.monotonic() - started
    log = w.log()
    assert log.count(f"Create client listener failed:{port}") == 2
    assert log.count("Create local listener failed") == 2
    assert took >= 2.0
    assert "Please Register First!" not in log


def test_worker_without_log_directory_ends_quietly(install):
    w = prepare(install)
    os.rmdir(install.log)
    w.start()
    assert w.proc.wait(timeout=30) == 0
    out = w.proc.stdout.read().decode()
    assert "can not open logfile:" in out


REFUSALS = [
    # (what is sent, log line)
    (frame(b'{"func":"GetStatus","args":""}', msg_type=11),
     "msg type error:11 ! only support inner type"),
    (frame(b""), "json value is not JSON![]"),
    (frame(b'{"func":"GetStatus"}'), "error to get func and args"),
    (frame(b'{"func":"GetStatus","args":null}'), "error to get func and args"),
    (frame(b'["GetStatus",""]'), "error to get func and args"),
    (frame(b'"GetStatus"'), "error to get func and args"),
    (frame(b'{"func":{"name":"GetStatus"},"args":""}'), "error to get func and args"),
    (frame(b'{"func":"getjobs","args":""}'), "op type not supprot: getjobs"),
    (frame(b'{"func":"NoSuchFunction","args":7}', magic=0), "op type not supprot: NoSuchFunction"),
    (b"", "recv data failed"),
    (frame(b'{"func":"GetStatus","args":""}')[:12], "recv data failed"),
]


def test_refused_requests_are_logged_and_closed_without_reply(worker):
    for data, line in REFUSALS:
        before = worker.log().count(line)
        assert request(worker.port, data) == b"", line
        wait_until(lambda: worker.log().count(line) > before, 60, what=line)
    assert worker.proc.poll() is None


def test_silent_client_is_dropped_after_three_seconds(worker):
    with socket.create_connection(("127.0.0.1", worker.port), timeout=120) as conn:
        started = time.monotonic()
        assert conn.recv(1) == b""
        waited = time.monotonic() - started
    # Never before the listener's 3 s; a busy machine may take longer.
    assert waited >= 2.5
    assert "recv data failed" in worker.log()


def test_clients_waiting_together_are_all_served(worker):
    conns = [socket.create_connection(("127.0.0.1", worker.port), timeout=60) for _ in range(3)]
    try:
        for i, conn in enumerate(conns):
            conn.sendall(frame(json.dumps({"func": f"Nope{i}", "args": ""}).encode()))
        for conn in conns:
            assert conn.recv(1) == b""
    finally:
        for conn in conns:
            conn.close()
    for i in range(3):
        assert f"op type not supprot: Nope{i}" in worker.log()


def test_sigterm_ends_worker_with_zero(worker):
    worker.proc.send_signal(signal.SIGTERM)
    assert worker.proc.wait(timeout=60) == 0
    worker.wait_log("receive SIGTERM. Exiting...", 5)


def test_self_check_ends_worker_over_its_memory_limit(install):
    # 1023 bytes is a limit of 0 KB: the first check measures twice and ends the process.
    w = prepare(install, max_mem_use=1023).start().wait_ready()
    assert w.proc.wait(timeout=60) == 1
    log = w.log()
    usage = re.findall(r"pid:(\d+), cpu_core:(\d+), memory_use:(\d+)\(limit:0 KB\), "
                       r"cpu_use:([\d.]+)\(limit:50\.00\)", log)
    assert len(usage) == 2, log
    assert int(usage[0][0]) == w.proc.pid
    assert int(usage[0][1]) == os.cpu_count()
    assert int(usage[0][2]) > 0
    assert usage[0][3] == "0.00"  # no earlier sample at the first check
    assert log.index("resource exceed, exit...") > log.rindex("memory_use:")


# ---- Under the watchdog ----------------------------------------------------------------------

DAEMON_LOG = "agent_daemon.log"
START_OK = re.compile(r"agent\(server\) start ok, pid:(\d+)")


def worker_pids(install):
    return [int(pid) for pid in START_OK.findall(install.log_text(DAEMON_LOG))]


def worker_process(install, child: int) -> int:
    """The watchdog's child is the worker itself, so a signal sent to it reaches the worker."""
    name = wait_until(lambda: Path(f"/proc/{child}/comm").read_text().strip() == "tesserad"
                      and "tesserad", 60, what=f"the worker as {child}")
    assert name == "tesserad"
    return child


def start_daemon(install, master, daemon, **conf):
    port = free_port()
    write_agent_conf(install, [master], local_listen_port=port, **conf)
    proc = daemon()
    w = Worker(install, port)
    w.wait_log(f"Add inner listener to poll successful(127.0.0.1:{port})", timeout=60)
    [child] = wait_until(lambda: worker_pids(install), 60, what="worker pid")
    return proc, w, worker_process(install, child)


def test_killed_worker_is_started_again_a_second_later(install, master, daemon):
    proc, w, pid = start_daemon(install, master, daemon)
    os.kill(pid, signal.SIGKILL)
    pids = wait_until(lambda: len(worker_pids(install)) == 2 and worker_pids(install), 60,
                      what="a second worker")
    assert worker_process(install, pids[1]) != pid
    assert "agent(server) exit unexpectedly(" in install.log_text(DAEMON_LOG)
    wait_until(lambda: w.log().count("Add inner listener to poll successful") == 2, 60,
               what="the new worker's control port")
    assert proc.poll() is None


def test_terminated_worker_is_not_restarted_and_the_watchdog_ends(install, master, daemon):
    proc, w, pid = start_daemon(install, master, daemon)
    os.kill(pid, signal.SIGTERM)
    assert proc.wait(timeout=60) == 0
    log = install.log_text(DAEMON_LOG)
    assert "agent(server) exit ok (1,0)" in log
    assert "father stopped ..." in log
    assert len(worker_pids(install)) == 1
    assert "receive SIGTERM. Exiting..." in w.log()


def test_worker_over_its_memory_limit_is_restarted(install, master, daemon):
    proc, w, pid = start_daemon(install, master, daemon, max_mem_use=1023)
    wait_until(lambda: len(worker_pids(install)) == 2, 70, what="a restarted worker")
    log = install.log_text(DAEMON_LOG)
    assert "agent(server) exit unexpectedly(1,1), restarting..." in log
    assert w.log().count("resource exceed, exit...") == 1
    assert proc.poll() is None
