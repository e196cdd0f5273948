"""Fixtures of the end-to-end suite; the shared helpers are in e2e_harness."""

import os
import sys

import pytest

# The suites' harnesses and fakes live in tests/support.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from e2e_harness import Corpus  # noqa: E402
from server_harness import Server  # noqa: E402


@pytest.fixture(scope="module")
def corpus():
    # Two full batches of 4096 and a partial third.
    return Corpus(10000, seed=1)


@pytest.fixture(scope="module")
def server(corpus, tmp_path_factory):
    known = corpus.write_known_set(tmp_path_factory.mktemp("known") / "known.sums")
    with Server([known]) as running:
        yield running
