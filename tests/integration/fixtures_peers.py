"""Fixtures that start the test peers (fake master, metadata service, proxy, job server).

The peers are real servers on loopback (and, inside the tests' network namespace, on the
cloud metadata address). TLS peers use a CA made once per test session; a test that talks
TLS to them gets that CA as the installation's trust store, pki/ca.pem.
"""
import json
import os
import signal
import socket
from dataclasses import dataclass
from pathlib import Path

import pytest

from certs import TestCA
from fake_master import FakeMaster, process_unit_model
from job_server import JobServer, JobSigner
from loop_thread import poll_until
from metadata_service import METADATA_ADDRESS, MetadataService
from socks5_proxy import Socks5Proxy

MASTER_AK = "AKTESTFLEET0001"
MASTER_SK = "sk-test-fleet-0001-secret"


@dataclass
class CaFiles:
    ca: TestCA
    ca_pem: Path
    server_cert: Path  # for localhost and 127.0.0.1
    server_key: Path


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory) -> CaFiles:
    directory = tmp_path_factory.mktemp("pki")
    ca = TestCA("tessera test CA")
    cert, key = ca.write_server_files(directory, names=("localhost",), ips=("127.0.0.1",))
    return CaFiles(ca, ca.write_ca(directory / "ca.pem"), cert, key)


@pytest.fixture
def trust_test_ca(install, test_ca) -> Path:
    """Makes the session's test CA the installation's trust store."""
    return test_ca.ca.write_ca(install.pki / "ca.pem")


def _peer_factory(build):
    """Yields make(*args, **kwargs), which starts the peer build(*args, **kwargs) gives; every
    peer it started stops when the fixture ends."""
    started = []

    def make(*args, **kwargs):
        peer = build(*args, **kwargs)
        started.append(peer.start())
        return peer

    yield make
    for peer in started:
        peer.stop()


@pytest.fixture
def master_factory(test_ca, trust_test_ca):
    """make(**kwargs) starts another fake master (same key pair unless given); all stop at
    the end of the test. Keyword arguments are those of FakeMaster."""

    def build(ak=MASTER_AK, sk=MASTER_SK, cert=None, key=None, **kwargs) -> FakeMaster:
        return FakeMaster(ak, sk, cert or test_ca.server_cert, key or test_ca.server_key,
                          **kwargs)

    yield from _peer_factory(build)


@pytest.fixture
def master(master_factory) -> FakeMaster:
    return master_factory()


@pytest.fixture
def socks_proxy_factory():
    """make(**kwargs) starts another SOCKS5 proxy; all stop at the end of the test."""
    yield from _peer_factory(Socks5Proxy)


@pytest.fixture
def socks_proxy(socks_proxy_factory) -> Socks5Proxy:
    return socks_proxy_factory()


@pytest.fixture(scope="session")
def job_signer() -> JobSigner:
    """The job servers' signing key, one per test session."""
    return JobSigner()


@pytest.fixture
def job_sign_key(install, job_signer) -> Path:
    """Makes the signer's public key the installation's job-signing key."""
    return job_signer.write_public(install.pki / "job_sign_pub.pem")


@pytest.fixture
def job_server_factory(test_ca, trust_test_ca, job_signer, job_sign_key):
    """make(**kwargs) starts another fake job server (TLS with the test CA, jobs signed with
    the installation's key); all stop at the end of the test. Keyword arguments are those of
    JobServer."""

    def build(cert=None, key=None, signer=None, **kwargs) -> JobServer:
        return JobServer(cert or test_ca.server_cert, key or test_ca.server_key,
                         signer=signer or job_signer, **kwargs)

    yield from _peer_factory(build)


@pytest.fixture
def job_server(job_server_factory) -> JobServer:
    return job_server_factory()


def name_job_servers(master, *servers) -> None:
    """Makes the master's heartbeat answers name these job servers (JobServer objects or
    (host, port) pairs) as its process unit."""
    master.process_unit = process_unit_model(getattr(s, "address", s) for s in servers)


LINK_SN = {"agent_id": "agent-link-0001", "crc": "0123456789abcdef0123456789abcdef"}


class LinkedWorker:
    """The worker of an installation, started directly with an sn file, so that it reports to
    its master at once and links to the job servers the master names."""

    LOG = "agent.log"

    def __init__(self, install, agent_id: str):
        self.install, self.agent_id = install, agent_id
        self.proc = None

    def start(self) -> "LinkedWorker":
        self.proc = self.install.start("tesserad", env={"agent_mode": "server"})
        return self

    def log(self) -> str:
        return self.install.log_text(self.LOG)

    def count(self, text: str) -> int:
        return self.log().count(text)

    def wait_log(self, text: str, count: int = 1, timeout: float = 60) -> None:
        try:
            wait_until(lambda: self.count(text) >= count, timeout, what=repr(text))
        except TimeoutError as e:
            raise AssertionError(f"{e}; the worker's log holds:\n{self.log()}") from None

    def conf_text(self) -> str:
        return self.install.conf_file.read_bytes().decode(errors="replace")


@pytest.fixture
def linked_worker(install, master, job_server, job_sign_key, daemon):
    """start(servers=(job_server,), proxies=(), **conf) names the job servers in the master's
    heartbeat answers, writes the configuration and sn file and starts the worker; it connects
    to a job server about 6 s later. The worker and its jobs end with the test."""

    def start(servers=None, proxies=(), **conf) -> LinkedWorker:
        name_job_servers(master, *(servers if servers is not None else (job_server,)))
        write_agent_conf(install, [master], proxies, local_listen_port=free_port(), **conf)
        install.sn_file.write_text(json.dumps(LINK_SN, indent=3))
        return LinkedWorker(install, LINK_SN["agent_id"]).start()

    return start


@pytest.fixture
def metadata_service(in_netns) -> MetadataService:
    """The cloud metadata service on its fixed address; needs the tests' network namespace."""
    if not in_netns:
        pytest.skip("the metadata address needs the tests' network namespace (run as root)")
    service = MetadataService(METADATA_ADDRESS, 80).start()
    yield service
    service.stop()


def write_agent_conf(install, masters=(), proxies=(), ak=MASTER_AK, sk=MASTER_SK, **extra):
    """Writes tesserad.conf for a daemon that registers with the given masters (FakeMaster
    objects or URLs) through the given proxies (Socks5Proxy objects or host:port texts)."""
    keys = {}
    if masters:
        keys["master"] = ",".join(getattr(m, "url", m) for m in masters)
    if proxies:
        keys["proxy"] = ",".join(getattr(p, "address", p) for p in proxies)
    keys["ak"] = ak
    keys["sk"] = sk
    keys.update(extra)
    install.write_conf(**keys)


def installed_processes(install):
    """Pids of running processes whose program lies in the installation."""
    pids = []
    bin_dir = str(install.bin.resolve()) + "/"
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            exe = os.readlink(entry / "exe")
        except OSError:
            continue
        if exe.startswith(bin_dir):
            pids.append(int(entry.name))
    return pids


@pytest.fixture
def daemon(install):
    """start(*args, env=None, pass_fds=()) starts the installation's tesserad as the service
    would (the watchdog). At the end of the test every process of the installation is killed, the
    watchdog's children included (each child leads its own process group)."""

    def start(*args, env=None, pass_fds=()):
        return install.start("tesserad", *args, env=env, pass_fds=pass_fds)

    yield start
    install.stop_all()
    for pid in installed_processes(install):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def free_port() -> int:
    """A loopback port that is free now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=30.0, interval=0.05, what="condition"):
    """Polls condition() until it gives a true value, which is returned."""
    return poll_until(condition, timeout, interval, what)
