"""The worker's link to a job server: it connects to the job server that its master names,
sends its heartbeat, reconnects when the job server drops it or sends a broken frame, goes
through a SOCKS5 proxy when proxies are configured, and refuses a job server whose
certificate is not for its name. Each connection starts 6 s or more after the worker (or the
last disconnection), so the deadlines are generous."""
import pytest

from fixtures_peers import LINK_SN
from job_server import MSG_SERVER_HB

DEADLINE = 90


def test_connects_and_sends_heartbeat(linked_worker, job_server):
    worker = linked_worker()
    beat = job_server.wait_heartbeats(1, DEADLINE)[0]
    assert beat.pub_head["agentId"] == LINK_SN["agent_id"]
    assert beat.body_len == 0 and beat.mid_len == 0
    assert job_server.protocols == ["ws_tlv"]
    worker.wait_log("Connect ok")
    worker.wait_log("do first heart beat, intv:")
    # The heartbeat answer came back and was read.
    worker.wait_log(f"[Server->Agent] agent recv [{MSG_SERVER_HB},{beat.msg_id},")
    assert f"server_connected=[127.0.0.1:{job_server.port}]\r\n" in worker.conf_text()


def test_reconnects_after_the_job_server_drops_it(linked_worker, job_server):
    worker = linked_worker()
    job_server.wait_heartbeats(1, DEADLINE)
    job_server.drop()
    worker.wait_log("Disconnected", timeout=DEADLINE)
    # A new connection starts its heartbeats again with an immediate first one.
    job_server.wait_heartbeats(2, DEADLINE)
    assert job_server.connects == 2
    assert worker.count("do first heart beat, intv:") == 2


@pytest.mark.parametrize("kind, line", [
    ("short", "recv:19<20"),
    ("magic", "magicNumber wrong! 4660"),
    ("too_long", "package too long(size:10485761)!"),
    ("truncated", "already recv:22, should recv:120"),
])
def test_reconnects_after_a_broken_frame(linked_worker, job_server, kind, line):
    worker = linked_worker()
    job_server.wait_heartbeats(1, DEADLINE)
    job_server.send_malformed(kind)
    worker.wait_log(line, timeout=DEADLINE)
    job_server.wait_heartbeats(2, DEADLINE)
    assert job_server.connects == 2


def test_goes_through_the_socks5_proxy_and_checks_the_job_servers_name(
        linked_worker, job_server_factory, socks_proxy, test_ca, tmp_path):
    # The job server's certificate names only its own address, not the loopback address the
    # link's library connects to: the link must verify the job server's name.
    cert, key = test_ca.ca.write_server_files(tmp_path, "jobs", names=(), ips=("127.0.0.2",))
    server = job_server_factory(cert=cert, key=key, host="127.0.0.2")
    worker = linked_worker(servers=(server,), proxies=(socks_proxy,))
    server.wait_heartbeats(1, DEADLINE)
    targets = [(c.host, c.port, c.reply) for c in socks_proxy.seen()]
    assert ("127.0.0.2", server.port, 0) in targets
    assert (f"server_connected=[127.0.0.2:{server.port},{socks_proxy.address}]\r\n"
            in worker.conf_text())


def test_a_refusing_proxy_ends_the_attempt_and_the_link_tries_again(
        linked_worker, job_server, socks_proxy):
    socks_proxy.refused.add(job_server.address)
    worker = linked_worker(proxies=(socks_proxy,))
    worker.wait_log("socks5 connect refused (1)", count=2, timeout=DEADLINE)
    worker.wait_log("Connect error:", timeout=DEADLINE)
    assert job_server.connects == 0
    socks_proxy.refused.clear()
    job_server.wait_heartbeats(1, DEADLINE)


def test_refuses_a_job_server_certificate_for_another_name(
        linked_worker, job_server_factory, test_ca, tmp_path):
    cert, key = test_ca.ca.write_server_files(tmp_path, "other", names=("other.test",), ips=())
    server = job_server_factory(cert=cert, key=key)
    worker = linked_worker(servers=(server,))
    worker.wait_log("Connect error:", count=2, timeout=DEADLINE)
    assert server.connects == 0
    assert server.heartbeats() == []
    assert worker.count("Connect ok") == 0
