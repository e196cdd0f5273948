#!/usr/bin/python3
"""hashsift-server's serving side: what connections and concurrent runs cost it.

    bench/serving.py quiet|runs|alone|burst|peer|all [--server PATH] [--client PATH]
                     [--tools DIR] [--data DIR] [--runs N] [--seconds S] [--sets 1M,100M]
                     [--lines 2000000] [--before PATH] [--options OPTIONS] [--quick]

quiet   A server holding 1M MD5 hashes (-c 20000) beside 0, 1,000, 5,000 and
        10,000 quiet connections (version line sent, OK read, then silent):
        1 and 8 active clients doing 1-hash round trips, and sending 4096-hash
        queries back to back (bench/lookup_load), in queries/s; the loss
        against 0 quiet; the server's memory per quiet connection at 10,000.
runs    K = 1 to 64 concurrent `hashsift < FILE > /dev/null` runs of the
        2 million md5sum lines, and K concurrent `cat FILE | cat > /dev/null`
        beside them: aggregate lines/s per K, and the scaling at 32 against
        the floor's.
alone   One run: the server's CPU time (from /proc/PID/stat) with the default
        -j and with -j 1, and the run's wall time against the floor.
burst   10,000 connections opened within a second against -c 20000: how many
        get their answer to the version line, and how soon.
peer    One connection sending 4096-hash queries back to back against a peer
        that answers without looking anything up (bench/null_peer) and
        against the server with the default -j and with -j 1; with
        --before OTHER-SERVER, against that server too in the same rounds,
        and the same-round ratios of the two. --options adds options to
        every server started: --options=--from-disk measures the disk mode.

Every figure is the median of runs that alternate with the others they are
compared to, with the min-max. The input and the indexes are those of
bench/run.py, kept in --data (build/bench-data): the 100 million set takes a
few minutes and 1.7 GB to make the first time. --server and --client name
the programs measured, so an older build can be measured beside a newer one;
the compiled helpers (lookup_load, connection_swarm, null_peer) come from
--tools (the build folder). The server's log goes to a file in a scratch
folder, summed up after each benchmark.
"""

import argparse
import collections
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as endtoend  # noqa: E402  (the input and the indexes)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
# Descriptors for the server at -c 20000 (it keeps 32 spare), and at least
# for the 10,000 connections the benchmarks open (the swarm helper keeps 64).
DESCRIPTORS_WANTED = 20000 + 32
DESCRIPTORS_NEEDED = 10000 + 64


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def spread(values, form="%.0f"):
    """"median (min-max)" of a list of numbers."""
    return ("%s (%s-%s)" % (form, form, form)) % (statistics.median(values), min(values), max(values))


def rotated(items, by):
    by %= len(items)
    return items[by:] + items[:by]


def load_average():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def raise_descriptor_limit():
    """Raises this process's limit, which the server and the helpers inherit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = DESCRIPTORS_WANTED
    if soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    now_soft, now_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    note = "descriptor limit: soft %d, hard %d (was %d, %d)" % (now_soft, now_hard, soft, hard)
    if now_soft < DESCRIPTORS_NEEDED:
        note += "; the hard limit prevents the %d needed: the server's cap is lowered and the " \
                "helpers open fewer connections than asked (raise it with ulimit -Hn as root)" \
                % DESCRIPTORS_NEEDED
    elif now_soft < wanted:
        note += "; the hard limit keeps it below %d, so the server lowers -c 20000 to %d, " \
                "still above the 10,000 connections opened" % (wanted, now_soft - 32)
    return note


class Listener:
    """A process that logs "listening on 127.0.0.1:PORT" when it is ready.

    Its log goes to a file: a pipe left unread would stop the server once
    64 KiB of "peer ... closed" lines had piled up.
    """

    def __init__(self, argv, log_path, label):
        self.argv, self.log_path, self.label = argv, log_path, label
        self.log_file = open(log_path, "w")
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.log_file)
        self.pid = self.proc.pid
        deadline = time.monotonic() + 900
        while True:
            with open(log_path) as f:
                found = re.search(r"listening on 127\.0\.0\.1:(\d+)", f.read())
            if found:
                self.port = int(found.group(1))
                return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                with open(log_path) as f:
                    raise RuntimeError("%s did not start:\n%s" % (" ".join(argv), f.read()))
            time.sleep(0.01)

    def cpu_seconds(self):
        """User plus system time of all its threads so far."""
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def status(self):
        """The STATUS reply's words (the asking connection counts as a client)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=120) as s:
            s.sendall(b"Version: 2.0\r\nSTATUS\r\nBYE\r\n")
            data = b""
            while data.count(b"\n") < 2:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\r\n")[1].decode().split()

    def wait_for_clients(self, count, timeout=300):
        """Until the server counts `count` connections besides the one asking."""
        deadline = time.monotonic() + timeout
        while True:
            clients = int(self.status()[3]) - 1
            if clients == count:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("the server still counts %d clients, not %d" % (clients, count))
            time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(timeout=120)
        self.log_file.close()
        if code != 0:
            log("warning: %s ended with %d" % (self.argv[0], code))
        return code

    def log_summary(self):
        """Connections by the reason they ended, and every line out of the ordinary."""
        reasons = collections.Counter()
        unusual = collections.Counter()
        ordinary = re.compile(r"(loaded \d+ hashes|listening on|stopping on SIG|index .* checked|  \S)")
        with open(self.log_path) as f:
            for line in f:
                text = re.sub(r"^\S+Z ", "", line.rstrip("\n"))
                closed = re.match(r"peer \S+ closed \(([^)]*)\)", text)
                if closed:
                    reasons[closed.group(1)] += 1
                elif not ordinary.match(text):
                    unusual[re.sub(r"\d+", "N", text)] += 1
        words = ", ".join("%s %d" % item for item in reasons.most_common()) or "none"
        lines = ["log of %s: connections closed: %s" % (self.label, words)]
        lines += ["log of %s: %d x %s" % (self.label, count, text) for text, count in unusual.most_common(8)]
        return lines


class Swarm:
    """bench/connection_swarm: many connections held open until closed."""

    def __init__(self, tool, port, count, mode="hold", extra=()):
        self.proc = subprocess.Popen([tool, mode, str(port), str(count), *map(str, extra)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.limit_note = None
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if line.startswith("limit "):
                soft, hard, wanted = map(int, line.split()[1:])
                if soft < wanted:
                    self.limit_note = ("connection_swarm: descriptor limit %d (hard %d) is short of "
                                       "the %d wanted: fewer connections opened" % (soft, hard, wanted))
            if line.startswith(("ready ", "burst ")):
                break
        else:
            raise RuntimeError("connection_swarm ended early:\n" + "\n".join(self.lines))
        self.result = self.lines[-1]
        self.answered = int(re.search(r"(?:ready|answered) (\d+)", self.result).group(1))

    def failures(self):
        return [line for line in self.lines if line.startswith("failed ")]

    def close(self):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        self.proc.wait(timeout=120)
        return rest.strip()


def lookup_load(tool, port, hashes, seconds, per_query=4096, connections=1):
    """(hashes/s, queries/s) of bench/lookup_load."""
    out = subprocess.run([tool, str(port), hashes, str(seconds), str(per_query), str(connections)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("lookup_load failed: %s" % out.stderr.strip())
    words = out.stdout.split()
    return float(words[0]), float(words[2])


class Bench:
    """What every benchmark shares: the programs, the data and a scratch folder."""

    def __init__(self, args):
        self.args = args
        self.scratch = tempfile.mkdtemp(prefix="hashsift-serving-")
        self.logs = 0
        os.makedirs(args.data, exist_ok=True)
        self.input, self.known = endtoend.make_input(args.data, "md5", args.lines)
        self.known_count = (args.lines + 1) // 2

    def tool(self, name):
        return os.path.join(self.args.tools, name)

    def index(self, size):
        return endtoend.make_index(self.args.server, self.args.data, "md5", self.known,
                                   self.known_count, max(size, self.known_count))

    def server(self, size, options=(), binary=None, label_prefix="the server"):
        self.logs += 1
        path = os.path.join(self.scratch, "server-%d.log" % self.logs)
        label = "%s, %s held, %s" % (label_prefix, endtoend.human(size), " ".join(options) or "defaults")
        options = [*self.args.options.split(), *options]
        return Listener([binary or self.args.server, "-p", "0", *options, self.index(size)], path, label)

    def null_peer(self):
        self.logs += 1
        return Listener([self.tool("null_peer")], os.path.join(self.scratch, "peer-%d.log" % self.logs),
                        "the do-nothing peer")

    def heading(self, title):
        print("\n%s\n%s; %s; %d cores; server %s" % (title, time.strftime("%Y-%m-%d %H:%M"),
                                                     load_average(), os.cpu_count(), self.args.server),
              flush=True)

    def done(self, *servers):
        for server in servers:
            server.stop()
            for line in server.log_summary():
                print(line)
        print("at the end: %s" % load_average(), flush=True)


# --- quiet connections ---------------------------------------------------------------

QUIET_LOADS = [("1 client, 1-hash round trips/s", 1, 1), ("8 clients, 1-hash round trips/s", 1, 8),
               ("1 client, 4096-hash queries/s", 4096, 1), ("8 clients, 4096-hash queries/s", 4096, 8)]


def sockstat_tcp():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                words = line.split()[1:]
                return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}
    return {}


def slab_kib():
    """The kernel's slab memory (socket structures among it), the whole machine."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Slab:"):
                return int(line.split()[1])
    return 0


def quiet_memory(bench, server, count):
    """The server's RSS and the kernel's memory that `count` quiet connections add."""
    time.sleep(0.5)
    rss, sock, slab = server.rss_kib(), sockstat_tcp(), slab_kib()
    swarm = Swarm(bench.tool("connection_swarm"), server.port, count)
    server.wait_for_clients(swarm.answered)
    time.sleep(0.5)
    rss_after, sock_after, slab_after = server.rss_kib(), sockstat_tcp(), slab_kib()
    swarm.close()
    server.wait_for_clients(0)
    n = swarm.answered
    return ["server RSS %.1f MiB with 0 quiet, %.1f MiB with %d: %.0f bytes per connection"
            % (rss / 1024, rss_after / 1024, n, (rss_after - rss) * 1024 / n),
            "kernel TCP memory (/proc/net/sockstat, both ends, the whole machine): %d pages before, "
            "%d with them: %.0f bytes per connection; TCP sockets allocated %d -> %d"
            % (sock["mem"], sock_after["mem"], (sock_after["mem"] - sock["mem"]) * PAGE / n,
               sock["alloc"], sock_after["alloc"]),
            "kernel slab memory (/proc/meminfo Slab, the sockets' own structures, both ends, the whole "
            "machine): %.0f bytes per connection" % ((slab_after - slab) * 1024 / n)]


def bench_quiet(bench):
    args = bench.args
    counts = [0, 100, 500, 1000] if args.quick else [0, 1000, 5000, 10000]
    runs = args.runs or (3 if args.quick else 9)
    seconds = args.seconds or (1 if args.quick else 2)
    size = bench.known_count if args.quick else 1000000
    bench.heading("Quiet connections: a server holding %s MD5 hashes (-c 20000, -t as default), "
                  "active clients beside 0 to %d quiet; %d alternating runs of %g s each"
                  % (endtoend.human(size), counts[-1], runs, seconds))
    server = bench.server(size, ["-c", "20000"])
    memory = quiet_memory(bench, server, counts[-1])
    rates = {(name, q): [] for name, _, _ in QUIET_LOADS for q in counts}
    opening = {q: [] for q in counts[1:]}
    notes = set()
    for r in range(runs):
        for q in rotated(counts, r):
            swarm = Swarm(bench.tool("connection_swarm"), server.port, q) if q else None
            if swarm:
                opening[q].append(float(re.search(r"in ([\d.]+) s", swarm.result).group(1)))
                if swarm.limit_note:
                    notes.add(swarm.limit_note)
                if swarm.answered != q or swarm.failures():
                    notes.add("round %d: %s %s" % (r, swarm.result, "; ".join(swarm.failures())))
            for name, per_query, connections in rotated(QUIET_LOADS, r):
                _, queries = lookup_load(bench.tool("lookup_load"), server.port, bench.known, seconds,
                                         per_query, connections)
                rates[name, q].append(queries)
            if swarm:
                rest = swarm.close()
                if not rest.endswith("0 had been closed by the server"):
                    notes.add("round %d, %d quiet: %s" % (r, q, rest))
                server.wait_for_clients(0)
        log("quiet: round %d of %d done (%s)" % (r + 1, runs, load_average()))

    print("%-34s" % "quiet connections:" + "".join("%26d" % q for q in counts))
    for name, _, _ in QUIET_LOADS:
        cells = [spread(rates[name, q]) for q in counts]
        print("%-34s" % name + "".join("%26s" % c for c in cells))
        base = statistics.median(rates[name, counts[0]])
        losses = ["%.1f%%" % (100 * (1 - statistics.median(rates[name, q]) / base)) for q in counts[1:]]
        print("%-34s" % "  lost against 0 quiet" + "%26s" % "" + "".join("%26s" % c for c in losses))
    print("%-34s" % "seconds to open them (256 at a time)" + "%26s" % ""
          + "".join("%26s" % spread(opening[q], "%.2f") for q in counts[1:]))
    for line in memory:
        print(line)
    for note in sorted(notes):
        print("note: " + note)
    bench.done(server)


# --- many runs -------------------------------------------------------------------------

def concurrent_walls(starts, k):
    """Seconds from starting k copies of a command until the last has ended."""
    began = time.perf_counter()
    procs = [p for _ in range(k) for p in starts()]
    for p in procs:
        code = p.wait()
        if code != 0:
            raise RuntimeError("%s exited with %d" % (" ".join(p.args), code))
    return time.perf_counter() - began


def hashsift_run(client, port, data):
    def start():
        with open(data, "rb") as stdin:
            return [subprocess.Popen([client, "-s", "127.0.0.1", "-p", str(port)], stdin=stdin,
                                     stdout=subprocess.DEVNULL)]
    return start


def floor_run(data):
    """cat FILE | cat > /dev/null, the pipe made here rather than by a shell."""
    def start():
        first = subprocess.Popen(["cat", data], stdout=subprocess.PIPE)
        second = subprocess.Popen(["cat"], stdin=first.stdout, stdout=subprocess.DEVNULL)
        first.stdout.close()
        return [first, second]
    return start


def bench_runs(bench):
    args = bench.args
    ks = [1, 2, 4, 8] if args.quick else [1, 2, 4, 8, 16, 32, 64]
    runs = args.runs or (3 if args.quick else 5)
    at = 32 if 32 in ks else ks[-1]
    for size in args.set_sizes:
        bench.heading("Many runs: K concurrent hashsift < FILE > /dev/null (%d lines, every other hash "
                      "known) and K concurrent cat FILE | cat > /dev/null; the server holds %s MD5 "
                      "hashes (its defaults); %d alternating runs" % (args.lines, endtoend.human(size), runs))
        server = bench.server(size)
        contenders = {"hashsift": hashsift_run(args.client, server.port, bench.input),
                      "floor": floor_run(bench.input)}
        rates = {(name, k): [] for name in contenders for k in ks}
        for r in range(runs):
            for i, k in enumerate(rotated(ks, r)):
                for name in rotated(list(contenders), r + i):
                    rates[name, k].append(k * args.lines / concurrent_walls(contenders[name], k))
            log("runs %s: round %d of %d done (%s)" % (endtoend.human(size), r + 1, runs, load_average()))
        median = {key: statistics.median(v) for key, v in rates.items()}
        print("%4s %32s %8s %32s %8s %15s" % ("K", "hashsift lines/s, all runs", "scaling",
                                              "floor lines/s, all runs", "scaling", "hashsift/floor"))
        for k in ks:
            print("%4d %32s %8.2f %32s %8.2f %15.2f"
                  % (k, spread(rates["hashsift", k]), median["hashsift", k] / median["hashsift", 1],
                     spread(rates["floor", k]), median["floor", k] / median["floor", 1],
                     median["hashsift", k] / median["floor", k]))
        ours = median["hashsift", at] / median["hashsift", 1]
        floor = median["floor", at] / median["floor", 1]
        print("scaling at %d (aggregate at %d / aggregate at 1): hashsift %.2f, floor %.2f; "
              "hashsift's / the floor's %.2f" % (at, at, ours, floor, ours / floor))
        bench.done(server)


# --- one client alone ------------------------------------------------------------------

def timed_run(starts):
    """Wall seconds and the CPU seconds of the processes started."""
    began = time.perf_counter()
    procs = starts()
    cpu = 0.0
    for p in procs:
        _, code, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(code)
        if p.returncode != 0:
            raise RuntimeError("%s exited with %d" % (" ".join(p.args), p.returncode))
        cpu += usage.ru_utime + usage.ru_stime
    return time.perf_counter() - began, cpu


def bench_alone(bench):
    args = bench.args
    runs = args.runs or (3 if args.quick else 9)
    for size in args.set_sizes:
        bench.heading("One client alone: one hashsift run of %d lines against a server holding %s MD5 "
                      "hashes, with the default -j and with -j 1, beside the floor; %d alternating runs"
                      % (args.lines, endtoend.human(size), runs))
        servers = {"default -j": bench.server(size), "-j 1": bench.server(size, ["-j", "1"])}
        rows = {name: {"wall": [], "server": [], "client": []} for name in ["floor", *servers]}
        for r in range(runs):
            for name in rotated(list(rows), r):
                if name == "floor":
                    wall, cpu = timed_run(floor_run(bench.input))
                    rows[name]["wall"].append(wall)
                    rows[name]["client"].append(cpu)
                    continue
                server = servers[name]
                before = server.cpu_seconds()
                wall, cpu = timed_run(hashsift_run(args.client, server.port, bench.input))
                # The lookup helpers spin for 2 ms after the last query: count that too.
                time.sleep(0.1)
                rows[name]["server"].append(server.cpu_seconds() - before)
                rows[name]["wall"].append(wall)
                rows[name]["client"].append(cpu)
        print("%-12s %28s %28s %26s" % ("", "wall s", "server CPU s", "client CPU s"))
        for name, row in rows.items():
            print("%-12s %28s %28s %26s" % (name, spread(row["wall"], "%.3f"),
                                            spread(row["server"], "%.2f") if row["server"] else "-",
                                            spread(row["client"], "%.3f")))
        median = {name: {k: statistics.median(v) for k, v in row.items() if v} for name, row in rows.items()}
        single = median["-j 1"]["server"]
        print("server CPU, default -j / -j 1: %s; wall / floor: default -j %.2f, -j 1 %.2f "
              "(CPU from /proc/PID/stat, in steps of %.0f ms)"
              % ("%.2f" % (median["default -j"]["server"] / single) if single else "n/a (-j 1 took 0)",
                 median["default -j"]["wall"] / median["floor"]["wall"],
                 median["-j 1"]["wall"] / median["floor"]["wall"], 1000 / CLOCK_TICKS))
        bench.done(*servers.values())


# --- connection burst ------------------------------------------------------------------

def bench_burst(bench):
    args = bench.args
    count = 1000 if args.quick else 10000
    runs = args.runs or (3 if args.quick else 5)
    size = bench.known_count if args.quick else 1000000
    bench.heading("Connection burst: %d connections opened within %g s against a fresh server holding %s "
                  "MD5 hashes (-c 20000), each timed from its connect() to the OK to its version line; "
                  "%d runs" % (count, args.spread, endtoend.human(size), runs))
    figures = collections.defaultdict(list)
    for r in range(runs):
        server = bench.server(size, ["-c", "20000"])
        swarm = Swarm(bench.tool("connection_swarm"), server.port, count, "burst", (args.spread, 10.0))
        found = re.search(r"opened (\d+) of \d+ in ([\d.]+) s; answered (\d+); unanswered (\d+); "
                          r"median ([\d.]+) p99 ([\d.]+) max ([\d.]+); within 2 s (\d+)", swarm.result)
        opened, within_s, answered, unanswered, med, p99, most, within = found.groups()
        clients = int(server.status()[3]) - 1
        swarm.close()
        server.wait_for_clients(0)
        print("run %d: %s; %s; the server counts %d clients%s"
              % (r + 1, swarm.result, load_average(), clients,
                 "; " + "; ".join(swarm.failures()) if swarm.failures() else ""))
        for name, value in (("opened", int(opened)), ("opened within ms", 1000 * float(within_s)),
                            ("answered", int(answered)), ("accepted (STATUS)", clients),
                            ("median ms to the OK", 1000 * float(med)), ("p99 ms", 1000 * float(p99)),
                            ("max ms", 1000 * float(most)), ("answered within 2 s", int(within))):
            figures[name].append(value)
        if swarm.limit_note:
            print("note: " + swarm.limit_note)
        server.stop()
        for line in server.log_summary():
            print("  " + line)
    for name, values in figures.items():
        print("%-22s %s" % (name, spread(values, "%.1f" if "ms" in name else "%.0f")))
    print("at the end: %s" % load_average(), flush=True)


# --- against the do-nothing peer -------------------------------------------------------

def bench_peer(bench):
    args = bench.args
    runs = args.runs or (3 if args.quick else 7)
    seconds = args.seconds or (1 if args.quick else 3)
    bench.heading("One connection, 4096-hash queries back to back (bench/lookup_load, half the hashes "
                  "known): a peer that does no lookup work and the server, %d alternating runs of %g s"
                  % (runs, seconds))
    targets = {"do-nothing peer": bench.null_peer()}
    pair_names = []  # (this server, the server before) of each set and -j
    for size in args.set_sizes:
        for jobs, options in (("default -j", []), ("-j 1", ["-j", "1"])):
            name = "server %s, %s" % (endtoend.human(size), jobs)
            targets[name] = bench.server(size, options)
            if args.before:
                before = "before %s, %s" % (endtoend.human(size), jobs)
                targets[before] = bench.server(size, options, args.before, "the server before")
                pair_names.append((name, before))
    rates = {name: [] for name in targets}
    for r in range(runs):
        for name in rotated(list(targets), r):
            rates[name].append(lookup_load(bench.tool("lookup_load"), targets[name].port, bench.known,
                                           seconds)[0])
        log("peer: round %d of %d done (%s)" % (r + 1, runs, load_average()))
    peer = statistics.median(rates["do-nothing peer"])
    print("%-26s %36s %10s %20s" % ("", "hashes/s", "of peer", "same-round ratios"))
    for name, values in rates.items():
        pairs = [v / p for v, p in zip(values, rates["do-nothing peer"])]
        print("%-26s %36s %10.2f %20s" % (name, spread(values), statistics.median(values) / peer,
                                          spread(pairs, "%.2f")))
    for name, before in pair_names:
        ratios = [a / b for a, b in zip(rates[name], rates[before])]
        print("%s / %s, same rounds: %s" % (name, before, spread(ratios, "%.2f")))
    bench.done(*targets.values())


BENCHMARKS = {"quiet": bench_quiet, "runs": bench_runs, "alone": bench_alone, "burst": bench_burst,
              "peer": bench_peer}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("benchmark", choices=[*BENCHMARKS, "all"])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="where the programs and the helpers are by default")
    parser.add_argument("--server", help="hashsift-server to measure (default BUILD/server/hashsift-server)")
    parser.add_argument("--client", help="hashsift to run (default BUILD/hashsift)")
    parser.add_argument("--tools", help="folder of lookup_load, connection_swarm, null_peer (default BUILD)")
    parser.add_argument("--data", help="where generated data is kept (default BUILD/bench-data)")
    parser.add_argument("--runs", type=int, help="alternating runs (defaults: quiet 9, runs 5, alone 9, "
                                                 "burst 5, peer 7)")
    parser.add_argument("--seconds", type=float, help="each lookup_load measurement (quiet 2, peer 3)")
    parser.add_argument("--spread", type=float, default=1.0,
                        help="burst: the seconds over which the connections are started (0: all at once)")
    parser.add_argument("--sets", default="1M,100M", help="held MD5 hashes for runs, alone and peer")
    parser.add_argument("--lines", type=endtoend.count_of, default=2000000)
    parser.add_argument("--before", help="peer: another build's hashsift-server, measured in the same rounds")
    parser.add_argument("--options", default="", help="more options for every server started ('--from-disk')")
    parser.add_argument("--quick", action="store_true",
                        help="200k lines, 100k held, smaller counts, 3 runs: to try the benchmark out")
    args = parser.parse_args()
    if args.quick:
        args.lines, args.sets = 200000, "100k"
    args.server = os.path.abspath(args.server or os.path.join(args.build, "server", "hashsift-server"))
    args.client = os.path.abspath(args.client or os.path.join(args.build, "hashsift"))
    args.tools = os.path.abspath(args.tools or args.build)
    args.data = os.path.abspath(args.data or os.path.join(args.build, "bench-data"))
    args.set_sizes = [endtoend.count_of(s) for s in args.sets.split(",")]
    if args.before:
        args.before = os.path.abspath(args.before)
    needed = [args.server, args.client] + [os.path.join(args.tools, t)
                                           for t in ("lookup_load", "connection_swarm", "null_peer")]
    for path in needed:
        if not os.path.exists(path):
            sys.exit("missing %s: build first (cmake -S . -B build && cmake --build build)" % path)
    bench = Bench(args)
    print("hashsift-server serving benchmarks; %s; %d cores; %s; client %s"
          % (time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), load_average(), args.client))
    print(raise_descriptor_limit(), flush=True)
    try:
        for name in BENCHMARKS if args.benchmark == "all" else [args.benchmark]:
            BENCHMARKS[name](bench)
    finally:
        shutil.rmtree(bench.scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
