"""Building from source on a machine that lacks some of the system's packages stops at once,
naming each missing package and what installs them, not with the first lookup's failure.
Packages are made missing by CMake's own switch (CMAKE_DISABLE_FIND_PACKAGE_<name>)."""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def configure(*defines):
    with tempfile.TemporaryDirectory() as build:
        started = time.monotonic()
        out = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja",
                              "-DTARNWICK_TESTS=OFF", "-DTARNWICK_BENCH=OFF",
                              "-DTARNWICK_EXAMPLES=OFF", *defines],
                             capture_output=True, text=True, timeout=120)
        return out, time.monotonic() - started


@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("ninja") is None,
                    reason="cmake or ninja is not installed")
@pytest.mark.parametrize("disabled, named", [
    (["simdjson"], ["simdjson (Debian, Ubuntu: libsimdjson-dev)"]),
    (["CURL", "OpenSSL"], ["libcurl (Debian, Ubuntu: libcurl4-openssl-dev)",
                           "OpenSSL (Debian, Ubuntu: libssl-dev)"]),
    # Without pkg-config, RE2 (found through it) is missing too.
    (["PkgConfig"], ["pkg-config (Debian, Ubuntu: pkg-config)",
                     "RE2 (Debian, Ubuntu: libre2-dev)"]),
])
def test_missing_packages_are_named_with_what_installs_them(disabled, named):
    out, seconds = configure(*[f"-DCMAKE_DISABLE_FIND_PACKAGE_{p}=ON" for p in disabled])
    text = out.stdout + out.stderr
    assert out.returncode != 0, text
    assert "tarnwick cannot be built here: this machine lacks" in text, text
    listed = [line.strip()[2:] for line in text.splitlines() if line.strip().startswith("- ")]
    assert listed == named, text
    assert "scripts/install-deps" in text and "pip install dist/tarnwick-" in text, text
    # Not a lookup's own failure, nor a call stack.
    assert "Could NOT find" not in text and "package configuration file" not in text, text
    assert "Call Stack" not in text, text
    assert seconds < 60, seconds
