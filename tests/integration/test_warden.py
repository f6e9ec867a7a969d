"""The service warden: it ends the daemons that run when it starts and starts one, starts one
again at a watch tick when none runs, ends them all when it is stopped, and installs itself as
a service. Each test runs warden in a process namespace of its own, so that it sees and ends
only that test's daemons."""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
from pathlib import Path

import pytest

from fixtures_peers import free_port, wait_until, write_agent_conf
from pid_namespace import children_named, ended_with, pid_ns  # noqa: F401 (fixture)

AGENT_LOG = "agent.log"
DAEMON_LOG = "agent_daemon.log"
LISTENING = "Add inner listener to poll successful"
SIGTERM_LINE = "receive SIGTERM. Exiting..."
LONG_WATCH_MS = 3600 * 1000


def configure_daemon(install, master) -> int:
    port = free_port()
    write_agent_conf(install, [master], local_listen_port=port)
    return port


def start_warden(ns, install, bin_dir=None, watch_ms=LONG_WATCH_MS) -> int:
    env = {"TESSERA_WARDEN_BIN_DIR": str(bin_dir or install.bin),
           "TESSERA_WARDEN_WATCH_MS": str(watch_ms)}
    return ns.start([install.program("warden")], env=env, cwd=install.root)


def count_in_log(install, name, text) -> int:
    return install.log_text(name).count(text)


def wait_log_count(install, name, text, count, timeout=60.0):
    try:
        wait_until(lambda: count_in_log(install, name, text) >= count, timeout,
                   what=f"{count} x {text!r} in {name}")
    except TimeoutError as e:
        raise AssertionError(f"{e}; the log holds:\n{install.log_text(name)}") from None


def send_control_request(port: int, func: str) -> None:
    """Sends one control request and reads until the worker closes the connection."""
    payload = json.dumps({"func": func, "args": ""}).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(struct.pack(">HHIIII", 3357, 0, 0, 0, 0, len(payload)) + payload)
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass


# ---- Stand-ins for the daemon: each start and each SIGTERM leaves a line in "runs" ----------

STAYING = """#!/usr/bin/python3
import os, signal, sys, time
runs = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "runs")
def note(what):
    with open(runs, "a") as f:
        f.write(f"{what} {os.getpid()}\\n")
def on_term(sig, frame):
    time.sleep(%(end_delay)s)  # a slow end: the watch falls due meanwhile
    note("term")
    sys.exit(0)
signal.signal(signal.SIGTERM, on_term)
note("start")
while True:
    signal.pause()
"""

DEAF = """#!/usr/bin/python3
import os, signal, sys
runs = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "runs")
signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(runs, "a") as f:
    f.write(f"start {os.getpid()}\\n")
while True:
    signal.pause()
"""

LEAVING = """#!/bin/sh
echo "start $$" >> "$(dirname "$0")/runs"
"""


def stand_in(directory: Path, name="tesserad", staying=True, end_delay=0, text=None) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    program = directory / name
    if text is None:
        text = STAYING % {"end_delay": end_delay} if staying else LEAVING
    program.write_text(text)
    program.chmod(0o755)
    return program


def runs(directory: Path, what="start"):
    path = directory / "runs"
    lines = path.read_text().splitlines() if path.exists() else []
    return [int(line.split()[1]) for line in lines if line.split()[0] == what]


# ---- Start ------------------------------------------------------------------------------------

def test_start_ends_running_watchdog_and_worker_then_starts_one_daemon(install, master, pid_ns):
    configure_daemon(install, master)
    old_watchdog = pid_ns.start([install.program("tesserad")], cwd=install.root)
    wait_log_count(install, AGENT_LOG, LISTENING, 1)
    [old_worker] = wait_until(lambda: children_named(pid_ns, old_watchdog), 10,
                              what="the old worker")

    warden = start_warden(pid_ns, install)
    assert ended_with(pid_ns, old_watchdog) == 0
    wait_log_count(install, AGENT_LOG, LISTENING, 2)
    assert count_in_log(install, AGENT_LOG, SIGTERM_LINE) == 1  # the old worker's end
    assert count_in_log(install, DAEMON_LOG, SIGTERM_LINE) == 1

    [watchdog] = children_named(pid_ns, warden)
    [worker] = children_named(pid_ns, watchdog)
    assert not {old_watchdog, old_worker} & {watchdog, worker}
    assert sorted(pid_ns.named("tesserad")) == sorted([watchdog, worker])
    assert count_in_log(install, DAEMON_LOG, "starting...") == 2
    assert len(master.requests_of("register")) == 2


def test_other_names_are_neither_counted_nor_ended(install, pid_ns, tmp_path):
    bin_dir = tmp_path / "bin"
    stand_in(bin_dir)
    other = pid_ns.start([stand_in(tmp_path / "other", name="Tesserad")])
    wait_until(lambda: pid_ns.named("Tesserad"), 10, what="the process named Tesserad")

    warden = start_warden(pid_ns, install, bin_dir=bin_dir, watch_ms=100)
    [daemon] = wait_until(lambda: runs(bin_dir), 30, what="a daemon start")
    assert pid_ns.named("Tesserad") == [other]

    pid_ns.signal(warden, signal.SIGTERM)
    assert ended_with(pid_ns, warden) == 0
    assert runs(bin_dir, "term") == [daemon]
    assert pid_ns.named("Tesserad") == [other]
    assert runs(tmp_path / "other", "term") == []


def test_daemon_that_ignores_sigterm_is_forced_out(install, pid_ns, tmp_path):
    deaf_dir, bin_dir = tmp_path / "deaf", tmp_path / "bin"
    stand_in(deaf_dir, text=DEAF)
    stand_in(bin_dir)
    deaf = pid_ns.start([deaf_dir / "tesserad"])
    wait_until(lambda: runs(deaf_dir) == [deaf], 30, what="a daemon deaf to SIGTERM")

    start_warden(pid_ns, install, bin_dir=bin_dir)
    # After its wait, warden ends it for good and starts a working one.
    assert ended_with(pid_ns, deaf, timeout=120) == -signal.SIGKILL
    [daemon] = wait_until(lambda: runs(bin_dir), 60, what="the daemon warden starts")
    wait_until(lambda: pid_ns.named("tesserad") == [daemon], 30, what="only that one running")


# ---- Watch ------------------------------------------------------------------------------------

def test_daemon_that_ends_is_started_again_and_a_running_one_is_left_alone(install, pid_ns,
                                                                           tmp_path):
    bin_dir = tmp_path / "bin"
    stand_in(bin_dir)
    warden = start_warden(pid_ns, install, bin_dir=bin_dir, watch_ms=100)
    [first] = wait_until(lambda: runs(bin_dir), 30, what="the first daemon")

    # Some twenty ticks find the daemon running and start nothing. Warden sleeps between
    # ticks, so each tick adds at least one wait (other waits may stand in for a few ticks).
    wait_until(lambda: pid_ns.named("tesserad") == [first], 10, what="the daemon running")
    waited = pid_ns.waits(warden)
    wait_until(lambda: pid_ns.waits(warden) >= waited + 20, 120, what="twenty ticks")
    assert runs(bin_dir) == [first]
    assert pid_ns.named("tesserad") == [first]

    pid_ns.signal(first, signal.SIGTERM)  # it ends by itself, as far as warden knows
    starts = wait_until(lambda: len(runs(bin_dir)) == 2 and runs(bin_dir), 30,
                        what="a second daemon")
    wait_until(lambda: pid_ns.named("tesserad") == [starts[1]], 10, what="one daemon running")
    assert children_named(pid_ns, warden) == [starts[1]]


def test_missing_daemon_program_is_tried_again_each_tick(install, pid_ns, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    warden = start_warden(pid_ns, install, bin_dir=bin_dir, watch_ms=100)
    # Some ticks fail to start the daemon: each adds a wait or two.
    waited = pid_ns.waits(warden)
    wait_until(lambda: pid_ns.waits(warden) >= waited + 20, 120, what="some ticks")
    assert warden in [p["pid"] for p in pid_ns.processes()]
    assert pid_ns.exit_code(warden) is None

    stand_in(bin_dir)
    [daemon] = wait_until(lambda: runs(bin_dir), 30, what="a daemon once its program exists")
    assert children_named(pid_ns, warden) == [daemon]


def test_open_descriptors_stay_constant_over_many_ticks(install, pid_ns, tmp_path):
    bin_dir = tmp_path / "bin"
    stand_in(bin_dir, staying=False)  # ends at once: every tick starts and collects one
    warden = start_warden(pid_ns, install, bin_dir=bin_dir, watch_ms=20)

    def settled_descriptors():
        # A tick holds a descriptor or two for a moment: the fewest seen is the resting count.
        samples = []
        for _ in range(10):
            samples.append(pid_ns.open_descriptors(warden))
        return min(samples)

    wait_until(lambda: len(runs(bin_dir)) >= 20, 60, what="20 ticks")
    early = settled_descriptors()
    wait_until(lambda: len(runs(bin_dir)) >= 200, 120, what="200 ticks")
    assert settled_descriptors() == early
    # Every ended daemon is collected: none stays a zombie.
    wait_until(lambda: not [p for p in pid_ns.zombies() if p["ppid"] == warden], 30,
               what="no zombie left")


def test_killed_watchdog_ends_its_worker_and_a_new_daemon_registers_and_serves(install, master,
                                                                               pid_ns):
    port = configure_daemon(install, master)
    warden = start_warden(pid_ns, install, watch_ms=500)
    wait_log_count(install, AGENT_LOG, LISTENING, 1)
    [watchdog] = wait_until(lambda: children_named(pid_ns, warden), 10, what="the watchdog")
    [worker] = wait_until(lambda: children_named(pid_ns, watchdog), 10, what="the worker")

    pid_ns.signal(watchdog, signal.SIGKILL)
    # The worker, left without its watchdog, ends at once; the namespace collects it.
    assert ended_with(pid_ns, worker) == 0
    assert count_in_log(install, AGENT_LOG, SIGTERM_LINE) == 1

    master.wait_for("register", 2, timeout=60)
    wait_log_count(install, AGENT_LOG, LISTENING, 2)
    [new_watchdog] = wait_until(lambda: children_named(pid_ns, warden), 10,
                                what="the new watchdog")
    assert new_watchdog != watchdog
    send_control_request(port, "NoSuchFunction")
    wait_log_count(install, AGENT_LOG, "op type not supprot: NoSuchFunction", 1, timeout=15)
    assert count_in_log(install, DAEMON_LOG, "starting...") == 2


# ---- Stop -------------------------------------------------------------------------------------

def test_sigterm_ends_every_daemon_and_starts_none_again(install, master, pid_ns):
    configure_daemon(install, master)
    warden = start_warden(pid_ns, install, watch_ms=50)
    wait_log_count(install, AGENT_LOG, LISTENING, 1)

    pid_ns.signal(warden, signal.SIGTERM)
    assert ended_with(pid_ns, warden) == 0
    # warden waits for the daemons to end before it ends itself.
    assert pid_ns.named("tesserad") == []
    assert count_in_log(install, DAEMON_LOG, SIGTERM_LINE) == 1
    assert count_in_log(install, AGENT_LOG, SIGTERM_LINE) == 1
    assert count_in_log(install, DAEMON_LOG, "starting...") == 1


def test_no_daemon_is_started_while_a_slow_stop_lets_ticks_fall_due(install, pid_ns, tmp_path):
    bin_dir = tmp_path / "bin"
    stand_in(bin_dir, end_delay=1.5)  # each tick falls due many times during its end
    already = pid_ns.start([bin_dir / "tesserad"])
    wait_until(lambda: runs(bin_dir) == [already], 30, what="a daemon before warden")
    warden = start_warden(pid_ns, install, bin_dir=bin_dir, watch_ms=20)
    # The start ends the daemon that ran (exit code 0) and starts one.
    assert ended_with(pid_ns, already) == 0
    started = wait_until(lambda: len(runs(bin_dir)) == 2 and runs(bin_dir), 30,
                         what="the daemon warden starts")

    pid_ns.signal(warden, signal.SIGTERM)
    assert ended_with(pid_ns, warden) == 0
    assert runs(bin_dir) == started
    assert sorted(runs(bin_dir, "term")) == sorted(started)
    assert pid_ns.named("tesserad") == []


# ---- Install ----------------------------------------------------------------------------------

SWITCHES = [
    # (arguments, whether the unit file exists afterwards)
    (["-Service"], True),
    (["/service"], True),
    (["-SERVICE", "other"], True),
    (["-UnregServer"], False),
    (["/regserver"], False),
    (["-UnregServerPerUser"], False),
    (["-RegServerPerUser"], False),
    (["-Service", "-RegServer"], False),  # the registration switches come first
]


@pytest.mark.parametrize("args, installed", SWITCHES)
def test_switches_write_and_remove_the_unit(install, tmp_path, args, installed):
    unit_dir = tmp_path / "units"
    unit_dir.mkdir()
    unit = unit_dir / "tesseradservice.service"
    env = {"TESSERA_WARDEN_UNIT_DIR": str(unit_dir)}
    first = install.run("warden", "-UnregServer" if installed else "-Service", env=env)
    assert first.returncode == 0, first.stderr
    assert unit.exists() != installed

    r = install.run("warden", *args, env=env)
    assert r.returncode == 0, r.stderr
    assert unit.exists() == installed


def test_service_unit_starts_warden_automatically(install, tmp_path):
    unit_dir = tmp_path / "units"
    unit_dir.mkdir()
    r = install.run("warden", "-Service", env={"TESSERA_WARDEN_UNIT_DIR": str(unit_dir)})
    assert r.returncode == 0, r.stderr
    text = (unit_dir / "tesseradservice.service").read_text()
    program = os.path.realpath(install.program("warden"))
    assert f'ExecStart="{program}"' in text.splitlines()
    for line in ("Description=tesserad", "WantedBy=multi-user.target", "KillMode=process"):
        assert line in text.splitlines()
    # The same unit as the installation's own copy, but for this program's place.
    shipped = (install.root / "lib/systemd/system/tesseradservice.service").read_text()
    assert [l for l in shipped.splitlines() if not l.startswith("ExecStart=")] == \
        [l for l in text.splitlines() if not l.startswith("ExecStart=")]
    assert (unit_dir / "tesseradservice.service").stat().st_mode & 0o777 == 0o644


# Runs in a mount namespace of its own, over empty unit and runtime directories of the service
# manager, so that the machine's own services are never touched; 77: the namespace could not
# be made.
ISOLATED_INSTALL = """
set -e
mount -t tmpfs none /etc/systemd/system || exit 77
if [ -e /run/systemd ]; then mount -t tmpfs none /run/systemd || exit 77; fi
"$1" -Service
test -f /etc/systemd/system/tesseradservice.service
test -L /etc/systemd/system/multi-user.target.wants/tesseradservice.service
"$1" -UnregServer
test ! -e /etc/systemd/system/multi-user.target.wants/tesseradservice.service
test ! -e /etc/systemd/system/tesseradservice.service
"""


def test_service_switch_enables_the_unit_where_the_service_manager_looks(install):
    if not shutil.which("systemctl") or not os.path.isdir("/etc/systemd/system"):
        pytest.skip("no service manager here")
    r = subprocess.run(["unshare", "--mount", "/bin/sh", "-c", ISOLATED_INSTALL, "sh",
                        install.program("warden")], capture_output=True, text=True, timeout=60)
    if r.returncode == 77 or "unshare: " in r.stderr:
        pytest.skip(f"no mount namespace of our own: {r.stderr}")
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("args, make_unit_dir, line", [
    (["-Service"], lambda units: None,
     "install service tesseradservice failed: create temporary file {units}/"
     ".tesseradservice.service.XXXXXX failed, No such file or directory"),
    (["-UnregServer"], lambda units: (units / "tesseradservice.service" / "kept").mkdir(
        parents=True),
     "remove service tesseradservice failed: remove {units}/tesseradservice.service failed, "
     "Is a directory"),
], ids=["unit-dir-missing", "unit-not-removable"])
def test_switch_that_cannot_change_the_unit_fails_with_its_line(install, tmp_path, args,
                                                                 make_unit_dir, line):
    units = tmp_path / "units"
    make_unit_dir(units)
    r = install.run("warden", *args, env={"TESSERA_WARDEN_UNIT_DIR": str(units)})
    assert r.returncode == 1
    assert r.stderr.splitlines() == [line.format(units=units)]


# As above, with a service manager whose control program fails every command.
FAILING_MANAGER = """
mount -t tmpfs none /etc/systemd/system || exit 77
if [ -e /run/systemd ]; then mount -t tmpfs none /run/systemd || exit 77; fi
mount --bind "$2" /usr/bin/systemctl || exit 77
"$1" -Service; echo "exit $?"
"$1" -UnregServer; echo "exit $?"
"""


def test_failing_service_manager_makes_both_switches_fail_with_their_lines(install, tmp_path):
    if not os.path.exists("/usr/bin/systemctl") or not os.path.isdir("/etc/systemd/system"):
        pytest.skip("no service manager here")
    failing = tmp_path / "systemctl"
    failing.write_text("#!/bin/sh\nexit 1\n")
    failing.chmod(0o755)
    r = subprocess.run(["unshare", "--mount", "/bin/sh", "-c", FAILING_MANAGER, "sh",
                        install.program("warden"), str(failing)],
                       capture_output=True, text=True, timeout=60)
    if r.returncode == 77 or "unshare: " in r.stderr:
        pytest.skip(f"no mount namespace of our own: {r.stderr}")
    assert r.stdout.split() == ["exit", "1", "exit", "1"]
    assert r.stderr.splitlines() == [
        "install service tesseradservice failed: /usr/bin/systemctl enable "
        "tesseradservice.service failed",
        "remove service tesseradservice failed: /usr/bin/systemctl disable "
        "tesseradservice.service failed",
    ]
