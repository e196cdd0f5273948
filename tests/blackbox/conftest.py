"""Runs the real hashsift binary against fake servers.

HASHSIFT_CMD is the command that starts the program (for a cross build, e.g.
"wine64 /path/hashsift.exe"); HASHSIFT_TARGET=windows says that the program
writes its text output with CRLF line ends, as Windows programs do.
"""

import os
import shlex
import subprocess
from dataclasses import dataclass, field

import pytest

from fake_server import FakeServer

COMMAND = shlex.split(os.environ.get("HASHSIFT_CMD", "hashsift"))
WINDOWS_TARGET = os.environ.get("HASHSIFT_TARGET", "") == "windows"
OS_NAME = "Windows" if WINDOWS_TARGET else os.environ.get("HASHSIFT_OS_NAME", "Linux")
HOMEPAGE = os.environ.get("HASHSIFT_HOMEPAGE", "https://hashsift.example.org/")
TIMEOUT = 60


def text_output(lf_text):
    """What the program writes to a text stream (stdout, -K/-U files) for lf_text."""
    if isinstance(lf_text, str):
        lf_text = lf_text.encode()
    return lf_text.replace(b"\n", b"\r\n") if WINDOWS_TARGET else lf_text


def status_of(code):
    """The process status a signed exit code becomes (-1 is 255)."""
    return code % 256


@dataclass
class Result:
    code: int
    stdout: bytes
    stderr: bytes
    wire: bytes = b""
    connections: int = 0
    files: dict = field(default_factory=dict)


def run_hashsift(args, stdin=b"", cwd=None, timeout=TIMEOUT):
    proc = subprocess.run(
        COMMAND + list(args),
        input=stdin,
        capture_output=True,
        cwd=cwd,
        timeout=timeout,
    )
    return proc.returncode, proc.stdout, proc.stderr


def run_against(server, args=(), stdin=b"", cwd=None, timeout=TIMEOUT):
    """Runs the client against server; returns everything it did."""
    code, out, err = run_hashsift(
        ["-s", "127.0.0.1", "-p", str(server.port)] + list(args), stdin, cwd, timeout
    )
    server.close()
    return Result(code, out, err, bytes(server.received), server.connections)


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
