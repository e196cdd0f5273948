#!/usr/bin/python3
"""The server in memory cgroups, as a service with MemoryMax= or a container
runs it: claims that do not fit are refused, never killed.

  - one copy fits, two do not (a cgroup of 1.5 copies and what 1024
    connections and the margin need): the start is served with a warning; a
    SIGHUP reload fails with its message, timed from the signal, while a
    client checks every answer before, during and after; nothing is killed;
  - the index does not fit (0.8 copies): the start exits 3, timed;
  - 2.3 copies, the index read twice from inside the cgroup first (its page
    cache on the active list), then started and reloaded: the reload is done;
  - -o of --big hashes in a cgroup of 2 GiB, timed, its peak, against the
    same -o without a cgroup: the same bytes (cmp), and answers checked.

    bench/memory_claims.py [--server build/server/hashsift-server] [--count 100000000]
                           [--big 300000000] [--data /work/tmp/hashsift-claims] [--keep] [--skip-big]

Needs root and a memory controller it may make cgroups in (v1 or v2, under
the cgroup this process runs in); they are removed at the end. Data goes to
--data (about 3.3 GB of list and 1.7 GB of index for 100M; 9.9 GB and twice
5.2 GB, with 4.8 GB of sorted runs for a while, for 300M), removed at the
end unless --keep; files already there are used again.
"""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import known_sets  # noqa: E402  (random hashes, and dropping a file from the page cache)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
# What a claim counts besides the set: 1024 connections of 400 KiB, 64 MiB.
BESIDES = 1024 * 400 * 1024 + 64 * MIB


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def write_list(path, count, seed):
    """count random MD5 hashes, one a line."""
    if os.path.exists(path):
        return
    log("writing %s" % path)
    with open(path + ".tmp", "w") as out:
        for chunk in known_sets.digests("md5", count, seed):
            out.write("\n".join(chunk) + "\n")
    os.rename(path + ".tmp", path)


def first_hashes(path, count):
    with open(path) as source:
        return [next(source).strip() for _ in range(count)]


def own_memory_cgroup():
    """(version, directory) of this process's memory cgroup."""
    mounts = open("/proc/self/mountinfo").read().splitlines()
    own = open("/proc/self/cgroup").read().splitlines()
    for line in own:
        number, controllers, path = line.split(":", 2)
        if "memory" in controllers.split(","):
            for mount in mounts:
                fields = mount.split()
                dash = fields.index("-")
                if fields[dash + 1] == "cgroup" and "memory" in fields[dash + 3].split(","):
                    below = path[len(fields[3]):] if fields[3] != "/" else path
                    return 1, fields[4] + below
    for line in own:
        if line.startswith("0::"):
            for mount in mounts:
                fields = mount.split()
                if fields[fields.index("-") + 1] == "cgroup2":
                    return 2, fields[4] + line[3:]
    sys.exit("no memory cgroup controller found")


class Cgroup:
    """A memory cgroup of its own under this process's, with a limit."""

    def __init__(self, name, limit):
        self.version, parent = own_memory_cgroup()
        self.path = os.path.join(parent, name)
        os.mkdir(self.path)
        self.write("memory.limit_in_bytes" if self.version == 1 else "memory.max", str(limit))
        self.limit = limit

    def write(self, name, text):
        with open(os.path.join(self.path, name), "w") as out:
            out.write(text)

    def read(self, name):
        with open(os.path.join(self.path, name)) as source:
            return source.read()

    def enter(self):
        """For preexec_fn: the child runs in the cgroup."""
        return lambda: self.write("cgroup.procs", str(os.getpid()))

    def peak(self):
        name = "memory.max_usage_in_bytes" if self.version == 1 else "memory.peak"
        try:
            return int(self.read(name))
        except OSError:
            return None

    def oom_kills(self):
        text = self.read("memory.oom_control" if self.version == 1 else "memory.events")
        found = re.search(r"^oom_kill (\d+)$", text, re.M)
        return int(found.group(1)) if found else 0

    def remove(self):
        for _ in range(100):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)
        log("could not remove %s" % self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


class Served:
    """A server started in a cgroup, its log read as it comes."""

    def __init__(self, server, source, cgroup, args=()):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([server, "-p", "0", *args, source], preexec_fn=cgroup.enter(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append((time.monotonic(), raw.decode().rstrip("\n").split(" ", 1)[1]))
                self.cond.notify_all()
        with self.cond:
            self.lines.append((time.monotonic(), None))
            self.cond.notify_all()

    def wait_for(self, pattern, since=0, timeout=600):
        """(time, line) of the first line from `since` on that matches; None at the end of the log."""
        deadline = time.monotonic() + timeout
        with self.cond:
            at = since
            while True:
                while at < len(self.lines):
                    when, line = self.lines[at]
                    if line is None:
                        return None
                    if re.search(pattern, line):
                        return when, line
                    at += 1
                if not self.cond.wait(max(0.0, deadline - time.monotonic())):
                    raise RuntimeError("no line matching %r:\n%s" % (pattern, self.text()))

    def text(self):
        return "\n".join(line for _, line in self.lines if line)

    def seen(self, pattern):
        """The first line so far that matches, or None."""
        with self.cond:
            return next((line for _, line in self.lines if line and re.search(pattern, line)), None)

    def port(self):
        """Its port once it listens; exits the benchmark with its log if it ended."""
        found = self.wait_for(r"^listening on ")
        if found is None:
            sys.exit("the server ended, exit %s:\n%s" % (self.proc.wait(), self.text()))
        return int(found[1].rsplit(":", 1)[1])


class Checker:
    """Queries known and unknown hashes over and over on one connection and
    checks every answer, until stopped."""

    def __init__(self, port, known, unknown):
        self.port, self.known, self.unknown = port, known, unknown
        self.queries = self.wrong = self.failures = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        words = self.known + self.unknown
        expected = "1" * len(self.known) + "0" * len(self.unknown)
        while not self.stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=30) as conn:
                    reader = conn.makefile("rb")
                    while not self.stop.is_set():
                        for at in range(0, len(words), 4096):
                            conn.sendall(("query " + " ".join(words[at:at + 4096]) + "\r\n").encode())
                            reply = reader.readline().decode().rstrip("\r\n")
                            self.queries += 1
                            if reply != "OK " + expected[at:at + 4096]:
                                self.wrong += 1
            except OSError:
                self.failures += 1
                time.sleep(0.1)

    def finish(self):
        self.stop.set()
        self.thread.join(60)
        return self.queries, self.wrong, self.failures


def fill_page_cache(path, cgroup, times):
    for _ in range(times):
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, preexec_fn=cgroup.enter(), check=True)


def one_but_not_two(args, index, known, unknown):
    size = os.path.getsize(index)
    limit = size * 3 // 2 + BESIDES
    print("\n## A cgroup that holds one copy but not two: %.0f MiB (the set %.0f MiB, 1.5 copies and what the "
          "claim counts besides)" % (limit / MIB, size / MIB))
    known_sets.drop_from_page_cache(index)
    with Cgroup("hs-claims-one", limit) as cgroup:
        served = Served(args.server, index, cgroup)
        port = served.port()
        listening = served.wait_for(r"^listening on ")[0] - served.started
        warning = served.seen(r"^warning: a reload")
        print("start: listening after %.2f s (cold); warning logged: %s" % (listening, bool(warning)))
        if warning:
            print("    " + warning)
        checker = Checker(port, known, unknown)
        time.sleep(2)
        mark = len(served.lines)
        sent = time.monotonic()
        served.proc.send_signal(signal.SIGHUP)
        when, line = served.wait_for(r"^reload (done|failed)", since=mark)
        print("reload: %.3f s from SIGHUP to its line" % (when - sent))
        print("    " + line)
        time.sleep(3)
        queries, wrong, failures = checker.finish()
        alive = served.proc.poll() is None
        print("answers checked: %d queries of %d hashes, %d wrong, %d connection failures; server alive: %s; "
              "OOM kills in the cgroup: %d; its peak usage %.0f MiB" %
              (queries, min(4096, len(known) + len(unknown)), wrong, failures, alive, cgroup.oom_kills(),
               (cgroup.peak() or 0) / MIB))
        served.proc.terminate()
        served.proc.wait(60)


def too_small(args, index):
    size = os.path.getsize(index)
    limit = size * 4 // 5
    print("\n## A cgroup that does not hold the index: %.0f MiB (0.8 copies)" % (limit / MIB))
    with Cgroup("hs-claims-small", limit) as cgroup:
        times = []
        for _ in range(5):
            started = time.monotonic()
            proc = subprocess.run([args.server, "-p", "0", index], preexec_fn=cgroup.enter(), capture_output=True,
                                  stdin=subprocess.DEVNULL, timeout=600)
            times.append(time.monotonic() - started)
        print("start: exit %d after %.3f s (median of 5, %.3f-%.3f); OOM kills %d" %
              (proc.returncode, sorted(times)[2], min(times), max(times), cgroup.oom_kills()))
        print("    " + proc.stderr.decode().strip().split(" ", 1)[1])


def room_for_two(args, index, known, unknown):
    size = os.path.getsize(index)
    limit = size * 23 // 10
    print("\n## A cgroup of 2.3 copies: %.0f MiB, the index read twice inside it first" % (limit / MIB))
    known_sets.drop_from_page_cache(index)
    with Cgroup("hs-claims-two", limit) as cgroup:
        fill_page_cache(index, cgroup, 2)
        stat = cgroup.read("memory.stat")
        active = re.search(r"^(?:total_)?active_file (\d+)$", stat, re.M)
        print("page cache of the index in the cgroup, active list: %.0f MiB" % (int(active.group(1)) / MIB))
        served = Served(args.server, index, cgroup)
        port = served.port()
        checker = Checker(port, known, unknown)
        outcomes = []
        for _ in range(3):
            mark = len(served.lines)
            sent = time.monotonic()
            served.proc.send_signal(signal.SIGHUP)
            when, line = served.wait_for(r"^reload (done|failed)", since=mark)
            outcomes.append((when - sent, line))
            time.sleep(1)
        queries, wrong, failures = checker.finish()
        for took, line in outcomes:
            print("reload: %.2f s  %s" % (took, line))
        print("answers checked: %d queries, %d wrong, %d connection failures; OOM kills %d; peak usage %.0f MiB" %
              (queries, wrong, failures, cgroup.oom_kills(), (cgroup.peak() or 0) / MIB))
        served.proc.terminate()
        served.proc.wait(60)


def timed_build(argv, preexec_fn=None):
    started = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], preexec_fn=preexec_fn, capture_output=True,
                          stdin=subprocess.DEVNULL)
    took = time.monotonic() - started
    err = proc.stderr.decode().strip().splitlines()
    return proc.returncode, took, int(err[-1]) // 1024 if err and err[-1].isdigit() else None, err


def bounded_build(args, data):
    big = os.path.join(data, "md5-%d.txt" % args.big)
    write_list(big, args.big, 3)
    free = os.path.join(data, "free.idx")
    bounded = os.path.join(data, "bounded.idx")
    print("\n## -o of %d hashes (%.1f GB of list)" % (args.big, os.path.getsize(big) / 1e9))
    code, took, rss, err = timed_build([args.server, "-o", free, big])
    print("without a cgroup: exit %d, %.1f s, peak RSS %s MiB" % (code, took, rss))
    limit = 2 << 30
    with Cgroup("hs-claims-build", limit) as cgroup:
        code, took, rss, err = timed_build([args.server, "-o", bounded, big], cgroup.enter())
        print("in a cgroup of 2 GiB: exit %d, %.1f s, peak RSS %s MiB, the cgroup's peak usage %.0f MiB "
              "(page cache included), OOM kills %d" % (code, took, rss, (cgroup.peak() or 0) / MIB, cgroup.oom_kills()))
    for line in err:
        if line.startswith("20") and ("merging" in line or "loaded" in line):
            print("    " + line.split(" ", 1)[1])
    same = subprocess.run(["cmp", free, bounded]).returncode == 0
    print("the same bytes as without a cgroup: %s (%.2f GB each)" % (same, os.path.getsize(free) / 1e9))
    for path in (free, bounded):
        os.unlink(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "server", "hashsift-server"))
    parser.add_argument("--count", type=int, default=100_000_000)
    parser.add_argument("--big", type=int, default=300_000_000)
    parser.add_argument("--data", default="/work/tmp/hashsift-claims")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--skip-big", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.data, exist_ok=True)
    try:
        text = os.path.join(args.data, "md5-%d.txt" % args.count)
        index = os.path.join(args.data, "md5-%d.idx" % args.count)
        write_list(text, args.count, 1)
        if not os.path.exists(index):
            subprocess.run([args.server, "-o", index, text], check=True, stderr=subprocess.DEVNULL)
        # Written long ago, as a served index is: a reload reads it at once
        # (it waits a second for a source written in the last 3 s).
        past = time.time() - 3600
        os.utime(index, (past, past))
        known = first_hashes(text, 200_000)
        rng = random.Random(9)
        unknown = [rng.randbytes(16).hex() for _ in range(20_000)]
        print("# Memory claims in cgroups, %s, load %s" % (time.strftime("%Y-%m-%d %H:%M"),
                                                         " ".join(open("/proc/loadavg").read().split()[:3])))
        one_but_not_two(args, index, known, unknown)
        too_small(args, index)
        room_for_two(args, index, known, unknown)
        if not args.skip_big:
            bounded_build(args, args.data)
    finally:
        if not args.keep:
            shutil.rmtree(args.data, ignore_errors=True)


if __name__ == "__main__":
    main()
