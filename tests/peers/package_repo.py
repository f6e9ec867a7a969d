"""A fake package repository: serves upgrade packages and their .sha256 files by name, over
HTTPS (or plain HTTP, to show that the control tool refuses it), and records every request.

It also makes the pieces of an upgrade that are outside the agent: a package (a zip whose
folder, named like the package, holds an update program), and the recording fake programs
`miniunz` (unpacks with Python's zipfile, keeping the permission bits) and `refitter`, which
append how they were called (arguments and working directory) to a JSON-lines file.

Run on its own to serve a directory's files:
    python3 package_repo.py --port 8443 --dir DIR --cert server.pem --key server.key
"""
import hashlib
import io
import json
import ssl
import stat
import time
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

from aiohttp import web

from http_peer import HttpPeer
from loop_thread import peer_arguments, serve_until_interrupted

PLATFORM_TAG = "linux-x86_64"


def package_name(version: str) -> str:
    return f"tesserad_update-{version}-{PLATFORM_TAG}.zip"


@dataclass
class RepoRequest:
    path: str
    at: float = field(default_factory=time.time)


class PackageRepo(HttpPeer):
    thread_name = "package-repo"

    def __init__(self, cert_file=None, key_file=None, host: str = "127.0.0.1", port: int = 0):
        context = None
        if cert_file is not None:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(str(cert_file), str(key_file))
        super().__init__(host, port, context)
        self.scheme = "https" if context is not None else "http"
        self.files: Dict[str, bytes] = {}  # name -> content, served at /repo/<name>
        self.requests: List[RepoRequest] = []

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.host}:{self.port}/repo"

    def publish(self, version: str, package: bytes, checksum: Optional[bytes] = None) -> str:
        """Serves the package and its .sha256: the given content, or the package's digest
        and a line end."""
        name = package_name(version)
        self.files[name] = package
        self.files[name + ".sha256"] = checksum if checksum is not None else \
            (hashlib.sha256(package).hexdigest() + "\n").encode()
        return name

    def seen(self) -> List[str]:
        with self._lock:
            return [r.path for r in self.requests]

    def _routes(self, app: web.Application) -> None:
        app.router.add_get("/repo/{name}", self._handle)

    async def _handle(self, request: web.Request) -> web.Response:
        name = request.match_info["name"]
        with self._lock:
            self.requests.append(RepoRequest(request.path))
        if name not in self.files:
            raise web.HTTPNotFound()
        return web.Response(body=self.files[name], content_type="application/octet-stream")


def make_package(version: str, refitter_script: str, extra: Dict[str, bytes] = None,
                 folder: Optional[str] = None) -> bytes:
    """A package whose folder (named like the package unless given) holds an executable
    refitter with the given text and the extra files."""
    folder = folder or package_name(version)[:-len(".zip")]
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as archive:
        info = zipfile.ZipInfo(f"{folder}/refitter")
        info.external_attr = (stat.S_IFREG | 0o755) << 16
        archive.writestr(info, refitter_script)
        for name, content in (extra or {}).items():
            archive.writestr(f"{folder}/{name}", content)
    return data.getvalue()


_RECORDER = """#!/usr/bin/python3
import json, os, sys
with open({record!r}, "a") as f:
    f.write(json.dumps({{"argv": sys.argv[1:], "cwd": os.getcwd()}}) + "\\n")
"""

_UNPACKER = """
import stat, zipfile
with zipfile.ZipFile(sys.argv[-1]) as archive:
    for info in archive.infolist():
        path = archive.extract(info)
        mode = (info.external_attr >> 16) & 0o777
        if mode:
            os.chmod(path, mode)
"""


def recording_program(record: Path, then: str = "") -> str:
    """The text of a Python program that appends its call to record, then runs then."""
    return _RECORDER.format(record=str(record)) + then


def write_program(path: Path, text: str) -> Path:
    path.write_text(text)
    path.chmod(0o755)
    return path


def write_miniunz(bin_dir: Path, record: Path) -> Path:
    """A miniunz for bin/: records its call and unpacks the zip named last into the working
    directory, overwriting what is there."""
    return write_program(bin_dir / "miniunz", recording_program(record, _UNPACKER))


def read_calls(record: Path) -> List[dict]:
    if not record.exists():
        return []
    return [json.loads(line) for line in record.read_text().splitlines() if line]


def main() -> None:
    parser = peer_arguments(__doc__, "127.0.0.1", 8443)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    repo = PackageRepo(args.cert, args.key, host=args.host, port=args.port)
    for path in Path(args.dir).iterdir():
        if path.is_file():
            repo.files[path.name] = path.read_bytes()
    repo.start()
    print(f"package repository at {repo.url}", flush=True)
    serve_until_interrupted(repo)


if __name__ == "__main__":
    main()
