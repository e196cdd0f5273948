"""A list that repeats its hashes: the load's memory follows the distinct
hashes, not the lines, at start-up and on reload, and its counts are exact."""

import lzma
import os
import re

from server_harness import SANITIZED, PipeWriter, Server, answers, md5, reload_now, sha1

# Each stream holds a million lines of one hash; the file is that stream
# again and again (every xz stream is read in turn), then one of the rest.
# A sanitized server, whose memory is not checked, reads a tenth of them.
STREAM_LINES = 1_000_000
STREAMS = 10 if SANITIZED else 100


def test_a_hundred_million_copies_of_one_hash_load_in_a_few_mebibytes(tmp_path):
    repeated = md5(b"the one hash")
    others = [md5(b"other %d" % i) for i in range(1000)]
    lines = [repeated.upper() + "  same, upper case", "not a hash"] + others + ["# a comment", "junk"]
    lines += [h + "  again" for h in others] + [sha1(b"one SHA-1"), "1234"]
    big = tmp_path / "repeated.xz"
    stream = lzma.compress((repeated + "\n").encode() * STREAM_LINES, preset=1)
    with open(big, "wb") as out:
        for _ in range(STREAMS):
            out.write(stream)
        out.write(lzma.compress("".join(line + "\n" for line in lines).encode()))
    before_tail = STREAMS * STREAM_LINES
    rejected_at = [before_tail + 2, before_tail + 1004, before_tail + 2006]
    # A pipe read first holds the load up, so that the RSS before it can be taken.
    gate = tmp_path / "gate.fifo"
    os.mkfifo(gate)
    with Server([gate, big], listening=False, timeout=300) as server:
        server.wait_for_log(r"^waiting for a writer on ")
        before = server.memory_kib()["VmRSS"]
        PipeWriter(gate, f"{md5(b'gate')}\n".encode())
        server.wait_until_listening(timeout=300)
        started = server.memory_kib()
        hash_lines = before_tail + 1 + 2 * len(others) + 1 + 1
        loaded = server.wait_for_log(r"^loaded ")
        assert loaded.startswith("loaded 1003 hashes (MD5 1002, SHA-1 1, SHA-256 0) from 2 sources in "), loaded
        assert loaded.endswith(f"; {hash_lines - 1003} duplicates, 3 rejected"), loaded
        for line in rejected_at:
            server.wait_for_log("^" + re.escape(f"{big}:{line}: not a hash line, skipped: "))
        wanted = [repeated, others[0], others[-1], sha1(b"one SHA-1"), md5(b"gate"), md5(b"not there")]
        assert answers(server, wanted) == "111110"

        since = reload_now(server)
        PipeWriter(gate, f"{md5(b'gate')}\n".encode())
        done = server.wait_for_log(r"^reload (done|failed) ", timeout=300, since=since)
        assert done.startswith("reload done in ") and "1003 hashes (MD5 1002, SHA-1 1, SHA-256 0)" in done, done
        assert answers(server, wanted) == "111110"
        reloaded_memory = server.memory_kib()
    print(f"{before_tail} copies of one hash, xz: RSS {before} KiB before the load, peak {started['VmHWM']} KiB "
          f"after it, {reloaded_memory['VmHWM']} KiB after a reload")
    if SANITIZED:
        return  # the sanitizer's allocator decides these figures
    # Every copy held until the sort would be 1.6 GB.
    assert reloaded_memory["VmHWM"] <= before + 64 * 1024
