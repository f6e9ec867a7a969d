"""A SOCKS5 proxy for tests: no authentication, CONNECT only, records every connection.

Targets may be IPv4, IPv6 or host names (the client may let the proxy resolve the name).
Only loopback targets and the cloud metadata address are reached; anything else is refused
with "connection not allowed by ruleset", so a test can never send traffic off the machine.
A proxy in mode "fail" answers every CONNECT with "general failure", and so does any proxy for
the targets in its refused set.

Run on its own:
    python3 socks5_proxy.py --port 1080
"""
import asyncio
import ipaddress
import socket
import struct
import time
from dataclasses import dataclass, field
from typing import List, Optional

from loop_thread import LoopPeer, peer_arguments, serve_until_interrupted

ALLOWED_EXTRA = {ipaddress.ip_address("169.254.169.254")}

REPLY_OK, REPLY_FAILURE, REPLY_NOT_ALLOWED, REPLY_REFUSED = 0, 1, 2, 5
REPLY_BAD_COMMAND, REPLY_BAD_ADDRESS = 7, 8


@dataclass
class ProxyConnection:
    host: str       # as the client named it (address text or host name)
    port: int
    reply: int      # the SOCKS5 reply code the proxy gave
    at: float = field(default_factory=time.time)


def _allowed(host: str, port: int) -> Optional[tuple]:
    """The address to connect to when the target is on this machine, else None."""
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except OSError:
        return None
    for family, _, _, _, addr in infos:
        ip = ipaddress.ip_address(addr[0])
        if ip.is_loopback or ip in ALLOWED_EXTRA:
            return family, addr
    return None


class Socks5Proxy(LoopPeer):
    thread_name = "socks5"

    def __init__(self, host: str = "127.0.0.1", port: int = 0):
        super().__init__(host, port)
        self.mode = "ok"  # or "fail"
        self.refused = set()  # (host, port) targets answered with "general failure"
        self.connections: List[ProxyConnection] = []
        self._server = None

    @property
    def address(self) -> str:
        """host:port, as the configuration's proxy list writes it."""
        return f"{self.host}:{self.port}"

    async def _open(self) -> None:
        self._server = await asyncio.start_server(self._serve, self.host, self.port)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _close(self) -> None:
        self._server.close()
        await self._server.wait_closed()

    def seen(self) -> List[ProxyConnection]:
        with self._lock:
            return list(self.connections)

    def _record(self, host: str, port: int, reply: int) -> None:
        with self._lock:
            self.connections.append(ProxyConnection(host, port, reply))

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            await self._session(reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def _session(self, reader, writer) -> None:
        version, count = struct.unpack("!BB", await reader.readexactly(2))
        methods = await reader.readexactly(count)
        if version != 5 or 0 not in methods:
            writer.write(b"\x05\xff")
            await writer.drain()
            return
        writer.write(b"\x05\x00")
        version, command, _, atyp = struct.unpack("!BBBB", await reader.readexactly(4))
        if atyp == 1:
            host = socket.inet_ntop(socket.AF_INET, await reader.readexactly(4))
        elif atyp == 4:
            host = socket.inet_ntop(socket.AF_INET6, await reader.readexactly(16))
        elif atyp == 3:
            length = (await reader.readexactly(1))[0]
            host = (await reader.readexactly(length)).decode("idna")
        else:
            await self._reply(writer, REPLY_BAD_ADDRESS)
            return
        port = struct.unpack("!H", await reader.readexactly(2))[0]
        if command != 1:
            self._record(host, port, REPLY_BAD_COMMAND)
            await self._reply(writer, REPLY_BAD_COMMAND)
            return
        if self.mode == "fail" or (host, port) in self.refused:
            self._record(host, port, REPLY_FAILURE)
            await self._reply(writer, REPLY_FAILURE)
            return
        target = _allowed(host, port)
        if target is None:
            self._record(host, port, REPLY_NOT_ALLOWED)
            await self._reply(writer, REPLY_NOT_ALLOWED)
            return
        family, addr = target
        try:
            up_reader, up_writer = await asyncio.open_connection(addr[0], addr[1], family=family)
        except OSError:
            self._record(host, port, REPLY_REFUSED)
            await self._reply(writer, REPLY_REFUSED)
            return
        self._record(host, port, REPLY_OK)
        await self._reply(writer, REPLY_OK)
        try:
            await asyncio.gather(_pipe(reader, up_writer), _pipe(up_reader, writer))
        finally:
            up_writer.close()

    @staticmethod
    async def _reply(writer, code: int) -> None:
        writer.write(struct.pack("!BBBB4sH", 5, code, 0, 1, b"\0\0\0\0", 0))
        await writer.drain()


async def _pipe(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            writer.close()


def main() -> None:
    args = peer_arguments(__doc__, "127.0.0.1", 1080).parse_args()
    proxy = Socks5Proxy(args.host, args.port).start()
    print(f"SOCKS5 proxy at {proxy.address}", flush=True)
    serve_until_interrupted(proxy)


if __name__ == "__main__":
    main()
