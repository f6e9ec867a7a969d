"""Registration with the masters, as the watchdog of a fresh installation does it."""
import base64
import json
import os
import stat
import time

from agent_secrets import conf_lines, conf_value, decrypt_sk, encrypt_sk
from fake_master import GARBAGE
from fixtures_peers import MASTER_AK, MASTER_SK, wait_until, write_agent_conf

LOG = "agent_daemon.log"
START_OK = "agent(server) start ok, pid:"


def registered(install):
    return "register ok" in install.log_text(LOG)


def assert_no_secret(install, *secrets):
    text = install.log_text(LOG)
    for secret in (MASTER_AK, MASTER_SK) + secrets:
        assert secret not in text, f"a secret reached the log: {secret!r}"


def main_thread_state(pid: int) -> str:
    """The state letter of the process's main thread ("S" while it waits)."""
    text = open(f"/proc/{pid}/stat").read()
    return text[text.rindex(")") + 2]


def wait_for_log(install, text, timeout=60):
    try:
        wait_until(lambda: text in install.log_text(LOG), timeout, what=repr(text))
    except TimeoutError as e:
        raise AssertionError(f"{e}; the log holds:\n{install.log_text(LOG)}") from None


def wait_for_child(install, timeout=60):
    wait_for_log(install, START_OK, timeout)


def test_fresh_installation_registers_then_starts_its_child(install, master, metadata_service,
                                                             daemon, in_netns):
    write_agent_conf(install, [master], agent_id="", crc="")
    daemon()
    wait_for_child(install)

    [req] = master.requests_of("register")
    assert req.signature_ok
    assert req.headers["tessera_api_client"] == MASTER_AK
    assert req.headers["Content-Type"] == "application/json"
    assert req.headers["Host"] == "127.0.0.1"
    body = req.json
    doc = metadata_service.document
    assert body == {
        "host_name": os.uname().nodename,
        "inner_ip": body["inner_ip"],
        "mac": "",
        "os": "Linux",
        "arch": "x86_64" if "64" in os.uname().machine else "x86",
        "ak": MASTER_AK,
        "sk": MASTER_SK,
        "proxy_region_id": 0,
        "real_project_id": doc["project_id"],
        "uuid": doc["uuid"],
        "enterprise_project_d": doc["enterprise_project_id"],
        "vpc_id": doc["meta"]["vpc_id"],
        "version": "1.0.2",
        "agent_id": "",
        "crc": "",
        "agent_info_source": "",
    }
    assert len(metadata_service.seen()) >= 1
    if in_netns:  # no route leads outside: no local address to report
        assert body["inner_ip"] == ""
        assert "getLocalIp failed" in install.log_text(LOG)

    sn = install.sn_file
    assert sn.read_text() == ('{\n   "agent_id" : "%s",\n   "crc" : "%s"\n}'
                              % (master.agent_id, master.crc))
    assert stat.S_IMODE(sn.stat().st_mode) == 0o600
    assert decrypt_sk(conf_value(install, "sk"), master.crc) == MASTER_SK
    assert conf_value(install, "agent_id") is None and conf_value(install, "crc") is None
    assert conf_value(install, "ak") == MASTER_AK

    log = install.log_text(LOG)
    order = ["starting...", "[Agent->Master] begin register ......",
             "post to %s/v1/tessera-master/register/register ... " % master.url,
             "register ok", START_OK]
    positions = [log.index(line) for line in order]
    assert positions == sorted(positions), log
    assert (install.bin / "tesserad.lock").exists()
    assert_no_secret(install, master.crc)


def test_identity_from_configuration_is_sent_as_web_and_then_removed(install, master, daemon):
    conf_crc = "c" * 32
    write_agent_conf(install, [master], agent_id="agent-from-web", crc=conf_crc,
                     project_id="project-from-conf", main_ip="10.1.2.3")
    daemon()
    wait_for_child(install)
    body = master.requests_of("register")[0].json
    assert (body["agent_id"], body["crc"], body["agent_info_source"]) == (
        "agent-from-web", conf_crc, "WEB")
    assert body["real_project_id"] == "project-from-conf"
    assert body["inner_ip"] == "10.1.2.3"
    assert json.loads(install.sn_file.read_text()) == {"agent_id": master.agent_id,
                                                      "crc": master.crc}
    lines = conf_lines(install)
    assert not [line for line in lines if line.startswith(("agent_id=", "crc="))], lines
    assert_no_secret(install, master.crc, conf_crc)


def test_identity_from_sn_file_is_sent_as_local_with_the_key_decrypted(install, master, daemon):
    old_crc = "0123456789abcdef0123456789abcdef"
    install.sn_file.write_text(json.dumps({"agent_id": "agent-local", "crc": old_crc}))
    write_agent_conf(install, [master], sk=encrypt_sk(MASTER_SK, old_crc), agent_id="web-only")
    daemon()
    wait_for_child(install)
    [req] = master.requests_of("register")
    assert req.signature_ok, "the decrypted key must sign the request"
    body = req.json
    assert (body["agent_id"], body["crc"], body["agent_info_source"]) == (
        "agent-local", old_crc, "LOCAL")
    assert body["sk"] == MASTER_SK
    assert decrypt_sk(conf_value(install, "sk"), master.crc) == MASTER_SK
    assert_no_secret(install, master.crc, old_crc)


def test_crc_of_wrong_length_keeps_plain_key_on_first_registration(install, master, daemon):
    master.crc = "short-crc"
    write_agent_conf(install, [master], agent_id="x", crc="y")
    daemon()
    wait_for_child(install)
    assert json.loads(install.sn_file.read_text())["crc"] == "short-crc"
    assert conf_value(install, "sk") == MASTER_SK
    assert conf_value(install, "agent_id") is None and conf_value(install, "crc") is None


def test_key_that_cannot_follow_a_new_crc_keeps_the_old_identity(install, master, daemon):
    old_crc = "0123456789abcdef0123456789abcdef"
    old_sn = json.dumps({"agent_id": "agent-local", "crc": old_crc})
    install.sn_file.write_text(old_sn)
    stored = encrypt_sk(MASTER_SK, old_crc)
    write_agent_conf(install, [master], sk=stored)
    master.crc = "not-32-characters"
    daemon()
    wait_for_log(install, "register failed:")
    assert json.loads(install.sn_file.read_text()) == json.loads(old_sn)
    assert conf_value(install, "sk") == stored
    assert decrypt_sk(conf_value(install, "sk"), old_crc) == MASTER_SK
    assert "register ok" not in install.log_text(LOG)
    assert_no_secret(install, old_crc)


def test_plain_key_with_an_earlier_identity_takes_the_new_one(install, master, daemon):
    # Nothing in the file depends on the old crc, so a crc the key cannot follow changes nothing.
    install.sn_file.write_text(json.dumps({"agent_id": "agent-local",
                                           "crc": "0123456789abcdef0123456789abcdef"}))
    write_agent_conf(install, [master])
    master.crc = "not-32-characters"
    daemon()
    wait_for_child(install)
    assert json.loads(install.sn_file.read_text())["crc"] == "not-32-characters"
    assert conf_value(install, "sk") == MASTER_SK


def test_key_the_stored_crc_cannot_decrypt_is_left_as_it_is(install, master_factory, daemon):
    old_crc = "0123456789abcdef0123456789abcdef"
    install.sn_file.write_text(json.dumps({"agent_id": "agent-local", "crc": old_crc}))
    # Not a whole block any more: no crc decrypts it, so the requests are signed with its text.
    foreign = "ENC(" + base64.b64encode(b"twenty bytes of key.").decode() + ")"
    master = master_factory(sk=foreign)
    write_agent_conf(install, [master], sk=foreign)
    daemon()
    wait_for_log(install, "sk could not be decrypted, it is left as it is")
    assert conf_value(install, "sk") == foreign
    assert foreign not in install.log_text(LOG)


def test_failing_masters_are_skipped_in_order(install, master_factory, daemon):
    failing = master_factory()
    failing.mode = "fail"
    garbage = master_factory()
    garbage.mode = "garbage"
    dropping = master_factory()
    dropping.mode = "drop"
    slow = master_factory()
    slow.mode = "timeout"
    good = master_factory()
    gone = master_factory()
    gone.stop()  # nothing listens there any more
    write_agent_conf(install, [gone, failing, garbage, dropping, slow, good])
    started = time.time()
    daemon()
    wait_for_child(install, timeout=90)
    assert time.time() - started >= 20, "the slow master must have been given 20 s"

    seen = [m.requests_of("register") for m in (failing, garbage, dropping, slow, good)]
    assert [len(s) for s in seen] == [1, 1, 1, 1, 1]
    times = [s[0].at for s in seen]
    assert times == sorted(times)
    assert json.loads(install.sn_file.read_text())["agent_id"] == good.agent_id

    log = install.log_text(LOG)
    url = "%s/v1/tessera-master/register/register"
    assert "post from %s failed...Couldn't connect to server" % (url % gone.url) in log
    assert ('register failed:{"errorCode":"MASTER.0500","errorMsg":"internal error"}'
            in log)
    assert "register failed:(%d bytes)" % len(GARBAGE) in log  # not JSON: its length only
    assert "post to %s failed:(0 bytes)" % (url % dropping.url) in log
    assert "post from %s failed...Timeout was reached" % (url % slow.url) in log
    assert_no_secret(install, good.crc)


def test_masters_are_tried_through_each_proxy_in_order(install, master_factory,
                                                       socks_proxy_factory, daemon):
    first = master_factory()
    first.mode = "fail"
    second = master_factory()
    broken_proxy = socks_proxy_factory()
    broken_proxy.mode = "fail"
    proxy = socks_proxy_factory()
    write_agent_conf(install, [first, second], proxies=[broken_proxy, proxy])
    daemon()
    wait_for_child(install)

    assert [(c.port, c.reply) for c in broken_proxy.seen()] == [(first.port, 1),
                                                                 (second.port, 1)]
    assert [(c.port, c.reply) for c in proxy.seen()] == [(first.port, 0), (second.port, 0)]
    assert len(first.requests_of("register")) == 1
    assert len(second.requests_of("register")) == 1
    assert json.loads(install.sn_file.read_text())["agent_id"] == second.agent_id
    log = install.log_text(LOG)
    assert log.count("post with proxy %s " % broken_proxy.address) == 2
    assert log.count("post with proxy %s " % proxy.address) == 2


def test_master_that_fails_verification_is_refused(install, master_factory, test_ca, tmp_path,
                                                   daemon):
    from certs import TestCA
    stranger = TestCA("another CA")
    cert, key = stranger.write_server_files(tmp_path / "stranger")
    other_ca = master_factory(cert=cert, key=key)
    cert, key = test_ca.ca.write_server_files(tmp_path / "named", names=("other.example",),
                                              ips=())
    wrong_name = master_factory(cert=cert, key=key)
    good = master_factory()
    write_agent_conf(install, [other_ca, wrong_name, good])
    daemon()
    wait_for_child(install)
    assert other_ca.requests_of("register") == []
    assert wrong_name.requests_of("register") == []
    assert len(good.requests_of("register")) == 1
    log = install.log_text(LOG)
    assert log.count("post from https://127.0.0.1:") == 2
    url = "%s/v1/tessera-master/register/register"
    for refused in (other_ca, wrong_name):
        assert "post from %s failed..." % (url % refused.url) in log


def test_no_master_accepts_and_the_attempt_is_repeated_later(install, daemon):
    write_agent_conf(install, [])
    proc = daemon()
    wait_for_log(install, "register failed:no available masters")
    # Without a master nothing blocks on the way from that line to the wait before the next
    # try: once the daemon sleeps, it has gone past the failed attempt.
    wait_until(lambda: main_thread_state(proc.pid) == "S", 60, what="the daemon waiting")
    log = install.log_text(LOG)
    assert log.count("[Agent->Master] begin register ......") == 1, "the next try is 30 s away"
    assert START_OK not in log


def test_accepted_answer_without_identity_fails_the_attempt(install, master, daemon):
    master.answers["register"] = {"agent_id": master.agent_id, "errorCode": None}
    write_agent_conf(install, [master])
    daemon()
    wait_for_log(install, "register failed:{")
    log = install.log_text(LOG)
    assert ('agent_id or crc is empty, register failed,{"agent_id":"%s","errorCode":null}'
            % master.agent_id) in log
    assert not install.sn_file.exists()
    assert conf_value(install, "sk") == MASTER_SK


def test_identity_with_control_characters_is_refused(install, master, daemon):
    forged = "ERROR 2024-01-01 00:00:00.0 job.cpp(line:1):forged"
    master.answers["register"] = {"agent_id": "agent-1\r\n" + forged, "crc": master.crc}
    write_agent_conf(install, [master])
    daemon()
    wait_for_log(install,
                 "agent_id or crc is not a text of at most 256 characters, register failed")
    assert not install.sn_file.exists()
    assert START_OK not in install.log_text(LOG)
    assert [line for line in install.log_text(LOG).splitlines() if line.startswith(forged)] == []


def test_empty_secret_key_is_stored_as_empty_cipher(install, master_factory, daemon):
    master = master_factory(sk="")
    master.answers["register"] = {"agent_id": master.agent_id, "crc": master.crc,
                                  "errorCode": None}
    write_agent_conf(install, [master], sk="")
    daemon()
    wait_for_child(install)
    assert conf_value(install, "sk") == "ENC()"


def test_metadata_that_is_not_json_leaves_the_cloud_members_empty(install, master,
                                                                   metadata_service, daemon):
    metadata_service.mode = "garbage"
    write_agent_conf(install, [master])
    daemon()
    wait_for_child(install)
    body = master.requests_of("register")[0].json
    assert (body["uuid"], body["real_project_id"], body["vpc_id"]) == ("", "", "")
    assert "parse metadata failed:<html>metadata unavailable</html>" in install.log_text(LOG)
