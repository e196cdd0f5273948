"""A set served from its index file (--from-disk): read block by block as
lookups need it, each block checked as it is read.

While clients query: a file removed or replaced by a rename changes no
answer (the server holds its descriptor); one copied over in place, cut
short, or with a byte flipped in a block that a later query reads makes the
queries that need a block that fails its check answered NOT OK, each such
block logged once a minute at most, and never an answer that is wrong; a
reload of a good file puts it right.
"""

import os
import random
import shutil
import signal
import struct
import subprocess
import time

import pytest

from server_harness import SANITIZED, Queriers, Server, index_of, run_server, write_hash_file

SLOW = 3 if SANITIZED else 1
HEADER_SIZE = 4096
BLOCK_FAILED = r"^error: index .*known\.idx: block \d+ \(bytes \d+ to \d+\) {}; queries that need it are answered NOT OK until a reload$"


@pytest.fixture(scope="module")
def sets(tmp_path_factory):
    """The served set, and another one as large (the same layout but for its
    spill), with an index of each."""
    folder = tmp_path_factory.mktemp("disk")
    rng = random.Random(23)
    served = [rng.randbytes(16).hex() for _ in range(150000)]
    other = [rng.randbytes(16).hex() for _ in range(150000)]
    return {"served": set(served), "other": set(other),
            "served.idx": index_of(folder, "served", served, 60 * SLOW),
            "other.idx": index_of(folder, "other", other, 60 * SLOW)}


class Md5Table:
    """Where an MD5 hash's lookup reads, from the index's header and bucket
    headers (index_format.h, digest_table.h)."""

    def __init__(self, index):
        self.data = index.read_bytes()
        self.block_size = struct.unpack_from("<Q", self.data, 24)[0]
        _count, self.buckets, self.offset = struct.unpack_from("<QQQ", self.data, 64)

    def block_of_bucket(self, bucket):
        return (self.offset + bucket * 64 - HEADER_SIZE) // self.block_size

    def home_block(self, digest_hex):
        return self.block_of_bucket((int(digest_hex[:16], 16) * self.buckets) >> 64)

    def blocks_read(self, digest_hex):
        """Every block its lookup may read; None when it may read the spill."""
        home = (int(digest_hex[:16], 16) * self.buckets) >> 64
        word = struct.unpack_from("<I", self.data, self.offset + home * 64)[0]
        target = struct.unpack_from("<i", self.data, self.offset + home * 64)[0] >> 17
        span = (word >> 6 & 7) + 1
        if target == -16384:
            return None
        blocks = {self.block_of_bucket(home)}
        if target != 0:
            blocks |= {self.block_of_bucket(home + target), self.block_of_bucket(home + target + span - 1)}
        return blocks


def copy_in_place(source, target):
    subprocess.run(["cp", str(source), str(target)], check=True)


KEPT = {
    "removed": lambda target, sets: target.unlink(),
    "replaced by a rename": lambda target, sets: os.replace(shutil.copy(sets["other.idx"], str(target) + ".new"), target),
}
REFUSED = {
    "cp of one as large over it": lambda target, sets: copy_in_place(sets["other.idx"], target),
    "truncated to half": lambda target, sets: subprocess.run(
        ["truncate", "-s", str(target.stat().st_size // 2), str(target)], check=True),
    "truncated to nothing": lambda target, sets: subprocess.run(["truncate", "-s", "0", str(target)], check=True),
}


def served_words(sets, rng):
    # Hashes of both sets, so that answers read from the other would show.
    return rng.sample(sorted(sets["served"]), 3000) + rng.sample(sorted(sets["other"]), 3000)


@pytest.mark.parametrize("change", list(KEPT), ids=list(KEPT))
def test_a_file_removed_or_renamed_over_changes_no_answer(tmp_path, sets, change):
    served = tmp_path / "known.idx"
    shutil.copy(sets["served.idx"], served)
    with Server([served], ["--from-disk"]) as server:
        queriers = Queriers(server, sets["served"], served_words(sets, random.Random(7)), refusals_allowed=False, timeout=30 * SLOW)
        try:
            time.sleep(0.2)
            KEPT[change](served, sets)
            # The replacement's pages, or none, in the page cache: the
            # server reads its own file from the disk all the same.
            time.sleep(0.5)
        finally:
            queriers.finish()
        assert queriers.answered > 0
        assert server.proc.poll() is None
        assert not [line for line in server.log if line.startswith("error:")], server.log_text()


@pytest.mark.parametrize("change", list(REFUSED), ids=list(REFUSED))
def test_a_file_changed_in_place_gives_refusals_never_a_wrong_answer(tmp_path, sets, change):
    served = tmp_path / "known.idx"
    shutil.copy(sets["served.idx"], served)
    words = served_words(sets, random.Random(8))
    with Server([served], ["--from-disk"]) as server:
        queriers = Queriers(server, sets["served"], words, refusals_allowed=True, timeout=30 * SLOW)
        try:
            time.sleep(0.2)
            REFUSED[change](served, sets)
            time.sleep(0.8)
        finally:
            queriers.finish()
        assert queriers.refused > 0, "no query was refused"
        assert server.proc.poll() is None
        reason = "does not match its checksum" if change.startswith("cp") else r"is cut short: the file ends \d+ bytes into it"
        server.wait_for_log(BLOCK_FAILED.format(reason), timeout=5)
        # A good file renamed into place and a reload put it right.
        shutil.copy(sets["served.idx"], str(served) + ".new")
        os.replace(str(served) + ".new", served)
        mark = len(server.log)
        server.send_signal(signal.SIGHUP)
        server.wait_for_log(r"^reload done in [0-9.]+ s: 150000 hashes", timeout=60 * SLOW, since=mark)
        check = words[:512]
        with server.connect() as client:
            reply = client.request("query " + " ".join(check) + "\r\n").decode()
        assert reply == "OK " + "".join("1" if w in sets["served"] else "0" for w in check) + "\r\n"


def test_a_flipped_byte_refuses_the_queries_that_read_its_block(tmp_path, sets):
    served = tmp_path / "known.idx"
    shutil.copy(sets["served.idx"], served)
    victim = sorted(sets["served"])[1234]
    table = Md5Table(served)
    block, block_size = table.home_block(victim), table.block_size
    # Held hashes whose lookups never read the damaged block.
    far = [h for h in sorted(sets["served"]) if block not in (table.blocks_read(h) or {block})][:2000]
    with Server([served], ["--from-disk"]) as server:
        with server.connect() as client:
            query = "query " + victim + " " + " ".join(far[:100]) + "\r\n"
            assert client.request(query) == b"OK " + b"1" * 101 + b"\r\n"
            with open(served, "r+b") as f:
                f.seek(HEADER_SIZE + block * block_size + 1000)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 0x04]))
            queriers = Queriers(server, sets["served"], far, refusals_allowed=False, clients=2, timeout=30 * SLOW)
            try:
                for _ in range(3):
                    assert client.request(query) == b"NOT OK\r\n"
                    assert client.request("query " + victim + "\r\n") == b"NOT OK\r\n"
                time.sleep(0.3)
            finally:
                queriers.finish()
            assert queriers.answered > 0
            # The connection stays open and answers what it can.
            assert client.request("query " + " ".join(far[:5]) + "\r\n") == b"OK 11111\r\n"
        server.wait_for_log(BLOCK_FAILED.format("does not match its checksum"), timeout=5)
        failures = [line for line in server.log if line.startswith("error: index")]
        assert len(failures) == 1, server.log_text()
        assert f"block {block} (bytes {HEADER_SIZE + block * block_size} to " \
               f"{HEADER_SIZE + (block + 1) * block_size - 1}) does not match its checksum" in failures[0]


def test_the_mode_serves_one_index_and_says_so(tmp_path, sets):
    served = tmp_path / "known.idx"
    shutil.copy(sets["served.idx"], served)
    with Server([served], ["--from-disk"]) as server:
        assert server.log[0] == f"index {served} opened, to be served from disk; built from:"
        assert any(line.startswith("loaded 150000 hashes (MD5 150000, SHA-1 0, SHA-256 0) from 1 sources in ")
                   for line in server.log)
        with server.connect() as client:
            assert client.request("STATUS\r\n").startswith(b"OK 150000 MD5 ")
    code, _, err = run_server(["--from-disk", str(served), str(sets["other.idx"])])
    assert code == 2
    assert "--from-disk serves one index: name a single index file (make one of several sources with -o)" in err
    listing = write_hash_file(tmp_path / "list.md5", [f"{next(iter(sets['served']))}  a"])
    code, _, err = run_server(["-p", "0", "--from-disk", str(listing)])
    assert code == 3
    assert err.rstrip("\n").endswith(f"hashsift-server: cannot use index {listing}: not a hashsift index (no magic "
                                     "word); --from-disk serves an index alone: make one with -o"), err
