"""A fake job server: TLS websocket on /ws, subprotocol "ws_tlv", one TLV frame per message.

It records every frame an agent sends (type-11 heartbeats, type-22 results and progress
messages, parsed into public head and body), answers each heartbeat with a type-12 frame, and
pushes type-21 job requests signed with a test key (RSA 2048, PKCS#1 v1.5 over SHA-256 of the
job's sign text, Base64). A test can also drop the connection, send malformed frames, push
bursts of jobs, stop reading for a while and read slowly.

Run on its own (makes its own CA unless given a certificate and key):
    python3 job_server.py --port 33554 [--cert server.pem --key server.key]
        [--sign-key job_sign.key] [--write-public pki/job_sign_pub.pem] [--sample-job]
With --sample-job it pushes one sample job to each agent at its first heartbeat and prints
the results it gets.
"""
import asyncio
import base64
import itertools
import json
import os
import socket
import ssl
import struct
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Iterable, List, Optional, Tuple

from aiohttp import WSMsgType, web
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from http_peer import HttpPeer
from loop_thread import peer_arguments, poll_until, serve_until_interrupted

MAGIC = 3357
HEADER = struct.Struct("!HHIIII")  # magic, type, msgId, pubHeadLen, midLen, bodyLen
MSG_AGENT_HB, MSG_SERVER_HB, MSG_JOB_REQ, MSG_JOB_RESP = 11, 12, 21, 22
MAX_FRAME = 10485760
# Offset of tcpi_bytes_received in Linux's struct tcp_info.
TCP_INFO_BYTES_RECEIVED = 128
# Codes of a result body.
JOB_SUCCESS, JOB_FAILED, JOB_RUNNING, JOB_TIMEOUT = 0, -1, -2, -100


def encode_frame(msg_type: int, msg_id: int, pub_head: bytes = b"", body: bytes = b"",
                 mid: bytes = b"", magic: int = MAGIC) -> bytes:
    return HEADER.pack(magic, msg_type, msg_id, len(pub_head), len(mid), len(body)) + \
        pub_head + mid + body


def _json_or_none(data: bytes):
    try:
        return json.loads(data.decode())
    except (ValueError, UnicodeDecodeError):
        return None


@dataclass
class Frame:
    """One frame an agent sent, as received."""
    type: int
    msg_id: int
    pub_head_len: int
    mid_len: int
    body_len: int
    raw: bytes           # the whole websocket message
    pub_head: object     # the public head parsed as JSON, None when it is not JSON
    body: object         # the body parsed as JSON, None when empty or not JSON
    connection: int      # which connection it came on (1 for the first)
    at: float = field(default_factory=time.time)


def decode_frame(data: bytes, connection: int = 0) -> Optional[Frame]:
    """The frame in a message, or None when the message holds no whole frame."""
    if len(data) < HEADER.size:
        return None
    magic, msg_type, msg_id, head_len, mid_len, body_len = HEADER.unpack_from(data)
    end = HEADER.size + head_len + mid_len + body_len
    if magic != MAGIC or len(data) < end:
        return None
    head = data[HEADER.size:HEADER.size + head_len]
    body = data[HEADER.size + head_len + mid_len:end]
    return Frame(msg_type, msg_id, head_len, mid_len, body_len, data, _json_or_none(head),
                 _json_or_none(body) if body else None, connection)


# Messages that break the framing rules, by name: each makes the agent close the link.
MALFORMED = {
    "short": HEADER.pack(MAGIC, MSG_SERVER_HB, 0, 0, 0, 0)[:19],
    "magic": HEADER.pack(0x1234, MSG_SERVER_HB, 0, 0, 0, 0),
    "too_long": HEADER.pack(MAGIC, MSG_JOB_REQ, 0, 0, 0, MAX_FRAME - HEADER.size + 1),
    "truncated": HEADER.pack(MAGIC, MSG_JOB_REQ, 0, 0, 0, 100) + b"{}",
}


def sign_text(job: dict) -> str:
    """The text a job's signature covers, as the agent rebuilds it."""
    return (f"agentId={job.get('agentId', '')},appId={job.get('appId', '')},"
            f"jobId={job.get('jobId', '')},cmdUser={job.get('cmdUser', '')},"
            f"scriptContent={job.get('scriptContent', '')},"
            f"scriptArgs={job.get('scriptArgs', '')},scriptType={job.get('scriptType', '')},"
            f"timeout={job.get('timeout', 0)}")


class JobSigner:
    """The job server's signing key: RSA 2048, signatures PKCS#1 v1.5 over SHA-256."""

    def __init__(self, key=None):
        self.key = key or rsa.generate_private_key(public_exponent=65537, key_size=2048)

    @classmethod
    def load_or_create(cls, path: Path) -> "JobSigner":
        path = Path(path)
        if path.exists():
            return cls(serialization.load_pem_private_key(path.read_bytes(), None))
        signer = cls()
        path.write_bytes(signer.key.private_bytes(serialization.Encoding.PEM,
                                                  serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
        path.chmod(0o600)
        return signer

    @property
    def public_pem(self) -> bytes:
        return self.key.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo)

    def write_public(self, path) -> Path:
        """Writes the public key where an installation reads it (pki/job_sign_pub.pem)."""
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(self.public_pem)
        return path

    def sign(self, job: dict) -> str:
        raw = self.key.sign(sign_text(job).encode(), padding.PKCS1v15(), hashes.SHA256())
        return base64.b64encode(raw).decode()


_job_numbers = itertools.count(1)


def make_job(agent_id: str, script: str, script_type: str = "BAT", *, job_id: str = None,
             app_id: str = "test_app", timeout: int = 10, args: str = "", cmd_user: str = "",
             script_name: str = "job", attachment: str = "", extend: str = "",
             signer: Optional[JobSigner] = None, **extra) -> dict:
    """A job request body; signed when a signer is given. extra members are added after
    signing, so that a test can change a signed field or the signature itself."""
    job = {"agentId": agent_id, "appId": app_id,
           "jobId": job_id or f"job-{next(_job_numbers):05d}", "timeout": timeout,
           "cmdUser": cmd_user, "scriptArgs": args, "scriptContent": script,
           "scriptName": script_name, "scriptType": script_type, "attachment": attachment,
           "extend": extend, "sign": ""}
    if signer is not None:
        job["sign"] = signer.sign(job)
    job.update(extra)
    return job


class JobServer(HttpPeer):
    thread_name = "job-server"

    def __init__(self, cert_file, key_file, host: str = "127.0.0.1", port: int = 0,
                 signer: Optional[JobSigner] = None):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(str(cert_file), str(key_file))
        super().__init__(host, port, context)
        self.signer = signer or JobSigner()
        self.answer_heartbeats = True
        self.frames: List[Frame] = []       # every frame received, in order
        self.bad_messages: List[bytes] = []  # messages that held no whole frame
        self.connects = 0                    # websocket connections accepted so far
        self.closed = 0                      # of them, closed again
        self.protocols: List[Optional[str]] = []  # subprotocol of each connection
        self.on_frame = None                 # optional callable(server, frame), on the loop
        self._sockets: Dict[int, web.WebSocketResponse] = {}
        self._transports: Dict[int, asyncio.BaseTransport] = {}  # every connection's, by number
        self._msg_ids = itertools.count(1000)
        self._trickles = set()  # tasks of trickle_message
        self._resume: Optional[asyncio.Event] = None  # set while reading is paused; loop only
        self._read_rate: Optional[float] = None  # bytes a second while reading slowly; loop only
        # msgIds of pushes that found no open connection (while the agent's link was down):
        # they reached no agent.
        self.unsent: List[int] = []
        # The connections each push went on, by msgId.
        self.pushed_on: Dict[int, List[int]] = {}

    @property
    def address(self):
        """(outer_ip, outer_port) as the master's process unit names it."""
        return self.host, self.port

    # ---- what tests read ----------------------------------------------------------------
    def frames_of(self, msg_type: int) -> List[Frame]:
        with self._lock:
            return [f for f in self.frames if f.type == msg_type]

    def heartbeats(self) -> List[Frame]:
        return self.frames_of(MSG_AGENT_HB)

    def results(self, job_id: Optional[str] = None) -> List[Frame]:
        """Type-22 frames, those of one job when job_id is given."""
        return [f for f in self.frames_of(MSG_JOB_RESP)
                if job_id is None or (isinstance(f.body, dict) and f.body.get("jobId") == job_id)]

    def final_result(self, job_id: str) -> Optional[Frame]:
        """The job's last result that is not a progress message, if it came."""
        finals = [f for f in self.results(job_id) if f.body.get("code") != JOB_RUNNING]
        return finals[-1] if finals else None

    def connected(self) -> int:
        """Number of websocket connections open now."""
        with self._lock:
            return len(self._sockets)

    @staticmethod
    def wait(condition, timeout: float = 60, what: str = "condition"):
        return poll_until(condition, timeout, what=f"the job server: {what}")

    def wait_connects(self, count: int = 1, timeout: float = 60) -> int:
        return self.wait(lambda: self.connects >= count and self.connected() > 0 and
                         self.connects, timeout, f"{count} connections")

    def wait_heartbeats(self, count: int = 1, timeout: float = 60) -> List[Frame]:
        return self.wait(lambda: len(self.heartbeats()) >= count and self.heartbeats(),
                         timeout, f"{count} heartbeats")

    def wait_final(self, job_id: str, timeout: float = 60) -> Frame:
        return self.wait(lambda: self.final_result(job_id), timeout, f"the result of {job_id}")

    # ---- what tests do ------------------------------------------------------------------
    def agent_id(self) -> str:
        """The agentId of the last heartbeat's public head."""
        beats = self.heartbeats()
        return beats[-1].pub_head.get("agentId", "") if beats else ""

    def job(self, script: str, script_type: str = "BAT", agent_id: Optional[str] = None,
            **kwargs) -> dict:
        """A job request for the connected agent, signed with this server's key."""
        return make_job(agent_id if agent_id is not None else self.agent_id(), script,
                        script_type, signer=self.signer, **kwargs)

    def push_job(self, job: dict, msg_id: Optional[int] = None) -> int:
        """Sends one job request to every open connection; returns its msgId. One that no
        connection took is noted in unsent."""
        msg_id = next(self._msg_ids) if msg_id is None else msg_id
        self._note_pushed(self._thread.call(self._send_all([self.job_frame(job, msg_id)])),
                          [msg_id])
        return msg_id

    def push_jobs(self, jobs: Iterable[dict]) -> List[int]:
        """A burst: every request sent back to back, in one go on the server's loop. When no
        connection took them all, their msgIds are noted in unsent."""
        ids, frames = [], []
        for job in jobs:
            ids.append(next(self._msg_ids))
            frames.append(self.job_frame(job, ids[-1]))
        self._note_pushed(self._thread.call(self._send_all(frames)), ids)
        return ids

    def _note_pushed(self, taken_by: List[int], ids: List[int]) -> None:
        with self._lock:
            for msg_id in ids:
                self.pushed_on[msg_id] = list(taken_by)
            if not taken_by:
                self.unsent.extend(ids)
        if not taken_by:
            print(f"job server: push of msgIds {ids} found no connection", flush=True)

    def push_open(self, msg_id: int) -> bool:
        """Whether a connection that push msg_id went on is still open: once none is, the
        frame reached the agent whole or never will."""
        with self._lock:
            return any(number in self._sockets for number in self.pushed_on.get(msg_id, ()))

    def job_frame(self, job: dict, msg_id: int) -> bytes:
        head = json.dumps({"ts": str(int(time.time() * 1000))}, separators=(",", ":"))
        body = json.dumps(job, separators=(",", ":"))
        return encode_frame(MSG_JOB_REQ, msg_id, head.encode(), body.encode())

    def send_raw(self, data: bytes) -> None:
        """Sends one binary message as it is to every open connection."""
        self._thread.call(self._send_all([data]))

    def send_malformed(self, kind: str) -> None:
        """kind: a key of MALFORMED."""
        self.send_raw(MALFORMED[kind])

    def send_partial_message(self, announced: int, sent: int) -> None:
        """Writes, on every open connection's socket, a binary websocket frame header that
        announces `announced` payload bytes followed by only `sent` of them (the message then
        stops part-way; what the server sends afterwards lands inside it)."""
        header = bytes([0x82, 127]) + struct.pack("!Q", announced)
        self._thread.call(self._write_raw(header + b"\0" * sent))

    def write_websocket(self, data: bytes) -> None:
        """Writes data as it is beneath the websocket layer of every open connection: frames
        the server's library would not make (fragments, empty messages)."""
        self._thread.call(self._write_raw(data))

    def send_partial_record(self, body: int = 1) -> None:
        """Writes, beneath the TLS layer of every open connection, the header of a TLS record
        and `body` bytes of its 32, and nothing more: the connection's TLS stream stops
        part-way."""
        self._thread.call(self._write_beneath_tls(bytes([23, 3, 3, 0, 32]) + b"\0" * body))

    async def _write_beneath_tls(self, data: bytes) -> None:
        for ws in list(self._sockets.values()):
            transport = getattr(ws, "_tessera_transport", None)
            sock = transport.get_extra_info("socket") if transport is not None else None
            if sock is not None:
                os.write(sock.fileno(), data)

    def trickle_message(self, announced: int, every: float) -> None:
        """As send_partial_message, but the payload then comes one byte every `every` seconds
        on each connection, until it closes or the server stops."""
        header = bytes([0x82, 127]) + struct.pack("!Q", announced)
        self._thread.call(self._start_trickles(header, every))

    async def _start_trickles(self, header: bytes, every: float) -> None:
        for ws in list(self._sockets.values()):
            transport = getattr(ws, "_tessera_transport", None)
            if transport is not None:
                transport.write(header)
                task = asyncio.ensure_future(self._trickle(transport, every))
                # The loop holds its tasks weakly.
                self._trickles.add(task)
                task.add_done_callback(self._trickles.discard)

    @staticmethod
    async def _trickle(transport, every: float) -> None:
        while not transport.is_closing():
            await asyncio.sleep(every)
            if not transport.is_closing():
                transport.write(b"\0")

    async def _write_raw(self, data: bytes) -> None:
        for ws in list(self._sockets.values()):
            transport = getattr(ws, "_tessera_transport", None)
            if transport is not None:
                transport.write(data)

    def drop(self) -> None:
        """Cuts every open connection without a closing handshake."""
        self._thread.call(self._drop())

    def pause_reading(self) -> None:
        """Stops taking messages from every connection until resume_reading(): what the agent
        sends then waits in the library's buffer (which soon stops reading the socket), in the
        sockets and in the agent."""
        self._thread.call(self._pause())

    def stop_reading_sockets(self) -> None:
        """Stops reading every open connection's socket at once, where pause_reading() still
        takes what is on its way into the server, and keeps the socket's receive buffer from
        growing (64 KiB): what the agent sends then waits in the system's buffers, a few MB at
        most, and in the agent, until the connection ends."""
        self._thread.call(self._pause_sockets())

    async def _pause_sockets(self) -> None:
        for ws in list(self._sockets.values()):
            transport = getattr(ws, "_tessera_transport", None)
            if transport is None or transport.is_closing():
                continue
            sock = transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            transport.pause_reading()

    def taken_by_agent_system(self, number: int) -> Optional[int]:
        """The bytes the agent's system has taken on connection number (1 for the first) so far:
        those this side received and those still queued in the agent's socket. None once the
        agent's socket is gone. Both ends are on this machine: /proc shows the agent's queue."""
        return self._thread.call(self._taken_by_agent_system(number))

    async def _taken_by_agent_system(self, number: int) -> Optional[int]:
        transport = self._transports[number]
        sock = transport.get_extra_info("socket")
        if sock is None or sock.fileno() < 0:
            return None
        agent_port = transport.get_extra_info("peername")[1]
        for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
            fields = line.split()
            local, remote = (int(f.rsplit(":", 1)[1], 16) for f in fields[1:3])
            if (local, remote) == (agent_port, self.port):
                # tx_queue: written by the agent and not acknowledged by this side yet.
                return _bytes_received(sock) + int(fields[4].split(":")[0], 16)
        return None

    def read_beneath(self, number: int, timeout: float = 90) -> Tuple[str, int]:
        """Reads connection number's socket again, where stop_reading_sockets() left it, beneath
        its TLS layer and discarding what comes, until the connection ends. Gives how it ended,
        "reset" or "ended" (an orderly end), and the bytes this side received on it in all."""
        # A socket of its own on the connection: the server's transport stays paused.
        fd = self._thread.call(self._dup_socket(number))
        with socket.socket(fileno=fd) as sock:
            sock.settimeout(timeout)
            try:
                while sock.recv(1 << 20):
                    pass
                end = "ended"
            except ConnectionResetError:
                end = "reset"
            return end, _bytes_received(sock)

    async def _dup_socket(self, number: int) -> int:
        return os.dup(self._transports[number].get_extra_info("socket").fileno())

    def resume_reading(self) -> None:
        self._thread.call(self._resume_all())

    def read_slowly(self, rate: float) -> None:
        """Takes messages from every connection at about rate bytes a second until
        read_normally(), each socket's receive buffer kept small (64 KiB): what the agent sends
        faster waits in the library's buffer, in the system's buffers and in the agent."""
        self._thread.call(self._set_read_rate(rate))

    def read_normally(self) -> None:
        self._thread.call(self._set_read_rate(None))

    async def _set_read_rate(self, rate: Optional[float]) -> None:
        self._read_rate = rate
        if rate is None:
            return
        for ws in list(self._sockets.values()):
            transport = getattr(ws, "_tessera_transport", None)
            sock = transport.get_extra_info("socket") if transport is not None else None
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)

    async def _pause(self) -> None:
        if self._resume is None:
            self._resume = asyncio.Event()

    async def _resume_all(self) -> None:
        if self._resume is not None:
            self._resume.set()
            self._resume = None

    # ---- serving ------------------------------------------------------------------------
    def _routes(self, app: web.Application) -> None:
        app.router.add_get("/ws", self._serve)

    async def _send_all(self, messages: List[bytes]) -> List[int]:
        """The numbers of the connections that took every message."""
        taken_by = []
        for number, ws in list(self._sockets.items()):
            try:
                for data in messages:
                    await ws.send_bytes(data)
                taken_by.append(number)
            except (ConnectionError, RuntimeError):
                pass
        return taken_by

    async def _drop(self) -> None:
        for number, ws in list(self._sockets.items()):
            transport = getattr(ws, "_tessera_transport", None)
            if transport is not None:
                transport.abort()
            self._sockets.pop(number, None)

    async def _serve(self, request: web.Request) -> web.StreamResponse:
        ws = web.WebSocketResponse(protocols=("ws_tlv",), max_msg_size=2 * MAX_FRAME,
                                   autoping=True, heartbeat=None)
        await ws.prepare(request)
        ws._tessera_transport = request.transport
        with self._lock:
            self.connects += 1
            number = self.connects
            self.protocols.append(ws.ws_protocol)
            self._sockets[number] = ws
            self._transports[number] = request.transport
        try:
            async for msg in ws:
                if self._resume is not None:
                    await self._resume.wait()
                if self._read_rate is not None and isinstance(msg.data, bytes):
                    await asyncio.sleep(len(msg.data) / self._read_rate)
                if msg.type != WSMsgType.BINARY:
                    continue
                await self._received(ws, msg.data, number)
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            with self._lock:
                self._sockets.pop(number, None)
                self.closed += 1
        return ws

    async def _received(self, ws, data: bytes, number: int) -> None:
        frame = decode_frame(data, number)
        if frame is None:
            with self._lock:
                self.bad_messages.append(data)
            return
        with self._lock:
            self.frames.append(frame)
        if frame.type == MSG_AGENT_HB and self.answer_heartbeats:
            head = json.dumps({"ts": str(int(time.time() * 1000))}, separators=(",", ":"))
            await ws.send_bytes(encode_frame(MSG_SERVER_HB, frame.msg_id, head.encode()))
        if self.on_frame is not None:
            self.on_frame(self, frame)


def _bytes_received(sock) -> int:
    """The bytes sock's connection has received so far, as its system counts them."""
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, TCP_INFO_BYTES_RECEIVED + 8)
    return struct.unpack_from("Q", info, TCP_INFO_BYTES_RECEIVED)[0]


def _sample_jobs(server: JobServer, frame: Frame) -> None:
    """For running on its own: one sample job per agent at its first heartbeat; results are
    printed as they come."""
    if frame.type == MSG_AGENT_HB and len(server.heartbeats()) == 1:
        agent = frame.pub_head.get("agentId", "") if isinstance(frame.pub_head, dict) else ""
        job = server.job("echo hello from a sample job on $(hostname)\nexit 0\n", "BAT",
                         agent_id=agent, job_id="sample-1", script_name="sample")
        frame_data = server.job_frame(job, next(server._msg_ids))
        asyncio.ensure_future(server._send_all([frame_data]))
        print(f"pushed job {job['jobId']} to agent {agent}", flush=True)
    elif frame.type == MSG_JOB_RESP and isinstance(frame.body, dict):
        print(f"result of job {frame.body.get('jobId')}: "
              f"{json.dumps(frame.body, ensure_ascii=False)}", flush=True)


def main() -> None:
    parser = peer_arguments(__doc__, "127.0.0.1", 33554)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--sign-key", help="PEM private key file; made when missing")
    parser.add_argument("--write-public", help="where to write the public signing key")
    parser.add_argument("--sample-job", action="store_true")
    args = parser.parse_args()
    cert, key = args.cert, args.key
    outdir = Path(tempfile.mkdtemp(prefix="job-server-"))
    if not (cert and key):
        from certs import TestCA
        ca = TestCA()
        ca.write_ca(outdir / "ca.pem")
        cert, key = ca.write_server_files(outdir, names=("localhost",), ips=(args.host,))
        print(f"CA bundle for the client: {outdir / 'ca.pem'}")
    signer = JobSigner.load_or_create(Path(args.sign_key or outdir / "job_sign.key"))
    if args.write_public:
        signer.write_public(args.write_public)
    server = JobServer(cert, key, host=args.host, port=args.port, signer=signer)
    if args.sample_job:
        server.on_frame = _sample_jobs
    server.start()
    print(f"job server at wss://{server.host}:{server.port}/ws", flush=True)
    serve_until_interrupted(server)


if __name__ == "__main__":
    main()
