"""What the daemon opens and what it hands on: its lock, logs and sn file only as regular files
of its own, an identity of sane size only, and children that hold nothing but their standard
streams, with the default action for a broken pipe."""
import fcntl
import json
import os
import re
import signal
import stat
from pathlib import Path

import pytest

from fixtures_peers import wait_until, write_agent_conf

LOG = "agent_daemon.log"
PRECIOUS = "precious content\n"


def wait_for_log(install, text, timeout=60):
    try:
        wait_until(lambda: text in install.log_text(LOG), timeout, what=repr(text))
    except TimeoutError as e:
        raise AssertionError(f"{e}; the log holds:\n{install.log_text(LOG)}") from None


def precious_file(tmp_path) -> Path:
    path = tmp_path / "precious.txt"
    path.write_text(PRECIOUS)
    path.chmod(0o644)
    return path


def assert_untouched(path: Path):
    assert path.read_text() == PRECIOUS
    assert stat.S_IMODE(path.stat().st_mode) == 0o644


def sig_ignored(pid, sig) -> bool:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("SigIgn:"):
            return bool((int(line.split()[1], 16) >> (sig - 1)) & 1)
    raise AssertionError("no SigIgn line")


def children_of(pid):
    """The children of a process, as each of its threads lists them."""
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found += [int(child) for child in (task / "children").read_text().split()]
        except OSError:
            continue  # the thread ended meanwhile
    return found


def descendant_with_args(args, root):
    """The pid of a running process below root whose command line is args, or None. Only
    root's own tree is read: a scan of every process takes seconds on a busy host, longer than
    the command may live."""
    wanted = ("\0".join(args) + "\0").encode()
    pending = children_of(root)
    while pending:
        pid = pending.pop()
        try:
            if Path(f"/proc/{pid}/cmdline").read_bytes() == wanted:
                return pid
        except OSError:
            continue  # ended meanwhile
        pending += children_of(pid)
    return None


def waits_on_a_fifo(pid) -> bool:
    """Whether the process waits in the open of a FIFO for its other end."""
    try:
        return Path(f"/proc/{pid}/wchan").read_text() == "wait_for_partner"
    except OSError:
        return False


def inheritable_descriptors(pid):
    """Descriptors above 2 of process pid without close-on-exec, with what they are."""
    found = []
    for entry in Path(f"/proc/{pid}/fdinfo").iterdir():
        try:
            flags = re.search(r"^flags:\s+([0-7]+)", entry.read_text(), re.M)
            target = os.readlink(f"/proc/{pid}/fd/{entry.name}")
        except OSError:
            continue  # closed meanwhile
        if int(entry.name) > 2 and not int(flags.group(1), 8) & os.O_CLOEXEC:
            found.append((int(entry.name), target))
    return found


def test_lock_file_that_is_a_link_is_not_followed(install, tmp_path):
    target = precious_file(tmp_path)
    lock = install.bin / "tesserad.lock"
    lock.symlink_to(target)
    write_agent_conf(install, [])
    result = install.run("tesserad", timeout=120)
    assert result.returncode == 255
    assert_untouched(target)
    log = install.log_text(LOG)
    assert f"open file {lock} failed, it is not a regular file" in log
    assert "begin register" not in log


@pytest.mark.parametrize("kind", ["symlink", "fifo"])
def test_watchdog_log_that_is_no_regular_file_is_not_used(install, tmp_path, kind):
    target = precious_file(tmp_path)
    log_path = install.log / LOG
    if kind == "symlink":
        log_path.symlink_to(target)
    else:
        os.mkfifo(log_path)
    write_agent_conf(install, [])
    # The test holds the lock, so the watchdog ends right after opening its log.
    with open(install.bin / "tesserad.lock", "w") as held:
        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        result = install.run("tesserad", timeout=120)
    assert result.returncode == 255
    assert f"open file {log_path} failed, it is not a regular file\n" in result.stdout
    assert f"can not open logfile:{log_path}\n" in result.stdout
    assert "Error to lock file" in result.stdout
    assert_untouched(target)
    assert (stat.S_ISLNK(log_path.lstat().st_mode) if kind == "symlink"
            else stat.S_ISFIFO(log_path.lstat().st_mode))


def test_worker_log_that_is_a_link_ends_the_worker_start(install, master, daemon, tmp_path):
    target = precious_file(tmp_path)
    (install.log / "agent.log").symlink_to(target)
    write_agent_conf(install, [master])
    watchdog = daemon()
    # The worker cannot open its log: its start fails, it ends with 0 and the watchdog with it.
    assert watchdog.wait(timeout=120) == 0
    log = install.log_text(LOG)
    assert "can not open logfile:%s" % (install.log / "agent.log") in log
    assert "agent(server) exit ok" in log
    assert_untouched(target)


def test_sn_file_that_is_a_fifo_is_replaced_by_registration(install, master, daemon):
    os.mkfifo(install.sn_file)
    write_agent_conf(install, [master])
    daemon()
    wait_for_log(install, "register ok", timeout=120)
    log = install.log_text(LOG)
    assert f"read snFile failed: open file {install.sn_file} failed, it is not a regular file" in log
    assert stat.S_ISREG(install.sn_file.lstat().st_mode)
    assert json.loads(install.sn_file.read_text()) == {"agent_id": master.agent_id,
                                                      "crc": master.crc}


@pytest.mark.parametrize("length,refusal", [
    (257, "agent_id or crc is not a text of at most 256 characters, register failed"),
    (8 << 20, "register failed:no available masters"),  # past the bound of an answer
], ids=["longer_than_an_identity", "longer_than_an_answer"])
def test_identity_past_its_bound_is_never_stored(install, master, daemon, length, refusal):
    master.agent_id = "a" * length
    write_agent_conf(install, [master])
    daemon()
    wait_for_log(install, refusal, timeout=120)
    assert not install.sn_file.exists()
    log = install.log_text(LOG)
    assert "register ok" not in log
    assert "start ok" not in log


def test_child_of_the_daemon_holds_only_its_standard_streams(install, master, daemon,
                                                             tmp_path):
    # The policy command runs as "powershell set-ExecutionPolicy RemoteSigned" from the
    # installation's root: a "powershell" that is cat waits there on a FIFO, so the child can
    # be looked at while it runs.
    fake_bin = tmp_path / "fake_bin"
    fake_bin.mkdir()
    (fake_bin / "powershell").symlink_to("/bin/cat")
    fifo = install.root / "set-ExecutionPolicy"
    os.mkfifo(fifo)
    write_agent_conf(install, [master], powershell_policy="RemoteSigned")
    # A descriptor that the daemon inherits without close-on-exec: no child may hold it.
    inherited_r, inherited_w = os.pipe()
    os.set_inheritable(inherited_r, True)
    os.set_inheritable(inherited_w, True)
    env = {"PATH": f"{fake_bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
    watchdog = daemon(env=env, pass_fds=(inherited_r, inherited_w))
    os.close(inherited_r)
    os.close(inherited_w)
    args = ["powershell", "set-ExecutionPolicy", "RemoteSigned"]
    child = wait_until(lambda: descendant_with_args(args, watchdog.pid), timeout=120,
                       what="policy command")
    # Until it waits on the FIFO it may still be loading, with the loader's files open.
    wait_until(lambda: waits_on_a_fifo(child), timeout=120, what="policy command on the FIFO")
    try:
        assert sorted(os.listdir(f"/proc/{child}/fd"), key=int) == ["0", "1", "2"]
        assert sig_ignored(watchdog.pid, signal.SIGPIPE), "the daemon itself ignores it"
        assert not sig_ignored(child, signal.SIGPIPE)
    finally:
        # Ends the child's wait: it reads nothing and goes on to a file that is not there.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # the command's time-out ended it already
    wait_for_log(install, "set powershell policy(RemoteSigned) failed", timeout=120)


def test_everything_the_daemon_opens_is_close_on_exec(install, master, daemon):
    write_agent_conf(install, [master])
    watchdog = daemon()
    started = wait_until(lambda: re.search(r"agent\(server\) start ok, pid:(\d+)",
                                           install.log_text(LOG)), timeout=120, what="worker")
    worker = int(started.group(1))
    # The worker is up and has been through a transfer with its master.
    wait_until(lambda: "do HB ok" in install.log_text("agent.log"), timeout=120,
               what="first heartbeat")
    assert inheritable_descriptors(worker) == []
    assert inheritable_descriptors(watchdog.pid) == []
