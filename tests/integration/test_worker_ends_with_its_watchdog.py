"""A worker whose watchdog is gone ends at once with exit code 0, so that it neither runs
unsupervised nor keeps the control port from the next daemon."""
import os
import signal
import socket

import pytest

from fixtures_peers import free_port, wait_until, write_agent_conf
from pid_namespace import children_named, ended_with, pid_ns  # noqa: F401 (fixture)

LISTENING = "Add inner listener to poll successful"


@pytest.mark.parametrize("sig, watchdog_end", [
    (signal.SIGKILL, -signal.SIGKILL),
    (signal.SIGHUP, -signal.SIGHUP),
    (signal.SIGTERM, 0),
])
def test_worker_ends_with_its_watchdog(install, master, pid_ns, sig, watchdog_end):
    port = free_port()
    write_agent_conf(install, [master], local_listen_port=port)
    watchdog = pid_ns.start([install.program("tesserad")], cwd=install.root)
    wait_until(lambda: LISTENING in install.log_text("agent.log"), 60, what="the worker")
    [worker] = wait_until(lambda: children_named(pid_ns, watchdog), 10, what="the worker")

    pid_ns.signal(watchdog, sig)
    assert ended_with(pid_ns, watchdog) == watchdog_end
    # Orphaned, the worker is collected by the namespace: its exit code is visible there.
    assert ended_with(pid_ns, worker) == 0
    assert "receive SIGTERM. Exiting..." in install.log_text("agent.log")
    with socket.socket() as s:  # the control port is free for the next worker
        s.bind(("127.0.0.1", port))


def test_worker_whose_watchdog_ended_before_its_start_ends_at_once(install):
    port = free_port()
    write_agent_conf(install, [], local_listen_port=port)
    # A watchdog id that is not the worker's parent: the watchdog that started it is gone.
    gone = os.getppid()
    r = install.run("tesserad", env={"agent_mode": "server", "agent_watchdog": str(gone)})
    assert r.returncode == 0
    assert "agent start ..." not in install.log_text("agent.log")
