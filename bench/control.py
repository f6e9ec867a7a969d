#!/usr/bin/python3
"""The control port's round trip: a GetStatus call (connect, request frame, reply frame, close)
to a running worker, median and 99th percentile over CALLS calls (default 1000), beside a bare
loopback TCP echo (connect, the same bytes there and back, close) measured in the same run:

  1. idle;
  2. while HERD silent clients (default 200) hold connections to the control port, each one
     opened again as soon as the worker closes it.

The target is a 99th percentile within one main-loop pass (about 135 ms) in both.

Usage: bench/control.py [BUILD_DIR]   (default build/; runs in a private network namespace)
"""
import json
import os
import random
import shutil
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_support import ROOT, free_port, percentile, run_in_private_netns

run_in_private_netns(__file__)

from control_client import SilentHerd, exchange, parse_reply, request_frame  # noqa: E402
from loop_thread import poll_until  # noqa: E402

CALLS = int(os.environ.get("CALLS", "1000"))
HERD = int(os.environ.get("HERD", "200"))
DESIGN_PASS_S = 0.135
SN = {"agent_id": "agent-bench-0001", "crc": "0123456789abcdef0123456789abcdef"}


class EchoHandler(socketserver.BaseRequestHandler):
    """Sends back what arrives until the client has sent the request's length, then closes."""

    def handle(self):
        wanted = self.server.request_len
        got = b""
        while len(got) < wanted:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            got += chunk
        self.request.sendall(got)


class EchoServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def measure(port, echo_port, request, calls):
    status, echo = [], []
    for _ in range(calls):
        start = time.perf_counter()
        reply = exchange(port, request, timeout=30)
        status.append(time.perf_counter() - start)
        if "Status" not in parse_reply(reply):
            raise SystemExit(f"unexpected reply {reply!r}")
        start = time.perf_counter()
        if exchange(echo_port, request, timeout=30) != request:
            raise SystemExit("the echo server lost bytes")
        echo.append(time.perf_counter() - start)
        # Calls at random phases of the main loop.
        time.sleep(random.uniform(0, DESIGN_PASS_S))
    return status, echo


def report(title, status, echo):
    ms = 1e3
    print(f"{title}: GetStatus over {len(status)} calls: median {statistics.median(status) * ms:.1f}"
          f" ms, p99 {percentile(status, 0.99) * ms:.1f} ms, max {max(status) * ms:.1f} ms "
          f"(target p99 <= {DESIGN_PASS_S * ms:.0f} ms)")
    print(f"  bare loopback TCP echo: median {statistics.median(echo) * ms:.3f} ms, "
          f"p99 {percentile(echo, 0.99) * ms:.3f} ms, max {max(echo) * ms:.3f} ms", flush=True)


def main() -> None:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    work = Path(tempfile.mkdtemp(prefix="tessera-bench-control."))
    inst = work / "tesserad"
    worker, echo = None, None
    try:
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(inst)], check=True,
                       stdout=subprocess.DEVNULL)
        for sub in ("conf", "log", "tmp", "pki"):
            (inst / sub).mkdir(exist_ok=True)
        port = free_port()
        (inst / "conf/tesserad.conf").write_bytes(f"local_listen_port={port}\r\n".encode())
        (inst / "tesserad.sn").write_text(json.dumps(SN))
        env = dict(os.environ, agent_mode="server")
        worker = subprocess.Popen([str(inst / "bin/tesserad")], env=env, cwd=str(inst),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = inst / "log/agent.log"
        poll_until(lambda: log.exists() and "Add inner listener to poll successful"
                   in log.read_text(errors="replace"), 30, 0.05, "the control listener")

        request = request_frame("GetStatus")
        echo = EchoServer(("127.0.0.1", 0), EchoHandler)
        echo.request_len = len(request)
        threading.Thread(target=echo.serve_forever, daemon=True).start()
        echo_port = echo.server_address[1]
        print(f"worker pid {worker.pid}; {os.cpu_count()} processors", flush=True)

        report("idle", *measure(port, echo_port, request, CALLS))

        herd = SilentHerd(port, HERD).start()
        try:
            poll_until(lambda: herd.open_count() >= HERD, 60, 0.05, "the silent clients")
            status, echo_times = measure(port, echo_port, request, CALLS)
            closed = herd.closed_by_peer
        finally:
            herd.stop()
        report(f"{HERD} silent clients ({closed} closed by the worker and opened again)",
               status, echo_times)
        if worker.poll() is not None:
            raise SystemExit("the worker ended")
    finally:
        if echo is not None:
            echo.shutdown()
        if worker is not None:
            worker.kill()
            worker.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
