"""The watchdog's own life: one per installation, its directories and log, SIGTERM."""
import shutil
import signal

import pytest

from fixtures_peers import wait_until, write_agent_conf

LOG = "agent_daemon.log"


def test_second_watchdog_of_an_installation_ends_at_once(install, daemon):
    write_agent_conf(install, [])  # the first one keeps trying to register, holding the lock
    first = daemon()
    wait_until(lambda: "register failed:no available masters" in install.log_text(LOG),
               what="first watchdog in registration")
    second = install.run("tesserad", timeout=120)
    assert second.returncode == 255
    log = install.log_text(LOG)
    assert "Error to lock file %s: " % (install.bin / "tesserad.lock") in log
    assert log.count("[Agent->Master] begin register ......") == 1
    assert "start ok" not in log
    assert first.poll() is None


@pytest.mark.parametrize("tmp_before", ["missing", "wide"])
def test_watchdog_makes_its_directories_and_log(install, daemon, tmp_before):
    shutil.rmtree(install.log)
    if tmp_before == "missing":
        shutil.rmtree(install.tmp)
    else:
        install.tmp.chmod(0o777)
    write_agent_conf(install, [])
    daemon()
    wait_until(lambda: "register failed:no available masters" in install.log_text(LOG),
               what="log file")
    assert install.tmp.is_dir()
    # Job scripts go there: the owner's alone.
    assert (install.tmp.stat().st_mode & 0o7777) == 0o700
    mode = (install.log / LOG).stat().st_mode & 0o777
    assert mode == 0o600
    assert (install.log.stat().st_mode & 0o777) == 0o755


def test_sigterm_ends_the_watchdog_with_exit_code_zero(install, daemon):
    write_agent_conf(install, [])
    proc = daemon()
    wait_until(lambda: "register failed:no available masters" in install.log_text(LOG),
               what="watchdog in registration")
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=60) == 0
    assert "receive SIGTERM. Exiting..." in install.log_text(LOG)


def test_program_outside_an_installation_cannot_initialise(install, tmp_path):
    import subprocess
    (tmp_path / "elsewhere").mkdir()
    program = tmp_path / "elsewhere" / "tesserad"
    shutil.copy(install.program("tesserad"), program)
    r = subprocess.run([str(program)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 255
    assert r.stdout.endswith("initialize failed!\n")
