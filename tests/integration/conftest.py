"""Shared fixtures: a fresh installation of the built programs for each test."""
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytest_plugins = ["fixtures_peers"]

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "peers"))
sys.path.insert(0, str(HERE))

STAGE = Path(os.environ.get("TESSERA_STAGE", "")) if os.environ.get("TESSERA_STAGE") else None
# The session runs in a process namespace of its own (tests/peers/in_private_netns.sh): every
# other process there was started by the session's tests.
OWN_PIDS = os.environ.get("TESSERA_PIDNS") == "1"

# For tests that measure the worker's resident memory: the sanitizers' shadow memory and
# quarantine make those figures meaningless.
memory_figures = pytest.mark.skipif(os.environ.get("TESSERA_SANITIZED") == "1",
                                    reason="resident memory is not the program's own here")


class Installation:
    """A temporary installation: bin/, conf/, log/, tmp/, pki/ under one root."""

    def __init__(self, root: Path):
        self.root = root
        self.bin = root / "bin"
        self.conf = root / "conf"
        self.log = root / "log"
        self.tmp = root / "tmp"
        self.pki = root / "pki"
        self.processes = []

    def program(self, name: str) -> str:
        return str(self.bin / name)

    @property
    def conf_file(self) -> Path:
        return self.conf / "tesserad.conf"

    @property
    def sn_file(self) -> Path:
        return self.root / "tesserad.sn"

    def write_conf(self, **keys) -> None:
        """Writes tesserad.conf with CR LF line ends, keys in the given order."""
        text = "".join(f"{k}={v}\r\n" for k, v in keys.items())
        self.conf_file.write_bytes(text.encode())

    def run(self, name: str, *args, env=None, timeout=30, cwd=None):
        full_env = dict(os.environ)
        full_env.pop("agent_mode", None)
        if env:
            full_env.update(env)
        return subprocess.run([self.program(name), *args], capture_output=True, text=True,
                              env=full_env, timeout=timeout, cwd=cwd or str(self.root))

    def start(self, name: str, *args, env=None, pass_fds=()):
        """Starts a program in the background (handing it pass_fds); it is ended when the test
        ends."""
        full_env = dict(os.environ)
        full_env.pop("agent_mode", None)
        if env:
            full_env.update(env)
        proc = subprocess.Popen([self.program(name), *args], env=full_env, cwd=str(self.root),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True, pass_fds=pass_fds)
        self.processes.append(proc)
        return proc

    def log_text(self, name: str) -> str:
        path = self.log / name
        return path.read_text(errors="replace") if path.exists() else ""

    def stop_all(self) -> None:
        for proc in self.processes:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, 9)
                except ProcessLookupError:
                    pass
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()


@pytest.fixture
def install(tmp_path):
    if STAGE is None:
        pytest.skip("TESSERA_STAGE is not set: run through ctest or tests/integration/run.sh")
    root = tmp_path / "tesserad"
    shutil.copytree(STAGE, root, symlinks=True)
    for sub in ("conf", "log", "tmp", "pki"):
        (root / sub).mkdir(exist_ok=True)
    inst = Installation(root)
    yield inst
    inst.stop_all()


@pytest.fixture
def in_netns():
    """True when the tests run in their own network namespace (root): fixed ports are free."""
    return os.environ.get("TESSERA_NETNS") == "1"


def _interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


# TERM ends the session as INT does: the running test is ended as at its end, so that what it
# started stops before the session's namespace takes the rest.
signal.signal(signal.SIGTERM, _interrupt)


def _stat(pid: int):
    """(state, parent) of a process, None once it has gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


def _lies_in(pid: int, root: str) -> bool:
    """Whether the process's program, command line or working directory lies under root."""
    try:
        if os.readlink(f"/proc/{pid}/cwd").startswith(root):
            return True
        if os.readlink(f"/proc/{pid}/exe").startswith(root):
            return True
        return root in Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace")
    except OSError:
        return False


def leftover_processes(root: str):
    """Processes a test left running: in the session's own process namespace every one but the
    namespace's first process, pytest and pytest's ancestors; elsewhere those whose program,
    command line or working directory lies in the test's directory, root."""
    keep = {1, os.getpid()}
    pid = os.getppid()
    while pid > 1 and pid not in keep:
        keep.add(pid)
        stat = _stat(pid)
        pid = stat[1] if stat else 0
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in keep:
            continue
        stat = _stat(int(entry))
        if stat is None or stat[0] in "ZX":
            continue
        if OWN_PIDS or _lies_in(int(entry), root):
            found.append(int(entry))
    return found


@pytest.fixture(autouse=True)
def end_what_the_test_started(tmp_path):
    """After every other fixture of the test has ended: kills whatever the test left running (a
    job's shell, a program a job started, a daemon that left its session), so that none of it
    goes on into later tests or past the session, whether the test passed or not."""
    yield
    root = str(tmp_path.resolve())
    # What is killed may have started more meanwhile: until nothing is left. A busy host may
    # take long to end a process.
    deadline = time.monotonic() + 120
    while left := leftover_processes(root):
        if time.monotonic() > deadline:
            raise RuntimeError(f"processes left by the test could not be ended: {left}")
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
