"""An aiohttp application served on a loop thread: what the HTTP(S) peers have in common."""
import ssl
from typing import Optional

from aiohttp import web

from loop_thread import LoopPeer


class HttpPeer(LoopPeer):
    """A subclass adds its routes in _routes(app); with an SSL context it serves HTTPS."""

    def __init__(self, host: str, port: int, ssl_context: Optional[ssl.SSLContext] = None):
        super().__init__(host, port)
        self._ssl = ssl_context
        self._runner: Optional[web.AppRunner] = None

    def _routes(self, app: web.Application) -> None:
        raise NotImplementedError

    async def _open(self) -> None:
        app = web.Application()
        self._routes(app)
        self._runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, self.port, ssl_context=self._ssl,
                           shutdown_timeout=0.5)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    async def _close(self) -> None:
        await self._runner.cleanup()
