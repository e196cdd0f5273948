#!/usr/bin/python3
"""What transparent huge pages are worth to a set served in memory: lookups
over one connection of 4096-hash queries (bench/lookup_load) against a
server as it runs, and against the same server with transparent huge pages
off for its process alone (prctl PR_SET_THP_DISABLE, inherited across exec:
what THP `never` gives it, without changing the machine's setting), the
two alternating, with the default -j and with -j 1.

    bench/huge_pages.py INDEX QUERIES [--runs 7] [--seconds 3] [--build build]

INDEX: an index (hashsift-server -o); QUERIES: md5sum-style lines of hashes
it holds (lookup_load alters every second one).
"""

import argparse
import ctypes
import os
import re
import statistics
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PR_SET_THP_DISABLE = 41


def without_huge_pages():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_THP_DISABLE)")


class Server:
    def __init__(self, binary, index, options, huge):
        self.proc = subprocess.Popen([binary, "-p", "0", "-t", "3600", *options, index], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True,
                                     preexec_fn=None if huge else without_huge_pages)
        for line in self.proc.stderr:
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)$", line.rstrip("\n"))
            if found:
                self.port = int(found.group(1))
                return
        raise RuntimeError("server did not start")

    def huge_mib(self):
        with open("/proc/%d/smaps_rollup" % self.proc.pid) as f:
            for line in f:
                if line.startswith("AnonHugePages:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def stop(self):
        self.proc.terminate()
        self.proc.communicate(timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("index")
    parser.add_argument("queries")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    binary = os.path.join(args.build, "server", "hashsift-server")
    load = os.path.join(args.build, "lookup_load")
    print("%s; medians of %d alternating runs of %g s, min-max" % (os.path.basename(args.index), args.runs,
                                                                  args.seconds))
    for options in ([], ["-j", "1"]):
        servers = {huge: Server(binary, args.index, options, huge) for huge in (True, False)}
        try:
            rates = {True: [], False: []}
            for _ in range(args.runs):
                for huge, server in servers.items():
                    out = subprocess.run([load, str(server.port), args.queries, str(args.seconds)],
                                         capture_output=True, text=True, check=True).stdout
                    rates[huge].append(float(out.split()[0]))
            name = " ".join(options) or "default -j"
            for huge in (True, False):
                print("  %-10s %-22s %7.2fM hashes/s  %.2f-%.2f  (%d MiB on huge pages)" % (
                    name, "huge pages" if huge else "THP off (4 KiB pages)", statistics.median(rates[huge]) / 1e6,
                    min(rates[huge]) / 1e6, max(rates[huge]) / 1e6, servers[huge].huge_mib()))
            slower = [1 - off / on for on, off in zip(rates[True], rates[False])]
            print("  %-10s without them: %.0f%% slower (%.0f-%.0f%%)" % (
                name, 100 * statistics.median(slower), 100 * min(slower), 100 * max(slower)))
        finally:
            for server in servers.values():
                server.stop()


if __name__ == "__main__":
    main()
