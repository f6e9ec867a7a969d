"""The daemon's command line and role choice, as an operator sees them."""
import pytest

USAGE_TAIL = ["   -v              (show agent version)", "   -h              (show help)"]


def test_version_prints_agent_version(install):
    r = install.run("tesserad", "-v")
    assert r.returncode == 0
    assert r.stdout == "Agent version:1.0.2\n"


@pytest.mark.parametrize("args", [["-h"], ["-x"], ["-x", "-v"], ["-h", "-v"]])
def test_usage_for_help_and_unknown_options(install, args):
    r = install.run("tesserad", *args)
    assert r.returncode == 0
    assert r.stdout.splitlines() == ["Usage:" + install.program("tesserad")] + USAGE_TAIL


def test_only_first_option_counts(install):
    r = install.run("tesserad", "-v", "-h")
    assert r.returncode == 0
    assert r.stdout == "Agent version:1.0.2\n"


@pytest.mark.parametrize("args", [[], ["-v"]])
def test_relative_program_path_is_refused(install, args):
    import subprocess
    r = subprocess.run(["./tesserad", *args], cwd=str(install.bin), capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 255
    assert r.stdout == "Plz use the absolute path to start the program.\n"


def test_unknown_agent_mode_ends_at_once_silently(install):
    r = install.run("tesserad", env={"agent_mode": "other"}, timeout=60)
    assert r.returncode == 0
    assert r.stdout == "" and r.stderr == ""
