"""Fixtures of the client's black-box suite; the shared helpers are in client_harness."""

import os
import sys

import pytest

# The suites' harnesses and fakes live in tests/support.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))

from fake_server import FakeServer  # noqa: E402


@pytest.fixture
def fake_server():
    servers = []

    def make(script=(), **kwargs):
        server = FakeServer(script, **kwargs)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.close()
