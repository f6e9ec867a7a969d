"""Runs an asyncio peer in a thread of its own, so that a test can drive it synchronously."""
import argparse
import asyncio
import threading
import time
from typing import Optional


class LoopThread:
    """An event loop on a daemon thread; call() runs a coroutine there and returns its result."""

    def __init__(self, name: str):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def call(self, coro, timeout: float = 30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def close(self) -> None:
        if not self.loop.is_running():
            return

        async def _cancel_rest():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        try:
            self.call(_cancel_rest(), timeout=10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)
            if not self._thread.is_alive():
                self.loop.close()


class LoopPeer:
    """A server on a LoopThread of its own. A subclass opens it in _open(), setting self.port to
    the port it got (so port 0 picks a free one), and closes it in _close()."""

    thread_name = "peer"

    def __init__(self, host: str, port: int):
        self.host, self.port = host, port
        self._lock = threading.Lock()  # guards what the handlers record for the test
        self._thread: Optional[LoopThread] = None

    def start(self):
        self._thread = LoopThread(f"{self.thread_name}-{self.port}")
        self._thread.call(self._open())
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        try:
            self._thread.call(self._close(), timeout=15)
        finally:
            self._thread.close()
            self._thread = None

    async def _open(self) -> None:
        raise NotImplementedError

    async def _close(self) -> None:
        raise NotImplementedError


def peer_arguments(doc: str, host: str, port: int) -> argparse.ArgumentParser:
    """The command line every peer takes, --host and --port; doc is the peer's module text,
    whose first line describes it."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--host", default=host)
    parser.add_argument("--port", type=int, default=port)
    return parser


def serve_until_interrupted(peer) -> None:
    """Keeps a started peer running until Ctrl-C; for running a peer as a script."""
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        peer.stop()


def poll_until(condition, timeout: float = 30.0, interval: float = 0.05, what: str = "condition"):
    """Polls condition() until it gives a true value, which is returned; TimeoutError after
    timeout seconds."""
    deadline = time.time() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.time() > deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)
