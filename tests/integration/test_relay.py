"""The worker's link through a SOCKS5 proxy carries each way on its own: a job server that reads
slowly, while jobs keep sending progress, still gets its jobs to the worker whole. Each
connection starts 6 s or more after the worker, so the deadlines are generous."""
import time
from pathlib import Path

import pytest

from fixtures_peers import wait_until
from job_server import JOB_SUCCESS

DEADLINE = 90
# About what the job server reads, in bytes a second: far less than the jobs' progress.
SLOW_READ = 16384
PROGRESS_JOBS = 4
# Each progress job prints this much every quarter second for about two minutes.
PROGRESS_CHUNK = 100000
# Long enough for the progress to fill every buffer on the way to the job server.
FILL_S = 15
# The job the job server pushes meanwhile: a 2 MB attachment.
ATTACHMENT = "b" * 1967000
# Beyond the time the link gives a 2 MB message (about 90 s): the job has arrived or is lost.
ARRIVAL_DEADLINE = 240
# Socket buffers of at most 256 KiB, as on a path through a distant proxy, rather than the
# MiBs that loopback connections grow to: the way to the job server fills within seconds.
SMALL_BUFFERS = {"tcp_wmem": "4096 16384 262144", "tcp_rmem": "4096 131072 262144"}


@pytest.fixture
def small_socket_buffers(in_netns):
    """Sets SMALL_BUFFERS for the sockets made in the tests' network namespace until the test
    ends."""
    if not in_netns:
        pytest.skip("the socket buffers are set in the tests' network namespace (run as root)")
    files = {Path("/proc/sys/net/ipv4") / name: value for name, value in SMALL_BUFFERS.items()}
    kept = {path: path.read_text() for path in files}
    try:
        for path, value in files.items():
            path.write_text(value)
        yield
    finally:
        for path, value in kept.items():
            path.write_text(value)


def test_a_job_arrives_whole_while_the_job_server_reads_slowly_through_the_proxy(
        small_socket_buffers, linked_worker, job_server, socks_proxy):
    # Room for the sanitizers' overhead, so that no self check intervenes.
    worker = linked_worker(proxies=(socks_proxy,), max_mem_use=1 << 30)
    job_server.wait_heartbeats(1, DEADLINE)
    assert (job_server.host, job_server.port, 0) in [
        (c.host, c.port, c.reply) for c in socks_proxy.seen()]
    job_server.read_slowly(SLOW_READ)
    chatter = (f"for i in $(seq 1 480); do head -c {PROGRESS_CHUNK} /dev/zero | tr '\\0' p; "
               "echo; sleep 0.25; done\n")
    talkers = [job_server.job(chatter, "BAT", timeout=600) for _ in range(PROGRESS_JOBS)]
    job_server.push_jobs(talkers)
    job_server.wait(lambda: len(job_server.results()) > 0, DEADLINE, "the first progress")
    time.sleep(FILL_S)

    job = job_server.job("echo done\n", "BAT", attachment=ATTACHMENT, timeout=600)
    job_server.push_job(job)
    arrived = f"doJob, appId:{job['appId']}, jobId:{job['jobId']}"
    wait_until(lambda: arrived in worker.log() or "already recv" in worker.log(),
               ARRIVAL_DEADLINE, what="the job's arrival or the message given up")
    assert worker.count("already recv") == 0
    assert worker.count(arrived) == 1

    # The job runs: its final comes back once the job server reads again.
    job_server.read_normally()
    final = job_server.wait_final(job["jobId"], DEADLINE)
    assert (final.body["code"], final.body["attachment"]) == (JOB_SUCCESS, ATTACHMENT)
    assert "".join(f.body["message"] for f in job_server.results(job["jobId"])) == "done\n"
    assert job_server.connects == 1
    assert worker.count("Disconnected") == 0
