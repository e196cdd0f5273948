"""Runs the real hashsift binary against fake servers: the command, the run
helpers, the hashes and the messages every case of the suite shares.

HASHSIFT_CMD is the command that starts the program (for a cross build, e.g.
"wine64 /path/hashsift.exe"); HASHSIFT_TARGET=windows says that the program
writes its text output with CRLF line ends, as Windows programs do.
HASHSIFT_VERSION and HASHSIFT_HOMEPAGE come from the build.
"""

import os
import re
import select
import shlex
import struct
import subprocess
import threading
import time
from dataclasses import dataclass, field

import pytest



COMMAND = shlex.split(os.environ.get("HASHSIFT_CMD", "hashsift"))
WINDOWS_TARGET = os.environ.get("HASHSIFT_TARGET", "") == "windows"
OS_NAME = "Windows" if WINDOWS_TARGET else os.environ.get("HASHSIFT_OS_NAME", "Linux")
HOMEPAGE = os.environ["HASHSIFT_HOMEPAGE"]
VERSION = os.environ["HASHSIFT_VERSION"]
TIMEOUT = 60


def text_output(lf_text):
    """What the program writes to a text stream (stdout, -K/-U files) for lf_text."""
    if isinstance(lf_text, str):
        lf_text = lf_text.encode()
    return lf_text.replace(b"\n", b"\r\n") if WINDOWS_TARGET else lf_text


def name_for_program(path):
    """path as a user of the build under test names it: the Windows program under
    Wine reaches the Linux root as drive Z:, with backslashes between folders."""
    if WINDOWS_TARGET and os.name != "nt":
        return "Z:" + str(path).replace("/", "\\")
    return str(path)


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


def server_args(port, host="127.0.0.1"):
    """The options that point the client at a server."""
    return ["-s", host, "-p", str(port)]


def start_against(server, args=()):
    """Starts the client against server with its three streams on pipes."""
    return subprocess.Popen(COMMAND + server_args(server.port) + list(args), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def input_of(lines):
    """Standard input made of the given lines, each ended by a line feed."""
    return b"".join(line + b"\n" for line in lines)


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
    code, out, err = run_hashsift(server_args(server.port) + list(args), stdin, cwd, timeout)
    server.close()
    return Result(code, out, err, bytes(server.received), server.connections)


MD5 = b"d41d8cd98f00b204e9800998ecf8427e"
SHA1 = b"da39a3ee5e6b4b0d3255bfef95601890afd80709"
SHA256 = b"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"

# What the program writes on standard error for each failure of the conversation.
NETWORK = b"Error: network failure.\n"
BAD_QUERY = b"Error: server didn't like our query.\n"
MISMATCH = b"Error: mismatched result set.\n"
UNKNOWN = b"Error: unknown error (WTF?)\n"
HANDSHAKE = b"Error: server handshake failed\n"
SEND = b"Error: couldn't send a packet to the server.\n"
NO_HASH = b"Error: no line of standard input starts with an MD5, SHA-1 or SHA-256 hash.\n"
READ_ERROR = b"Error: couldn't read standard input.\n"
NUL_INPUT = (b"Error: standard input holds a NUL byte; hashsift reads text lines, not UTF-16 or "
             b"md5sum -z output.\n")

# A device whose every write fails, where the system has one.
no_full_device = pytest.mark.skipif(not os.path.exists("/dev/full"),
                                    reason="needs a device that refuses every write")


def numbered(n, start=0):
    return [b"%032x file_%d" % (i, i) for i in range(start, start + n)]


def queries_on(wire):
    return [line for line in wire.split(b"\r\n") if line.startswith(b"query")]


# A terminal can only be had on POSIX (Wine included).
needs_terminal = pytest.mark.skipif(os.name == "nt", reason="needs a pseudo-terminal")

# Control sequences a terminal receives: moving the cursor right n columns
# stands for n spaces; the others (hiding the cursor, clearing a line) show nothing.
_CURSOR_RIGHT = re.compile(rb"\x1b\[(\d*)C")
_OTHER_CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def run_on_terminal(args, stdin=b""):
    """Runs the program with standard output and error on a pseudo-terminal, where
    Wine gives the Windows program a console of its own. Returns the exit code and
    the text the terminal showed, without control sequences or carriage returns."""
    import fcntl
    import pty
    import termios

    master, slave = pty.openpty()
    # Wide enough that no message is wrapped.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
    proc = subprocess.Popen(COMMAND + list(args), stdin=subprocess.PIPE, stdout=slave, stderr=slave)
    os.close(slave)

    def feed():
        try:
            proc.stdin.write(stdin)
            proc.stdin.close()
        except BrokenPipeError:  # the run ended without reading it all
            pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    shown = b""
    deadline = time.monotonic() + TIMEOUT
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # every writer has gone
                break
            if not chunk:
                break
            shown += chunk
        code = proc.wait(timeout=TIMEOUT)
    finally:
        os.close(master)
        feeder.join()
    shown = _CURSOR_RIGHT.sub(lambda m: b" " * int(m.group(1) or 1), shown)
    return code, _OTHER_CONTROL.sub(b"", shown).replace(b"\r", b"")
