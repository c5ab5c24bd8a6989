"""Every Python example of the user pages runs as written against the loopback model service
(fragments compile), so the docs cannot drift from the module."""
import os
import sys

import pytest

import docs_examples
from mock_service import MockService, build_program

EXAMPLES = docs_examples.examples()
GROUPS = docs_examples.programs(EXAMPLES)
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def service():
    s = MockService()
    yield s
    s.stop()


@pytest.fixture(autouse=True)
def package_path(monkeypatch):
    # The child interpreters import `tarnwick` as an installed package would be found.
    package = os.path.join(os.path.dirname(os.path.dirname(HERE)), "python")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([*sys.path, package]))


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.where for e in EXAMPLES])
def test_every_example_compiles(example):
    compile(docs_examples.program(example, EXAMPLES), example.where, "exec")


@pytest.mark.skipif(build_program("mock_model_server") is None,
                    reason="mock_model_server is not built")
@pytest.mark.parametrize("group", GROUPS, ids=[g[0].where for g in GROUPS])
def test_every_example_runs(group, service, tmp_path):
    problems = docs_examples.run_group(group, EXAMPLES, service, tmp_path)
    assert not problems, "\n".join(problems)


def test_the_pages_hold_examples_of_every_kind():
    assert len(GROUPS) >= 10
    assert any(e.fragment for e in EXAMPLES)
    assert any(e.session for e in EXAMPLES) and any(e.uses for e in EXAMPLES)
