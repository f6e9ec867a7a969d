"""A wall clock that a test moves forward for the programs it starts.

The programs run with libfaketime preloaded; it reads the clock's offset from a file at every
time call, so a test can make a 90-second timer due at once instead of waiting for it. Only the
wall clock moves: the monotonic clock (transfer time-outs) and sleeps stay real.
"""
import glob
import os
from pathlib import Path

LIBRARY_PATTERN = "/usr/lib/*/faketime/libfaketimeMT.so.1"


def library() -> str:
    found = sorted(glob.glob(LIBRARY_PATTERN))
    if not found:
        raise RuntimeError("libfaketime is not installed (Debian package libfaketime)")
    return found[0]


class FakeClock:
    def __init__(self, directory: Path):
        self.file = Path(directory) / "faketime"
        self.offset = 0
        self._write()

    def env(self) -> dict:
        """Environment for a program that is to run on this clock."""
        asan = os.environ.get("ASAN_OPTIONS", "")
        # A sanitizer build wants its runtime first among the loaded libraries.
        asan = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        return {"LD_PRELOAD": library(), "FAKETIME_TIMESTAMP_FILE": str(self.file),
                "FAKETIME_NO_CACHE": "1", "DONT_FAKE_MONOTONIC": "1", "ASAN_OPTIONS": asan}

    def advance(self, seconds: int) -> None:
        self.offset += int(seconds)
        self._write()

    def _write(self) -> None:
        # Renamed into place: the library must never read a half-written offset.
        tmp = self.file.with_suffix(".tmp")
        tmp.write_text(f"{self.offset:+d}\n")
        os.replace(tmp, self.file)
