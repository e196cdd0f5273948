"""The server under a service manager: what it tells systemd over
NOTIFY_SOCKET, with the manager's side played by a datagram socket of the
test's own."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from server_harness import (KNOWN, REPLY_TIMEOUT, SANITIZED, SERVER, UNKNOWN, DeafManager, Server,
                            ServiceManager, reload_now, reloaded, write_hash_file)

M1, M2 = KNOWN["md5"]
MU = UNKNOWN["md5"]
SLOW = 3 if SANITIZED else 1


@pytest.fixture
def short_dir():
    # A socket path must fit in 108 bytes; pytest's folders can be longer.
    path = tempfile.mkdtemp(prefix="hashsift-notify-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(params=["path", "abstract"])
def manager(request, short_dir):
    if request.param == "path":
        name = os.path.join(short_dir, "notify")
    else:
        name = f"@hashsift-notify-{os.getpid()}-{time.monotonic_ns()}"
    with ServiceManager(name) as listening:
        yield listening


def query(server, words):
    with server.connect() as client:
        return client.request("query " + " ".join(words) + "\r\n")


def test_ready_once_listening_reloading_around_each_reload_and_stopping(tmp_path, manager):
    path = write_hash_file(tmp_path / "known.sums", [M1])
    with Server([path], env=manager.env) as server:
        manager.wait_for("READY=1")
        assert manager.states() == ["READY=1"]
        assert query(server, [M1, M2]) == b"OK 10\r\n"

        # A reload: RELOADING with the time it began, then READY once every
        # query is answered from the new set.
        write_hash_file(path, [M1, M2])
        before = time.monotonic()
        server.send_signal(signal.SIGHUP)
        came, reloading = manager.wait_for("RELOADING=1")
        stamp = re.fullmatch(r"RELOADING=1\nMONOTONIC_USEC=(\d+)", reloading)
        assert stamp, reloading
        assert before <= int(stamp.group(1)) / 1e6 <= came
        manager.wait_for("READY=1")
        assert query(server, [M1, M2]) == b"OK 11\r\n"
        server.wait_for_log(r"^reload done in ")

        # A reload that fails: READY all the same, serving the old set.
        path.unlink()
        server.send_signal(signal.SIGHUP)
        manager.wait_for("RELOADING=1")
        manager.wait_for("READY=1")
        server.wait_for_log(r"^reload failed after ")
        assert query(server, [M1, M2]) == b"OK 11\r\n"

        assert server.stop() == 0
        manager.wait_for("STOPPING=1")
    manager.drain()
    assert [state.partition("\n")[0] for state in manager.states()] == [
        "READY=1", "RELOADING=1", "READY=1", "RELOADING=1", "READY=1", "STOPPING=1"]


def test_a_start_that_cannot_load_never_says_ready(tmp_path, manager):
    proc = subprocess.run([SERVER, "-p", "0", str(tmp_path / "missing")], env={**os.environ, **manager.env},
                          capture_output=True, timeout=REPLY_TIMEOUT, stdin=subprocess.DEVNULL)
    assert proc.returncode == 3
    assert b"cannot read hash file" in proc.stderr
    manager.drain()
    assert manager.states() == []


def feed_slowly(path, seconds, lines_per_step=1, step=0.1):
    """Writes hash lines into the named pipe for `seconds`: at once more than
    the 64 KiB a reader may look at before it reads on, then a few lines at
    every step."""
    def write():
        with open(path, "w") as fifo:
            fifo.write("".join(f"{i:032x}  first\n" for i in range(2000)))
            fifo.flush()
            started = time.monotonic()
            n = 0
            while time.monotonic() - started < seconds:
                fifo.write("".join(f"{0xF0000000 + n + i:032x}  later\n" for i in range(lines_per_step)))
                fifo.flush()
                n += lines_per_step
                time.sleep(step)
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


def start_killed_at(started, start_timeout, messages):
    """Plays the service manager's start timer over the messages: the time at
    which it would have killed the start, or None when READY came in time.
    Each EXTEND_TIMEOUT_USEC puts the deadline that long after its arrival,
    never before the start timeout itself."""
    deadline = started + start_timeout
    for when, text in messages:
        if when > deadline:
            return deadline
        fields = dict(line.partition("=")[::2] for line in text.split("\n"))
        if "EXTEND_TIMEOUT_USEC" in fields:
            deadline = max(started + start_timeout, when + int(fields["EXTEND_TIMEOUT_USEC"]) / 1e6)
        if fields.get("READY") == "1":
            return None
    return deadline


def test_a_load_longer_than_the_start_timeout_is_extended_in_time(tmp_path, short_dir):
    # A load of 3.5 s under a start timeout of 1 s: the extensions must
    # arrive before each deadline, and the progress lines (every 2 s) must
    # bring some after the start timeout has run out.
    start_timeout = 1.0 * SLOW
    path = tmp_path / "known.fifo"
    os.mkfifo(path)
    with ServiceManager(os.path.join(short_dir, "notify")) as manager:
        writer = feed_slowly(path, seconds=start_timeout + 2.5)
        started = time.monotonic()
        with Server([path], env=manager.env) as server:
            ready, _ = manager.wait_for("READY=1", timeout=60)
            writer.join(REPLY_TIMEOUT)
            assert query(server, [f"{5:032x}", MU]) == b"OK 10\r\n"
            assert server.stop() == 0
        assert ready - started > start_timeout + 2, "the load was not as long as the test needs"
        killed = start_killed_at(started, start_timeout, manager.messages)
        assert killed is None, (f"the start would have been killed {killed - started:.2f} s after it began; "
                                f"messages at {[(round(w - started, 2), t) for w, t in manager.messages]}")
        progress = [line for line in server.log if line.startswith(f"loading {path}: ")]
        assert progress, server.log_text()
        extensions = [when for when, _ in manager.extensions()]
        # One as the load starts, and one with each progress line.
        assert len(extensions) >= 1 + len(progress), (extensions, progress)
        # Only progress lines come after the start timeout has run out.
        assert any(started + start_timeout < when < ready for when in extensions), (
            [round(when - started, 2) for when in extensions], progress)


# NOTIFY_SOCKET values a server cannot use: it says so and serves on.
UNUSABLE = [
    ("relative", "notify", r"^warning: NOTIFY_SOCKET=notify is neither a path nor an abstract name; "
                           r"the service manager is not told how the server stands$"),
    ("nobody listens", "{dir}/nobody", r"^warning: cannot tell the service manager that the server is ready: "
                                       r"No such file or directory$"),
]


@pytest.mark.parametrize("name,warning", [c[1:] for c in UNUSABLE], ids=[c[0] for c in UNUSABLE])
def test_a_notify_socket_that_cannot_be_used_is_logged_and_the_server_serves(tmp_path, short_dir, name, warning):
    path = write_hash_file(tmp_path / "known.sums", [M1])
    with Server([path], env={"NOTIFY_SOCKET": name.format(dir=short_dir)}) as server:
        server.wait_for_log(warning)
        assert query(server, [M1, MU]) == b"OK 10\r\n"
        assert server.stop() == 0


# A manager that never reads: its socket's queue fills, and from then on a
# send that waits would wait for ever. The server must not wait for it.
DROPPED = (r"^warning: the service manager takes no more messages at NOTIFY_SOCKET=.+ "
           r"\(Resource temporarily unavailable\)")
RELOADS = 10


@pytest.fixture(params=["path", "abstract"])
def deaf_name(request, short_dir):
    if request.param == "path":
        return os.path.join(short_dir, "deaf")
    return f"@hashsift-deaf-{os.getpid()}-{time.monotonic_ns()}"


def stops_at_once(server):
    """One SIGTERM ends the server with exit 0 within a second."""
    server.send_signal(signal.SIGTERM)
    started = time.monotonic()
    try:
        server.proc.wait(timeout=1.0 * SLOW)
    except subprocess.TimeoutExpired:
        raise AssertionError("one SIGTERM did not stop the server within a second:\n" + server.log_text()) from None
    assert time.monotonic() - started < 1.0 * SLOW
    assert server.finish() == 0
    assert "stopping on SIGTERM" in server.log


def told_of_drops_once(server, taken, expected):
    """The states that reached the manager are where the queue filled up
    in the sequence the server sends; a drop, and only a drop, is told in
    one warning line, and no other line speaks of the manager."""
    states = [text.partition("\n")[0] for text in taken if not text.startswith("EXTEND_TIMEOUT_USEC=")]
    assert states == expected[:len(states)], states
    dropped = [line for line in server.log if re.search(DROPPED, line)]
    assert len(dropped) == (0 if states == expected else 1), server.log_text()
    assert not [line for line in server.log if "service manager" in line and line not in dropped], server.log_text()


# (sources, whether the queue is full before the server starts). With the
# queue left to the server, its messages fill it as they would under a
# manager that stopped reading (the kernel's default queue is 10 messages:
# the third reload's, with one source).
DEAF_CASES = [(1, True), (1, False), (12, True), (12, False)]


@pytest.mark.parametrize("sources,full", DEAF_CASES,
                         ids=[f"{n}-sources-{'full' if full else 'filling'}" for n, full in DEAF_CASES])
def test_a_manager_that_never_reads_holds_up_nothing(tmp_path, deaf_name, sources, full):
    paths = [write_hash_file(tmp_path / f"known{i}.sums", [f"{i:032x}"]) for i in range(sources)]
    with DeafManager(deaf_name, full) as manager:
        with Server(paths, env=manager.env, timeout=10 * SLOW) as server:
            assert query(server, [f"{0:032x}", MU]) == b"OK 10\r\n"
            added = []
            for step in range(RELOADS):
                added.append(f"{0xABC000 + step:032x}")
                write_hash_file(paths[step % sources], [f"{step % sources:032x}"] + added[step % sources::sources])
                done = reloaded(server, reload_now(server))
                assert done.startswith("reload done in "), server.log_text()
                assert query(server, [added[-1], MU]) == b"OK 10\r\n"
            stops_at_once(server)
        expected = ["READY=1"] + ["RELOADING=1", "READY=1"] * RELOADS + ["STOPPING=1"]
        told_of_drops_once(server, manager.take_all(), expected)


def test_a_long_load_under_a_manager_that_never_reads(tmp_path, deaf_name):
    # The progress lines (every 2 s) each ask for more start time; none of
    # those messages may hold up the load.
    path = tmp_path / "known.fifo"
    os.mkfifo(path)
    with DeafManager(deaf_name, full=True) as manager:
        writer = feed_slowly(path, seconds=2.5)
        with Server([path], env=manager.env, timeout=30 * SLOW) as server:
            writer.join(REPLY_TIMEOUT)
            assert [line for line in server.log if line.startswith(f"loading {path}: ")], server.log_text()
            assert query(server, [f"{5:032x}", MU]) == b"OK 10\r\n"
            stops_at_once(server)
        told_of_drops_once(server, manager.take_all(), ["READY=1", "STOPPING=1"])
