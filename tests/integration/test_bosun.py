"""The control tool as an operator or a job runs it: options, function calls to the daemon
and the agent info check against the masters."""
import json
import shutil
import socket
import subprocess

import pytest

from certs import TestCA
from control_peer import ControlPeer, MAGIC
from fixtures_peers import wait_until, write_agent_conf

SN = {"agent_id": "agent-bosun-test-0001", "crc": "0123456789abcdef0123456789abcdef"}
FUNCTIONS = ["SetLogLevel", "GetLogLevel", "GetAgentInfo", "GetConfig", "GetStatus", "GetJobs",
             "GetProcessInfo"]
# The reply member that each JSON-printing function shows.
MEMBERS = {"GetAgentInfo": "AgentInfo", "GetConfig": "config", "GetStatus": "Status",
           "GetJobs": "Jobs", "GetProcessInfo": "ProcessInfo"}


def usage(program: str) -> str:
    return "\n".join([
        "Usage: " + program,
        "   -a action        (1:upgrade 2:uninstall 3:query info, defalut:0)",
        "   -v version       (dest version for update)",
        "   -r repo_url      (url for download upgrade package)",
        "   -w wait_sec      (default:60, wait 0 to 60 sec)",
        "   -j job_id",
        "   -s app_id",
        '   -e [function [args]]  (ex: "-e "SetLogLevel info"")',
        "   -h                    (show help)",
        "Ex: " + program + " -e GetLogLevel",
        "",
        "Funcs: ",
        "   SetLogLevel [error|warn|info|debug] (set agent log level)",
        "   GetLogLevel            (show agent log level)",
        "   GetStatus              (show status)",
        "   GetConfig              (show config)",
        "   GetAgentInfo           (show agent info)",
        "   GetJobs                (show jobs )",
        "   GetProcessInfo         (show process info)",
    ]) + "\n"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def control_peer():
    peer = ControlPeer().start()
    yield peer
    peer.stop()


@pytest.fixture
def tool(install, control_peer):
    """The installation with its control port on the stand-in daemon."""
    install.write_conf(local_listen_port=control_peer.port)
    return install


def request_text(peer, index=0) -> str:
    """The payload of the index-th request the peer received."""
    requests = wait_until(lambda: peer.seen()[index:], what="a control request")
    return requests[0].payload.decode()


# ---- command line ----------------------------------------------------------------------

def test_without_arguments_prints_usage_and_opens_no_log(install):
    r = install.run("bosun")
    assert (r.returncode, r.stdout) == (0, usage(install.program("bosun")))
    assert not (install.log / "bosun.log").exists()


@pytest.mark.parametrize("args, first, complaint", [
    (["-h"], "", ""),
    (["-e", "GetStatus", "-h"], "", ""),
    (["-x"], "", "illegal option -- x"),
    (["-a", "3", "-e"], "", "option requires an argument -- e"),
    (["-a", "1", "-v", "2.0.0"], "error: version or repo_url can not empty\n", ""),
    (["-a", "1", "-r", "https://127.0.0.1/repo"], "error: version or repo_url can not empty\n",
     ""),
] + [(["-e", "GetLogLevel", "-p", port], "error: port must be a number from 1 to 65535\n", "")
     for port in ["70000", "65536", "0", "-1", "99999999999", "abc", ""]])
def test_help_and_refused_command_lines_print_usage(install, args, first, complaint):
    r = install.run("bosun", *args)
    assert r.returncode == 0
    assert r.stdout == first + usage(install.program("bosun"))
    assert complaint in r.stderr


@pytest.mark.parametrize("args", [[], ["-h"], ["-e", "GetStatus"]])
def test_program_outside_an_installation_ends_with_minus_one(install, tmp_path, args):
    loose = tmp_path / "tools" / "bosun"
    loose.parent.mkdir()
    shutil.copy(install.program("bosun"), loose)
    r = subprocess.run([str(loose), *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 255
    assert r.stdout == f"please run with absoloute path:{loose}\ninitialize failed!\n"


def test_missing_log_directory_ends_with_minus_one(tool):
    shutil.rmtree(tool.log)
    r = tool.run("bosun", "-e", "GetStatus")
    assert r.returncode == 255
    # The reason comes first, then the failure itself.
    assert r.stdout.splitlines()[-1] == f"can not open logfile:{tool.log}/bosun.log"
    assert not tool.log.exists()


def test_installation_under_an_earlier_bin_finds_its_own_files(install, tmp_path,
                                                               control_peer):
    root = tmp_path / "bin-x" / "agent"
    shutil.copytree(install.root, root, symlinks=True)
    (root / "conf" / "tesserad.conf").write_text(
        f"local_listen_port={control_peer.port}\r\n")
    r = subprocess.run([str(root / "bin" / "bosun"), "-e", "GetLogLevel"], capture_output=True,
                       text=True, timeout=30)
    assert (r.returncode, r.stdout) == (0, "LogLevel:info\n")
    assert "bosun starting..." in (root / "log" / "bosun.log").read_text()
    assert not (tmp_path / "log").exists()


def test_action_outside_the_four_does_nothing(tool, control_peer):
    # Without a base directory the log lands under the working directory.
    (tool.tmp / "log").mkdir()
    r = tool.run("bosun", "-a", "7", "-e", "GetStatus", cwd=str(tool.tmp))
    assert (r.returncode, r.stdout) == (0, "")
    assert "bosun starting..." in (tool.tmp / "log" / "bosun.log").read_text()
    assert control_peer.connections == 0


# ---- function calls ----------------------------------------------------------------------

@pytest.mark.parametrize("function", FUNCTIONS)
def test_each_function_prints_the_daemons_reply(tool, control_peer, function):
    r = tool.run("bosun", "-e", function)
    assert r.returncode == 0, r.stdout
    [request] = control_peer.seen()
    assert request.header == (MAGIC, 0, 0, 0, 0, len(request.payload))
    assert request.payload.decode() == json.dumps({"args": "", "func": function},
                                                  separators=(",", ":"))
    reply = control_peer.replies[function]("")
    if function == "SetLogLevel":
        assert r.stdout == "SetLogLevel [info->] ok\n"
    elif function == "GetLogLevel":
        assert r.stdout == "LogLevel:info\n"
    else:
        assert json.loads(r.stdout) == reply[MEMBERS[function]]
        lines = r.stdout.splitlines()
        assert lines[0] == "{" and lines[-1] == "}"
        assert all(line.startswith("\t") for line in lines[1:-1])


def test_status_is_printed_with_tabs_in_name_order(tool, control_peer):
    control_peer.replies["GetStatus"] = {"Status": {"ServerHost": "[127.0.0.1:33554]",
                                                    "ConnectState": 1, "MasterHost": "[]"}}
    r = tool.run("bosun", "-e", "GetStatus")
    assert r.stdout == ('{\n\t"ConnectState" : 1,\n\t"MasterHost" : "[]",\n'
                        '\t"ServerHost" : "[127.0.0.1:33554]"\n}\n')


@pytest.mark.parametrize("args, sent, printed", [
    (["-e", "SetLogLevel debug"], "debug", "SetLogLevel [info->debug] ok\n"),
    (["-e", "SetLogLevel  debug"], " debug", "SetLogLevel [info-> debug] ok\n"),
    # Parsing stops at the word debug: the function gets no arguments.
    (["-e", "SetLogLevel", "debug"], "", "SetLogLevel [info->] ok\n"),
])
def test_set_log_level_sends_the_text_after_the_first_blank(tool, control_peer, args, sent,
                                                            printed):
    r = tool.run("bosun", *args)
    assert r.stdout == printed
    assert json.loads(request_text(control_peer)) == {"func": "SetLogLevel", "args": sent}


def test_port_option_selects_another_port(install, control_peer):
    install.write_conf(local_listen_port=free_port())
    r = install.run("bosun", "-e", "GetLogLevel", "-p", str(control_peer.port))
    assert r.stdout == "LogLevel:info\n"
    assert len(control_peer.seen()) == 1
    # A number past 65535 is refused, not cut to the low 16 bits that name the peer's port.
    r = install.run("bosun", "-e", "GetLogLevel", "-p", str(control_peer.port + 65536))
    assert r.stdout == ("error: port must be a number from 1 to 65535\n" +
                        usage(install.program("bosun")))
    assert len(control_peer.seen()) == 1


def test_daemon_not_running(install):
    port = free_port()
    install.write_conf(local_listen_port=port)
    r = install.run("bosun", "-e", "GetStatus")
    assert (r.returncode, r.stdout) == (
        0, f"connect to inner listener failed\nconnect local port failed:{port}\n")
    assert "Error info : " in install.log_text("bosun.log")


@pytest.mark.parametrize("args, name", [(["-e", "Nope"], "Nope"), (["-e", "getstatus"],
                                                                   "getstatus"),
                                        (["-a", "0"], ""), (["-e", " GetStatus"], "")])
def test_unknown_function_is_refused_after_connecting(tool, control_peer, args, name):
    r = tool.run("bosun", *args)
    assert (r.returncode, r.stdout) == (0, f"no func {name} is found\nsend data failed\n")
    # The daemon saw a connection that closed without data.
    [request] = wait_until(control_peer.seen, what="the closed connection")
    assert request.payload == b"" and request.header == ()


@pytest.mark.parametrize("mode, raw, printed", [
    ("close", b"", "Recv data error\nsend data failed\n"),
    ("raw", b"<html>502</html>", "Recv data error: <html>502</html>\nsend data failed\n"),
    ("raw", b"[1,2]", "null\n"),
    ("raw", b'"Status"', "null\n"),
    # Bytes from the peer reach the operator's terminal with their control characters escaped.
    ("raw", b"\x1b[2J\x1b]0;owned\x07<html>\r\n502",
     "Recv data error: \\x1b[2J\\x1b]0;owned\\x07<html>\\r\\n502\nsend data failed\n"),
])
def test_bad_replies_are_reported(tool, control_peer, mode, raw, printed):
    control_peer.mode, control_peer.raw_reply = mode, raw
    r = tool.run("bosun", "-e", "GetStatus")
    assert (r.returncode, r.stdout) == (0, printed)


def test_reply_texts_reach_the_terminal_escaped(tool, control_peer):
    control_peer.replies["SetLogLevel"] = {"msg": "done\x1b[2J\r\nforged"}
    control_peer.replies["GetLogLevel"] = {"level": "\x1b]0;owned\x07"}
    assert tool.run("bosun", "-e", "SetLogLevel info").stdout == "done\\x1b[2J\\r\\nforged\n"
    assert tool.run("bosun", "-e", "GetLogLevel").stdout == "LogLevel:\\x1b]0;owned\\x07\n"


def test_daemon_that_never_answers_is_given_up(tool, control_peer):
    control_peer.mode = "silent"
    r = tool.run("bosun", "-e", "GetJobs", timeout=60)
    assert (r.returncode, r.stdout) == (0, "Recv data error\nsend data failed\n")


def test_daemon_that_trickles_its_reply_is_given_up(tool, control_peer):
    # One byte every 2 s: each one would restart a limit per receive, never the whole one.
    control_peer.mode = "trickle"
    r = tool.run("bosun", "-e", "GetJobs", timeout=600)
    assert (r.returncode, r.stdout) == (0, "Recv data error\nsend data failed\n")


# ---- agent info check --------------------------------------------------------------------

def check_conf(install, masters, proxies=(), **extra):
    install.sn_file.write_text(json.dumps(SN, indent=3))
    write_agent_conf(install, masters, proxies, **extra)


def run_check(install, timeout=120):
    return install.run("bosun", "-a", "3", timeout=timeout)


def test_info_check_posts_the_agents_identity_and_prints_the_verdict(install, master,
                                                                     metadata_service):
    check_conf(install, [master], main_ip="10.1.2.3", proxy_region_id=7)
    r = run_check(install)
    assert (r.returncode, r.stdout) == (0, "true\n")
    [req] = master.requests_of("agent_info_check")
    assert req.signature_ok
    assert req.body == json.dumps({
        "agent_id": SN["agent_id"], "crc": SN["crc"], "inner_ip": "10.1.2.3",
        "proxy_region_id": 7, "real_project_id": metadata_service.document["project_id"],
        "uuid": metadata_service.document["uuid"]}, separators=(",", ":"))
    log = install.log_text("bosun.log")
    assert "agent info check OK:true" in log
    assert SN["crc"] not in log
    assert SN["agent_id"] in log


def test_false_is_a_verdict_too(install, master):
    master.answers["agent_info_check"] = "false"
    check_conf(install, [master])
    r = run_check(install)
    assert (r.returncode, r.stdout) == (0, "false\n")
    assert len(master.requests_of("agent_info_check")) == 1


@pytest.mark.parametrize("answer, mode", [
    ("True", "ok"), ("true\n", "ok"), ("true ", "ok"), ('"true"', "ok"),
    ('{"result":true}', "ok"), ("", "garbage"), ("", "fail"), ("", "drop"),
])
def test_answer_that_is_no_verdict_passes_to_the_next_master(install, master_factory, answer,
                                                             mode):
    first, second = master_factory(), master_factory()
    first.answers["agent_info_check"] = answer
    first.modes["agent_info_check"] = mode
    second.answers["agent_info_check"] = "false"
    check_conf(install, [first, second])
    r = run_check(install)
    assert (r.returncode, r.stdout) == (0, "false\n")
    assert len(first.requests_of("agent_info_check")) == 1
    assert len(second.requests_of("agent_info_check")) == 1


def test_master_that_hangs_is_passed_over(install, master_factory):
    first, second = master_factory(), master_factory()
    first.modes["agent_info_check"] = "timeout"
    first.delay = 60
    check_conf(install, [first, second])
    r = run_check(install)
    assert (r.returncode, r.stdout) == (0, "true\n")
    assert len(second.requests_of("agent_info_check")) == 1


def test_master_whose_certificate_is_not_trusted_is_passed_over(install, master_factory,
                                                                tmp_path):
    stranger = TestCA("stranger CA")
    cert, key = stranger.write_server_files(tmp_path, names=("localhost",), ips=("127.0.0.1",))
    untrusted, trusted = master_factory(cert=cert, key=key), master_factory()
    check_conf(install, [untrusted, trusted])
    r = run_check(install)
    assert (r.returncode, r.stdout) == (0, "true\n")
    assert untrusted.requests_of("agent_info_check") == []


def test_masters_are_tried_through_each_proxy_in_order_never_directly(
        install, master_factory, socks_proxy_factory):
    first, second = master_factory(), master_factory()
    first.mode = "garbage"
    broken, working = socks_proxy_factory(), socks_proxy_factory()
    broken.mode = "fail"
    check_conf(install, [first, second], [broken, working])
    r = run_check(install)
    assert (r.returncode, r.stdout) == (0, "true\n")
    seen = sorted([(c.at, name, c.port) for name, proxy in (("broken", broken),
                                                              ("working", working))
                   for c in proxy.seen()])
    assert [(name, port) for _, name, port in seen] == [
        ("broken", first.port), ("working", first.port),
        ("broken", second.port), ("working", second.port)]
    assert len(first.requests_of("agent_info_check")) == 1


def test_check_without_any_verdict_tries_three_times_and_prints_nothing(install, master):
    master.modes["agent_info_check"] = "garbage"
    check_conf(install, [master])
    r = run_check(install)
    assert (r.returncode, r.stdout) == (0, "")
    assert len(master.requests_of("agent_info_check")) == 3
    log = install.log_text("bosun.log")
    assert log.count("agent info check failed:no available masters") == 3
    assert log.count("[Agent->Master] begin agent info check ......") == 3


def test_check_through_proxies_that_all_fail_names_the_master(install, master,
                                                             socks_proxy_factory):
    proxy = socks_proxy_factory()
    proxy.mode = "fail"
    check_conf(install, [master], [proxy])
    r = run_check(install)
    assert (r.returncode, r.stdout) == (0, "")
    assert master.requests_of("agent_info_check") == []
    log = install.log_text("bosun.log")
    assert log.count(f"agent info check failed:no available proxies connect to {master.url}") == 3


# ---- against the daemon's own control listener -------------------------------------------

@pytest.fixture
def worker(install):
    from test_worker import prepare
    return prepare(install).start().wait_ready()


def test_each_function_of_the_running_daemon_is_printed(worker):
    install = worker.install
    for function in ("GetAgentInfo", "GetConfig", "GetStatus"):
        r = install.run("bosun", "-e", function)
        assert r.returncode == 0
        printed = json.loads(r.stdout)
        assert isinstance(printed, dict) and printed, (function, r.stdout)
    status = json.loads(install.run("bosun", "-e", "GetStatus").stdout)
    assert {"MasterHost", "ServerHost", "ConnectState", "ConnectTime"} <= set(status)
    agent = json.loads(install.run("bosun", "-e", "GetAgentInfo").stdout)
    assert agent["AgentId"] == json.loads(install.sn_file.read_text())["agent_id"]


def test_log_level_of_the_running_daemon_is_read_and_set(worker):
    install = worker.install
    assert install.run("bosun", "-e", "GetLogLevel").stdout == "LogLevel:info\n"
    r = install.run("bosun", "-e", "SetLogLevel debug")
    assert r.stdout == "SetLogLevel [info->debug] ok\n"
    assert install.run("bosun", "-e", "GetLogLevel").stdout == "LogLevel:debug\n"
    r = install.run("bosun", "-e", "SetLogLevel DEBUG")
    assert r.stdout == "SetLogLevel [debug->DEBUG] failed\n"
    # Parsing stops at the second word: the daemon gets empty arguments.
    r = install.run("bosun", "-e", "SetLogLevel", "warn")
    assert r.stdout == "SetLogLevel [debug->] failed\n"


def test_function_the_daemon_does_not_serve_is_never_sent(worker):
    r = worker.install.run("bosun", "-e", "GetVersion")
    assert r.stdout == "no func GetVersion is found\nsend data failed\n"
    worker.wait_log("recv data failed")
