"""The local model service: llama.cpp's server on SmolLM2, as installed by scripts/install-model.

Used by the demo and by the real-model tests, as a module or from the command line:

    with LocalModelServer.start(build="build") as server:
        server.base_url          # "http://127.0.0.1:PORT"; serves /v1/chat/completions
        server.model             # and /v1/messages, both streamed, with tool calls

    python3 scripts/local_model.py [--build build] serve         # until Ctrl-C
    python3 scripts/local_model.py [--build build] run -- CMD...  # CMD with the server up

`run` puts the server's address in the environment of CMD as TARNWICK_LOCAL_MODEL_URL (and the
model's name as TARNWICK_LOCAL_MODEL), and exits with CMD's status.

The server listens on 127.0.0.1 only, on a port that was free a moment before, with the
project's tool-capable ChatML template (the model's own leaves the tools out of the prompt).
It is stopped on every way out: the context's end, an exception, Ctrl-C, SIGTERM, and, if this
process dies without unwinding, by the kernel (the server is told to die with its parent).
"""

from __future__ import annotations

import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
READY_TIMEOUT = 120.0  # seconds; the model loads in about one
CONTEXT_TOKENS = 8192


class LocalModelError(RuntimeError):
    """The local model service could not be installed or started."""


def read_paths(build: str | os.PathLike) -> dict[str, str]:
    """The paths written by scripts/install-model for this build folder."""
    paths_file = Path(build) / "model" / "paths"
    if not paths_file.is_file():
        raise LocalModelError(
            f"the local model is not installed: run scripts/install-model {build} first"
        )
    values = {}
    for line in paths_file.read_text().splitlines():
        key, sep, value = line.partition("=")
        if sep:
            values[key] = value
    for key in ("server", "model", "template"):
        if not values.get(key):
            raise LocalModelError(f"{paths_file} names no {key}: run scripts/install-model again")
    return values


def install(build: str | os.PathLike) -> dict[str, str]:
    """Runs scripts/install-model (quick when done before) and returns its paths. Its progress
    goes to standard error as it comes; the paths file it names on standard output is read
    here, and that line is kept off this process's output (the demo's, or the command's that
    `run` starts)."""
    result = subprocess.run(["bash", str(ROOT / "scripts" / "install-model"), str(build)],
                            stdout=subprocess.DEVNULL)
    if result.returncode != 0:
        raise LocalModelError("scripts/install-model failed (its messages are above)")
    return read_paths(build)


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent() -> None:
    # Runs in the child before exec: SIGTERM to the server when this process ends, however.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass


class LocalModelServer:
    """A running llama.cpp server; a context manager that stops it on leaving."""

    def __init__(self, process: subprocess.Popen, port: int, model: str, log_path: Path):
        self.process = process
        self.port = port
        self.model = model
        self.log_path = log_path
        self.base_url = f"http://127.0.0.1:{port}"

    @classmethod
    def start(
        cls,
        build: str | os.PathLike = ROOT / "build",
        *,
        threads: int | None = None,
        install_first: bool = True,
    ) -> "LocalModelServer":
        paths = install(build) if install_first else read_paths(build)
        log_path = Path(build) / "model" / "server.log"
        threads = threads or min(2, os.cpu_count() or 1)
        last_error = ""
        # The free port can be taken between the probe and the server's bind: try again then.
        for _attempt in range(3):
            port = _free_port()
            command = [
                paths["server"],
                "--model", paths["model"],
                "--host", "127.0.0.1",
                "--port", str(port),
                "-c", str(CONTEXT_TOKENS),
                "-np", "1",
                "--threads", str(threads),
                "--no-webui",
                "--jinja",
                "--chat-template-file", paths["template"],
            ]
            log = open(log_path, "wb")
            try:
                process = subprocess.Popen(
                    command,
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    preexec_fn=_die_with_parent,
                )
            except OSError as error:
                log.close()
                raise LocalModelError(f"could not start {paths['server']}: {error}") from error
            log.close()
            server = cls(process, port, Path(paths["model"]).stem, log_path)
            try:
                if server._wait_ready():
                    return server
            except BaseException:
                server.stop()
                raise
            server.stop()
            last_error = server._log_tail()
        raise LocalModelError(f"the local model server did not start; its log ends:\n{last_error}")

    def _wait_ready(self) -> bool:
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(f"{self.base_url}/health", timeout=2) as reply:
                    if reply.status == 200:
                        return True
            except (urllib.error.URLError, ConnectionError, TimeoutError, OSError):
                pass  # not listening yet, or 503 while the model loads
            time.sleep(0.1)
        return False

    def _log_tail(self, lines: int = 15) -> str:
        try:
            text = self.log_path.read_text(errors="replace").splitlines()
        except OSError:
            return "(no log)"
        return "\n".join("    " + line for line in text[-lines:])

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self) -> "LocalModelServer":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def raise_on_sigterm() -> None:
    """Makes SIGTERM unwind like Ctrl-C does, so `with` blocks and `finally` stop the server."""
    def handler(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, handler)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="the build folder")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("serve", help="run the server until interrupted")
    run = sub.add_parser("run", help="run a command while the server is up")
    run.add_argument("argv", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    raise_on_sigterm()
    try:
        with LocalModelServer.start(args.build) as server:
            print(f"local model: {server.model} at {server.base_url}", file=sys.stderr, flush=True)
            if args.command == "serve":
                try:
                    server.process.wait()
                except KeyboardInterrupt:
                    pass
                return 0
            command = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
            if not command:
                parser.error("run needs a command")
            env = dict(os.environ)
            env["TARNWICK_LOCAL_MODEL_URL"] = server.base_url
            env["TARNWICK_LOCAL_MODEL"] = server.model
            try:
                return subprocess.run(command, env=env).returncode
            except KeyboardInterrupt:
                return 130
    except LocalModelError as error:
        print(f"local model: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
