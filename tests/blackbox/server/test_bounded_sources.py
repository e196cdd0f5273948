"""Sources made to hang a load or to serve a mix of two sets: SQLite
databases whose views and virtual tables never end, at start-up and on
reload; a list rewritten in place with a pause while a reload comes; and
databases the reader once refused for their shape or their path."""

import os
import sqlite3
import threading
import time

import pytest

from server_harness import SANITIZED, Server, answers, md5, reload_now, reloaded, run_server

EXIT_SOURCE = 3
SLOW = 3 if SANITIZED else 1
# What SQLite may do for a database this small is 100 million steps of its
# virtual machine, a second or two; well past that, the source must have
# been refused.
REFUSED_WITHIN = 20 * SLOW
OLD, NEW = md5(b"old set"), md5(b"new set")

# A view that never ends, each row a new MD5 hash; one that never gives a
# row; and an FTS5 table whose content is the first.
ENDLESS = """
CREATE VIEW endless(id, md5) AS
    WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n, printf('%032x', n) FROM r;
CREATE VIEW endless_nothing(md5) AS
    WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT printf('%032x', n) FROM r WHERE n < 0;
CREATE VIRTUAL TABLE docs USING fts5(md5, content='endless', content_rowid='id');
"""
# The same names, ending.
ENDING = """
CREATE VIEW endless(id, md5) AS SELECT rowid, md5 FROM known;
CREATE VIEW endless_nothing(md5) AS SELECT md5 FROM known;
CREATE VIRTUAL TABLE docs USING fts5(md5, content='known');
"""


def database(path, hash_value, views):
    if path.exists():
        path.unlink()
    db = sqlite3.connect(path)
    db.executescript("CREATE TABLE known (md5 TEXT);" + views)
    db.execute("INSERT INTO known VALUES (?)", (hash_value,))
    db.commit()
    db.close()
    return path


def replace(path, make):
    """Puts a new file in place the safe way: made beside it, renamed over it."""
    beside = path.with_name(path.name + ".new")
    make(beside)
    os.replace(beside, path)


WORK = ("reading it ran past 100 million steps of SQLite's virtual machine, the most allowed for a "
        "database of {size} bytes (10 a byte, at least 100 million): does a view or virtual table in it never end?")
HASHES = ("it gave more than {limit} hashes, the most a database of {size} bytes can hold (one for every 4 "
          "bytes): does a view or virtual table in it never end?")
QUERIES = {
    "an FTS5 table over an endless view": ("SELECT md5 FROM docs", WORK),
    "a view that never gives a row": ("SELECT md5 FROM endless_nothing", WORK),
    "a view of new hashes without end": ("SELECT md5 FROM endless", HASHES),
}


def reason(template, path):
    size = path.stat().st_size
    return template.format(size=size, limit=size // 4)


def test_a_database_whose_virtual_table_never_ends_is_read_by_its_tables(tmp_path):
    path = database(tmp_path / "fts.db", OLD, ENDLESS)
    started = time.monotonic()
    with Server([path], timeout=REFUSED_WITHIN) as server:
        assert time.monotonic() - started < REFUSED_WITHIN
        assert (f'warning: {path}: its virtual table "docs" is not read: only ordinary tables are, '
                "unless -q names one") in server.log
        assert answers(server, [OLD, NEW]) == "10"
        # A reload onto another such database runs, and so does the next.
        for hash_value in (NEW, OLD):
            replace(path, lambda beside: database(beside, hash_value, ENDLESS))
            assert reloaded(server, reload_now(server)).startswith("reload done in ")
            assert answers(server, [hash_value]) == "1"


@pytest.mark.parametrize("case", list(QUERIES))
def test_a_query_that_never_ends_stops_the_start(tmp_path, case):
    query, template = QUERIES[case]
    path = database(tmp_path / "endless.db", OLD, ENDLESS)
    started = time.monotonic()
    code, out, err = run_server(["-p", "0", "-q", query, str(path)], timeout=REFUSED_WITHIN)
    print(f"{case}: refused in {time.monotonic() - started:.2f} s")
    assert code == EXIT_SOURCE, err
    assert f"hashsift-server: cannot read database {path}: {reason(template, path)}\n" in err, err
    assert "listening" not in err


@pytest.mark.parametrize("case", list(QUERIES))
def test_a_reload_that_never_ends_keeps_the_set_and_the_next_one_runs(tmp_path, case):
    query, template = QUERIES[case]
    path = database(tmp_path / "known.db", OLD, ENDING)
    with Server([path], ["-q", query]) as server:
        assert answers(server, [OLD]) == "1"
        replace(path, lambda beside: database(beside, NEW, ENDLESS))
        mark = reload_now(server)
        started = time.monotonic()
        line = reloaded(server, mark)
        print(f"{case}: reload refused in {time.monotonic() - started:.2f} s")
        assert time.monotonic() - started < REFUSED_WITHIN
        assert line.startswith("reload failed after ") and "still serving the old set of 1 hashes" in line, line
        assert line.endswith(f": cannot read database {path}: {reason(template, path)}"), line
        assert answers(server, [OLD, NEW]) == "10"
        replace(path, lambda beside: database(beside, NEW, ENDING))
        assert reloaded(server, reload_now(server)).startswith("reload done in ")
        assert answers(server, [OLD, NEW]) == "01"


# --- A list rewritten in place ------------------------------------------------

def two_sets(count=200):
    """Two lists of as many lines of one length: either overwrites the other in place."""
    sets = {}
    for name in ("A", "B"):
        hashes = [md5(b"%s %d" % (name.encode(), i)) for i in range(count)]
        sets[name] = (hashes, "".join(f"{h}  /set/{name}/file{i:05d}\n" for i, h in enumerate(hashes)).encode())
    return sets


def test_a_list_rewritten_in_place_with_a_pause_is_never_served_mixed(tmp_path):
    sets = two_sets()
    path = tmp_path / "known.md5"
    path.write_bytes(sets["A"][1])
    every = sets["A"][0] + sets["B"][0]
    with Server([path]) as server:
        for round_number in range(4):
            name = "B" if round_number % 2 == 0 else "A"
            hashes, text = sets[name]
            with open(path, "r+b") as out:
                out.write(text[:len(text) // 2])
                out.flush()
                # The reload comes while the writer pauses, half the list new.
                mark = reload_now(server)
                time.sleep(0.1)
                out.write(text[len(text) // 2:])
            line = reloaded(server, mark)
            assert line.startswith("reload done in "), line
            got = answers(server, every)
            served = got[:200] if name == "A" else got[200:]
            other = got[200:] if name == "A" else got[:200]
            assert (served, other) == ("1" * 200, "0" * 200), (
                f"round {round_number}: {served.count('1')} of set {name}, {other.count('1')} of the other")


def test_a_list_written_on_and_on_is_refused_and_the_next_reload_runs(tmp_path):
    sets = two_sets()
    path = tmp_path / "known.md5"
    path.write_bytes(sets["A"][1])
    with Server([path]) as server:
        stop = threading.Event()

        def rewrite():
            names = "BA"
            for i in range(10_000):
                if stop.wait(0.05):
                    return
                with open(path, "r+b") as out:
                    out.write(sets[names[i % 2]][1])

        writer = threading.Thread(target=rewrite)
        writer.start()
        try:
            started = time.monotonic()
            mark = reload_now(server)
            line = server.wait_for_log(r"^reload (done|failed) ", timeout=30 * SLOW, since=mark)
            waited = time.monotonic() - started
        finally:
            stop.set()
            writer.join()
        assert line.startswith("reload failed after ") and "still serving the old set of 200 hashes" in line, line
        assert line.endswith(f": cannot read hash file {path}: it is still being written: it did not stand still "
                             "for 1 s within 10 s; replace a source whole, by renaming a new file over it, then "
                             "load it again"), line
        assert 10 <= waited < 20 * SLOW
        assert reloaded(server, reload_now(server)).startswith("reload done in ")
        got = answers(server, sets["A"][0] + sets["B"][0])
        assert got in ("1" * 200 + "0" * 200, "0" * 200 + "1" * 200)


# --- Shapes and paths once refused ----------------------------------------------

def test_a_table_of_2000_hash_columns_is_read(tmp_path):
    names = ['"md5' + "_" * i + '"' for i in range(2000)]  # SQLite's most columns in a table
    path = tmp_path / "wide.db"
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE wide (" + ", ".join(f"{name} TEXT" for name in names) + ")")
    db.execute(f"INSERT INTO wide ({names[0]}, {names[-1]}) VALUES (?, ?)", (OLD, NEW))
    db.commit()
    db.close()
    with Server([path]) as server:
        assert answers(server, [OLD, NEW, md5(b"neither")]) == "110"
        assert server.wait_for_log(r"^loaded ").startswith("loaded 2 hashes (MD5 2, SHA-1 0, SHA-256 0) from 1 sources")


def test_a_database_at_a_path_that_starts_with_two_slashes_is_read(tmp_path):
    path = database(tmp_path / "known.db", OLD, "")
    doubled = "/" + str(path)
    with Server([doubled]) as server:
        assert answers(server, [OLD]) == "1"
