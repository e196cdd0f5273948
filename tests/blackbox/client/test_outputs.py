"""Lost output is a failure, never a silent success; the server name is resolved as told."""

import os
import subprocess

import pytest

from client_harness import (
    COMMAND, MD5, SHA1, TIMEOUT, WINDOWS_TARGET, input_of, no_full_device, numbered,
    run_against, run_hashsift, server_args, status_of, text_output)
from fake_server import answer_by

# /dev/full refuses every write. A Windows program under Wine reaches it too, as
# standard output or by the name "/dev/full" (Wine's drive Z: is the Linux root),
# and its writes fail as on a full disk; a native Windows machine has no such device.


def full_device():
    return open("/dev/full", "wb")


def pipe_without_reader():
    read_end, write_end = os.pipe()
    os.close(read_end)
    return os.fdopen(write_end, "wb")


# Standard outputs that refuse every write. A write to a pipe nobody reads fails
# on Windows; a POSIX program is ended by SIGPIPE instead, the usual Unix way,
# so that case holds for the Windows program only.
REFUSING_OUTPUTS = [
    pytest.param(full_device, marks=no_full_device, id="full device"),
    pytest.param(pipe_without_reader, id="pipe without reader",
                 marks=pytest.mark.skipif(not WINDOWS_TARGET,
                                          reason="on POSIX the write raises SIGPIPE")),
]


@pytest.mark.parametrize("output", REFUSING_OUTPUTS)
@pytest.mark.parametrize("lines", [2, 3 * 4096])
def test_standard_output_that_cannot_be_written(fake_server, output, lines):
    server = fake_server([b"OK\r\n"] + [answer_by(lambda h: False)] * 3)
    with output() as refusing:
        proc = subprocess.run(COMMAND + server_args(server.port),
                              input=input_of(numbered(lines)),
                              stdout=refusing, stderr=subprocess.PIPE, timeout=TIMEOUT)
    server.close()
    assert status_of(proc.returncode) == status_of(-10)
    assert proc.stderr == text_output(b"Error: couldn't write to standard output.\n")


@no_full_device
def test_output_file_that_cannot_be_written(fake_server, tmp_path):
    unknown = tmp_path / "unknown"
    r = run_against(fake_server([b"OK\r\n", b"OK 10\r\n"]), ["-K", "/dev/full", "-U", str(unknown)],
                    stdin=MD5 + b" a\n" + SHA1 + b" b\n")
    assert status_of(r.code) == status_of(-10)
    assert r.stderr == text_output(b"Error: couldn't write to /dev/full.\n")
    # The other file still gets its lines.
    assert unknown.read_bytes() == text_output(SHA1 + b" b\n")


def test_name_resolving_to_ipv6_only(fake_server):
    code, out, err = run_hashsift(server_args(fake_server([b"OK\r\n"]).port, "::1"), MD5 + b" a\n")
    assert status_of(code) == status_of(-4)
    assert err == text_output(b"Error: DNS failure (server not found).\n")
    assert out == b""


def test_name_from_the_hosts_file(fake_server):
    server = fake_server([b"OK\r\n", b"OK 0\r\n"])
    code, out, err = run_hashsift(server_args(server.port, "localhost"), MD5 + b" a\n")
    server.close()
    assert (code, err) == (0, b"")
    assert out == text_output(MD5 + b" a\n")

