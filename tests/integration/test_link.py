"""The worker's link to a job server: it connects to the job server that its master names,
sends its heartbeat, reconnects when the job server drops it or sends a broken frame, goes
through a SOCKS5 proxy when proxies are configured, and refuses a job server whose
certificate is not for its name. Each connection starts 6 s or more after the worker (or the
last disconnection), so the deadlines are generous."""
import json
import os
import re
import signal
import time

import pytest

from certs import TestCA
from fake_clock import FakeClock
from fake_master import proxy_region_model
from fixtures_peers import (LINK_SN, LinkedWorker, free_port, name_job_servers, wait_until,
                            write_agent_conf)
from job_server import JOB_SUCCESS, MSG_SERVER_HB, encode_frame

DEADLINE = 90
# The master reporter's heartbeat comes every 90 s of the worker's clock.
MASTER_HB_STEP = 100
# A frame that the connection takes nothing of for this long gives the connection up.
STALL_BOUND = 60


@pytest.fixture
def clocked_worker(install, master, job_server, job_sign_key, daemon, tmp_path):
    """start() starts a linked worker (as linked_worker does, without proxies) on a wall clock
    of its own; gives the worker and its clock."""

    def start():
        name_job_servers(master, job_server)
        write_agent_conf(install, [master], local_listen_port=free_port())
        install.sn_file.write_text(json.dumps(LINK_SN, indent=3))
        clock = FakeClock(tmp_path)
        worker = LinkedWorker(install, LINK_SN["agent_id"])
        worker.proc = install.start("tesserad", env={"agent_mode": "server", **clock.env()})
        return worker, clock

    return start


def output_of(job_server, job_id):
    """The job's output: whether it came as progress first or in the final, joined."""
    return "".join(f.body["message"] for f in job_server.results(job_id))


def runs_a_job(job_server, text):
    job = job_server.job(f"echo {text}\n", "BAT")
    job_server.push_job(job)
    final = job_server.wait_final(job["jobId"], DEADLINE).body
    assert final["code"] == JOB_SUCCESS
    assert output_of(job_server, job["jobId"]) == f"{text}\n"


def test_connects_and_sends_heartbeat(linked_worker, job_server):
    worker = linked_worker()
    beat = job_server.wait_heartbeats(1, DEADLINE)[0]
    assert beat.pub_head["agentId"] == LINK_SN["agent_id"]
    assert beat.body_len == 0 and beat.mid_len == 0
    assert job_server.protocols == ["ws_tlv"]
    worker.wait_log("Connect ok")
    # The frame tracker follows the link's reads.
    assert worker.count("frame tracker saw no handshake answer") == 0
    worker.wait_log("do first heart beat, intv:")
    # The heartbeat answer came back and was read.
    worker.wait_log(f"[Server->Agent] agent recv [{MSG_SERVER_HB},{beat.msg_id},")
    assert f"server_connected=[127.0.0.1:{job_server.port}]\r\n" in worker.conf_text()


def test_reconnects_after_the_job_server_drops_it(linked_worker, job_server):
    worker = linked_worker()
    job_server.wait_heartbeats(1, DEADLINE)
    job_server.drop()
    worker.wait_log("Disconnected", timeout=DEADLINE)
    # Why the link ended is said too: as the library saw the close, or as the link found the
    # job server gone before it wrote what waits for acknowledgement.
    wait_until(lambda: worker.count("link closed") + worker.count("job server gone") > 0,
               DEADLINE, what="why the link ended")
    # A new connection starts its heartbeats again with an immediate first one.
    job_server.wait_heartbeats(2, DEADLINE)
    assert job_server.connects == 2
    assert worker.count("do first heart beat, intv:") == 2


def test_a_configuration_it_will_not_read_is_kept_whole_on_reconnect(linked_worker, job_server,
                                                                     install):
    """Each connection stores server_connected; a configuration that has become a symbolic link
    (which the programs never follow) is left as it is, master, ak and sk still in it."""
    worker = linked_worker()
    job_server.wait_heartbeats(1, DEADLINE)
    kept = install.conf / "kept.conf"
    install.conf_file.rename(kept)
    install.conf_file.symlink_to(kept)
    text = kept.read_bytes()
    job_server.drop()
    job_server.wait_heartbeats(2, DEADLINE)
    worker.wait_log("rewrite of config key server_connected= refused, the file is kept as it is",
                    timeout=DEADLINE)
    assert install.conf_file.is_symlink()
    assert kept.read_bytes() == text
    assert sorted(p.name for p in install.conf.iterdir()) == ["kept.conf", "tesserad.conf"]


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


@pytest.mark.parametrize("kind, reason", [
    # The job server is named by its address.
    ("other_name", "IP address mismatch"),
    ("other_ca", "unable to get local issuer certificate"),
    ("expired", "certificate has expired"),
])
def test_refuses_a_job_server_certificate_and_says_why(
        linked_worker, job_server_factory, test_ca, tmp_path, kind, reason):
    if kind == "other_name":
        cert, key = test_ca.ca.write_server_files(tmp_path, "other", names=("other.test",),
                                                  ips=())
    elif kind == "other_ca":
        cert, key = TestCA("another CA").write_server_files(tmp_path, "other")
    else:
        cert, key = test_ca.ca.write_server_files(tmp_path, "other", expired=True)
    server = job_server_factory(cert=cert, key=key)
    worker = linked_worker(servers=(server,))
    worker.wait_log("Connect error:", count=2, timeout=DEADLINE)
    assert worker.count(f"(certificate verify failed: {reason})") == 2
    assert server.connects == 0
    assert server.heartbeats() == []
    assert worker.count("Connect ok") == 0


def test_a_frame_of_ten_mebibytes_arrives_whole(linked_worker, job_server):
    worker = linked_worker()
    job_server.wait_heartbeats(1, DEADLINE)
    body = b"x" * (10485760 - 20)
    job_server.send_raw(encode_frame(MSG_SERVER_HB, 77, b"", body))
    worker.wait_log(f"agent recv [{MSG_SERVER_HB},77,0,0,{len(body)}]", timeout=DEADLINE)
    assert worker.count("Disconnected") == 0
    assert job_server.connects == 1


# Every message of the job echoes it: each frame is far more than the system's buffers take,
# and the library holds the rest while the job server reads nothing.
HELD_ATTACHMENT = "a" * 9500000


def push_a_job_the_job_server_does_not_read(worker, job_server, script="echo done\n"):
    """Once worker's link is up, has the job server stop reading its connection and pushes a
    job of script whose messages each carry HELD_ATTACHMENT. Gives the job."""
    job_server.wait_heartbeats(1, DEADLINE)
    job_server.stop_reading_sockets()
    job = job_server.job(script, "BAT", attachment=HELD_ATTACHMENT, timeout=600)
    job_server.push_job(job)
    return job


def assert_whole_once_on_the_second_connection(job_server, job, output="done\n"):
    final = job_server.wait_final(job["jobId"], DEADLINE)
    assert final.connection == 2
    assert (final.body["code"], final.body["attachment"]) == (JOB_SUCCESS, HELD_ATTACHMENT)
    assert [f.body["code"] for f in job_server.results(job["jobId"])].count(JOB_SUCCESS) == 1
    assert output_of(job_server, job["jobId"]) == output


def test_a_frame_the_library_held_at_a_reset_goes_whole_on_the_next_connection(
        linked_worker, job_server):
    # Room for the sanitizers' overhead, so that no self check intervenes.
    worker = linked_worker(max_mem_use=1 << 30)
    job = push_a_job_the_job_server_does_not_read(worker, job_server)
    worker.wait_log("doJob finish:", timeout=DEADLINE)
    # The frame goes to the library within a pass.
    time.sleep(8)
    job_server.drop()
    assert_whole_once_on_the_second_connection(job_server, job)
    # The drop alone ended a connection. (The worker's log counts attempts that never came up
    # too: a busy job server may leave the handshake of one past its time.)
    assert job_server.connects == 2


def test_a_frame_the_job_server_takes_nothing_of_closes_the_link_and_goes_whole_on_the_next(
        linked_worker, job_server):
    """Once the connection has taken no byte of a frame for 60 s, the link gives the
    connection up, and the next one carries the frame whole, once. The given-up connection
    ends with a reset, and a job server that reads it again gets no more than the system had
    taken when the link gave it up: neither what the system held is delivered after an
    orderly end, nor the library's part of the frame flushed before the close."""
    worker = linked_worker(max_mem_use=1 << 30)
    job = push_a_job_the_job_server_does_not_read(worker, job_server)
    # Nothing is acknowledged for the last minute before the link gives up: what the system
    # has taken stays as it is then, and the largest count seen is that.
    taken = 0

    def given_up():
        nonlocal taken
        taken = max(taken, job_server.taken_by_agent_system(1) or 0)
        return worker.count("send stalled ") > 0

    # The bound runs from the last byte taken, after the job ran.
    wait_until(given_up, STALL_BOUND + DEADLINE, what="the link to give the connection up")
    stalled = re.findall(r"send stalled (\d+) s, close", worker.log())
    assert len(stalled) == 1 and int(stalled[0]) >= STALL_BOUND, stalled
    end, received = job_server.read_beneath(1)
    assert end == "reset"
    assert received <= taken
    assert_whole_once_on_the_second_connection(job_server, job)


# The library's own hang-up of a connection that stays unwritable comes some 300 s on; the
# link's own bound of 60 s without an acknowledged byte comes well before it.
LIBRARY_HANG_UP = 300


def test_results_the_job_server_never_acknowledges_close_the_link_and_it_connects_again(
        linked_worker, job_server):
    """A job server that reads nothing while some 30 results of 200 kB to 1 MB each pile up:
    the system may have taken the last frame of a pass whole, with the library holding none of
    it and no writeable event to come. Once the job server has acknowledged nothing for 60 s
    while bytes wait, the link gives the connection up and connects again."""
    worker = linked_worker(max_mem_use=1 << 30)
    job_server.wait_heartbeats(1, DEADLINE)
    job_server.stop_reading_sockets()
    count = 30
    sizes = [200000 + i * 800000 // (count - 1) for i in range(count)]
    job_server.push_jobs(job_server.job("exit 0\n", "BAT", attachment="r" * size, timeout=600)
                         for size in sizes)
    worker.wait_log("send stalled ", timeout=LIBRARY_HANG_UP // 2)
    assert re.findall(r"send stalled (\d+) s, close", worker.log()) != []
    # The new connection is read again: its first heartbeat arrives.
    job_server.wait(lambda: any(f.connection == 2 for f in job_server.heartbeats()),
                    DEADLINE, "a heartbeat on the second connection")
    assert job_server.connects >= 2
    worker.wait_log("Disconnected", timeout=DEADLINE)


def test_finals_the_job_server_had_not_acknowledged_when_the_link_closed_go_on_the_next(
        linked_worker, job_server):
    """Finals that the system took whole but the job server's side had not acknowledged when
    the connection ended go again on the next one: none is lost (a job server may see one
    twice)."""
    worker = linked_worker(max_mem_use=1 << 30)
    job_server.wait_heartbeats(1, DEADLINE)
    job_server.stop_reading_sockets()
    # A final past what the job server's side takes in (its socket's receive window and its
    # TLS layer's buffer, some hundreds of KiB) that sits whole in the worker's send buffer
    # (a few MiB); three small ones behind it; then one the library holds part of.
    jobs = [job_server.job("exit 0\n", "BAT", attachment="f" * 2000000, timeout=600)]
    jobs += [job_server.job("echo small\n", "BAT", timeout=600) for _ in range(3)]
    for number, job in enumerate(jobs, 1):
        job_server.push_job(job)
        worker.wait_log("doJob finish:", count=number, timeout=DEADLINE)
    held = push_a_job_the_job_server_does_not_read(worker, job_server)
    worker.wait_log("send stalled ", timeout=STALL_BOUND + DEADLINE)
    assert_whole_once_on_the_second_connection(job_server, held)
    for job in jobs:
        final = job_server.wait_final(job["jobId"], DEADLINE)
        assert final.body["code"] == JOB_SUCCESS
    assert output_of(job_server, jobs[1]["jobId"]).startswith("small\n")


def test_a_final_the_library_held_reaches_the_job_server_after_the_worker_is_killed(
        install, master, job_server, job_sign_key, daemon):
    name_job_servers(master, job_server)
    # Room for the sanitizers' overhead, so that no self check intervenes.
    write_agent_conf(install, [master], local_listen_port=free_port(), max_mem_use=1 << 30)
    install.sn_file.write_text(json.dumps(LINK_SN, indent=3))
    daemon()
    worker = LinkedWorker(install, LINK_SN["agent_id"])
    # The final result is the job's only message.
    job = push_a_job_the_job_server_does_not_read(worker, job_server, "exit 0\n")
    worker.wait_log("doJob finish:", timeout=DEADLINE)
    [pid] = re.findall(r"agent\(server\) start ok, pid:(\d+)",
                       install.log_text("agent_daemon.log"))
    os.kill(int(pid), signal.SIGKILL)
    # The watchdog starts another worker, which sends it.
    assert_whole_once_on_the_second_connection(job_server, job, output="")
    wait_until(lambda: not list((install.root / "spool").iterdir()), DEADLINE,
               what="the disk part to empty")


@pytest.mark.parametrize("announced, sent, line", [
    # Refused at its header, without waiting for the 64 MiB.
    (64 << 20, 1 << 20, "package too long(size:"),
    # Within the bound but stopped part-way: given up after a while.
    (4096, 1000, "already recv:"),
    # Trickled a byte every 5 s: each byte is progress, but the message as a whole has only
    # about 30 s (it would take 5 hours).
    (4096, "trickled", "already recv:"),
    # A frame header begun and never finished: no payload is announced yet.
    (0, bytes([0x82, 127, 0, 0, 0]), "already recv:0, should recv:0"),
    # A ping's first byte alone: a control frame's header under way holds the link as well.
    (0, bytes([0x89]), "already recv:0, should recv:0"),
    # A TLS record begun and never finished: nothing reaches the websocket layer.
    (0, "record", "already recv:0, should recv:0"),
    # Only a TLS record's header: no byte of the record is left pending in the TLS layer.
    (0, "record header", "already recv:0, should recv:0"),
])
def test_a_message_that_can_never_complete_closes_the_link_and_later_jobs_run(
        linked_worker, job_server, announced, sent, line):
    worker = linked_worker()
    job_server.wait_heartbeats(1, DEADLINE)
    if sent == "trickled":
        job_server.trickle_message(announced, every=5)
    elif isinstance(sent, bytes):
        job_server.write_websocket(sent)
    elif sent in ("record", "record header"):
        job_server.send_partial_record(body=0 if sent == "record header" else 1)
    else:
        job_server.send_partial_message(announced, sent)
    worker.wait_log(line, timeout=DEADLINE)
    # A new connection, whose first heartbeat shows the link reads and writes again.
    job_server.wait_heartbeats(2, DEADLINE)
    assert job_server.connects == 2
    runs_a_job(job_server, "after-the-broken-message")


def test_reconnects_through_the_new_proxy_when_its_own_leaves_the_list(
        clocked_worker, master, job_server, socks_proxy):
    worker, clock = clocked_worker()
    job_server.wait_heartbeats(1, DEADLINE)
    assert socks_proxy.seen() == []
    # The next master heartbeat brings a proxy list without the link's (direct) way.
    master.proxy_region = proxy_region_model([(17, "127.0.0.1", socks_proxy.port)],
                                             region_id=5)
    clock.advance(MASTER_HB_STEP)
    worker.wait_log("will reconnect to server...", timeout=DEADLINE)
    # The advanced clock may bring a heartbeat on the old connection too: wait for the new one.
    job_server.wait(lambda: any(f.connection == 2 for f in job_server.heartbeats()),
                    DEADLINE, "a heartbeat on the second connection")
    assert job_server.connects == 2
    assert (job_server.host, job_server.port, 0) in [
        (c.host, c.port, c.reply) for c in socks_proxy.seen()]
    assert (f"server_connected=[127.0.0.1:{job_server.port},{socks_proxy.address}]\r\n"
            in worker.conf_text())
    worker.wait_log("do first heart beat, intv:", count=2)


def test_a_message_in_fragments_arrives_whole_and_leaves_nothing_under_way(
        linked_worker, job_server):
    worker = linked_worker()
    job_server.wait_heartbeats(1, DEADLINE)
    frame = encode_frame(MSG_SERVER_HB, 78, b"", b"in fragments")
    # An empty first fragment, two with the frame's halves, an empty final one.
    job_server.write_websocket(bytes([0x02, 0, 0x00, 10]) + frame[:10] +
                               bytes([0x00, len(frame) - 10]) + frame[10:] + bytes([0x80, 0]))
    worker.wait_log(f"agent recv [{MSG_SERVER_HB},78,0,0,12]", timeout=DEADLINE)
    # Beyond the 30 s a message under way is given: the first connection still serves.
    time.sleep(40)
    runs_a_job(job_server, "after-the-fragments")
    assert job_server.connects == 1
    assert worker.count("already recv") == 0
