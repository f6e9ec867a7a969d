"""A fake cloud metadata service: GET /openstack/latest/meta_data.json over plain HTTP.

Inside the tests' network namespace it listens on the fixed link-local address
169.254.169.254:80, where the agent looks for it. The document can be replaced (also by raw
bytes), and the service told to answer garbage or to fail; every request is recorded.

Run on its own (the address must be on a local interface):
    python3 metadata_service.py --host 169.254.169.254 --port 80
"""
import json
import time
from dataclasses import dataclass, field
from typing import List, Optional

from aiohttp import web

from http_peer import HttpPeer
from loop_thread import peer_arguments, serve_until_interrupted

METADATA_ADDRESS = "169.254.169.254"
METADATA_PATH = "/openstack/latest/meta_data.json"

DEFAULT_DOCUMENT = {
    "uuid": "6f3d2a58-2c1e-4b8e-9a3e-0d1c2b3a4f5e",
    "name": "test-host-01",
    "project_id": "0a1b2c3d4e5f60718293a4b5c6d7e8f9",
    "enterprise_project_id": "ep-0001",
    "availability_zone": "zone-1",
    "meta": {"vpc_id": "vpc-1234"},
}


@dataclass
class MetadataRequest:
    path: str
    at: float = field(default_factory=time.time)


class MetadataService(HttpPeer):
    thread_name = "metadata"

    def __init__(self, host: str = METADATA_ADDRESS, port: int = 80):
        super().__init__(host, port)
        self.document = json.loads(json.dumps(DEFAULT_DOCUMENT))
        self.mode = "ok"  # or "garbage" (not JSON), "fail" (status 500 with a JSON body)
        self.raw: Optional[bytes] = None  # when set, the answer's body instead of the document
        self.requests: List[MetadataRequest] = []

    def seen(self) -> List[MetadataRequest]:
        with self._lock:
            return list(self.requests)

    def _routes(self, app: web.Application) -> None:
        app.router.add_get(METADATA_PATH, self._handle)

    async def _handle(self, request: web.Request) -> web.Response:
        with self._lock:
            self.requests.append(MetadataRequest(request.path))
        if self.raw is not None:
            return web.Response(body=self.raw, content_type="application/json")
        if self.mode == "garbage":
            return web.Response(text="<html>metadata unavailable</html>",
                                content_type="text/html")
        if self.mode == "fail":
            return web.Response(status=500, text=json.dumps({"error": "internal"}),
                                content_type="application/json")
        return web.Response(text=json.dumps(self.document), content_type="application/json")


def main() -> None:
    args = peer_arguments(__doc__, METADATA_ADDRESS, 80).parse_args()
    service = MetadataService(args.host, args.port).start()
    print(f"metadata service at http://{service.host}:{service.port}{METADATA_PATH}", flush=True)
    serve_until_interrupted(service)


if __name__ == "__main__":
    main()
