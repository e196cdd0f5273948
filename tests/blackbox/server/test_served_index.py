"""An index file served is read into the server's own memory: whatever is
done to the file afterwards (copied over in place, cut short, removed or
replaced) neither stops the server nor changes an answer; only a reload
reads the file again.

Clients query all the while and every answer is checked against the set the
server was started with.
"""

import os
import random
import shutil
import signal
import subprocess
import time

import pytest

from server_harness import SANITIZED, Queriers, Server, index_of

SLOW = 3 if SANITIZED else 1


@pytest.fixture(scope="module")
def two_sets(tmp_path_factory):
    """A served set and two others, disjoint, with indexes of each: one a
    little smaller than the served one, one as large."""
    folder = tmp_path_factory.mktemp("served")
    rng = random.Random(19)
    served = [rng.randbytes(16).hex() for _ in range(150000)]
    other = [rng.randbytes(16).hex() for _ in range(120000)]
    sets = {"served": set(served), "other": set(other)}
    indexes = {"served": index_of(folder, "served", served, 60 * SLOW),
               "other": index_of(folder, "other", other, 60 * SLOW)}
    # As many other hashes: an index as large, but for a few bytes.
    same_size = [rng.randbytes(16).hex() for _ in range(150000)]
    indexes["same size"] = index_of(folder, "samesz", same_size, 60 * SLOW)
    sets["same size"] = set(same_size)
    return sets, indexes


def overwrite_in_place(source, target):
    # cp writes into the file that is there: open with O_TRUNC, then write.
    subprocess.run(["cp", str(source), str(target)], check=True)


DAMAGE = {
    "cp of a smaller index over it": lambda target, idx: overwrite_in_place(idx["other"], target),
    "cp of one as large over it": lambda target, idx: overwrite_in_place(idx["same size"], target),
    "truncated to nothing": lambda target, idx: subprocess.run(["truncate", "-s", "0", str(target)], check=True),
    "truncated to half": lambda target, idx: subprocess.run(
        ["truncate", "-s", str(target.stat().st_size // 2), str(target)], check=True),
    "removed": lambda target, idx: target.unlink(),
    "replaced by a rename": lambda target, idx: os.replace(shutil.copy(idx["other"], str(target) + ".new"), target),
}


@pytest.mark.parametrize("damage", list(DAMAGE), ids=list(DAMAGE))
def test_what_happens_to_a_served_index_never_reaches_its_answers(tmp_path, two_sets, damage):
    sets, indexes = two_sets
    served = tmp_path / "known.idx"
    shutil.copy(indexes["served"], served)
    rng = random.Random(7)
    # Hashes of both sets, so that answers from the wrong one would show.
    words = rng.sample(sorted(sets["served"]), 3000) + rng.sample(sorted(sets["other"]), 1500) + \
        rng.sample(sorted(sets["same size"]), 1500)
    with Server([served]) as server:
        queriers = Queriers(server, sets["served"], words, timeout=30 * SLOW)
        try:
            time.sleep(0.2)
            # Over and over while the clients query, not just once.
            for _ in range(3):
                if not served.exists():
                    shutil.copy(indexes["served"], served)
                DAMAGE[damage](served, indexes)
                time.sleep(0.1)
            time.sleep(0.3)
        finally:
            queriers.finish()
        assert queriers.answered > 0
        assert server.proc.poll() is None, "the server ended:\n" + server.log_text()
        with server.connect() as client:
            assert client.request("STATUS\r\n").startswith(b"OK 150000 MD5 ")


def test_a_reload_reads_what_was_copied_over_the_served_index(tmp_path, two_sets):
    sets, indexes = two_sets
    served = tmp_path / "known.idx"
    shutil.copy(indexes["served"], served)
    words = sorted(sets["served"])[:200] + sorted(sets["other"])[:200]
    with Server([served]) as server:
        overwrite_in_place(indexes["other"], served)
        with server.connect() as client:
            query = "query " + " ".join(words) + "\r\n"
            assert client.request(query) == ("OK " + "1" * 200 + "0" * 200 + "\r\n").encode()
            mark = len(server.log)
            server.send_signal(signal.SIGHUP)
            server.wait_for_log(r"^reload done in [0-9.]+ s: 120000 hashes", timeout=60 * SLOW, since=mark)
            assert client.request(query) == ("OK " + "0" * 200 + "1" * 200 + "\r\n").encode()
