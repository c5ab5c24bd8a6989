"""The loopback model service for the Python tests: the standalone `mock_model_server` from
the build, started on 127.0.0.1 (port 0), scripted and read over its control routes, and
stopped by the test that started it. `MockService(url=...)` scripts one that runs already
(started outside a root file system the test runs in, say), and leaves it running."""
import json
import os
import ssl
import subprocess
import urllib.request

import _tarnwick

BUILD_DIR = os.path.dirname(os.path.abspath(_tarnwick.__file__))


def build_program(name):
    """A helper program of the build (tests/tools/NAME), or None when it was not built."""
    path = os.path.join(BUILD_DIR, "tests", "tools", name)
    return path if os.access(path, os.X_OK) else None


class MockService:
    def __init__(self, *args, program=None, url=None, ca_file=None):
        """`url`: the address of a service running already (`ca_file`: its CA, for https)."""
        self.process = None
        self.context = ssl.create_default_context(cafile=ca_file) if ca_file else None
        if url is not None:
            self.base_url = url.rstrip("/")
            self.port = int(self.base_url.rsplit(":", 1)[1])
            return
        program = program or build_program("mock_model_server")
        if program is None:
            raise FileNotFoundError("mock_model_server is not built")
        self.process = subprocess.Popen([program, *args], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.base_url = f"http://127.0.0.1:{self.port}"

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base_url + path, data=data, method=method,
                                         headers={"content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=30, context=self.context) as response:
            text = response.read().decode()
        return json.loads(text) if text else None

    def script(self, routes, reset=True):
        self._call("POST", "/__mock/script", {"routes": routes, "reset": reset})

    def openai(self, *replies):
        """Scripts /v1/chat/completions with stream replies, answered in order."""
        self.script([{"method": "POST", "path": "/v1/chat/completions",
                      "replies": [{"openai": r} for r in replies]}])

    def anthropic(self, *replies):
        self.script([{"method": "POST", "path": "/v1/messages",
                      "replies": [{"anthropic": r} for r in replies]}])

    def requests(self):
        return self._call("GET", "/__mock/requests")

    def bodies(self):
        return [json.loads(r["body"]) for r in self.requests() if r.get("body")]

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def tool_call(name, arguments, id="call-1"):
    return {"items": [{"type": "tool_call", "id": id, "name": name, "arguments": arguments}]}


def text(t):
    return {"items": [{"type": "text", "text": t}]}
