"""Crowds of control clients that send headers whose bodies never come, or requests whose
replies they never take, cannot make the worker end itself over its memory limit: the same
worker, its peak resident size under its max_mem_use, still answering afterwards."""
import re
from pathlib import Path

from control_client import Crowd, call, header_only, request_frame
from conftest import memory_figures
from fixtures_peers import wait_until
from test_control import linked  # noqa: F401  (a fixture)
from test_worker import prepare

MIB = 1024 * 1024
DEFAULT_MAX_MEM_USE = 100 * MIB
CONNECTIONS = 256  # what the worker holds at once
ROUNDS = 4


def peak_rss(pid: int) -> int:
    """The process's peak resident size so far (VmHWM), in bytes."""
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmHWM:\s+(\d+) kB", status, re.M).group(1)) * 1024


def flood(port: int, data: bytes, answered, narrow: bool = False) -> None:
    """ROUNDS rounds of CONNECTIONS connections that each send data and go quiet; each round
    opens while the one before is still open, then the one before is closed. answered(conns)
    tells when the worker has taken a round."""
    crowd = Crowd(port)
    try:
        previous = []
        for _ in range(ROUNDS):
            current = crowd.open(CONNECTIONS, data, narrow)
            wait_until(lambda: answered(current), 300, what="the worker to take the round")
            crowd.close(previous)
            previous = current
    finally:
        crowd.close()


@memory_figures
def test_headers_whose_bodies_never_come_cost_the_worker_nothing(install):
    limit = 64 * MIB
    worker = prepare(install, max_mem_use=limit).start().wait_ready()
    pid = worker.proc.pid

    def taken(_conns) -> bool:
        # Connections are accepted in order: once a later call is answered, the round's
        # connections were accepted and their headers read.
        return call(worker.port, "GetLogLevel", timeout=120) == {"level": "info"}

    flood(worker.port, header_only(), taken)
    assert worker.proc.poll() is None and worker.proc.pid == pid
    assert call(worker.port, "GetStatus", timeout=120)["Status"]["ConnectState"] == 0
    assert peak_rss(pid) < limit


@memory_figures
def test_replies_never_taken_are_bounded_together(linked, job_server):  # noqa: F811
    worker, port = linked(max_proc_size=1)
    pid = worker.proc.pid
    job_server.push_job(job_server.job("sleep 600\n", "BAT", job_id="holder", timeout=600))
    wait_until(lambda: call(port, "GetJobs", timeout=120)["Jobs"]["RunningSize"] == 1, 120,
               what="the job that holds the only slot")
    # A full waiting list, and with it a long GetJobs reply.
    job_server.push_jobs([job_server.job("true\n", "BAT", job_id=f"waiting-{n:04d}-" + "w" * 300)
                          for n in range(1000)])
    wait_until(lambda: call(port, "GetJobs", timeout=120)["Jobs"]["LeftSize"] == 1000, 300,
               what="a thousand waiting jobs")

    flood(port, request_frame("GetJobs"), Crowd.all_answered, narrow=True)
    assert worker.proc.poll() is None and worker.proc.pid == pid
    assert peak_rss(pid) < DEFAULT_MAX_MEM_USE
    assert call(port, "GetJobs", timeout=120)["Jobs"]["LeftSize"] == 1000
    worker.wait_log("control connections hold more than 16777216 bytes, close the oldest")
