"""The worker's link through a SOCKS5 proxy carries each way on its own: a job server that reads
slowly, while jobs keep sending progress, still gets its jobs to the worker whole. Each
connection starts 6 s or more after the worker, so the deadlines are generous."""
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from fixtures_peers import free_port, wait_until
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
PYTHON = sys.executable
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


@pytest.fixture
def proxy_process(tmp_path, in_netns):
    """start() runs the SOCKS5 proxy as a process of its own on one port, again after kill();
    the process ends with the test."""
    if not in_netns:
        pytest.skip("the proxy's packets are dropped in the tests' network namespace (run as root)")
    script = Path(__file__).resolve().parents[1] / "peers" / "socks5_proxy.py"
    port = free_port()
    running = []

    class ProxyProcess:
        address = f"127.0.0.1:{port}"

        def start(self):
            process = subprocess.Popen([PYTHON, str(script), "--port", str(port)],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       cwd=script.parent)
            running.append(process)
            assert process.stdout.readline().startswith(b"SOCKS5 proxy at")
            return self

        def kill(self):
            process = running.pop()
            process.kill()
            process.wait()

    try:
        yield ProxyProcess()
    finally:
        for process in running:
            process.kill()
            process.wait()


@pytest.fixture
def packet_filter(in_netns):
    """drop(sport, dport) has the tests' network namespace drop the TCP packets from sport to
    dport as they arrive, until allow() or the end of the test."""
    if not in_netns or shutil.which("nft") is None:
        pytest.skip("packets are dropped with nft in the tests' network namespace (run as root)")
    table = "relay_test"

    class PacketFilter:
        def drop(self, sport: int, dport: int) -> None:
            rules = (f"table ip {table} {{\n chain cut {{\n type filter hook input priority 0;\n"
                     f" tcp sport {sport} tcp dport {dport} drop\n }}\n}}\n")
            subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True)

        def allow(self) -> None:
            subprocess.run(["nft", "delete", "table", "ip", table], check=False,
                           stderr=subprocess.DEVNULL)

    cut = PacketFilter()
    try:
        yield cut
    finally:
        cut.allow()


def relay_port_toward(proxy_port: int) -> int:
    """The local port of the one connection toward the proxy's port: the relay's."""
    rows = subprocess.run(["ss", "-Htn", "state", "established", f"( dport = :{proxy_port} )"],
                          capture_output=True, text=True, check=True).stdout.split("\n")
    ports = [int(row.split()[-2].rsplit(":", 1)[1]) for row in rows if row.strip()]
    assert len(ports) == 1, rows
    return ports[0]


# Finals of 1 to 3 MB each, far more than the relay and its socket toward the proxy hold, and
# together within what the requests of waiting jobs may hold (16 MiB).
CUT_ATTACHMENTS = [n * 1000000 for n in (1, 3, 1, 2, 1, 2, 1, 1, 1, 1)]
# Before the jobs' finals: by then the worker has them all.
CUT_JOB_PAUSE_S = 3
# As a proxy that has gone quiet and is killed some time later.
CUT_HOLD_S = 10


def test_finals_the_proxy_never_acknowledged_arrive_whole_after_it_is_killed(
        linked_worker, job_server, proxy_process, packet_filter):
    """From a point on, nothing the relay sends reaches the proxy's system, which acknowledges
    only what came before; then the proxy is killed and started again. Every final the proxy's
    side had not acknowledged goes again, whole, on the next connection."""
    proxy = proxy_process.start()
    worker = linked_worker(proxies=(proxy.address,), max_mem_use=1 << 30)
    job_server.wait_heartbeats(1, DEADLINE)
    proxy_port = int(proxy.address.rsplit(":", 1)[1])
    relay_port = relay_port_toward(proxy_port)
    jobs = [job_server.job(f"sleep {CUT_JOB_PAUSE_S}; echo done\n", "BAT",
                           attachment=chr(ord("a") + number) * size, timeout=600)
            for number, size in enumerate(CUT_ATTACHMENTS)]
    job_server.push_jobs(jobs)
    for job in jobs:
        worker.wait_log(f"doJob, appId:{job['appId']}, jobId:{job['jobId']}", timeout=DEADLINE)
    packet_filter.drop(relay_port, proxy_port)
    worker.wait_log("doJob finish:", count=len(jobs), timeout=DEADLINE)
    time.sleep(CUT_HOLD_S)
    proxy.kill()
    packet_filter.allow()
    proxy.start()
    for job in jobs:
        final = job_server.wait_final(job["jobId"], ARRIVAL_DEADLINE)
        assert (final.body["code"], final.body["attachment"]) == (JOB_SUCCESS, job["attachment"])
    assert job_server.connects >= 2
