"""A raw client of the worker's local control port (one request frame, one reply frame per
connection), and a herd of silent clients that hold connections open without ever sending."""
import json
import selectors
import socket
import struct
import threading
from typing import Optional

MAGIC = 3357
HEADER = struct.Struct(">HHIIII")


def frame(payload: bytes, msg_type: int = 0, magic: int = MAGIC) -> bytes:
    """A request frame: the header with the whole payload as its body."""
    return HEADER.pack(magic, msg_type, 0, 0, 0, len(payload)) + payload


def request_frame(func, args="") -> bytes:
    return frame(json.dumps({"func": func, "args": args}, separators=(",", ":")).encode())


def exchange(port: int, data: bytes, timeout: float = 10.0, half_close: bool = False) -> bytes:
    """Sends data on a fresh connection (then the end of the stream with half_close) and
    returns all the worker sent before closing."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall(data)
        if half_close:
            conn.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return received
            received += chunk


def parse_reply(data: bytes) -> dict:
    """The reply document of a reply frame, after checking the frame the way a strict client
    would: magic 3357, type 0, no message id or other parts, the payload compact JSON text of
    exactly bodyLen bytes."""
    assert len(data) >= HEADER.size, data
    magic, msg_type, msg_id, pub_head_len, mid_len, body_len = HEADER.unpack_from(data)
    assert (magic, msg_type, msg_id, pub_head_len, mid_len) == (MAGIC, 0, 0, 0, 0), data[:20]
    payload = data[HEADER.size:]
    assert body_len == len(payload), (body_len, len(payload))
    text = payload.decode()
    assert "\n" not in text
    return json.loads(text)


def call(port: int, func, args="", timeout: float = 10.0) -> Optional[dict]:
    """One control function's reply document; None when the worker closed without a reply."""
    data = exchange(port, request_frame(func, args), timeout)
    return parse_reply(data) if data else None


class SilentHerd:
    """count connections to the control port that never send a byte. With reconnect, each one
    the worker closes is opened again, so that count stay connected for as long as the herd
    runs."""

    def __init__(self, port: int, count: int, reconnect: bool = True):
        self.port, self.count, self.reconnect = port, count, reconnect
        self.closed_by_peer = 0
        self._selector = selectors.DefaultSelector()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="silent-herd", daemon=True)
        self._lock = threading.Lock()
        self._open = 0

    def open_count(self) -> int:
        with self._lock:
            return self._open

    def start(self) -> "SilentHerd":
        for _ in range(self.count):
            self._connect()
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(30)
        for key in list(self._selector.get_map().values()):
            self._selector.unregister(key.fileobj)
            key.fileobj.close()
        self._selector.close()

    def _connect(self) -> None:
        try:
            conn = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        except OSError:
            return
        conn.setblocking(False)
        self._selector.register(conn, selectors.EVENT_READ)
        with self._lock:
            self._open += 1

    def _run(self) -> None:
        while not self._stop.is_set():
            for key, _ in self._selector.select(timeout=0.1):
                try:
                    data = key.fileobj.recv(1)
                except OSError:
                    data = b""
                if data:
                    continue
                self._selector.unregister(key.fileobj)
                key.fileobj.close()
                with self._lock:
                    self._open -= 1
                    self.closed_by_peer += 1
            while self.reconnect and not self._stop.is_set() and self.open_count() < self.count:
                self._connect()


def header_only(body_len: int = 0x40000) -> bytes:
    """A request header that announces body_len bytes of body, none of which ever follow."""
    return HEADER.pack(MAGIC, 0, 0, 0, 0, body_len)


class Crowd:
    """Connections to the control port that each send one piece of data and then neither send
    nor read again: headers whose bodies never come, or requests whose replies are never
    taken. With narrow, a small receive buffer and segment size make the worker's side of the
    connection take only a few KB of a reply, so that the rest stays with the worker."""

    def __init__(self, port: int):
        self.port = port
        self.conns = []

    def open(self, count: int, data: bytes, narrow: bool = False) -> list:
        opened = []
        for _ in range(count):
            conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if narrow:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
            conn.settimeout(60)
            conn.connect(("127.0.0.1", self.port))
            conn.sendall(data)
            opened.append(conn)
        self.conns.extend(opened)
        return opened

    @staticmethod
    def all_answered(conns) -> bool:
        """True when the worker has answered (or closed) every one of conns."""
        with selectors.DefaultSelector() as selector:
            for conn in conns:
                selector.register(conn, selectors.EVENT_READ)
            return len(selector.select(timeout=0)) == len(conns)

    def close(self, conns=None) -> None:
        for conn in list(self.conns if conns is None else conns):
            conn.close()
            self.conns.remove(conn)
