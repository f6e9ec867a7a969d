"""The worker's reports to its masters: heartbeats that choose a master and bring job servers
and proxies, and hardware reports. The worker runs on a fake wall clock, so that a test brings
the next heartbeat (every 90 s) or hardware report (every hour) at once."""
import json
import os
import socket
import subprocess
import time

import pytest

from fake_clock import FakeClock
from fake_master import GARBAGE, process_unit_model, proxy_region_model
from fixtures_peers import LinkedWorker, free_port, wait_until, write_agent_conf

SN = {"agent_id": "agent-reports-0001", "crc": "0123456789abcdef0123456789abcdef"}
LOG = "agent.log"
HB_BODY_MEMBERS = {"agent_id", "host_name", "md5", "inner_ip", "version", "project_id"}
HW_BODY_MEMBERS = {"agent_id", "md5", "os", "os_release", "os_arch", "version", "cpu_core_num",
                   "cpu_model", "memory", "host_alias_name", "vpc_id"}


class Worker(LinkedWorker):
    """The worker of an installation, started directly, on a clock of its own."""

    def __init__(self, install, clock: FakeClock):
        super().__init__(install, SN["agent_id"])
        self.clock = clock
        self.started = None

    def start(self) -> "Worker":
        self.started = time.time()
        self.proc = self.install.start("tesserad", env={"agent_mode": "server",
                                                        **self.clock.env()})
        return self

    def wait_log(self, text: str, count: int = 1, timeout: float = 30) -> None:
        super().wait_log(text, count, timeout)

    def next_report(self, seconds: int, until: str) -> None:
        """Moves the clock on by seconds and waits for one more line until."""
        before = self.count(until)
        self.clock.advance(seconds)
        self.wait_log(until, before + 1)

    def next_heartbeat(self, until: str = "do HB ok") -> None:
        self.next_report(100, until)


@pytest.fixture
def worker_factory(install, trust_test_ca, metadata_service, tmp_path):
    """make(masters, proxies, start=True, **conf) writes the configuration and the sn file and starts the
    worker; the metadata service keeps the report bodies' cloud facts on this machine."""

    def make(masters, proxies=(), start=True, **conf) -> Worker:
        write_agent_conf(install, masters, proxies, local_listen_port=free_port(), **conf)
        install.sn_file.write_text(json.dumps(SN, indent=3))
        worker = Worker(install, FakeClock(tmp_path))
        return worker.start() if start else worker

    return make


def conf_text(install) -> str:
    return install.conf_file.read_bytes().decode()


def test_first_reports_carry_the_host_and_bring_servers_and_proxies(
        worker_factory, master, socks_proxy, metadata_service, install):
    master.process_unit = process_unit_model([("127.0.0.1", 33554), ("js.example", 0)])
    master.proxy_region = proxy_region_model([(17, "127.0.0.1", socks_proxy.port)],
                                             region_id=5)
    worker = worker_factory([master])
    conf_before = conf_text(install)

    # The first heartbeat, about 1 s after start, directly (no proxy configured).
    first = master.wait_for("heartbeat", 1, timeout=60)[0]
    # Due 1 s after the reporter was made, which is after the worker started (a busy machine
    # may make it later, never earlier).
    assert first.at - worker.started >= 1.0, first.at - worker.started
    assert first.signature_ok
    for header in ("tessera_api_client", "tessera_api_ts", "tessera_api_signature"):
        assert header in first.headers
    body = first.json
    assert set(body) == HB_BODY_MEMBERS, body
    assert body["agent_id"] == SN["agent_id"]
    assert body["md5"] == ""
    assert body["version"] == "1.0.2"
    assert body["host_name"] == socket.gethostname()
    assert body["project_id"] == metadata_service.document["project_id"]
    assert socks_proxy.seen() == []
    worker.wait_log("do HB ok")
    assert f"choose master ok, addr:[{master.url}]" in worker.log()

    # The answer's proxies are taken in and written to the configuration.
    assert conf_text(install) == conf_before + f"proxy=127.0.0.1:{socks_proxy.port}\r\n"

    # The first hardware report, about 10 s after start, to the chosen master.
    hardware = master.wait_for("hardware", 1, timeout=90)[0]
    assert hardware.at - worker.started >= 10.0, hardware.at - worker.started
    assert hardware.signature_ok
    hw = hardware.json
    assert set(hw) == HW_BODY_MEMBERS, hw
    assert hw["cpu_core_num"] == int(subprocess.check_output(["nproc", "--all"], text=True))
    meminfo = open("/proc/meminfo").read()
    mem_kb = int(next(l for l in meminfo.splitlines() if l.startswith("MemTotal:")).split()[1])
    assert hw["memory"] == mem_kb // 1024
    cpuinfo = open("/proc/cpuinfo").read().splitlines()
    model = next(l for l in cpuinfo if l.split(":")[0].strip() == "model name")
    assert hw["cpu_model"] == model.split(":", 1)[1].strip()
    assert hw["md5"] == ""
    assert hw["os_arch"] == "x86_64"
    assert hw["host_alias_name"] == metadata_service.document["name"]
    assert hw["vpc_id"] == metadata_service.document["meta"]["vpc_id"]
    worker.wait_log("do HW ok")

    # The next heartbeat echoes the md5 and, its direct master no longer being in the proxy
    # list, chooses again through the new proxy; its body is built before that choice.
    first_md5 = master.hb_md5
    master.hb_md5 = "hb-second"
    worker.next_heartbeat()
    second = master.requests_of("heartbeat")[1]
    assert second.json["md5"] == first_md5
    assert "proxy_host_id" not in second.json
    # (The link reaches the named job servers through the proxy too.)
    assert [(c.host, c.port) for c in socks_proxy.seen()
            if c.port == master.port] == [("127.0.0.1", master.port)]
    assert f"choose master ok, addr:[{master.url},127.0.0.1:{socks_proxy.port}]" in worker.log()

    # From then on the heartbeat names the proxy it comes through.
    worker.next_heartbeat()
    third = master.requests_of("heartbeat")[2]
    assert third.json["md5"] == "hb-second"
    assert third.json["proxy_host_id"] == 17
    assert worker.count("choose master ok") == 2

    # An hour on, the hardware report echoes its md5.
    worker.next_report(3600, "do HW ok")
    assert master.requests_of("hardware")[1].json["md5"] == master.hw_md5


def test_master_is_chosen_among_shuffled_master_and_proxy_pairs(
        worker_factory, master_factory, socks_proxy_factory):
    masters = [master_factory(), master_factory()]
    proxies = [socks_proxy_factory(), socks_proxy_factory()]
    for m in masters:
        m.modes["heartbeat"] = "refuse"
    worker = worker_factory(masters, proxies)
    pairs = {(p.port, m.port) for p in proxies for m in masters}

    # Every master refuses: each heartbeat tries the four pairs once, in a new order.
    orders = []
    for round_ in range(1, 7):
        if round_ == 1:
            worker.wait_log("no master availble...")
        else:
            worker.next_report(100, "[Agent->Master] HB ...")
        wait_until(lambda: sum(len(m.requests_of("heartbeat")) for m in masters) == 4 * round_,
                   20, what="four tries")
        seen = sorted((c.at, p.port, c.port) for p in proxies for c in p.seen())[-4:]
        assert {(pp, mp) for _, pp, mp in seen} == pairs
        orders.append([(pp, mp) for _, pp, mp in seen])
    assert len({tuple(o) for o in orders}) > 1, orders
    # The last refusal may reach the master before the worker has logged it.
    wait_until(lambda: worker.count("resp error! [") >= 24, 30, what="24 logged refusals")
    # The hardware report found no master: it posted nothing.
    worker.wait_log("[Agent->Master] HW ...")
    assert all(m.requests_of("hardware") == [] for m in masters)

    # The second master accepts: it is chosen, and its answer is the one handled.
    accepting, refusing = masters
    accepting.modes.pop("heartbeat")
    worker.next_heartbeat()
    assert f"choose master ok, addr:[{accepting.url},127.0.0." in worker.log()
    refused_before = len(refusing.requests_of("heartbeat"))
    worker.next_heartbeat()
    last = accepting.requests_of("heartbeat")[-1]
    assert last.json["md5"] == accepting.hb_md5
    assert len(refusing.requests_of("heartbeat")) == refused_before
    assert worker.count("choose master ok") == 1


def test_failed_or_garbled_heartbeats_drop_the_master_and_errors_keep_it(worker_factory,
                                                                          master):
    worker = worker_factory([master])
    worker.wait_log("do HB ok")
    steps = [
        # mode of the heartbeat, the line it gives, whether the next heartbeat chooses again
        ("drop", f"cannot post to {master.url}/v1/tessera-master/heartbeat/report , "
                 "rechoice another master...", True),
        ("garbage", f"HB response is not JSON...[{GARBAGE}]", True),
        ("error", "doHBResp failed", False),
    ]
    for mode, line, chooses_again in steps:
        chosen = worker.count("choose master ok")
        master.modes["heartbeat"] = mode
        worker.next_heartbeat(until=line)
        master.modes.pop("heartbeat")
        worker.next_heartbeat()
        assert worker.count("choose master ok") == chosen + (1 if chooses_again else 0), mode
    assert "HB failed! master resp error" in worker.log()

    # Failed hardware reports never drop the master either.
    for mode, line in (("garbage", f"HW response is not JSON...[{GARBAGE}]"),
                       ("error", "doHWResp failed"),
                       ("drop", "cannot post to master:")):
        chosen = worker.count("choose master ok")
        master.modes["hardware"] = mode
        worker.next_report(3600, line)
        master.modes.pop("hardware")
        worker.next_heartbeat()
        assert worker.count("choose master ok") == chosen, mode
    assert "HW failed! master resp error" in worker.log()


def test_changed_proxy_list_is_written_and_hostile_hosts_are_refused(
        worker_factory, master, socks_proxy_factory, install):
    old, new = socks_proxy_factory(), socks_proxy_factory()
    master.proxy_region = proxy_region_model([
        (21, "127.0.0.1\r\nmaster=https://evil.example", new.port),
        (22, "127.0.0.1,10.0.0.1", new.port),
        (23, "127.0.0.1", 70000),
        (24, "127.0.0.1", new.port),
    ], region_id=9)
    worker = worker_factory([master], [old], start=False)
    # An operator's comment and order stay as they are.
    text = conf_text(install).replace("proxy=", "# site proxies\r\nproxy=")
    install.conf_file.write_bytes(text.encode())
    worker.start()

    worker.wait_log("do HB ok")
    assert [(c.host, c.port) for c in old.seen()] == [("127.0.0.1", master.port)]
    assert conf_text(install) == text.replace(f"proxy=127.0.0.1:{old.port}\r\n",
                                              f"proxy=127.0.0.1:{new.port}\r\n")
    assert "evil" not in conf_text(install)
    assert worker.count("skip proxy with bad address") == 3
    assert "\nmaster=https://evil" not in worker.log()

    # The master's proxy went: the next heartbeat chooses again, through the new proxy, while
    # the hardware report that comes due first still finds the old master. The same list
    # again leaves the file alone.
    inode = os.stat(install.conf_file).st_ino
    worker.next_heartbeat()
    assert [(c.host, c.port) for c in new.seen()] == [("127.0.0.1", master.port)]
    assert master.requests_of("hardware")
    assert [(c.host, c.port) for c in old.seen()] == [("127.0.0.1", master.port)] * 2
    worker.next_heartbeat()
    assert master.requests_of("heartbeat")[-1].json["proxy_host_id"] == 24
    assert os.stat(install.conf_file).st_ino == inode


def test_answers_with_line_breaks_cannot_forge_log_lines(worker_factory, master):
    forged = "bad answer\r\n2026-01-01 00:00:00.000 [INFO] forged line"
    worker = worker_factory([master])
    worker.wait_log("do HB ok")
    master.answers["hardware"] = forged
    worker.next_report(3600, "HW response is not JSON...[")
    master.answers["heartbeat"] = forged
    worker.next_heartbeat(until="HB response is not JSON...[")
    worker.next_heartbeat(until="resp error! [")  # choosing again, the master answers the same

    shown = "bad answer\\r\\n2026-01-01 00:00:00.000 [INFO] forged line"
    lines = worker.log().splitlines()
    for what in ("HW response is not JSON...[", "HB response is not JSON...[", "resp error! ["):
        assert any(what + shown + "]" in line for line in lines), what
    assert [line for line in lines if line.startswith("2026-01-01")] == []


def test_metadata_texts_that_are_no_utf8_reach_the_master_as_replacements(
        worker_factory, master, metadata_service):
    # Each byte that begins no character is one U+FFFD; the "(" after the lone lead byte stays.
    metadata_service.raw = (b'{"uuid":"u-1","name":"h\xff\xfe\xc3(","project_id":"p-1",'
                            b'"enterprise_project_id":"e-1","meta":{"vpc_id":"v\x80"}}')
    worker = worker_factory([master])
    hardware = master.wait_for("hardware", 1, timeout=90)[0]
    assert hardware.json["host_alias_name"] == "h\ufffd\ufffd\ufffd("
    assert hardware.json["vpc_id"] == "v\ufffd"
    worker.wait_log("do HW ok")


def test_metadata_that_is_not_json_is_logged_escaped(worker_factory, master, metadata_service):
    metadata_service.raw = b"<html>\xff\xc2\x85\r\n2026-01-01 00:00:00.000 [INFO] forged</html>"
    worker = worker_factory([master])
    worker.wait_log("parse metadata failed:")
    lines = worker.log().splitlines()
    shown = ("parse metadata failed:<html>\\xff\\xc2\\x85\\r\\n"
             "2026-01-01 00:00:00.000 [INFO] forged</html>")
    assert any(line.endswith(shown) for line in lines), worker.log()
    assert [line for line in lines if line.startswith("2026-01-01")] == []
