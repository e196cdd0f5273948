#!/usr/bin/python3
"""A large set served from disk (--from-disk), against fio on the same file.

Makes an index of COUNT random MD5 hashes (bench/random_hashes piped into
hashsift-server -o; 300 million take about a minute and 5.2 GB) and
measures, each figure the median of --runs rounds that alternate what is
compared, with the spread (min-max):

  cgroup  the server in a memory cgroup of --limit (v1 or v2, made here and
          removed after), the file in the page cache from outside first:
          start-up (to the "listening on" line), the server's RSS (it maps
          no file, so its RSS is its own memory, the page cache aside), and
          hashes looked up a second over one connection of 4096-hash queries
          (bench/lookup_load, half of them held) against fio's reads a
          second of the server's block size on the same file
          (--rw=randread --iodepth=64 --ioengine=io_uring, in the same
          cgroup), both warm (the file in the page cache) and cold (the
          file dropped from the page cache before each measurement:
          posix_fadvise POSIX_FADV_DONTNEED on the file alone);
  memory  no cgroup, the whole file in the page cache: the same lookups
          from disk against a server that reads the index into memory,
          with the default -j and with -j 8;
  two     two servers on the index in one cgroup, the file cached from
          outside first, then from inside (a cat in the cgroup): the
          cgroup's memory use with one and with both, after lookups on each;
  reload  a reload from disk: the server's peak of resident memory (VmHWM)
          before and after a SIGHUP, with lookups after it;
  stall   one serving loop (-L 1): the time a 1-hash query waits while
          another connection sends 4096-hash queries, warm and cold, with
          -j 1 and -j 4.

    bench/disk_sets.py [--count 300000000] [--data /var/tmp/hashsift-disk] [--keep]
                       [--runs 5] [--seconds 3] [--limit 2G] [--build build]

The data goes to --data (not /tmp, which may be memory), removed at the end
unless --keep. Needs root for the cgroup.
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK_SIZE = 4096


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def shown(value):
    """Rates in millions, the rest to three digits."""
    return "%.3fM" % (value / 1e6) if value >= 1e5 else "%.3g" % value


def spread(values):
    return "%s-%s" % (shown(min(values)), shown(max(values)))


def median(values):
    return statistics.median(values)


class Cgroup:
    """A memory cgroup of its own: v1 where the memory controller is mounted
    as v1 (this machine), else v2."""

    def __init__(self, name, limit):
        v1 = "/sys/fs/cgroup/memory"
        if os.path.isdir(v1) and os.path.exists(os.path.join(v1, "memory.limit_in_bytes")):
            self.path, self.v1 = os.path.join(v1, name), True
        else:
            self.path, self.v1 = os.path.join("/sys/fs/cgroup", name), False
        os.makedirs(self.path, exist_ok=True)
        self._write("memory.limit_in_bytes" if self.v1 else "memory.max", str(limit))

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(value)

    def enter(self):
        """For preexec_fn: moves the calling process in."""
        self._write("cgroup.procs", str(os.getpid()))

    def usage(self):
        with open(os.path.join(self.path, "memory.usage_in_bytes" if self.v1 else "memory.current")) as f:
            return int(f.read())

    def remove(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


class Server:
    def __init__(self, binary, index, options=(), cgroup=None):
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([binary, "-p", "0", "-t", "3600", *options, index],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=cgroup.enter if cgroup else None)
        self.lines = []
        for line in self.proc.stderr:
            self.lines.append(line)
            found = re.search(r"(?:^|Z )listening on 127\.0\.0\.1:(\d+)$", line.rstrip("\n"))
            if found:
                self.port = int(found.group(1))
                self.startup = time.perf_counter() - self.started
                return
        raise RuntimeError("server did not start:\n" + "".join(self.lines))

    def status(self, field):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def wait_for(self, pattern):
        for line in self.proc.stderr:
            self.lines.append(line)
            if re.search(pattern, line):
                return line
        raise RuntimeError("no line matching %r:\n%s" % (pattern, "".join(self.lines)))

    def stop(self):
        self.proc.terminate()
        self.proc.communicate(timeout=120)


def drop_from_page_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def read_into_page_cache(path):
    with open(path, "rb") as f:
        while f.read(16 << 20):
            pass


def lookups(tools, port, queries, seconds):
    out = subprocess.run([os.path.join(tools, "lookup_load"), str(port), queries, str(seconds)],
                         capture_output=True, text=True, check=True).stdout
    return float(out.split()[0])


def fio(index, seconds, cgroup=None):
    argv = ["fio", "--name=reference", "--filename=" + index, "--rw=randread", "--bs=%d" % BLOCK_SIZE,
            "--iodepth=64", "--ioengine=io_uring", "--invalidate=0", "--runtime=%g" % seconds,
            "--time_based", "--output-format=json"]
    out = subprocess.run(argv, capture_output=True, text=True, check=True,
                         preexec_fn=cgroup.enter if cgroup else None).stdout
    return json.loads(out[out.index("{"):])["jobs"][0]["read"]["iops"]


def make_index(build, server, data, count):
    index = os.path.join(data, "md5-%d.idx" % count)
    queries = os.path.join(data, "queries.txt")
    if not os.path.exists(index):
        log("making %s" % index)
        generate = subprocess.Popen([os.path.join(build, "random_hashes"), str(count), "7"], stdout=subprocess.PIPE)
        subprocess.run([server, "-o", index + ".tmp", "/dev/stdin"], stdin=generate.stdout, check=True,
                       stderr=subprocess.DEVNULL)
        generate.wait()
        os.rename(index + ".tmp", index)
    if not os.path.exists(queries):
        # The first million of the set (the same seed): lookup_load alters
        # every second one, so half are held.
        hashes = subprocess.run([os.path.join(build, "random_hashes"), "1000000", "7"], capture_output=True,
                                text=True, check=True).stdout
        with open(queries, "w") as out:
            out.write("".join(h + "  f\n" for h in hashes.split()))
    return index, queries


def one_hash_latencies(port, word, until):
    """Round trips of a 1-hash query until `until`: their times in seconds."""
    times = []
    with socket.create_connection(("127.0.0.1", port)) as s:
        request = ("query %s\r\n" % word).encode()
        while time.perf_counter() < until:
            start = time.perf_counter()
            s.sendall(request)
            reply = b""
            while not reply.endswith(b"\r\n"):
                reply += s.recv(64)
            times.append(time.perf_counter() - start)
    return times


def bench_cgroup(args, server, index, queries, rows):
    cgroup = Cgroup("hashsift-bench-disk", args.limit_bytes)
    try:
        read_into_page_cache(index)
        starts, rss, usage = [], [], []
        rates = {"warm server": [], "warm fio": [], "cold server": [], "cold fio": []}
        for _ in range(args.runs):
            read_into_page_cache(index)
            one = Server(server, index, ["--from-disk"], cgroup)
            try:
                starts.append(one.startup)
                rates["warm server"].append(lookups(args.build, one.port, queries, args.seconds))
                rates["warm fio"].append(fio(index, args.seconds, cgroup))
                rss.append(one.status("VmRSS"))
                usage.append(cgroup.usage() / 2**20)
                drop_from_page_cache(index)
                rates["cold server"].append(lookups(args.build, one.port, queries, args.seconds))
                drop_from_page_cache(index)
                rates["cold fio"].append(fio(index, args.seconds, cgroup))
            finally:
                one.stop()
        rows.append(("start-up, warm (s)", median(starts), spread(starts)))
        rows.append(("server RSS after the lookups (MiB)", median(rss), spread(rss)))
        rows.append(("the cgroup's memory use then (MiB)", median(usage), spread(usage)))
        for state in ("warm", "cold"):
            server_rate, fio_rate = rates[state + " server"], rates[state + " fio"]
            rows.append(("%s: hashes/s over one connection" % state, median(server_rate), spread(server_rate)))
            rows.append(("%s: fio reads/s of %d bytes" % (state, BLOCK_SIZE), median(fio_rate), spread(fio_rate)))
            ratios = [s / f for s, f in zip(server_rate, fio_rate)]
            rows.append(("%s: server / fio" % state, median(ratios), spread(ratios)))
    finally:
        cgroup.remove()


def bench_memory(args, server, index, queries, rows):
    """The default -j, then -j 8 for both."""
    read_into_page_cache(index)
    for threads in ([], ["-j", "8"]):
        named = " ".join(threads) or "default -j"
        disk = Server(server, index, ["--from-disk", *threads])
        memory = Server(server, index, threads)
        if not threads:
            rows.append(("in memory: start-up, warm (s)", memory.startup, ""))
            rows.append(("in memory: server RSS (MiB)", memory.status("VmRSS"), ""))
        try:
            on_disk, in_memory, ratios = [], [], []
            for _ in range(args.runs):
                on_disk.append(lookups(args.build, disk.port, queries, args.seconds))
                in_memory.append(lookups(args.build, memory.port, queries, args.seconds))
                ratios.append(on_disk[-1] / in_memory[-1])
            rows.append(("whole file cached, %s: from disk, hashes/s" % named, median(on_disk), spread(on_disk)))
            rows.append(("whole file cached, %s: in memory, hashes/s" % named, median(in_memory), spread(in_memory)))
            rows.append(("whole file cached, %s: from disk / in memory" % named, median(ratios), spread(ratios)))
        finally:
            disk.stop()
            memory.stop()


def bench_two(args, server, index, queries, rows):
    """The file cached from outside the cgroup (its pages are charged there),
    then from inside it (a cat in the cgroup first: it holds what the limit
    lets it of the file)."""
    for inside in (False, True):
        cgroup = Cgroup("hashsift-bench-two", args.limit_bytes)
        try:
            bench_two_in(args, server, index, queries, rows, cgroup, inside)
        finally:
            cgroup.remove()


def bench_two_in(args, server, index, queries, rows, cgroup, inside):
    where = "inside" if inside else "outside"
    one_usage, two_usage, ratios = [], [], []
    for _ in range(args.runs):
        drop_from_page_cache(index)
        if inside:
            subprocess.run(["cat", index], stdout=subprocess.DEVNULL, check=True, preexec_fn=cgroup.enter)
        else:
            read_into_page_cache(index)
        first = Server(server, index, ["--from-disk"], cgroup)
        second = None
        try:
            lookups(args.build, first.port, queries, 1)
            one_usage.append(cgroup.usage() / 2**20)
            second = Server(server, index, ["--from-disk"], cgroup)
            lookups(args.build, second.port, queries, 1)
            lookups(args.build, first.port, queries, 1)
            two_usage.append(cgroup.usage() / 2**20)
            ratios.append(two_usage[-1] / one_usage[-1])
        finally:
            first.stop()
            if second:
                second.stop()
    rows.append(("cached from %s: one server, the cgroup's memory use (MiB)" % where, median(one_usage),
                 spread(one_usage)))
    rows.append(("cached from %s: two servers, the cgroup's memory use (MiB)" % where, median(two_usage),
                 spread(two_usage)))
    rows.append(("cached from %s: two / one" % where, median(ratios), spread(ratios)))


def bench_reload(args, server, index, queries, rows):
    read_into_page_cache(index)
    grown = []
    for _ in range(args.runs):
        served = Server(server, index, ["--from-disk"])
        try:
            lookups(args.build, served.port, queries, 1)
            before = served.status("VmHWM")
            served.proc.send_signal(1)  # SIGHUP
            served.wait_for(r"reload done in ")
            lookups(args.build, served.port, queries, 1)
            grown.append(served.status("VmHWM") - before)
        finally:
            served.stop()
    rows.append(("reload: the peak of resident memory grows by (MiB)", median(grown), spread(grown)))


def bench_stall(args, server, index, queries, rows):
    word = open(queries).readline().split()[0]
    for state, threads in (("warm", "1"), ("cold", "1"), ("warm", "4"), ("cold", "4")):
        read_into_page_cache(index)
        served = Server(server, index, ["--from-disk", "-L", "1", "-j", threads])
        try:
            if state == "cold":
                drop_from_page_cache(index)
            load = subprocess.Popen([os.path.join(args.build, "lookup_load"), str(served.port), queries,
                                     str(args.seconds)], stdout=subprocess.DEVNULL)
            time.sleep(0.2)
            times = one_hash_latencies(served.port, word, time.perf_counter() + args.seconds - 0.4)
            load.wait()
        finally:
            served.stop()
        times.sort()
        rows.append(("%s, -L 1 -j %s: 1-hash query beside 4096-hash ones, median; 99th/max (ms)" % (state, threads),
                     median(times) * 1e3, "%.2f / %.2f" % (times[int(len(times) * 0.99)] * 1e3, times[-1] * 1e3)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=300_000_000)
    parser.add_argument("--data", default="/var/tmp/hashsift-disk")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--limit", default="2G")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--only", help="a comma list of cgroup, memory, two, reload, stall")
    args = parser.parse_args()
    units = {"K": 2**10, "M": 2**20, "G": 2**30}
    args.limit_bytes = int(args.limit[:-1]) * units[args.limit[-1]] if args.limit[-1] in units else int(args.limit)
    server = os.path.join(args.build, "server", "hashsift-server")
    for tool in (server, os.path.join(args.build, "lookup_load"), os.path.join(args.build, "random_hashes")):
        if not os.path.exists(tool):
            sys.exit("missing %s: build first" % tool)
    if shutil.which("fio") is None:
        sys.exit("fio is missing (Debian: fio)")
    os.makedirs(args.data, exist_ok=True)
    index, queries = make_index(args.build, server, args.data, args.count)
    print("hashsift-server --from-disk, %d MD5 hashes (%.2f GB index); %s; %d cores; cgroup limit %s; "
          "medians of %d alternating rounds of %g s" % (args.count, os.path.getsize(index) / 1e9,
                                                        time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), args.limit,
                                                        args.runs, args.seconds))
    rows = []
    benches = {"cgroup": bench_cgroup, "memory": bench_memory, "two": bench_two, "reload": bench_reload,
               "stall": bench_stall}
    for name in (args.only.split(",") if args.only else benches):
        log("running %s" % name)
        benches[name](args, server, index, queries, rows)
    for name, value, extent in rows:
        print("  %-74s %10s  %s" % (name, shown(value), extent))
    if not args.keep:
        shutil.rmtree(args.data, ignore_errors=True)


if __name__ == "__main__":
    main()
