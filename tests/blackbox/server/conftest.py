import os
import sys

import pytest

# The suites' harnesses and fakes live in tests/support.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))

from server_harness import KNOWN, Server, write_hash_file  # noqa: E402


@pytest.fixture(scope="module")
def known_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("known") / "known.sums"
    lines = []
    for kind, hashes in KNOWN.items():
        lines += [f"{h}  file-{kind}-{i}" for i, h in enumerate(hashes)]
    return write_hash_file(path, lines)


@pytest.fixture(scope="module")
def server(known_file):
    with Server([known_file]) as running:
        yield running
