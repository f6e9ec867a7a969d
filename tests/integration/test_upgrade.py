"""The control tool's upgrade (-a 1) and uninstall (-a 2), as a job of the job server sees
them: the tool links to the job server the daemon last used and reports every step as a
progress line (code -2) of the job given with -j, and its last line with code 0."""
import hashlib
import json
import shutil
from pathlib import Path

import pytest

from conftest import Installation
from fixtures_peers import _peer_factory, free_port
from job_server import JOB_RUNNING, JOB_SUCCESS
from package_repo import (PackageRepo, make_package, package_name, read_calls,
                          recording_program, write_miniunz, write_program)

NEW_VERSION = "1.0.3"
STEM = package_name(NEW_VERSION)[:-len(".zip")]
AGENT_ID = "agent-upgrade-0001"
REFITTER_SAYS = "refitter applied the update"
# The tool's run ends at most this long after its last line (its own waits included).
RUN_TIMEOUT = 180


@pytest.fixture
def odd_install(install, job_server, tmp_path) -> Installation:
    """The installation moved under a path with a blank, quotes and shell characters, which
    must reach every command as part of one argument."""
    parent = tmp_path / "up grade 'q' $(touch x) & \"w\""
    parent.mkdir()
    root = parent / "tesserad"
    shutil.move(str(install.root), str(root))
    moved = Installation(root)
    (root / "plugins").mkdir(exist_ok=True)
    moved.sn_file.write_text(json.dumps({"agent_id": AGENT_ID, "crc": "0" * 32}))
    moved.write_conf(server_connected=f"[127.0.0.1:{job_server.port}]",
                     local_listen_port=free_port())
    yield moved
    moved.stop_all()


@pytest.fixture
def repo_factory(test_ca):
    """make(tls=True) starts another package repository, over HTTPS with the test CA's
    certificate or over plain HTTP; all stop at the end of the test."""

    def build(tls=True) -> PackageRepo:
        return PackageRepo(test_ca.server_cert, test_ca.server_key) if tls else PackageRepo()

    yield from _peer_factory(build)


@pytest.fixture
def repo(repo_factory) -> PackageRepo:
    return repo_factory()


@pytest.fixture
def tools(odd_install, tmp_path):
    """Fake miniunz in bin/ and the record files of both fake programs."""
    records = tmp_path / "records"
    records.mkdir()
    calls = {"miniunz": records / "miniunz.jsonl", "refitter": records / "refitter.jsonl"}
    write_miniunz(odd_install.bin, calls["miniunz"])
    return calls


def refitter_text(record: Path) -> str:
    return recording_program(record, f"print({REFITTER_SAYS!r})\n")


def run_tool(inst: Installation, *args):
    r = inst.run("bosun", *args, timeout=RUN_TIMEOUT)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def progress(job_server, job_id):
    """The job's frames, after waiting for its final line."""
    job_server.wait_final(job_id, timeout=RUN_TIMEOUT)
    frames = job_server.results(job_id)
    return frames, [f.body["message"] for f in frames]


def action_lines(messages, begin):
    """The lines between main's two opening lines and its final line."""
    assert messages[1] == begin + "\n"
    return [m[:-1] for m in messages[2:-1]]


def test_upgrade_downloads_verifies_unpacks_and_calls_refitter(odd_install, repo, tools,
                                                               job_server):
    root = str(odd_install.root) + "/"
    package = make_package(NEW_VERSION, refitter_text(tools["refitter"]))
    # CR LF line ends do not belong to the digest.
    repo.publish(NEW_VERSION, package, (hashlib.sha256(package).hexdigest() + "\r\n").encode())
    (odd_install.tmp / "sub").mkdir(parents=True)
    for name in ("tmp_job1.sh", "sub/tmp_job2.py", "keep.txt"):
        (odd_install.tmp / name).write_text("x")

    run_tool(odd_install, "-a", "1", "-v", NEW_VERSION, "-r", repo.url, "-j", "job-up-1",
             "-w", "0")

    frames, messages = progress(job_server, "job-up-1")
    assert action_lines(messages, "[info] upgrade tessera begin...") == [
        "[info] current version 1.0.2, new version 1.0.3",
        "\n[info] download tesserad_update start",
        "\ndownload tesserad_update -> 0",
        "[info] download tesserad_update finish",
        "\n[info] extract file start",
        "[info] extract file finish",
        "\n[info] call refitter start",
        REFITTER_SAYS,
        "[info] call refitter finish",
    ]
    assert messages[-1].endswith("   [info] upgrade tessera finished\n")
    assert [f.body["code"] for f in frames] == [JOB_RUNNING] * (len(frames) - 1) + [JOB_SUCCESS]
    assert [f.body["seq"] for f in frames] == list(range(len(frames)))
    assert frames[-1].body["totalLen"] == sum(len(m) - 1 for m in messages)
    assert {f.body["startTime"] for f in frames} == {frames[0].body["startTime"]}
    for f in frames:
        assert f.type == 22 and f.msg_id == 0
        assert f.body["agentId"] == AGENT_ID == f.pub_head["agentId"]
        assert f.body["appId"] == "tessera_console" and f.body["exitCode"] == 0

    assert repo.seen() == [f"/repo/{package_name(NEW_VERSION)}",
                           f"/repo/{package_name(NEW_VERSION)}.sha256"]
    assert read_calls(tools["miniunz"]) == [
        {"argv": ["-o", "-x", package_name(NEW_VERSION)], "cwd": root + "download"}]
    assert read_calls(tools["refitter"]) == [{"argv": [
        "-l", root + "log/", "-d", root + f"download/{STEM}/", "-b", root + "backup/",
        "-e", root + "bin/", "-s", root + "plugins/"], "cwd": str(odd_install.root)}]
    assert not (odd_install.root / "download").exists()
    assert (odd_install.root / "backup").is_dir()
    assert not (odd_install.tmp / "tmp_job1.sh").exists()
    assert not (odd_install.tmp / "sub" / "tmp_job2.py").exists()
    assert (odd_install.tmp / "keep.txt").exists()
    assert not (odd_install.root.parent / "x").exists()


@pytest.mark.parametrize("checksum", [
    lambda digest: digest.upper() + "\n",
    lambda digest: f"{digest}  {package_name(NEW_VERSION)}\n",
    lambda digest: "0" * 64 + "\n",
    lambda digest: "",
], ids=["uppercase", "with-name", "other-digest", "empty"])
def test_wrong_checksum_stops_before_unpacking(odd_install, repo, tools, job_server, checksum):
    package = make_package(NEW_VERSION, refitter_text(tools["refitter"]))
    repo.publish(NEW_VERSION, package, checksum(hashlib.sha256(package).hexdigest()).encode())

    run_tool(odd_install, "-a", "1", "-v", NEW_VERSION, "-r", repo.url, "-j", "job-up-2",
             "-w", "0")

    _, messages = progress(job_server, "job-up-2")
    attempts = []
    for n in range(3):
        attempts += [f"\ndownload tesserad_update -> {n}", "[warn] sha256 verification failed"]
    assert action_lines(messages, "[info] upgrade tessera begin...") == [
        "[info] current version 1.0.2, new version 1.0.3",
        "\n[info] download tesserad_update start",
        *attempts,
        "[error] download tesserad_update failed",
    ]
    assert read_calls(tools["miniunz"]) == [] and read_calls(tools["refitter"]) == []
    assert not (odd_install.root / "download").exists()


@pytest.mark.parametrize("version,lines", [
    ("1.0", ["[warn] agent version is already 1.0, finish"]),
    ("1.0.0", ["[warn] upgrading to version 1.0.0 is not allowed"]),
    ("1.0.3;touch y", []),
    ("../1.0.3", []),
    ("1.0/3", []),
    ("1.0 3", []),
    ("-1.0.3", []),
], ids=["installed", "not-allowed", "semicolon", "parent", "separator", "blank", "dash"])
def test_installed_or_refused_version_stops_at_once(odd_install, repo, tools, job_server,
                                                    version, lines):
    repo.publish(NEW_VERSION, make_package(NEW_VERSION, refitter_text(tools["refitter"])))

    run_tool(odd_install, "-a", "1", "-v", version, "-r", repo.url, "-j", "job-up-3", "-w", "0")

    _, messages = progress(job_server, "job-up-3")
    assert action_lines(messages, "[info] upgrade tessera begin...") == lines
    assert repo.seen() == []
    assert not (odd_install.root / "download").exists() or lines
    if not lines:
        assert "refuse to upgrade to version:" in odd_install.log_text("bosun.log")


def test_plain_http_repository_is_refused_without_download(odd_install, repo_factory, tools,
                                                           job_server):
    plain = repo_factory(tls=False)
    plain.publish(NEW_VERSION, make_package(NEW_VERSION, refitter_text(tools["refitter"])))

    run_tool(odd_install, "-a", "1", "-v", NEW_VERSION, "-r", plain.url, "-j", "job-up-4",
             "-w", "0")

    _, messages = progress(job_server, "job-up-4")
    assert action_lines(messages, "[info] upgrade tessera begin...") == [
        "[info] current version 1.0.2, new version 1.0.3",
        "\n[info] download tesserad_update start",
        "[error] download tesserad_update failed",
    ]
    assert plain.seen() == []
    assert read_calls(tools["refitter"]) == []


UNINSTALL_SCRIPT = """#!/bin/sh
echo "removing agent from $0"
echo "service gone" >&2
exit {code}
"""


@pytest.mark.parametrize("code,lines", [
    (0, ["\n[info] call uninstall script start",
         "removing agent from {script}\nservice gone\n",
         "[info] call uninstall script finish"]),
    (3, ["\n[info] call uninstall script start"]),
], ids=["succeeds", "fails"])
def test_uninstall_runs_script_and_reports_its_output(odd_install, job_server, code, lines):
    script = write_program(odd_install.bin / "uninstall_tessera.sh",
                           UNINSTALL_SCRIPT.format(code=code))

    run_tool(odd_install, "-a", "2", "-j", "job-un-1")

    frames, messages = progress(job_server, "job-un-1")
    assert action_lines(messages, "[info] uninstall tessera begin...") == [
        line.format(script=script) for line in lines]
    assert messages[-1].endswith("   [info] uninstall tessera finished\n")
    assert frames[-1].body["code"] == JOB_SUCCESS
    if code:
        assert f"script({script} 2>&1) exit 3" in odd_install.log_text("bosun.log")


def test_unknown_job_server_leaves_the_uninstall_unreported(odd_install, job_server, tmp_path):
    marker = tmp_path / "uninstalled"
    write_program(odd_install.bin / "uninstall_tessera.sh", f"#!/bin/sh\ntouch '{marker}'\n")
    odd_install.write_conf(local_listen_port=free_port())

    run_tool(odd_install, "-a", "2", "-j", "job-un-3")

    assert marker.exists()
    assert "get ServerAddrInfo failed, log info will not be reported" in \
        odd_install.log_text("bosun.log")
    assert job_server.connects == 0


def test_without_job_id_nothing_reaches_a_job_server(odd_install, job_server, tmp_path):
    marker = tmp_path / "uninstalled"
    write_program(odd_install.bin / "uninstall_tessera.sh", f"#!/bin/sh\ntouch '{marker}'\n")

    run_tool(odd_install, "-a", "2")

    assert marker.exists()
    assert job_server.connects == 0 and job_server.results() == []
    assert "get ServerAddrInfo failed" not in odd_install.log_text("bosun.log")


def test_progress_goes_through_the_daemons_socks5_proxy(odd_install, job_server, socks_proxy):
    odd_install.write_conf(
        server_connected=f"[127.0.0.1:{job_server.port},127.0.0.1:{socks_proxy.port}]",
        local_listen_port=free_port())
    write_program(odd_install.bin / "uninstall_tessera.sh", "#!/bin/sh\necho bye\n")

    run_tool(odd_install, "-a", "2", "-j", "job-un-2")

    _, messages = progress(job_server, "job-un-2")
    assert "bye\n\n" in messages
    assert [(c.host, c.port, c.reply) for c in socks_proxy.seen()] == [
        ("127.0.0.1", job_server.port, 0)]


@pytest.mark.parametrize("working", [True, False], ids=["proxy-works", "proxy-fails"])
def test_downloads_go_only_through_configured_proxies(odd_install, repo, tools, job_server,
                                                      socks_proxy, working):
    repo.publish(NEW_VERSION, make_package(NEW_VERSION, refitter_text(tools["refitter"])))
    socks_proxy.mode = "ok" if working else "fail"
    odd_install.write_conf(proxy=socks_proxy.address,
                           server_connected=f"[127.0.0.1:{job_server.port}]",
                           local_listen_port=free_port())

    run_tool(odd_install, "-a", "1", "-v", NEW_VERSION, "-r", repo.url, "-j", "job-up-5",
             "-w", "0")

    _, messages = progress(job_server, "job-up-5")
    lines = action_lines(messages, "[info] upgrade tessera begin...")
    to_repo = [c for c in socks_proxy.seen() if c.port == repo.port]
    if working:
        assert "[info] call refitter finish" in lines
        assert len(to_repo) == 2 and len(repo.seen()) == 2
    else:
        assert lines[-1] == "[error] download tesserad_update failed"
        assert lines.count("download failed") == 3
        assert len(to_repo) == 3 and repo.seen() == []


def test_job_server_is_learnt_from_the_running_daemon(install, linked_worker, job_server):
    worker = linked_worker()
    job_server.wait_heartbeats(1, timeout=90)
    write_program(install.bin / "uninstall_tessera.sh", "#!/bin/sh\necho bye\n")

    run_tool(install, "-a", "2", "-j", "job-un-4")

    frames, messages = progress(job_server, "job-un-4")
    assert "bye\n\n" in messages
    assert {f.pub_head["agentId"] for f in frames} == {worker.agent_id}
    assert job_server.connects >= 2
    assert "getServerAddrInfo failed" not in install.log_text("bosun.log")


def _gone(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] == "Z"
    except (OSError, IndexError):
        return True


def test_uninstall_script_past_its_minute_is_ended_with_what_it_started(odd_install, job_server,
                                                                         tmp_path):
    pid_file = tmp_path / "sleeper.pid"
    write_program(odd_install.bin / "uninstall_tessera.sh",
                  f"#!/bin/sh\necho started\nsleep 600 &\necho $! > '{pid_file}'\nwait\n")

    run_tool(odd_install, "-a", "2", "-j", "job-un-5")

    _, messages = progress(job_server, "job-un-5")
    assert action_lines(messages, "[info] uninstall tessera begin...") == [
        "\n[info] call uninstall script start"]
    log = odd_install.log_text("bosun.log")
    timelong = int(log.split(" timeout, timelong:")[1].split()[0])
    assert timelong >= 60_000_000
    assert "uninstall_tessera.sh 2>&1, be killed" in log
    sleeper = int(pid_file.read_text())
    job_server.wait(lambda: _gone(sleeper), 60, "the script's own child to end")


@pytest.mark.parametrize("folder,exit_code,tail", [
    ("other-folder", 0, ["[error] call refitter failed"]),
    (None, 5, [REFITTER_SAYS, "[info] call refitter finish"]),
], ids=["unpacked-elsewhere", "refitter-fails"])
def test_what_the_update_program_does_decides_the_last_lines(odd_install, repo, tools,
                                                             job_server, folder, exit_code,
                                                             tail):
    text = refitter_text(tools["refitter"]) + f"raise SystemExit({exit_code})\n"
    repo.publish(NEW_VERSION, make_package(NEW_VERSION, text, folder=folder))

    run_tool(odd_install, "-a", "1", "-v", NEW_VERSION, "-r", repo.url, "-j", "job-up-6",
             "-w", "0")

    _, messages = progress(job_server, "job-up-6")
    lines = action_lines(messages, "[info] upgrade tessera begin...")
    assert lines[-len(tail):] == tail
    assert lines[:-len(tail)][-1] == "\n[info] call refitter start"
    assert not (odd_install.root / "download").exists()
    if folder:
        assert f"download/{STEM}/refitter) is not exsit" in odd_install.log_text("bosun.log")
        assert read_calls(tools["refitter"]) == []


def test_chatty_update_program_runs_to_its_last_step(odd_install, repo, tools, job_server,
                                                     tmp_path):
    # Far more output than the tool keeps; the last step comes after all of it.
    done = tmp_path / "refitter-done"
    text = recording_program(tools["refitter"], (
        "import sys\n"
        "for _ in range(100):\n"
        "    sys.stdout.write('y' * 1023 + '\\n')\n"
        "sys.stdout.flush()\n"
        f"open({str(done)!r}, 'w').close()\n"))
    repo.publish(NEW_VERSION, make_package(NEW_VERSION, text))

    run_tool(odd_install, "-a", "1", "-v", NEW_VERSION, "-r", repo.url, "-j", "job-up-7",
             "-w", "0")

    _, messages = progress(job_server, "job-up-7")
    lines = action_lines(messages, "[info] upgrade tessera begin...")
    assert done.exists()
    # The first 8192 bytes of its output are reported, trimmed.
    assert lines[-2] == "\n".join(["y" * 1023] * 8)
    assert lines[-1] == "[info] call refitter finish"
    assert not (odd_install.root / "download").exists()


def test_installed_unpacker_unpacks_the_package_over_what_is_there(install, tmp_path):
    import zipfile
    work = tmp_path / "download"
    work.mkdir()
    (work / "keep.txt").write_text("old")
    name = "tesserad_update-1.2.3-linux-x86_64.zip"
    with zipfile.ZipFile(work / name, "w") as archive:
        archive.writestr("tesserad_update-1.2.3/refitter", "new program")
        archive.writestr("keep.txt", "new")
        archive.writestr("../escaped.txt", "outside")
    install.run("miniunz", "-o", "-x", name, cwd=str(work))
    assert (work / "tesserad_update-1.2.3" / "refitter").read_text() == "new program"
    assert (work / "keep.txt").read_text() == "new"
    assert not (tmp_path / "escaped.txt").exists()
