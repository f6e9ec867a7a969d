"""What the benchmark scripts share: their private PID and network namespaces, a free loopback
port, percentiles, a process's peak memory, and a worker linked to the fake job server.

Run as a program, runs its arguments as bench/idle.sh does: bench_support.py CMD [ARGS...]
(contain)."""
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


# Seconds that a bench interrupted (SIGINT, SIGTERM, SIGHUP) has to end in order before all of
# it is killed.
INTERRUPT_GRACE_S = 20


def _die_with_parent():
    """In a new child before its program starts: SIGKILL once the process that started it
    ends, however."""
    import ctypes
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)


def _first_process_of(unshare_pid: int) -> int:
    """The process that unshare started in the new PID namespace (its only child); 0 before it
    runs."""
    try:
        children = Path(f"/proc/{unshare_pid}/task/{unshare_pid}/children").read_text().split()
    except OSError:
        return 0
    return int(children[0]) if children else 0


def contain(argv) -> None:
    """Runs argv as the first process of a PID namespace of its own, inside a private network
    namespace (tests/peers/in_private_netns.sh), and exits with its exit code. Everything a
    bench starts ends with that first process, however it ends: the system kills the rest of a
    PID namespace with it. SIGINT, SIGTERM or SIGHUP here reach it as SIGTERM; what has not
    ended INTERRUPT_GRACE_S seconds later is killed. This process killed, so is all of it."""
    env = dict(os.environ, TESSERA_BENCH_CONTAINED="1")
    cmd = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
           str(ROOT / "tests/peers/in_private_netns.sh"), *argv]
    # A session of its own: a terminal's Ctrl-C reaches it once, through here.
    proc = subprocess.Popen(cmd, env=env, preexec_fn=_die_with_parent, start_new_session=True)
    interrupted = []

    def on_signal(signum, _frame):
        if not interrupted:
            interrupted.append(signum)
            first = _first_process_of(proc.pid)
            if first:
                try:
                    os.kill(first, signal.SIGTERM)
                except OSError:
                    pass
            print(f"bench: signal {signum}: ending what it started", file=sys.stderr, flush=True)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    while True:
        try:
            rc = proc.wait(timeout=INTERRUPT_GRACE_S if interrupted else None)
            break
        except subprocess.TimeoutExpired:
            # Its first process killed, the system kills the rest of its namespace.
            proc.kill()
    if interrupted:
        sys.exit(128 + interrupted[0])
    sys.exit(rc if rc >= 0 else 128 - rc)


def _interrupt(_signum, _frame):
    raise KeyboardInterrupt


def _report_interrupt(kind, value, traceback):
    if issubclass(kind, KeyboardInterrupt):
        print("bench: interrupted", file=sys.stderr)
    else:
        sys.__excepthook__(kind, value, traceback)


def run_in_private_netns(script: str) -> None:
    """Runs script again as the first process of a PID namespace of its own (contain) unless it
    already is one, so that nothing it starts outlives it; then makes the test peers
    importable. The worker's requests (the cloud metadata address among them) stay on this
    machine: the namespace has a private network of its own."""
    if os.environ.get("TESSERA_BENCH_CONTAINED") != "1":
        contain(["/usr/bin/python3", script, *sys.argv[1:]])
    # The first process of a PID namespace gets only the signals it handles.
    signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGHUP, _interrupt)
    sys.excepthook = _report_interrupt
    sys.path.insert(0, str(ROOT / "tests/peers"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def memory_kb(pid: int, key: str) -> int:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


class PeakSampler:
    """Keeps the highest VmHWM of pid seen, so that a worker that ended still has a figure."""

    def __init__(self, pid: int):
        self.pid, self.peak_kb, self._stop = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.1):
            self.peak_kb = max(self.peak_kb, memory_kb(self.pid, "VmHWM"))

    def stop(self) -> int:
        self._stop.set()
        self._thread.join()
        self.peak_kb = max(self.peak_kb, memory_kb(self.pid, "VmHWM"))
        return self.peak_kb


AK, SK = "AKBENCH0001", "sk-bench-0001-secret"
SN = {"agent_id": "agent-bench-0001", "crc": "0123456789abcdef0123456789abcdef"}


class LinkedWorker:
    """An installation of build under work with the fake master and job server, and its
    worker started with the default configuration; stop() ends them all. Needs the peers to be
    importable (run_in_private_netns)."""

    def __init__(self, build: Path, work: Path, **conf):
        from certs import TestCA
        from fake_master import FakeMaster, process_unit_model
        from job_server import JobServer, JobSigner
        work.mkdir(parents=True, exist_ok=True)
        self.inst = work / "tesserad"
        self.peers, self.proc = [], None
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(self.inst)],
                       check=True, stdout=subprocess.DEVNULL)
        for sub in ("conf", "log", "tmp", "pki"):
            (self.inst / sub).mkdir(exist_ok=True)
        ca = TestCA("tessera bench CA")
        cert, key = ca.write_server_files(work, names=("localhost",), ips=("127.0.0.1",))
        ca.write_ca(self.inst / "pki/ca.pem")
        signer = JobSigner()
        signer.write_public(self.inst / "pki/job_sign_pub.pem")
        master = FakeMaster(AK, SK, cert, key)
        self.master = master
        self.peers.append(master.start())
        self.server = JobServer(cert, key, signer=signer)
        self.peers.append(self.server.start())
        master.process_unit = process_unit_model([self.server.address])
        self.port = free_port()
        keys = {"master": master.url, "ak": AK, "sk": SK, "local_listen_port": self.port, **conf}
        (self.inst / "conf/tesserad.conf").write_bytes(
            "".join(f"{k}={v}\r\n" for k, v in keys.items()).encode())
        (self.inst / "tesserad.sn").write_text(json.dumps(SN))

    def start(self) -> "LinkedWorker":
        env = dict(os.environ, agent_mode="server")
        self.proc = subprocess.Popen([str(self.inst / "bin/tesserad")], env=env,
                                     cwd=str(self.inst), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        return self

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for peer in self.peers:
            peer.stop()


@contextlib.contextmanager
def linked_worker(build: Path, prefix: str, prepare=None, **conf):
    """A LinkedWorker in a fresh temporary directory, its link to the job server up; all of it
    goes at the end. prepare, when given, is called with the LinkedWorker before the worker
    starts (to set the master's answers, for instance)."""
    from loop_thread import poll_until
    work = Path(tempfile.mkdtemp(prefix=prefix))
    linked = None
    try:
        linked = LinkedWorker(build, work, **conf)
        if prepare is not None:
            prepare(linked)
        linked.start()
        poll_until(lambda: linked.server.heartbeats(), 90, 0.05, "the worker's link")
        yield linked
    finally:
        if linked is not None:
            linked.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    contain(sys.argv[1:])
