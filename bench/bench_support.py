"""What the benchmark scripts share: their private network namespace, a free loopback port and
percentiles."""
import os
import socket
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def run_in_private_netns(script: str) -> None:
    """Runs script again inside a private network namespace unless it is already in one, so
    that the worker's requests (the cloud metadata address among them) stay on this machine;
    then makes the test peers importable."""
    if os.environ.get("TESSERA_NETNS") != "1":
        wrapper = str(ROOT / "tests/peers/in_private_netns.sh")
        os.execv(wrapper, [wrapper, "/usr/bin/python3", script, *sys.argv[1:]])
    sys.path.insert(0, str(ROOT / "tests/peers"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]
