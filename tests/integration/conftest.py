"""Shared fixtures: a fresh installation of the built programs for each test."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest_plugins = ["fixtures_peers"]

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "peers"))
sys.path.insert(0, str(HERE))

STAGE = Path(os.environ.get("TESSERA_STAGE", "")) if os.environ.get("TESSERA_STAGE") else None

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
