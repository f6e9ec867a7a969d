"""A process namespace of its own for a test, so that what runs in it sees, counts and signals
only the processes of that test, never those of tests running beside it.

The test side is PidNamespace. Run as a program, this file is the namespace's first process:
it starts what the test asks for, signals it, lists the namespace's processes and collects
every process that ends in the namespace (also those whose parent ended first), keeping how
each ended. Requests and answers are JSON lines on its standard input and output; process ids
are those inside the namespace.
"""
import json
import os
import select
import subprocess
import sys
import time
from pathlib import Path

import pytest


class PidNamespace:
    """Test side: a fresh process namespace with its own /proc, inside the tests' network
    namespace. Everything in it ends when close() is called."""

    def __init__(self):
        self._init = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
             sys.executable, os.path.abspath(__file__)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def _call(self, **request):
        self._init.stdin.write(json.dumps(request) + "\n")
        self._init.stdin.flush()
        line = self._init.stdout.readline()
        if not line:
            raise RuntimeError("the namespace's first process ended")
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer["result"]

    def start(self, argv, env=None, cwd=None) -> int:
        """Starts argv with the test's environment (without agent_mode) updated by env;
        returns its id in the namespace."""
        full_env = dict(os.environ)
        full_env.pop("agent_mode", None)
        full_env.update(env or {})
        return self._call(op="start", argv=[str(a) for a in argv], env=full_env,
                          cwd=str(cwd) if cwd else None)

    def signal(self, pid: int, sig: int) -> None:
        self._call(op="signal", pid=pid, sig=int(sig))

    def processes(self):
        """The namespace's processes that have not ended: dicts with pid, ppid, name."""
        return [p for p in self._call(op="processes") if p["state"] != "Z"]

    def zombies(self):
        """The processes that have ended but wait to be collected by their parent."""
        return [p for p in self._call(op="processes") if p["state"] == "Z"]

    def named(self, name: str):
        """Ids of the running processes with exactly this command name."""
        return sorted(p["pid"] for p in self.processes() if p["name"] == name)

    def exit_code(self, pid: int):
        """How a process of the namespace ended, once it has (the exit code, or minus the
        signal number), when its own parent did not collect it first; otherwise None."""
        return self._call(op="exits").get(str(pid))

    def open_descriptors(self, pid: int) -> int:
        return self._call(op="fds", pid=pid)

    def waits(self, pid: int) -> int:
        """How often the process's main thread has blocked so far: a thread that sleeps between
        ticks adds at least one per tick."""
        return self._call(op="waits", pid=pid)

    def close(self) -> None:
        if self._init.poll() is None:
            self._init.stdin.close()
            try:
                self._init.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self._init.kill()
                self._init.wait()
        self._init.stdout.close()


@pytest.fixture
def pid_ns():
    """A process namespace of the test's own; what runs in it ends with the test."""
    ns = PidNamespace()
    yield ns
    ns.close()


def children_named(ns, parent, name="tesserad"):
    """Running children of parent with exactly this command name."""
    return [p["pid"] for p in ns.processes() if p["name"] == name and p["ppid"] == parent]


def ended_with(ns, pid, timeout=30.0):
    """Waits for the end of a process that the namespace collects; how it ended."""
    deadline = time.time() + timeout
    while (code := ns.exit_code(pid)) is None:
        if time.time() > deadline:
            raise TimeoutError(f"process {pid} did not end within {timeout}s")
        time.sleep(0.05)
    return code


# ---- The namespace's first process ----------------------------------------------------------

def _stat(pid: str):
    text = Path(f"/proc/{pid}/stat").read_text()
    close = text.rindex(")")
    fields = text[close + 2:].split()
    return text[text.index("(") + 1:close], fields[0], int(fields[1])


def _processes():
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            name, state, ppid = _stat(entry)
        except (OSError, ValueError, IndexError):
            continue
        if state != "X":
            found.append({"pid": int(entry), "ppid": ppid, "name": name, "state": state})
    return found


def _serve():
    exits = {}
    started = []
    pending = b""
    while True:
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            exits[str(pid)] = os.waitstatus_to_exitcode(status)
        ready, _, _ = select.select([0], [], [], 0.05)
        if not ready:
            continue
        chunk = os.read(0, 65536)
        if not chunk:
            return
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            request = json.loads(line)
            try:
                op = request["op"]
                if op == "start":
                    proc = subprocess.Popen(request["argv"], env=request["env"],
                                            cwd=request["cwd"], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
                    started.append(proc)
                    result = proc.pid
                elif op == "signal":
                    os.kill(request["pid"], request["sig"])
                    result = None
                elif op == "processes":
                    result = _processes()
                elif op == "exits":
                    result = exits
                elif op == "fds":
                    result = len(os.listdir(f"/proc/{request['pid']}/fd"))
                elif op == "waits":
                    status = Path(f"/proc/{request['pid']}/status").read_text()
                    [line] = [x for x in status.splitlines()
                              if x.startswith("voluntary_ctxt_switches:")]
                    result = int(line.split()[1])
                else:
                    raise ValueError(f"unknown request {op}")
                answer = {"result": result}
            except Exception as e:  # the test sees the failure as its own
                answer = {"error": f"{type(e).__name__}: {e}"}
            sys.stdout.write(json.dumps(answer) + "\n")
            sys.stdout.flush()


if __name__ == "__main__":
    _serve()
