"""Known sets from every source kind, from an index built of them, and mixed:
every answer checked against a set kept in Python."""

import hashlib
import random
import sqlite3
from pathlib import Path

import pytest

from server_harness import Server, run_server

EXIT_SOURCE, EXIT_INDEX_WRITE = 3, 5
DIGESTS = {"md5": hashlib.md5, "sha1": hashlib.sha1, "sha256": hashlib.sha256}


def hashes(kind, tag, count):
    return [DIGESTS[kind](b"%s-%d" % (tag.encode(), i)).hexdigest() for i in range(count)]


def make_sets(tag, count=300):
    return {kind: hashes(kind, tag, count) for kind in DIGESTS}


def write_text(path, sets):
    lines = [f"{h}  /some/file {i}" for kind in sets for i, h in enumerate(sets[kind])]
    path.write_text("\ufeff" + "\n".join(lines) + "\n", encoding="utf-8")  # with a byte-order mark
    return path, sets


def write_csv(path, sets):
    rows = ['name,"MD5",size,SHA-1,sha256_hash']
    for i, (m, s1, s2) in enumerate(zip(sets["md5"], sets["sha1"], sets["sha256"])):
        name = f'"file, number ""{i}""\nwith a line feed"' if i % 3 == 0 else f"file{i}"
        rows.append(f"{name},{m.upper() if i % 2 else m},{i},{s1 if i % 5 else ''},{s2}")
    path.write_text("\r\n".join(rows) + "\r\n")
    loaded = dict(sets)
    loaded["sha1"] = [h for i, h in enumerate(sets["sha1"]) if i % 5 != 0]
    return path, loaded


def write_hashdeep(path, sets):
    lines = ["%%%% HASHDEEP-1.0", "%%%% size,sha256,md5,sha1,filename",
             "## Invoked from: /home/examiner", "## $ hashdeep -r /evidence", "##"]
    for i, (m, s1, s2) in enumerate(zip(sets["md5"], sets["sha1"], sets["sha256"])):
        lines.append(f"{i},{s2},{m},{s1},/evidence/a,b/file {i}.txt")
    path.write_text("\n".join(lines) + "\n")
    return path, sets


def write_sqlite(path, sets):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE FILE (name TEXT, size INTEGER, MD5 TEXT, SHA1 BLOB, SHA256 TEXT)")
    for i, (m, s1, s2) in enumerate(zip(sets["md5"], sets["sha1"], sets["sha256"])):
        db.execute("INSERT INTO FILE VALUES (?, ?, ?, ?, ?)",
                   (f"f{i}", i, m.upper(), bytes.fromhex(s1), None if i % 7 == 0 else s2.upper()))
    db.commit()
    db.close()
    loaded = dict(sets)
    loaded["sha256"] = [h for i, h in enumerate(sets["sha256"]) if i % 7 != 0]
    return path, loaded


def check_answers(server, known, unknown):
    """Every hash asked in groups of up to 4096, answers as the Python set says."""
    wanted = set(known)
    words = list(known) + list(unknown)
    random.Random(1).shuffle(words)
    for at in range(0, len(words), 4096):
        group = words[at:at + 4096]
        expected = "".join("1" if w in wanted else "0" for w in group)
        with server.connect() as client:
            assert client.request("query " + " ".join(group) + "\r\n") == f"OK {expected}\r\n".encode()


def union(*sets):
    return sorted({h for s in sets for kind in s for h in s[kind]})


UNKNOWN = make_sets("nobody", 200)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sources")
    made = {}
    writers = [("text", write_text), ("csv", write_csv), ("hashdeep", write_hashdeep), ("sqlite", write_sqlite)]
    for name, writer in writers:
        # Names say nothing: the kind is told by the content.
        made[name] = writer(folder / f"{name}.dat", make_sets(name))
    return made


@pytest.mark.parametrize("kind", ["text", "csv", "hashdeep", "sqlite"])
def test_each_source_kind_answers_exactly(sources, kind):
    path, sets = sources[kind]
    with Server([path]) as server:
        summary = server.wait_for_log(r"^loaded ")
        total = sum(len(set(v)) for v in sets.values())
        assert summary.startswith(f"loaded {total} hashes ("), summary
        assert "; 0 duplicates, 0 rejected" in summary, summary
        check_answers(server, union(sets), union(UNKNOWN))


def test_an_index_of_all_kinds_answers_the_same(sources, tmp_path):
    index = tmp_path / "all.idx"
    paths = [sources[k][0] for k in ("text", "csv", "hashdeep", "sqlite")]
    code, out, err = run_server(["-o", str(index), *map(str, paths)], timeout=60)
    assert code == 0, err
    assert f"wrote index {index}" in err
    assert "loaded " in err and "listening" not in err
    assert [p.name for p in tmp_path.iterdir()] == ["all.idx"]  # no temporary left
    known = union(*(sources[k][1] for k in sources))
    with Server([index]) as server:
        server.wait_for_log(rf"^index {index} checked; built from:")
        assert server.wait_for_log(r"^loaded ").startswith(f"loaded {len(known)} hashes")
        check_answers(server, known, union(UNKNOWN))


def test_indexes_and_sources_mix(sources, tmp_path):
    first = tmp_path / "text.idx"
    assert run_server(["-o", str(first), str(sources["text"][0])])[0] == 0
    second = tmp_path / "db.idx"
    assert run_server(["-o", str(second), str(sources["sqlite"][0])])[0] == 0
    mixed = [first, sources["csv"][0], second, sources["hashdeep"][0]]
    known = union(*(sources[k][1] for k in sources))
    with Server(mixed) as server:
        assert server.wait_for_log(r"^loaded ").startswith(f"loaded {len(known)} hashes")
        check_answers(server, known, union(UNKNOWN))


def test_kinds_option_loads_only_those(sources, tmp_path):
    path, sets = sources["sqlite"]
    index = tmp_path / "all.idx"
    assert run_server(["-o", str(index), str(path)])[0] == 0
    # From the database itself and from an index of all its kinds alike.
    for source in (path, index):
        with Server([source], ["-d", "md5,sha256"]) as server:
            summary = server.wait_for_log(r"^loaded ")
            assert f"(MD5 {len(sets['md5'])}, SHA-1 0, SHA-256 {len(sets['sha256'])})" in summary
            check_answers(server, sets["md5"] + sets["sha256"], sets["sha1"] + union(UNKNOWN))


def test_a_query_of_the_users_own(sources):
    path, sets = sources["sqlite"]
    query = "SELECT md5, name FROM FILE WHERE size % 2 = 0"
    with Server([path], ["-q", query]) as server:
        chosen = [h for i, h in enumerate(sets["md5"]) if i % 2 == 0]
        assert server.wait_for_log(r"^loaded ").startswith(f"loaded {len(chosen)} hashes (MD5 {len(chosen)},")
        check_answers(server, chosen, [h for h in sets["md5"] if h not in chosen] + sets["sha1"])


def test_rejected_values_are_reported_where_they_are(tmp_path):
    good = hashlib.md5(b"good").hexdigest()
    csv_path = tmp_path / "list.csv"
    csv_path.write_text(f"name,md5\na,{good}\nb,nothex\nc\n")
    db_path = tmp_path / "hashes.db"
    db = sqlite3.connect(db_path)
    db.execute("CREATE TABLE t (md5 TEXT)")
    db.executemany("INSERT INTO t VALUES (?)", [(good,), ("x" * 40,), (12,)])
    db.commit()
    db.close()
    with Server([csv_path, db_path]) as server:
        server.wait_for_log(rf'^{csv_path}:3: not an MD5 value in column "md5", skipped: "nothex"$')
        server.wait_for_log(rf"^{csv_path}:4: a row of 1 fields under a header of 2")
        server.wait_for_log(rf'^{db_path}:t:2: not an MD5 value in column "md5", skipped: "x+"$')
        server.wait_for_log(rf'^{db_path}:t:3: not an MD5 value in column "md5", skipped: "12"$')
        assert "1 duplicates, 4 rejected" in server.wait_for_log(r"^loaded ")
        check_answers(server, [good], [hashlib.md5(b"bad").hexdigest()])


# What PowerShell's Get-FileHash | Export-Csv writes (see the client's README,
# "Making input on Windows"), for four files of these contents.
WINDOWS_INPUT = Path(__file__).resolve().parents[2] / "support" / "windows_input"
EVIDENCE = [b"", b"a", b"abc", b"message digest"]


@pytest.mark.parametrize("fixture", [
    "get-filehash-ps51.csv",       # Windows PowerShell: #TYPE line, ASCII (names beyond it as ?)
    "get-filehash-ps51-utf8.csv",  # ... with -Encoding UTF8: a byte-order mark first
    "get-filehash-ps7.csv",        # PowerShell 7: no #TYPE line, UTF-8
    "get-filehash-ps7-type.csv",   # ... with -IncludeTypeInformation
])
def test_a_get_filehash_csv_is_a_known_set(fixture):
    known = [hashlib.sha256(data).hexdigest() for data in EVIDENCE]
    with Server([WINDOWS_INPUT / fixture]) as server:
        summary = server.wait_for_log(r"^loaded ")
        assert summary.startswith("loaded 4 hashes (MD5 0, SHA-1 0, SHA-256 4) from 1 sources"), summary
        assert summary.endswith("; 0 duplicates, 0 rejected"), summary
        # The same files' MD5 and SHA-1 hashes are not in it.
        other = [DIGESTS[kind](data).hexdigest() for kind in ("md5", "sha1") for data in EVIDENCE]
        check_answers(server, known + [h.upper() for h in known], other + union(UNKNOWN))


def test_a_hash_column_of_every_kind_and_d(tmp_path):
    """A column named Hash holds each value's kind by its length; -d keeps
    kinds out value by value, and a value of no kind is rejected."""
    sets = make_sets("powershell", 50)
    rows = ['"Algorithm","Hash","Path"']
    for kind, algorithm in (("md5", "MD5"), ("sha1", "SHA1"), ("sha256", "SHA256")):
        rows += [f'"{algorithm}","{h.upper()}","C:\\x\\{i}"' for i, h in enumerate(sets[kind])]
    rows.append('"SHA384","' + "AB" * 48 + '","C:\\y"')
    path = tmp_path / "hashes.csv"
    path.write_bytes(("#TYPE Microsoft.Powershell.Utility.FileHash\r\n" + "\r\n".join(rows) + "\r\n").encode())
    with Server([path], ["-d", "md5,sha256"]) as server:
        server.wait_for_log(rf'^{path}:153: not an MD5, SHA-1 or SHA-256 value in column "Hash", skipped: "(AB)+\.\.\."$')
        summary = server.wait_for_log(r"^loaded ")
        assert summary.startswith("loaded 100 hashes (MD5 50, SHA-1 0, SHA-256 50)"), summary
        assert summary.endswith("; 0 duplicates, 1 rejected, 50 of kinds not loaded (-d)"), summary
        check_answers(server, sets["md5"] + sets["sha256"], sets["sha1"] + union(UNKNOWN))


def test_an_empty_set_warns_loudly(tmp_path):
    path = tmp_path / "empty.csv"
    path.write_text("md5,name\n")
    with Server([path]) as server:
        server.wait_for_log(r"^WARNING: no hash was loaded")


@pytest.fixture
def index_bytes(sources, tmp_path):
    index = tmp_path / "good.idx"
    assert run_server(["-o", str(index), str(sources["csv"][0])])[0] == 0
    return index.read_bytes()


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


@pytest.mark.parametrize("damage,reason", [
    (lambda b: b[:len(b) // 2], "truncated"),
    (lambda b: b[:5000], "truncated"),
    (lambda b: flipped(b, 4096 + 3), "checksum mismatch"),
    (lambda b: flipped(b, len(b) - 1), "checksum mismatch"),
    (lambda b: b[:8] + (7).to_bytes(4, "little") + b[12:], "format version 7"),
    (lambda b: b[:12] + bytes(reversed(b[12:16])) + b[16:], "other byte order"),
    (lambda b: b + b"\0" * 64, "longer than written"),
], ids=["half", "within the first table", "flipped early", "flipped last", "version", "byte order", "longer"])
def test_a_damaged_index_is_refused(tmp_path, index_bytes, damage, reason):
    path = tmp_path / "damaged.idx"
    path.write_bytes(damage(index_bytes))
    code, out, err = run_server(["-p", "0", str(path)])
    assert code == EXIT_SOURCE, err
    assert f"hashsift-server: cannot use index {path}: " in err and reason in err, err
    assert "listening" not in err


@pytest.mark.parametrize("data,reason", [
    ("d41d8cd98f00b204e9800998ecf8427e  a\n".encode("utf-16"), "UTF-16"),
    (b"\x89HSIDY\r\n" + b"\0" * 5000, "binary data"),
    (b"SQLite format 3\0" + b"\xff" * 3000, "cannot read database"),
], ids=["utf-16", "binary", "corrupt database"])
def test_unreadable_sources_stop_the_start(tmp_path, data, reason):
    path = tmp_path / "source"
    path.write_bytes(data)
    code, out, err = run_server(["-p", "0", str(path)])
    assert code == EXIT_SOURCE, err
    assert reason in err and str(path) in err, err
    assert "listening" not in err


def test_an_index_that_cannot_be_written(sources, tmp_path):
    target = tmp_path / "missing-folder" / "x.idx"
    code, out, err = run_server(["-o", str(target), str(sources["text"][0])])
    assert code == EXIT_INDEX_WRITE, err
    assert f"hashsift-server: cannot write index {target}: " in err
