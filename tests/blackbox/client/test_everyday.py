"""The client under everyday conditions: one file for both outputs, runs cut
short by a signal, closed standard streams, lost connections and long pauses.
"""

import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

from client_harness import (
    COMMAND, NETWORK, READ_ERROR, SEND, TIMEOUT, WINDOWS_TARGET, input_of, needs_terminal, numbered,
    queries_on, run_against, run_hashsift, run_on_terminal, server_args, start_against, status_of,
    text_output)
from fake_server import Delay, Silent, ThenClose, answer_by

posix_only = pytest.mark.skipif(WINDOWS_TARGET, reason="a POSIX program's behaviour")
windows_only = pytest.mark.skipif(not WINDOWS_TARGET, reason="a Windows program's behaviour")
linux_pipes = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                 reason="reads how full a pipe is the Linux way")

# Every seventh hash known: both outputs get lines from every batch.
KNOWN_RULE = answer_by(lambda h: h.endswith(b"7"))
LINES = numbered(4096 + 10)


def is_known(line):
    return line.split(b" ")[0].endswith(b"7")


def feed_all(proc, stdin):
    """Gives the started client its whole input and ends it."""
    proc.stdin.write(stdin)
    proc.stdin.close()
    proc.stdin = None  # communicate() must not flush it again


def wait_for(condition, what):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.02)


# --- -K and -U naming one file ------------------------------------------------

def hard_link(folder, first):
    link = os.path.join(folder, "link " + os.path.basename(first))
    os.link(first, link)
    return link


# How the second name reaches the first file: (folder, first name) -> second name
SECOND_NAMES = {
    "the same name": lambda folder, first: first,
    "another path": lambda folder, first: os.path.join(folder, "sub", "..",
                                                       os.path.basename(first)),
    "a hard link": hard_link,
}


# The names of the first file: a plain one, and one outside every ANSI code page.
@pytest.mark.parametrize("file_name", ["one.txt", "Ελληνικά 日本語 😀 ő.txt"],
                         ids=["plain", "unicode"])
@pytest.mark.parametrize("case", SECOND_NAMES, ids=list(SECOND_NAMES))
def test_known_and_unknown_into_one_file(fake_server, tmp_path, case, file_name):
    (tmp_path / "sub").mkdir()
    first = str(tmp_path / file_name)
    open(first, "wb").close()
    second = SECOND_NAMES[case](str(tmp_path), first)
    server = fake_server([b"OK\r\n", KNOWN_RULE, KNOWN_RULE])
    r = run_against(server, ["-K", first, "-U", second], stdin=input_of(LINES))
    assert (r.code, r.stderr, r.stdout) == (0, b"", b"")
    # Every looked-up line, in input order, none lost or overwritten.
    assert (tmp_path / file_name).read_bytes() == text_output(input_of(LINES))


@posix_only
def test_known_and_unknown_both_on_standard_output(fake_server):
    server = fake_server([b"OK\r\n", KNOWN_RULE, KNOWN_RULE])
    proc = subprocess.run(COMMAND + server_args(server.port) + ["-K", "/dev/stdout", "-U",
                                                                 "/dev/stdout"],
                          input=input_of(LINES), capture_output=True, timeout=TIMEOUT)
    server.close()
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout == input_of(LINES)


# The Windows console by any of its names, twice: one output, in input order.
@windows_only
@needs_terminal
@pytest.mark.parametrize("names", [("CON", "CON"), ("CONOUT$", "CONOUT$"), ("CON", "conout$"),
                                   ("\\\\.\\CONOUT$", "CON")],
                         ids=["CON twice", "CONOUT$ twice", "CON and conout$",
                              "device path and CON"])
def test_known_and_unknown_both_on_the_console(fake_server, names):
    server = fake_server([b"OK\r\n", KNOWN_RULE, KNOWN_RULE])
    code, shown = run_on_terminal(server_args(server.port) + ["-K", names[0], "-U", names[1]],
                                  input_of(LINES))
    server.close()
    assert code == 0
    assert shown == input_of(LINES)


# Wine reports no volume serial number for a standard handle, so the file
# behind standard input cannot be compared there (a unit test compares it on
# Windows with a name outside the code page).
@posix_only
@pytest.mark.parametrize("option", ["-K", "-U"])
@pytest.mark.parametrize("name", ["list", "link", "Ελληνικά 日本語 😀"])
def test_output_that_is_standard_input_is_refused(fake_server, tmp_path, option, name):
    listing = tmp_path / "list"
    listing.write_bytes(input_of(LINES[:3]))
    os.link(listing, tmp_path / "link")
    os.link(listing, tmp_path / "Ελληνικά 日本語 😀")
    server = fake_server([b"OK\r\n", KNOWN_RULE])
    with open(listing, "rb") as stdin:
        proc = subprocess.run(COMMAND + server_args(server.port) + [option, name], stdin=stdin,
                              capture_output=True, cwd=tmp_path, timeout=TIMEOUT)
    server.close()
    assert status_of(proc.returncode) == status_of(-10)
    assert proc.stderr == text_output(b"Error: %s is also standard input.\n" % name.encode())
    assert server.connections == 0
    assert listing.read_bytes() == input_of(LINES[:3])


@posix_only
def test_devices_and_pipes_on_both_sides_are_no_conflict(fake_server):
    # A pipe as standard input, the null device as the output.
    code, out, err = run_hashsift(server_args(fake_server().port) + ["-U", os.devnull], b"")
    assert (code, out, err) == (0, b"", b"")
    # The null device on both sides.
    with open(os.devnull, "rb") as stdin:
        proc = subprocess.run(COMMAND + server_args(fake_server().port) + ["-U", os.devnull],
                              stdin=stdin, capture_output=True, timeout=TIMEOUT)
    assert (proc.returncode, proc.stderr) == (0, b"")


# --- runs cut short by a signal ----------------------------------------------

# Wine turns SIGINT into a Ctrl-C event for the program, the others not.
@pytest.mark.parametrize("signal_number", [
    signal.SIGINT,
    pytest.param(signal.SIGTERM, marks=posix_only),
    pytest.param(signal.SIGHUP, marks=posix_only)], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_interrupted_run_leaves_whole_answered_batches(fake_server, tmp_path, signal_number):
    lines = numbered(3 * 4096)
    server = fake_server([b"OK\r\n", KNOWN_RULE, KNOWN_RULE, Silent])
    known, unknown = tmp_path / "K", tmp_path / "U"
    proc = start_against(server, ["-K", str(known), "-U", str(unknown)])
    feed_all(proc, input_of(lines))
    # The third query is sent only after the second batch was written out.
    wait_for(lambda: len(queries_on(bytes(server.received))) == 3, "the third query")
    proc.send_signal(signal_number)
    out, err = proc.communicate(timeout=TIMEOUT)
    server.close()
    # Ended by the signal itself: a shell shows 128 + its number.
    assert proc.returncode == ended_by(signal_number)
    assert (out, err) == (b"", b"")
    expected_known = b"".join(l + b"\n" for l in lines[:2 * 4096] if is_known(l))
    expected_unknown = b"".join(l + b"\n" for l in lines[:2 * 4096] if not is_known(l))
    assert known.read_bytes() == text_output(expected_known)
    assert unknown.read_bytes() == text_output(expected_unknown)
    assert not bytes(server.received).endswith(b"BYE\r\n")


@posix_only
def test_interrupt_during_a_slow_answer_writes_nothing_of_that_batch(fake_server):
    server = fake_server([b"OK\r\n", Delay(30, KNOWN_RULE)])
    proc = start_against(server)
    feed_all(proc, input_of(LINES[:5]))
    wait_for(lambda: len(queries_on(bytes(server.received))) == 1, "the query")
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == -signal.SIGINT
    assert (out, err) == (b"", b"")


@posix_only
def test_interrupt_ignored_at_start_stays_ignored(fake_server):
    server = fake_server([b"OK\r\n", Delay(1.0, KNOWN_RULE)])
    proc = subprocess.Popen(COMMAND + server_args(server.port), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    feed_all(proc, input_of(LINES[:5]))
    wait_for(lambda: len(queries_on(bytes(server.received))) == 1, "the query")
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=TIMEOUT)
    server.close()
    assert (proc.returncode, err) == (0, b"")
    assert out == input_of(l for l in LINES[:5] if not is_known(l))


# A batch whose output (1.2 MiB) cannot all go into a pipe that nobody reads:
# its write-out, with interrupts held, never ends by itself.
BIG_LINES = [b"%032x %s" % (i, b"n" * 300) for i in range(4096)]
# Wine turns SIGINT into a Ctrl-C event for the program, the others not.
CONTROL_C_EXIT = 0xC000013A


def ended_by(number):
    """The status of a run ended by the signal number (a Windows program: by Ctrl-C)."""
    return status_of(CONTROL_C_EXIT) if WINDOWS_TARGET else -number


def bytes_in_pipe(read_end):
    import fcntl, termios  # POSIX modules; these cases run on Linux only
    return struct.unpack("i", fcntl.ioctl(read_end, termios.FIONREAD, b"\0" * 4))[0]


def pipe_capacity(read_end):
    import fcntl
    return fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ)


def start_stalled_on_a_full_pipe(fake_server, ignored=(), lines=BIG_LINES, args=()):
    """Starts the client with standard output a pipe nobody reads, and waits
    until it is blocked writing out its first batch; returns it and the
    pipe's read end."""
    batches = -(-len(lines) // 4096)
    server = fake_server([b"OK\r\n"] + [answer_by(lambda h: False)] * batches)
    read_end, write_end = os.pipe()

    def ignore_at_start():
        for number in ignored:
            signal.signal(number, signal.SIG_IGN)

    proc = subprocess.Popen(COMMAND + server_args(server.port) + list(args), stdin=subprocess.PIPE,
                            stdout=write_end, stderr=subprocess.PIPE,
                            preexec_fn=ignore_at_start)
    os.close(write_end)
    try:
        feed_all(proc, input_of(lines))
        # Wine may leave the last few bytes of a full pipe unused.
        full = pipe_capacity(read_end) - 4096
        wait_for(lambda: bytes_in_pipe(read_end) >= full, "a full pipe")
        time.sleep(0.2)
        assert proc.poll() is None
    except BaseException:
        proc.kill()
        proc.wait()
        os.close(read_end)
        raise
    return proc, read_end, server


def end_stalled(proc, read_end, server):
    """Ends what start_stalled_on_a_full_pipe started, however far it came;
    returns the client's standard error."""
    proc.kill()
    proc.wait()
    err = proc.stderr.read()
    proc.stderr.close()
    os.close(read_end)
    server.close()
    return err


def assert_ended_by_signal(proc, err, server, number):
    """The run ended by the signal (on Windows by Ctrl-C), quietly and without the goodbye."""
    assert proc.returncode == ended_by(number)
    assert err == b""
    assert not bytes(server.received).endswith(b"BYE\r\n")


def read_all_of(read_end):
    chunks = []
    while chunk := os.read(read_end, 1 << 20):
        chunks.append(chunk)
    return b"".join(chunks)


# (signals ignored at start, signals sent a second apart): the last one ends
# the run at once, by itself. A signal ignored at start does not count.
SECOND_SIGNALS = {
    "SIGINT twice": ((), [signal.SIGINT, signal.SIGINT]),
    "SIGTERM, then SIGHUP": ((), [signal.SIGTERM, signal.SIGHUP]),
    "an ignored SIGHUP, then SIGINT twice": ((signal.SIGHUP,),
                                             [signal.SIGHUP, signal.SIGINT, signal.SIGINT]),
}
only_sigint_under_wine = pytest.mark.skipif(WINDOWS_TARGET, reason="Wine passes on SIGINT only")


@linux_pipes
@pytest.mark.parametrize("case", [
    pytest.param(name, marks=[] if name == "SIGINT twice" else only_sigint_under_wine)
    for name in SECOND_SIGNALS])
def test_second_signal_ends_a_write_out_that_cannot_finish(fake_server, case):
    ignored, signals = SECOND_SIGNALS[case]
    proc, read_end, server = start_stalled_on_a_full_pipe(fake_server, ignored)
    try:
        for number in signals[:-1]:
            proc.send_signal(number)
            time.sleep(1)
            assert proc.poll() is None, "ended before its batch was written out"
        proc.send_signal(signals[-1])
        proc.wait(timeout=1)
    finally:
        err = end_stalled(proc, read_end, server)
    assert_ended_by_signal(proc, err, server, signals[-1])


@linux_pipes
def test_one_signal_still_waits_for_the_batch_being_written_out(fake_server):
    proc, read_end, server = start_stalled_on_a_full_pipe(fake_server)
    try:
        proc.send_signal(signal.SIGINT)
        time.sleep(1)
        assert proc.poll() is None
        # Once the reader takes the lines, the batch is written out whole,
        # and the held signal ends the run.
        out = read_all_of(read_end)
        proc.wait(timeout=TIMEOUT)
    finally:
        err = end_stalled(proc, read_end, server)
    assert_ended_by_signal(proc, err, server, signal.SIGINT)
    assert out == text_output(input_of(BIG_LINES))


# Two batches in flight: the first being written out into the full pipe, the
# second sent meanwhile (and answered). A signal waits for the first alone;
# a second signal ends the run at once. Under Wine, standard output is the
# one output a pipe can be given as.
TWO_BIG_BATCHES = BIG_LINES + [b"%032x %s" % (4096 + i, b"m" * 300) for i in range(4096)]
OUTPUTS_IN_THE_PIPE = {
    "standard output": [],
    "-K and -U": ["-K", "/dev/stdout", "-U", "/dev/stdout"],
}


@linux_pipes
@pytest.mark.parametrize("signals", [1, 2], ids=["one signal", "two signals"])
@pytest.mark.parametrize("outputs", [
    pytest.param(name, marks=[] if name == "standard output" else posix_only)
    for name in OUTPUTS_IN_THE_PIPE])
def test_interrupt_while_two_batches_are_in_flight(fake_server, outputs, signals):
    proc, read_end, server = start_stalled_on_a_full_pipe(
        fake_server, lines=TWO_BIG_BATCHES, args=OUTPUTS_IN_THE_PIPE[outputs])
    out = None
    try:
        wait_for(lambda: len(queries_on(bytes(server.received))) == 2, "the second query")
        proc.send_signal(signal.SIGINT)
        time.sleep(1)
        assert proc.poll() is None, "ended before its batch was written out"
        if signals == 2:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=1)
        else:
            out = read_all_of(read_end)
            proc.wait(timeout=TIMEOUT)
    finally:
        err = end_stalled(proc, read_end, server)
    assert_ended_by_signal(proc, err, server, signal.SIGINT)
    if out is not None:
        # The first batch whole, nothing of the second, answered as it was.
        assert out == text_output(input_of(BIG_LINES))


# --- reading ahead while an answer is awaited --------------------------------

def read_at_least(stream, size):
    """What the stream gives until it holds size bytes (or ends)."""
    got = b""
    deadline = time.monotonic() + TIMEOUT
    while len(got) < size:
        left = deadline - time.monotonic()
        assert left > 0, "timed out with %d of %d bytes" % (len(got), size)
        if select.select([stream], [], [], left)[0]:
            chunk = os.read(stream.fileno(), size - len(got))
            if not chunk:
                break
            got += chunk
    return got


def test_a_full_batch_is_answered_while_the_input_waits(fake_server):
    # Lines beyond the first batch are read ahead only as far as they have
    # come: the first batch is looked up and written while the input is still
    # open, and the lines read ahead join those that follow in the next batch.
    lines = numbered(4096 + 30)
    server = fake_server([b"OK\r\n", KNOWN_RULE, KNOWN_RULE])
    proc = start_against(server)
    proc.stdin.write(input_of(lines[:4096 + 5]))
    proc.stdin.flush()
    first_batch = text_output(input_of(l for l in lines[:4096] if not is_known(l)))
    assert read_at_least(proc.stdout, len(first_batch)) == first_batch
    assert len(queries_on(bytes(server.received))) == 1
    feed_all(proc, input_of(lines[4096 + 5:]))
    rest, err = proc.communicate(timeout=TIMEOUT)
    server.close()
    assert (proc.returncode, err) == (0, b"")
    assert rest == text_output(input_of(l for l in lines[4096:] if not is_known(l)))
    assert queries_on(bytes(server.received))[1] == b"query " + b" ".join(
        l.split(b" ")[0] for l in lines[4096:])


# --- closed standard streams -------------------------------------------------

def run_with_closed(stream, server, args, stdin=b""):
    """Runs the client with one standard stream closed, as `>&-` leaves it."""
    fd = {"stdin": 0, "stdout": 1, "stderr": 2}[stream]
    proc = subprocess.run(COMMAND + server_args(server.port) + args, input=None if fd == 0 else stdin,
                          stdin=subprocess.DEVNULL if fd == 0 else None,
                          stdout=subprocess.DEVNULL if fd == 1 else subprocess.PIPE,
                          stderr=subprocess.DEVNULL if fd == 2 else subprocess.PIPE,
                          preexec_fn=lambda: os.close(fd), timeout=TIMEOUT)
    server.close()
    return proc


@posix_only
def test_closed_standard_output_fails_and_keeps_the_input_off_the_wire(fake_server):
    server = fake_server([b"OK\r\n", answer_by(lambda h: True)])
    proc = run_with_closed("stdout", server, ["-k"], input_of(LINES[:3]))
    assert status_of(proc.returncode) == status_of(-10)
    assert proc.stderr == b"Error: couldn't write to standard output.\n"
    hashes = b" ".join(l.split(b" ")[0] for l in LINES[:3])
    assert bytes(server.received) == b"Version: 2.0\r\nquery " + hashes + b"\r\nBYE\r\n"


@posix_only
def test_closed_standard_error_keeps_messages_out_of_files_and_the_wire(fake_server, tmp_path):
    server = fake_server([b"OK\r\n", b"NOT OK\r\n"])
    known = tmp_path / "K"
    proc = run_with_closed("stderr", server, ["-K", str(known)], input_of(LINES[:3]))
    assert status_of(proc.returncode) == status_of(-3)
    assert known.read_bytes() == b""
    hashes = b" ".join(l.split(b" ")[0] for l in LINES[:3])
    assert bytes(server.received) == b"Version: 2.0\r\nquery " + hashes + b"\r\n"


@posix_only
def test_closed_standard_input_is_a_read_error(fake_server):
    server = fake_server()
    proc = run_with_closed("stdin", server, [])
    assert status_of(proc.returncode) == status_of(-10)
    assert proc.stderr == READ_ERROR
    assert server.connections == 0


# --- lost connections ----------------------------------------------------------

def test_read_after_a_reply_cut_off_by_the_close_is_a_lost_connection(fake_server):
    lines = numbered(4096 + 1)
    server = fake_server([b"OK\r\n", ThenClose(b"OK " + b"0" * 4096)])
    r = run_against(server, stdin=input_of(lines))
    assert status_of(r.code) == status_of(-4)
    assert r.stderr == text_output(NETWORK)
    # The cut-off reply was judged as it stood: the first batch was written.
    assert r.stdout == text_output(input_of(lines[:4096]))


@posix_only
def test_read_error_is_reported_before_a_failed_goodbye(fake_server):
    # Standard input is a TCP connection that its writer resets after two
    # lines: the lines are read, then the read fails.
    listener = socket.create_server(("127.0.0.1", 0))
    writer = socket.create_connection(listener.getsockname())
    reader, _ = listener.accept()
    writer.sendall(input_of(LINES[:2]))
    writer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    time.sleep(0.1)
    writer.close()
    time.sleep(0.1)
    # The server answers the batch in a reply cut off by a reset, so the goodbye cannot be sent.
    server = fake_server([b"OK\r\n", ThenClose(b"OK 00\r", pause=0.1, reset=True)])
    with reader:
        proc = subprocess.run(COMMAND + server_args(server.port), stdin=reader,
                              capture_output=True, timeout=TIMEOUT)
    listener.close()
    server.close()
    assert status_of(proc.returncode) == status_of(-10)
    assert proc.stderr == READ_ERROR + SEND
    assert proc.stdout == input_of(LINES[:2])


# --- long pauses between batches ----------------------------------------------

def keepalive_timer_of_connection_to(port):
    """The keepalive timer (seconds left) of this machine's one established TCP
    connection to port on 127.0.0.1, from /proc/net/tcp; None without one."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    for row in rows:
        remote, state, timer = row[2], row[3], row[5]
        if remote == "0100007F:%04X" % port and state == "01":
            kind, left = timer.split(":")
            return int(left, 16) / os.sysconf("SC_CLK_TCK") if kind == "02" else None
    return None


@pytest.mark.skipif(not os.path.exists("/proc/net/tcp"), reason="reads Linux's socket table")
def test_keepalive_is_on_while_a_reply_is_awaited(fake_server):
    server = fake_server([b"OK\r\n", Silent])
    proc = start_against(server)
    feed_all(proc, input_of(LINES[:3]))
    wait_for(lambda: len(queries_on(bytes(server.received))) == 1, "the query")
    try:
        # Until the query is acknowledged the retransmission timer runs instead.
        wait_for(lambda: keepalive_timer_of_connection_to(server.port) is not None,
                 "the keepalive timer")
        # The first probe about a minute after the last traffic.
        assert 30 < keepalive_timer_of_connection_to(server.port) <= 60
    finally:
        proc.kill()
        proc.communicate(timeout=TIMEOUT)
        server.close()
