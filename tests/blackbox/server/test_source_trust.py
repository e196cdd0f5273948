"""What the server must not trust in its sources and must not damage with -o:
devices and pipes that never end, a database left by a writer that died,
lines of any length, files that change while they are read, content that
gives no hash; and the signals that come while the sources load."""

import os
import select
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile

import pytest

from server_harness import (REPLY_TIMEOUT, SANITIZED, SERVER, PipeWriter, Server, answers,
                            change_while_read, md5, query, reload_now, reloaded, run_server, sha1,
                            sha256, write_hash_file)

EXIT_SOURCE, EXIT_INDEX_WRITE = 3, 5
GOOD = [md5(b"good 0"), sha1(b"good 1"), sha256(b"good 2")]
OTHER = md5(b"never listed")
MAGIC = b"\x89HSIDX\r\n"


def hash_lines(tag, count):
    hashes = [md5(b"%s %d" % (tag.encode(), i)) for i in range(count)]
    return hashes, "".join(f"{h}  /some/file {i}\n" for i, h in enumerate(hashes)).encode()


# --- Devices, sockets and pipes ------------------------------------------------

def unix_socket(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    return listener


@pytest.mark.parametrize("name,reason", [
    ("/dev/zero", "a character device"),
    ("/dev/urandom", "a character device"),
    ("socket", "a socket"),
], ids=["/dev/zero", "/dev/urandom", "a UNIX socket"])
def test_devices_and_sockets_are_refused_at_once(tmp_path, name, reason):
    held = unix_socket(tmp_path / name) if name == "socket" else None
    path = tmp_path / name if held else name
    try:
        code, out, err = run_server(["-p", "0", str(path)])
    finally:
        if held:
            held.close()
    assert code == EXIT_SOURCE, err
    assert f"hashsift-server: cannot read hash file {path}: not a regular file or pipe ({reason})" in err
    assert "listening" not in err


def test_a_pipe_of_zeros_is_refused_at_once():
    zeros = subprocess.Popen(["cat", "/dev/zero"], stdout=subprocess.PIPE)
    try:
        proc = subprocess.run([SERVER, "-p", "0", "/dev/stdin"], stdin=zeros.stdout,
                              capture_output=True, timeout=REPLY_TIMEOUT)
    finally:
        zeros.kill()
        zeros.wait()
    err = proc.stderr.decode()
    assert proc.returncode == EXIT_SOURCE, err
    assert "cannot read hash file /dev/stdin: binary data of no kind this server reads" in err


def test_the_null_device_is_an_empty_source(tmp_path):
    path = write_hash_file(tmp_path / "known.md5", GOOD)
    with Server(["/dev/null", path]) as server:
        assert server.wait_for_log(r"^loaded ").startswith("loaded 3 hashes")
        assert query(server, GOOD + [OTHER]) == b"OK 1110\r\n"


def test_a_named_pipe_without_a_writer_is_waited_for_and_said_once(tmp_path):
    path = tmp_path / "known.fifo"
    os.mkfifo(path)
    # More than the first bytes that tell its kind: those are read again.
    hashes, data = hash_lines("piped", 3000)
    server = Server([path], listening=False)
    with server:
        server.wait_for_log(rf"^waiting for a writer on {path}$")
        PipeWriter(path, data)
        server.wait_until_listening()
        assert sum(line.startswith("waiting for a writer") for line in server.log) == 1
        assert answers(server, hashes + [OTHER]) == "1" * len(hashes) + "0"


def test_a_reload_waits_for_a_pipe_s_writer_no_longer_than_ten_seconds(tmp_path):
    # A reload that waited for ever would hold up every reload after it.
    path = tmp_path / "known.fifo"
    os.mkfifo(path)
    hashes, data = hash_lines("piped", 100)
    new_hashes, new_data = hash_lines("again", 100)
    server = Server([path], listening=False)
    with server:
        PipeWriter(path, data)
        server.wait_until_listening()
        mark = reload_now(server)
        line = server.wait_for_log(r"^reload failed ", since=mark, timeout=20)
        assert line.endswith(f"cannot read hash file {path}: a named pipe that gave nothing within 10 s "
                             "(a reload waits no longer for its writer)"), line
        assert answers(server, hashes + [OTHER]) == "1" * len(hashes) + "0"
        # The next reload is free to run, and reads the pipe once it is fed.
        mark = reload_now(server)
        server.wait_for_log(rf"^waiting for a writer on {path}$", since=mark)
        PipeWriter(path, new_data)
        assert reloaded(server, mark).startswith("reload done ")
        assert answers(server, new_hashes + hashes[:1]) == "1" * len(new_hashes) + "0"


def sqlite_bytes(tmp_path):
    path = tmp_path / "piped.db"
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE t (md5 TEXT)")
    db.execute("INSERT INTO t VALUES (?)", (GOOD[0],))
    db.commit()
    db.close()
    return path.read_bytes()


def index_bytes(tmp_path):
    source = write_hash_file(tmp_path / "for-index.md5", GOOD)
    index = tmp_path / "piped.idx"
    assert run_server(["-o", str(index), str(source)])[0] == 0
    return index.read_bytes()


def test_a_pipe_is_told_by_its_content(tmp_path):
    path = tmp_path / "known.fifo"
    os.mkfifo(path)
    rows = [f"file {i},{md5(b'csv %d' % i)}" for i in range(3000)]
    PipeWriter(path, ("name,MD5\n" + "\n".join(rows) + "\n").encode())
    with Server([path]) as server:
        summary = server.wait_for_log(r"^loaded ")
        assert summary.startswith("loaded 3000 hashes") and "0 rejected" in summary, summary
        assert query(server, [md5(b"csv 0"), md5(b"csv 2999"), OTHER]) == b"OK 110\r\n"


@pytest.mark.parametrize("make,what", [(sqlite_bytes, "an SQLite database"), (index_bytes, "an index")],
                         ids=["database", "index"])
def test_a_pipe_cannot_hold_a_database_or_an_index(tmp_path, make, what):
    path = tmp_path / "source.fifo"
    os.mkfifo(path)
    PipeWriter(path, make(tmp_path))
    code, out, err = run_server(["-p", "0", str(path)])
    assert code == EXIT_SOURCE, err
    assert f"cannot read hash file {path}: {what} in a pipe, which can only be read from a file" in err


# --- SQLite after a writer died -------------------------------------------------

# Dies in the middle of a transaction, after SQLite has written part of it to
# the database (rollback journal) or to the write-ahead log. With "commit N"
# it first commits N rows.
DYING_WRITER = r"""
import hashlib, os, sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA wal_autocheckpoint=0")
committed = int(sys.argv[2])
db.execute("BEGIN")
db.executemany("INSERT INTO FILE (md5) VALUES (?)",
               ((hashlib.md5(b"late %d" % i).hexdigest(),) for i in range(committed)))
db.execute("COMMIT")
db.execute("PRAGMA cache_size=2")
db.execute("BEGIN")
db.executemany("INSERT INTO FILE (md5) VALUES (?)",
               ((hashlib.md5(b"uncommitted %d" % i).hexdigest(),) for i in range(200000)))
os._exit(0)
"""


def database(path, journal="delete"):
    db = sqlite3.connect(path)
    db.execute(f"PRAGMA journal_mode={journal}")
    db.execute("CREATE TABLE FILE (name TEXT, md5 TEXT)")
    db.executemany("INSERT INTO FILE VALUES (?, ?)", [(f"f{i}", md5(b"row %d" % i)) for i in range(1000)])
    db.commit()
    db.close()
    return path


def write_and_die(path, committed=0):
    subprocess.run([sys.executable, "-c", DYING_WRITER, str(path), str(committed)], check=True,
                   timeout=120)


ROWS = [md5(b"row %d" % i) for i in (0, 999)]
UNCOMMITTED = [md5(b"uncommitted %d" % i) for i in (0, 199999)]
HOT = "a write to it did not finish (its rollback journal {path}-journal is hot)"


def test_a_hot_journal_left_by_a_writer_that_died_is_refused(tmp_path):
    path = database(tmp_path / "hashes.db")
    with Server([path]) as server:
        assert server.wait_for_log(r"^loaded ").startswith("loaded 1000 hashes")
        write_and_die(path)
        assert os.path.getsize(f"{path}-journal") > 0
        line = reloaded(server, reload_now(server))
        assert line.startswith("reload failed after ") and "still serving the old set of 1000 hashes" in line, line
        assert HOT.format(path=path) in line, line
        assert query(server, ROWS + UNCOMMITTED) == b"OK 1100\r\n"

    code, out, err = run_server(["-p", "0", str(path)])
    assert code == EXIT_SOURCE, err
    assert f"hashsift-server: cannot read database {path}: " + HOT.format(path=path) in err
    advice = f"open it once with sqlite3 as a user who may write it and its folder (for example: sqlite3 {path} 'PRAGMA schema_version'), then load it again"
    assert advice in err, err

    # Done as it says (by SQLite's own library here): the write is rolled back.
    db = sqlite3.connect(path)
    db.execute("PRAGMA schema_version")
    db.close()
    assert not os.path.exists(f"{path}-journal")
    with Server([path]) as server:
        assert server.wait_for_log(r"^loaded ").startswith("loaded 1000 hashes")
        assert query(server, ROWS + UNCOMMITTED) == b"OK 1100\r\n"


def test_a_write_ahead_log_gives_its_committed_rows_only(tmp_path):
    path = database(tmp_path / "hashes.db", journal="wal")
    write_and_die(path, committed=500)
    assert os.path.getsize(f"{path}-wal") > 0
    with Server([path]) as server:
        assert server.wait_for_log(r"^loaded ").startswith("loaded 1500 hashes")
        assert query(server, ROWS + [md5(b"late 499")] + UNCOMMITTED) == b"OK 11100\r\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="runs the server as another user, which needs root")
def test_a_write_ahead_log_that_a_reader_may_not_recover_is_refused():
    # The database as the packaged unit sees it: readable, its folder not
    # writable, so SQLite cannot make the log's index beside it.
    def as_nobody():
        os.setgid(65534)
        os.setuid(65534)
    try:
        subprocess.run([SERVER, "-h"], preexec_fn=as_nobody, capture_output=True, timeout=REPLY_TIMEOUT)
    except PermissionError:
        pytest.skip("the server cannot be run by another user from where it was built")
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o755)
        path = database(os.path.join(folder, "hashes.db"), journal="wal")
        write_and_die(path, committed=500)
        if os.path.exists(f"{path}-shm"):
            os.unlink(f"{path}-shm")
        for name in os.listdir(folder):
            os.chmod(os.path.join(folder, name), 0o644)
        proc = subprocess.run([SERVER, "-p", "0", path], preexec_fn=as_nobody, capture_output=True,
                              timeout=REPLY_TIMEOUT, stdin=subprocess.DEVNULL)
        err = proc.stderr.decode()
        assert proc.returncode == EXIT_SOURCE, err
        assert f"cannot read database {path}: its write-ahead log {path}-wal cannot be read by a reader " \
               "that may not write" in err, err
        assert "which moves its committed rows into the database, then load it again" in err
    finally:
        shutil.rmtree(folder)


# --- Lines of any length --------------------------------------------------------

def reset_peak_memory(pid):
    """Sets VmHWM back to the present RSS (Linux: clear_refs 5); False where
    that is not allowed."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def test_a_line_of_a_gibibyte_costs_a_few_blocks_at_start_and_reload(tmp_path):
    first, second, piped = md5(b"long line"), sha1(b"after it"), md5(b"piped")
    big = tmp_path / "one-line.md5"
    with open(big, "wb") as out:
        out.write(f"{first}  ".encode())
        name = b"n" * (1 << 20)
        for _ in range(1024):
            out.write(name)
        out.write(f"\n{second}  b\n".encode())
    # A pipe read first holds the load up, so that the RSS before the long
    # line is read can be taken.
    gate = tmp_path / "gate.fifo"
    os.mkfifo(gate)
    server = Server([gate, big], listening=False)
    with server:
        server.wait_for_log(r"^waiting for a writer on ")
        before_start = server.memory_kib()["VmRSS"]
        PipeWriter(gate, f"{piped}\n".encode())
        server.wait_until_listening()
        started = server.memory_kib()
        assert query(server, [first, second, piped, OTHER]) == b"OK 1110\r\n"

        reset = reset_peak_memory(server.proc.pid)
        before_reload = server.memory_kib()["VmRSS"]
        mark = reload_now(server)
        server.wait_for_log(r"^waiting for a writer on ", since=mark)
        PipeWriter(gate, f"{piped}\n".encode())
        assert reloaded(server, mark).startswith("reload done")
        after_reload = server.memory_kib()
        assert query(server, [first, second, piped, OTHER]) == b"OK 1110\r\n"
    print(f"1 GiB line: RSS {before_start} KiB before the load, peak {started['VmHWM']} KiB; "
          f"before the reload {before_reload} KiB, peak {after_reload['VmHWM']} KiB "
          f"({'reset' if reset else 'not reset'} before it)")
    if SANITIZED:
        return  # the sanitizer's allocator decides these figures
    assert started["VmHWM"] <= before_start + 64 * 1024
    assert after_reload["VmHWM"] <= before_reload + 64 * 1024


# --- A file that changes while it is read ------------------------------------------

def big_csv(path):
    hashes = [md5(b"csv %d" % i) for i in range(600_000)]
    path.write_text("name,md5\n" + "".join(f"file {i},{h}\n" for i, h in enumerate(hashes)))
    return hashes


CHANGED = "it changed while it was read"


def test_a_file_changed_while_it_is_read_stops_the_start(tmp_path):
    path = tmp_path / "big.csv"
    big_csv(path)
    server = Server([path], listening=False)
    with server:
        change_while_read(server.proc.pid, path)
        assert server.finish() == EXIT_SOURCE, server.log_text()
    assert f"hashsift-server: cannot read hash file {path}: {CHANGED}" in server.log_text()
    assert not any(line.startswith("listening") for line in server.log)


def test_a_file_changed_while_a_reload_reads_it_keeps_the_set(tmp_path):
    path = tmp_path / "big.csv"
    hashes = big_csv(path)
    with Server([path]) as server:
        mark = reload_now(server)
        server.wait_for_log(r"^reloading on SIGHUP$", since=mark)
        change_while_read(server.proc.pid, path)
        line = reloaded(server, mark)
        assert line.startswith("reload failed after ") and "still serving the old set of 600000 hashes" in line
        assert f"cannot read hash file {path}: {CHANGED}" in line, line
        assert query(server, [hashes[0], hashes[-1], md5(b"late")]) == b"OK 110\r\n"
        # Read whole, the changed file is taken.
        assert reloaded(server, reload_now(server)).startswith("reload done in ")
        assert query(server, [hashes[0], md5(b"late")]) == b"OK 11\r\n"


# --- Content that gives no hash ------------------------------------------------------

def junk_database(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE t (name TEXT, md5 TEXT)")
    db.executemany("INSERT INTO t VALUES (?, ?)", [("a", "x" * 32), ("b", "12")])
    db.commit()
    db.close()


H = md5(b"in a bad form")
NO_HASH_SOURCES = [
    ("junk", b"this is not\na hash list\n", "no line of it holds a hash (2 rejected)"),
    ("semicolon-separated export", f"name;md5;size\nfile;{H};3\n".encode(), "no line of it holds a hash"),
    ("tab-separated export", f"name\tmd5\nfile\t{H}\n".encode(), "no line of it holds a hash"),
    ("CSV whose header names no hash column", f"name,digest\nfile,{H}\n".encode(),
     "no line of it holds a hash"),
    ("CSV of bad values", b"name,md5\na,not-a-hash\nb,12\n", "no value in its hash columns is a hash (2 rejected)"),
    ("hashdeep rows before their header", f"%%%% HASHDEEP-1.0\n0,{H},a\n".encode(),
     "no value in its hash columns is a hash (1 rejected)"),
    ("SQLite of bad values", junk_database, "no value in its hash columns is a hash (2 rejected)"),
]


@pytest.mark.parametrize("contents,reason", [c[1:] for c in NO_HASH_SOURCES], ids=[c[0] for c in NO_HASH_SOURCES])
def test_a_source_that_gives_no_hash_stops_the_start(tmp_path, contents, reason):
    good = write_hash_file(tmp_path / "good.md5", GOOD)
    path = tmp_path / "source"
    if callable(contents):
        contents(path)
    else:
        path.write_bytes(contents)
    code, out, err = run_server(["-p", "0", str(good), str(path)])
    assert code == EXIT_SOURCE, err
    kind = "database" if callable(contents) else "hash file"
    assert f"hashsift-server: cannot read {kind} {path}: {reason}" in err, err
    assert "listening" not in err


@pytest.mark.parametrize("size", [1, 4, 7])
def test_an_index_cut_within_its_magic_word_is_refused(tmp_path, size):
    path = tmp_path / "cut.idx"
    path.write_bytes(MAGIC[:size])
    code, out, err = run_server(["-p", "0", str(path)])
    assert code == EXIT_SOURCE, err
    assert f"cannot read hash file {path}: a truncated index: {size} bytes" in err, err


def empty_table(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE t (md5 TEXT)")
    db.commit()
    db.close()


# Nothing rejected, nothing given: an empty source, served with the warning.
EMPTY_SOURCES = [
    ("empty file", b"", []),
    ("blank and comment lines", b"\n   \n# nothing\n#\n", []),
    ("header-only CSV", b"name,md5\n", []),
    ("header-only hashdeep file", b"%%%% HASHDEEP-1.0\n%%%% size,md5,filename\n## none\n", []),
    ("empty table", empty_table, []),
    ("a query that selects no row", empty_table, ["-q", "SELECT md5 FROM t WHERE 0"]),
    ("only kinds that -d leaves out", f"{sha1(b'x')}  x\n".encode(), ["-d", "md5"]),
]


@pytest.mark.parametrize("contents,args", [c[1:] for c in EMPTY_SOURCES], ids=[c[0] for c in EMPTY_SOURCES])
def test_an_empty_source_is_served_with_a_warning(tmp_path, contents, args):
    path = tmp_path / "source"
    if callable(contents):
        contents(path)
    else:
        path.write_bytes(contents)
    with Server([path], args) as server:
        server.wait_for_log(r"^WARNING: no hash was loaded")
        assert server.wait_for_log(r"^loaded ").startswith("loaded 0 hashes")


@pytest.mark.parametrize("replacement,reason", [
    (b"junk\nmore junk\n", "no line of it holds a hash (2 rejected)"),
    (b"", "the sources gave no hash at all; a reload never replaces a set with an empty one"),
    (b"# emptied\n", "the sources gave no hash at all"),
], ids=["junk", "an empty file", "comments only"])
def test_a_reload_onto_junk_or_nothing_keeps_the_set(tmp_path, replacement, reason):
    path = write_hash_file(tmp_path / "known.md5", GOOD)
    with Server([path]) as server:
        new = tmp_path / "new"
        new.write_bytes(replacement)
        os.replace(new, path)
        mark = reload_now(server)
        line = reloaded(server, mark)
        assert line.startswith("reload failed after ") and "still serving the old set of 3 hashes" in line
        assert reason in line, line
        assert not any(l.startswith("WARNING") for l in server.log[mark:])
        assert query(server, GOOD + [OTHER]) == b"OK 1110\r\n"


def test_a_server_started_empty_may_reload_empty(tmp_path):
    path = tmp_path / "known.md5"
    path.write_bytes(b"")
    with Server([path]) as server:
        line = reloaded(server, reload_now(server))
        assert line.startswith("reload done in ") and ": 0 hashes" in line, line
        write_hash_file(path, GOOD)
        assert ": 3 hashes" in reloaded(server, reload_now(server))
        assert query(server, GOOD) == b"OK 111\r\n"


# --- -o never damages what stands at INDEX --------------------------------------------

def a_fifo(path):
    os.mkfifo(path)


def a_directory(path):
    path.mkdir()


def a_device(path):
    # Beside the others, not in /dev: the same as /dev/full (1, 7).
    os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 7))


TARGETS = [
    pytest.param(a_fifo, "a named pipe", id="a FIFO"),
    pytest.param(unix_socket, "a socket", id="a UNIX socket"),
    pytest.param(a_directory, "a directory", id="a directory"),
    pytest.param(a_device, "a character device", id="a device node",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="mknod needs root")),
]


@pytest.mark.parametrize("make,kind", TARGETS)
def test_an_index_is_never_written_over_what_is_no_regular_file(tmp_path, make, kind):
    source = write_hash_file(tmp_path / "known.md5", GOOD)
    target = tmp_path / "target"
    held = make(target)
    before = os.lstat(target)
    try:
        code, out, err = run_server(["-o", str(target), str(source)])
    finally:
        if held:
            held.close()
    assert code == EXIT_INDEX_WRITE, err
    assert f"hashsift-server: cannot write index {target}: it is {kind}, not a regular file" in err, err
    after = os.lstat(target)
    assert (stat.S_IFMT(after.st_mode), after.st_ino) == (stat.S_IFMT(before.st_mode), before.st_ino)
    assert sorted(os.listdir(tmp_path)) == ["known.md5", "target"]


def test_what_stands_at_index_is_checked_before_any_source_is_read(tmp_path):
    # A pipe with no writer: reading it first would wait for ever.
    source = tmp_path / "source.fifo"
    os.mkfifo(source)
    target = tmp_path / "target.fifo"
    os.mkfifo(target)
    code, out, err = run_server(["-o", str(target), str(source)])
    assert code == EXIT_INDEX_WRITE, err
    assert "waiting for a writer" not in err and stat.S_ISFIFO(os.lstat(target).st_mode)


def test_an_index_is_never_written_over_one_of_its_sources(tmp_path):
    source = write_hash_file(tmp_path / "self.md5", GOOD)
    contents = source.read_bytes()
    os.link(source, tmp_path / "hard-link")
    os.symlink("self.md5", tmp_path / "symbolic-link")
    for name in ["self.md5", "hard-link", "symbolic-link"]:
        target = tmp_path / name
        code, out, err = run_server(["-o", str(target), str(source)])
        assert code == EXIT_INDEX_WRITE, (name, err)
        assert f"hashsift-server: cannot write index {target}: it is also a source" in err, err
        assert source.read_bytes() == contents
    assert sorted(os.listdir(tmp_path)) == ["hard-link", "self.md5", "symbolic-link"]


def test_an_index_through_a_symbolic_link_replaces_the_file_it_names(tmp_path):
    source = write_hash_file(tmp_path / "known.md5", GOOD)
    (tmp_path / "store").mkdir()
    (tmp_path / "links").mkdir()
    named = tmp_path / "store" / "known.idx"
    named.write_bytes(b"an old index")
    link = tmp_path / "links" / "current.idx"
    os.symlink("../store/known.idx", link)
    dangling = tmp_path / "links" / "next.idx"
    os.symlink("../store/next.idx", dangling)
    for path in (link, dangling):
        code, out, err = run_server(["-o", str(path), str(source)])
        assert code == 0, err
        assert f"wrote index {path}" in err
        assert os.path.islink(path)
    assert sorted(os.listdir(tmp_path / "links")) == ["current.idx", "next.idx"]
    assert sorted(os.listdir(tmp_path / "store")) == ["known.idx", "next.idx"]
    assert named.read_bytes().startswith(MAGIC)
    with Server([link]) as server:
        assert query(server, GOOD + [OTHER]) == b"OK 1110\r\n"


# --- Signals while the sources load --------------------------------------------------

def waiting_server(tmp_path, preexec_fn=None, args=()):
    path = tmp_path / "known.fifo"
    os.mkfifo(path)
    server = Server([path], args, listening=False, preexec_fn=preexec_fn)
    server.wait_for_log(r"^waiting for a writer on ")
    return server, path


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_while_waiting_for_a_source_ends_with_0(tmp_path, sig):
    server, _ = waiting_server(tmp_path)
    with server:
        assert server.stop(sig) == 0
    assert f"stopping on {sig.name}" in server.log
    assert not any(line.startswith(("listening", "loaded")) for line in server.log)


def test_a_stop_signal_while_a_source_is_read_ends_with_0(tmp_path):
    server, path = waiting_server(tmp_path)
    with server:
        # Far more than a pipe holds: written only as the server reads.
        writer = PipeWriter(path, hash_lines("reading", 20000)[1], keep_open=True)
        assert writer.written.wait(REPLY_TIMEOUT)
        try:
            assert server.stop(signal.SIGTERM) == 0
        finally:
            writer.close()
    assert "stopping on SIGTERM" in server.log


def ignore_sigterm():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def block_sigterm():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})


# What a process is started with must not lose the first SIGTERM: one that
# comes during the load while it is ignored is gone.
@pytest.mark.parametrize("inherited", [ignore_sigterm, block_sigterm], ids=["ignored", "blocked"])
def test_no_sigterm_is_lost_whatever_the_server_was_started_with(tmp_path, inherited):
    server, _ = waiting_server(tmp_path, preexec_fn=inherited)
    with server:
        assert server.stop(signal.SIGTERM) == 0
    assert "stopping on SIGTERM" in server.log


def test_a_sighup_during_the_start_up_load_is_dropped(tmp_path):
    server, path = waiting_server(tmp_path)
    with server:
        for _ in range(3):
            server.send_signal(signal.SIGHUP)
        # Each signal is taken by the time a request is answered after them...
        PipeWriter(path, f"{GOOD[0]}\n".encode())
        server.wait_until_listening()
        assert query(server, GOOD[:1]) == b"OK 1\r\n"
        assert server.stop() == 0
    # ... and none of them made a reload, which would now wait for the pipe.
    assert not any(line.startswith(("reloading", "a reload")) for line in server.log), server.log_text()


def index_writer(target, source):
    return subprocess.Popen([SERVER, "-o", str(target), str(source)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def test_a_stop_signal_while_an_index_is_written_leaves_what_was_there(tmp_path):
    source = tmp_path / "known.md5"
    with open(source, "w") as out:
        for _ in range(4):
            digits = os.urandom(16 * 500_000).hex()
            out.write("".join(digits[at:at + 32] + "  f\n" for at in range(0, len(digits), 32)))
    target = tmp_path / "known.idx"
    target.write_bytes(b"the index before")
    # Caught with its temporary file there, stopped while it is looked at,
    # then sent SIGTERM; a run that renamed its file before it was caught
    # is tried again.
    for _ in range(10):
        writer = index_writer(target, source)
        caught = False
        while writer.poll() is None and not caught:
            if any(".tmp-" in name for name in os.listdir(tmp_path)):
                writer.send_signal(signal.SIGSTOP)
                caught = any(".tmp-" in name for name in os.listdir(tmp_path))
                if caught:
                    writer.send_signal(signal.SIGTERM)
                writer.send_signal(signal.SIGCONT)
        err = writer.communicate(timeout=REPLY_TIMEOUT)[1].decode()
        if caught:
            break
        target.write_bytes(b"the index before")
    assert caught, "never caught while writing"
    assert writer.returncode == -signal.SIGTERM, err
    assert sorted(os.listdir(tmp_path)) == ["known.idx", "known.md5"]
    assert target.read_bytes() == b"the index before"
    assert "stopping on SIGTERM; no index was written" in err


def test_a_stop_signal_while_the_sources_of_an_index_load_ends_by_it(tmp_path):
    source = tmp_path / "known.fifo"
    os.mkfifo(source)
    target = tmp_path / "known.idx"
    writer = index_writer(target, source)
    assert select.select([writer.stderr], [], [], REPLY_TIMEOUT)[0], "nothing logged"
    line = writer.stderr.readline().decode()
    assert "waiting for a writer on" in line, line
    writer.send_signal(signal.SIGINT)
    err = writer.communicate(timeout=REPLY_TIMEOUT)[1].decode()
    assert writer.returncode == -signal.SIGINT, err
    assert sorted(os.listdir(tmp_path)) == ["known.fifo"]
