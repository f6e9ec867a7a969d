"""A stand-in for the daemon's local control listener: TLV frames over TCP on loopback.

Each connection carries one request frame (20-byte big-endian header: magic, type, message
id, three lengths; then the payload) and gets at most one reply frame. The peer records every
request and answers by its mode:
  "ok"       the reply document set for the function ({"Status": {...}} etc.)
  "close"    closes without a reply (how the daemon refuses)
  "raw"      the payload bytes in raw_reply, framed
  "silent"   keeps the connection open and never answers
  "trickle"  announces a reply of TRICKLE_LEN bytes (a valid reply document) and sends it one
             byte every trickle_interval seconds, until done or the client leaves

Run on its own:
    python3 control_peer.py --port 39338
"""
import asyncio
import json
import struct
from dataclasses import dataclass
from typing import Dict, List, Optional

from loop_thread import StreamServerPeer, peer_arguments, serve_until_interrupted

MAGIC = 3357
HEADER = struct.Struct(">HHIIII")

MODES = ("ok", "close", "raw", "silent", "trickle")
TRICKLE_LEN = 100

# What the daemon answers, one document per function, as a default for tests.
REPLIES = {
    "SetLogLevel": lambda args: {"msg": f"SetLogLevel [info->{args}] ok"},
    "GetLogLevel": lambda args: {"level": "info"},
    "GetAgentInfo": lambda args: {"AgentInfo": {"AgentId": "agent-1", "Arch": "x86_64",
                                                "HostName": "host-1", "MainIp": "127.0.0.1",
                                                "OsType": "Linux"}},
    "GetConfig": lambda args: {"config": {"option": {"maxCpuUse": 50, "maxProcSize": 100},
                                          "proxyRegion": {"id": 0}}},
    "GetStatus": lambda args: {"Status": {"ConnectState": 2, "ConnectTime": "2026-01-01 00:00:00.0",
                                          "MasterHost": "[]", "ServerHost": "[127.0.0.1:33554]"}},
    "GetJobs": lambda args: {"Jobs": {"LeftSize": 0, "RecyclingSize": 0, "RunningSize": 0}},
    "GetProcessInfo": lambda args: {"ProcessInfo": {"Process": {"Total": 0}}},
}


def frame(payload: bytes, msg_type: int = 0, magic: int = MAGIC) -> bytes:
    return HEADER.pack(magic, msg_type, 0, 0, 0, len(payload)) + payload


@dataclass
class ControlRequest:
    header: tuple   # magic, type, msgId, pubHeadLen, midLen, bodyLen
    payload: bytes  # b"" when the client closed before a whole frame

    @property
    def document(self) -> Optional[object]:
        try:
            return json.loads(self.payload)
        except ValueError:
            return None


class ControlPeer(StreamServerPeer):
    thread_name = "control-peer"

    def __init__(self, host: str = "127.0.0.1", port: int = 0):
        super().__init__(host, port)
        self.mode = "ok"
        self.raw_reply = b""
        self.replies: Dict[str, object] = dict(REPLIES)
        self.requests: List[ControlRequest] = []
        self.connections = 0
        self.trickle_interval = 2.0
        self.trickled = 0  # reply bytes sent in trickle mode

    def seen(self) -> List[ControlRequest]:
        with self._lock:
            return list(self.requests)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        with self._lock:
            self.connections += 1
        try:
            header = HEADER.unpack(await reader.readexactly(HEADER.size))
            payload = await reader.readexactly(header[3] + header[4] + header[5])
        except (asyncio.IncompleteReadError, ConnectionError):
            with self._lock:
                self.requests.append(ControlRequest((), b""))
            writer.close()
            return
        request = ControlRequest(header, payload)
        with self._lock:
            self.requests.append(request)
        try:
            if self.mode == "silent":
                await reader.read()  # until the client gives up
            elif self.mode == "trickle":
                await self._trickle(writer)
            elif self.mode == "raw":
                writer.write(frame(self.raw_reply))
            elif self.mode == "ok":
                reply = self._reply_for(request)
                if reply is not None:
                    writer.write(frame(json.dumps(reply, separators=(",", ":")).encode()))
            await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    async def _trickle(self, writer: asyncio.StreamWriter) -> None:
        document = b'{"Jobs":{"LeftSize":0,"pad":"'
        document += b"x" * (TRICKLE_LEN - len(document) - 3) + b'"}}'
        data = frame(document)
        writer.write(data[:HEADER.size])
        for byte in range(HEADER.size, len(data)):
            await writer.drain()
            await asyncio.sleep(self.trickle_interval)
            writer.write(data[byte:byte + 1])
            with self._lock:
                self.trickled += 1

    def _reply_for(self, request: ControlRequest) -> Optional[object]:
        doc = request.document
        if not isinstance(doc, dict) or doc.get("func") not in self.replies:
            return None
        answer = self.replies[doc["func"]]
        return answer(doc.get("args", "")) if callable(answer) else answer


def main() -> None:
    parser = peer_arguments(__doc__, "127.0.0.1", 39338)
    parser.add_argument("--mode", choices=MODES, default="ok")
    args = parser.parse_args()
    peer = ControlPeer(args.host, args.port)
    peer.mode = args.mode
    peer.start()
    print(f"control peer at {peer.host}:{peer.port}", flush=True)
    serve_until_interrupted(peer)


if __name__ == "__main__":
    main()
