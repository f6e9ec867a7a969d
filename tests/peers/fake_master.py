"""A fake master over HTTPS: the four master paths, the signature check, recorded requests.

Every POST must carry tessera_api_client (the access key), tessera_api_ts (milliseconds) and
tessera_api_signature (lowercase hex SHA-256 of ts followed by the secret key). Registration
answers a stable agent_id and a 32-character crc. A heartbeat is answered with the master's
heartbeat md5 and, when set, its process unit (the job servers) and proxy region (the
proxies); a hardware report with the hardware md5. A test can make the master fail, time out,
drop the connection, answer garbage, refuse the agent (an answer with "code") or report an
error (an answer with "error"), per path or for all paths, and replace any answer.

Run on its own (makes its own CA unless given a certificate and key):
    python3 fake_master.py --port 8443 --ak AK --sk SK [--cert server.pem --key server.key]
        [--job-server HOST:PORT ...]
"""
import asyncio
import hashlib
import json
import secrets
import ssl
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Union

from aiohttp import web
from multidict import CIMultiDict

from http_peer import HttpPeer
from loop_thread import peer_arguments, serve_until_interrupted

PATHS = {
    "register": "/v1/tessera-master/register/register",
    "heartbeat": "/v1/tessera-master/heartbeat/report",
    "hardware": "/v1/tessera-master/hardware/report",
    "agent_info_check": "/v1/tessera-master/register/agent-info-check",
}

# What a mode makes the master do instead of answering.
MODES = ("ok", "fail", "timeout", "garbage", "drop", "refuse", "error")

GARBAGE = "<html><body>502 Bad Gateway</body></html>"
# A master that will not serve this agent answers with "code"; one that took the report but
# could not handle it answers with "error".
REFUSAL = {"code": "MASTER.0403", "message": "agent not served here"}
REPORT_ERROR = {"error": {"code": "MASTER.0500", "message": "report not handled"}}


def process_unit_model(servers: Iterable[Sequence], unit_id: int = 1,
                       name: str = "unit-1") -> dict:
    """The process_unit_model of a heartbeat answer; servers are (outer_ip, outer_port)."""
    return {"process_unit_id": unit_id, "process_unit_name": name,
            "server_info_list": [{"outer_ip": ip, "outer_port": port} for ip, port in servers]}


def proxy_region_model(proxies: Iterable[Sequence], region_id: int = 1,
                       name: str = "region-1") -> dict:
    """The proxy_region_model of a heartbeat answer; proxies are (proxy_host_id, proxy_ip,
    port)."""
    return {"proxy_region_id": region_id, "proxy_region_name": name,
            "proxy_info_list": [{"proxy_host_id": host_id, "proxy_ip": ip, "port": port}
                                for host_id, ip, port in proxies]}


def signature(ts: str, sk: str) -> str:
    return hashlib.sha256((ts + sk).encode()).hexdigest()


@dataclass
class MasterRequest:
    kind: str  # key of PATHS
    path: str
    headers: CIMultiDict  # as received, names case-insensitive
    body: str
    json: Optional[object]
    signature_ok: bool
    at: float = field(default_factory=time.time)


# An answer: a JSON-able object, a text sent as it is, or a callable taking the request and
# returning either of those or a (status, object-or-text) pair.
Answer = Union[dict, list, str, Callable[[MasterRequest], object]]


class FakeMaster(HttpPeer):
    thread_name = "fake-master"

    def __init__(self, ak: str, sk: str, cert_file, key_file, host: str = "127.0.0.1",
                 port: int = 0, agent_id: Optional[str] = None, crc: Optional[str] = None):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(str(cert_file), str(key_file))
        super().__init__(host, port, context)
        self.ak, self.sk = ak, sk
        self.agent_id = agent_id or "agent-" + hashlib.sha256(ak.encode()).hexdigest()[:16]
        self.crc = crc or secrets.token_hex(16)
        self.mode = "ok"                     # for every path
        self.modes: Dict[str, str] = {}      # per path kind, overrides mode
        self.delay = 30.0                    # seconds that "timeout" holds the answer back
        # What the report answers carry; the models are left out while None.
        self.hb_md5 = "hb-" + secrets.token_hex(8)
        self.hw_md5 = "hw-" + secrets.token_hex(8)
        self.process_unit: Optional[dict] = None  # see process_unit_model()
        self.proxy_region: Optional[dict] = None  # see proxy_region_model()
        self.answers: Dict[str, Answer] = {
            "register": lambda req: {"agent_id": self.agent_id, "crc": self.crc},
            "heartbeat": self._heartbeat_answer,
            "hardware": lambda req: {"md5": self.hw_md5},
            "agent_info_check": "true",
        }
        self.requests: List[MasterRequest] = []

    @property
    def url(self) -> str:
        return f"https://{self.host}:{self.port}"

    # ---- what tests read ----------------------------------------------------------------
    def requests_of(self, kind: str) -> List[MasterRequest]:
        with self._lock:
            return [r for r in self.requests if r.kind == kind]

    def wait_for(self, kind: str, count: int = 1, timeout: float = 30) -> List[MasterRequest]:
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.requests_of(kind)
            if len(got) >= count:
                return got
            time.sleep(0.05)
        raise TimeoutError(f"master saw {len(self.requests_of(kind))} {kind} requests, "
                           f"wanted {count}")

    # ---- serving ------------------------------------------------------------------------
    def _routes(self, app: web.Application) -> None:
        for kind, path in PATHS.items():
            app.router.add_post(path, self._handler(kind))

    def _heartbeat_answer(self, request: MasterRequest) -> dict:
        answer = {"md5": self.hb_md5}
        if self.process_unit is not None:
            answer["process_unit_model"] = self.process_unit
        if self.proxy_region is not None:
            answer["proxy_region_model"] = self.proxy_region
        return answer

    def _signature_ok(self, headers) -> bool:
        ts = headers.get("tessera_api_ts", "")
        return (headers.get("tessera_api_client") == self.ak and ts.isdigit()
                and headers.get("tessera_api_signature") == signature(ts, self.sk))

    def _handler(self, kind: str):
        async def handle(request: web.Request) -> web.StreamResponse:
            body = await request.text()
            try:
                parsed = json.loads(body)
            except ValueError:
                parsed = None
            record = MasterRequest(kind, request.path, CIMultiDict(request.headers), body,
                                   parsed, self._signature_ok(request.headers))
            with self._lock:
                self.requests.append(record)
            mode = self.modes.get(kind, self.mode)
            if mode == "timeout":
                await asyncio.sleep(self.delay)
            elif mode == "drop":
                request.transport.abort()
                return web.Response()
            elif mode == "garbage":
                return web.Response(text=GARBAGE, content_type="text/html")
            elif mode == "fail":
                return _json_response(500, {"errorCode": "MASTER.0500",
                                            "errorMsg": "internal error"})
            elif mode == "refuse":
                return _json_response(403, REFUSAL)
            elif mode == "error":
                return _json_response(200, REPORT_ERROR)
            if not record.signature_ok:
                return _json_response(401, {"errorCode": "APIGW.0301",
                                            "errorMsg": "signature mismatch"})
            return _answer(self.answers[kind], record)
        return handle


def _json_response(status: int, obj) -> web.Response:
    return web.Response(status=status, text=json.dumps(obj), content_type="application/json")


def _answer(answer: Answer, record: MasterRequest) -> web.Response:
    status = 200
    if callable(answer):
        answer = answer(record)
    if isinstance(answer, tuple):
        status, answer = answer
    if isinstance(answer, str):
        return web.Response(status=status, text=answer, content_type="application/json")
    return _json_response(status, answer)


def main() -> None:
    parser = peer_arguments(__doc__, "127.0.0.1", 8443)
    parser.add_argument("--ak", required=True)
    parser.add_argument("--sk", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--mode", choices=MODES, default="ok")
    parser.add_argument("--job-server", action="append", default=[],
                        help="HOST:PORT of a job server that heartbeat answers name")
    args = parser.parse_args()
    cert, key = args.cert, args.key
    if not (cert and key):
        from certs import TestCA
        outdir = Path(tempfile.mkdtemp(prefix="fake-master-"))
        ca = TestCA()
        ca.write_ca(outdir / "ca.pem")
        cert, key = ca.write_server_files(outdir, names=("localhost",), ips=(args.host,))
        print(f"CA bundle for the client: {outdir / 'ca.pem'}")
    master = FakeMaster(args.ak, args.sk, cert, key, host=args.host, port=args.port)
    master.mode = args.mode
    if args.job_server:
        master.process_unit = process_unit_model(
            (host, int(port)) for host, port in (s.rsplit(":", 1) for s in args.job_server))
    master.start()
    print(f"fake master at {master.url} (agent_id {master.agent_id})", flush=True)
    serve_until_interrupted(master)


if __name__ == "__main__":
    main()
