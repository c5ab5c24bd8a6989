"""Real-model tests: one llama.cpp server on the local model for the whole session.

Run through `make test-real-model`, which installs the model first (scripts/install-model)
and points TARNWICK_BUILD at the build folder. Never part of `make test` or CI.
"""

import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))

from local_model import LocalModelServer  # noqa: E402


@pytest.fixture(scope="session")
def local_model():
    build = os.environ.get("TARNWICK_BUILD", str(ROOT / "build"))
    with LocalModelServer.start(build) as server:
        yield server
