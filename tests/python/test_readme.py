"""The README's Python example runs end to end against the loopback model service."""
import os
import subprocess
import sys

import pytest

from mock_service import build_program

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.skipif(build_program("mock_model_server") is None,
                    reason="mock_model_server is not built")
def test_the_readme_example_runs():
    package = os.path.join(os.path.dirname(os.path.dirname(HERE)), "python")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([*sys.path, package])}
    out = subprocess.run([sys.executable, os.path.join(HERE, "run_readme.py"),
                          build_program("mock_model_server")],
                         env=env, capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip().endswith("README example: ok")


@pytest.mark.skipif(build_program("mock_model_server") is None,
                    reason="mock_model_server is not built")
def test_the_readme_example_runs_over_https_with_extra_roots():
    # A service that runs already, behind TLS with the test CA, which SSL_CERT_FILE adds to the
    # trusted roots: the way the wheel's test reaches a service outside its root file system.
    from mock_service import MockService

    service = MockService("--tls")
    try:
        ca_file = service.process.stdout.readline().strip()
        package = os.path.join(os.path.dirname(os.path.dirname(HERE)), "python")
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([*sys.path, package]),
               "SSL_CERT_FILE": ca_file}
        out = subprocess.run([sys.executable, os.path.join(HERE, "run_readme.py"), "--url",
                              f"https://127.0.0.1:{service.port}", "--ca", ca_file],
                             env=env, capture_output=True, text=True, timeout=180)
    finally:
        service.stop()
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip().endswith("README example: ok")
