#!/usr/bin/python3
"""hashsift end to end, side by side with the floor and the alternatives.

The input is md5sum-style: 2 million lines of "HASH  NAME" with names of 42
characters (77 bytes a line for MD5), every other hash known to the server.
The server holds 1 million known hashes (those) or 100 million (those and 99
million others), loaded from an index made with hashsift-server -o. The same
shape with SHA-256 hashes is measured beside it. Each contender runs in turn,
alternating (every other round in reverse order), several times; the table gives medians and min-max, the ratios
are taken from the medians.

Then: the client's peak memory from 1 to 10 million lines, the server's
answer time for one 4096-hash query, and where the client and the server
spend their cycles during one run (perf, when it is there).

    bench/run.py [--runs 5] [--sets md5:1M,md5:100M,sha256:1M] [--lines 2000000]
                 [--build build] [--data build/bench-data] [--quick] [--no-profile]
                 [--before OTHER-BUILD] [--no-alternatives]

With --before, another build's client (an older commit's, say) runs in the
same rounds, in default mode, with -K/-U and into a pipe, beside this
build's, and the ratios of each pair are given. Every run that writes files
writes new ones.

Generated data is kept in --data for the next run (the 100 million set takes
a few minutes to make and 1.7 GB).
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIGESTS = {"md5": hashlib.md5, "sha256": hashlib.sha256}
BATCH = 4096


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def count_of(text):
    """"1M" -> 1000000, "100k" -> 100000, "5000" -> 5000."""
    scale = {"k": 1000, "M": 1000000}.get(text[-1], 1)
    return int(text[:-1] if scale > 1 else text) * scale


def human(count):
    return "%dM" % (count // 1000000) if count >= 1000000 else "%dk" % (count // 1000)


def make_input(folder, kind, lines):
    """The input file and the list of its known hashes (every other one)."""
    data = os.path.join(folder, "%s-input-%d.txt" % (kind, lines))
    known = os.path.join(folder, "%s-known-%d.txt" % (kind, lines))
    if os.path.exists(data) and os.path.exists(known):
        return data, known
    log("generating %d %s lines..." % (lines, kind))
    digest = DIGESTS[kind]
    with open(data + ".tmp", "w") as out, open(known + ".tmp", "w") as kout:
        for start in range(0, lines, 100000):
            chunk, kchunk = [], []
            for i in range(start, min(lines, start + 100000)):
                h = digest(b"%d" % i).hexdigest()
                chunk.append("%s  /evidence/home/user/docs/photo_%07d.jpg\n" % (h, i))
                if i % 2 == 0:
                    kchunk.append("%s  /known/file_%d\n" % (h, i))
            out.write("".join(chunk))
            kout.write("".join(kchunk))
    os.rename(data + ".tmp", data)
    os.rename(known + ".tmp", known)
    return data, known


def make_index(server_binary, folder, kind, known_list, known_count, total):
    """An index of the input's known hashes and random others, total in all."""
    index = os.path.join(folder, "%s-%s.idx" % (kind, human(total)))
    if os.path.exists(index):
        return index
    sources = [known_list]
    filler = os.path.join(folder, "%s-filler.txt" % kind)
    if total > known_count:
        log("writing %d random %s hashes..." % (total - known_count, kind))
        size = DIGESTS[kind]().digest_size
        rng = random.Random(1)
        with open(filler, "w") as out:
            for at in range(0, total - known_count, 1000000):
                n = min(1000000, total - known_count - at)
                raw = rng.randbytes(n * size).hex()
                width = 2 * size
                out.write("\n".join(raw[i:i + width] for i in range(0, n * width, width)) + "\n")
        sources.append(filler)
    log("building %s..." % index)
    subprocess.run([server_binary, "-o", index + ".tmp", *sources], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.rename(index + ".tmp", index)
    if os.path.exists(filler):
        os.unlink(filler)
    return index


class Server:
    def __init__(self, binary, sources, options=()):
        self.proc = subprocess.Popen([binary, "-p", "0", "-t", "3600", *options, *sources],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.log = []
        for line in self.proc.stderr:
            self.log.append(line.rstrip("\n"))
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if found:
                self.port = int(found.group(1))
                return
        raise RuntimeError("server did not start:\n" + "\n".join(self.log))

    def stop(self):
        self.proc.terminate()
        self.proc.communicate(timeout=60)


class Timing:
    """Wall, user and system seconds and peak RSS (KiB) of one command.

    GNU time runs the program itself: rusage seen from Python would count the
    interpreter's forked image before the exec.
    """

    def __init__(self, argv, input_path=None):
        with tempfile.NamedTemporaryFile("r", prefix="hashsift-bench-") as report, \
                open(input_path or os.devnull, "rb") as stdin:
            start = time.perf_counter()
            code = subprocess.call(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name, *argv],
                                   stdin=stdin, stdout=subprocess.DEVNULL)
            self.wall = time.perf_counter() - start
            if code != 0:
                raise RuntimeError("%s exited with %d" % (" ".join(argv), code))
            user, system, peak = report.read().split()[-3:]
        self.user, self.system, self.peak_kib = float(user), float(system), int(peak)


def shell(command):
    return ["bash", "-c", "LC_ALL=C " + command]


class FreshOutputs:
    """New output files for every run. Writing over the last run's files
    would cost each run the file system's discarding of their old blocks
    (17 to 33 ms a file when truncated here) and its write-back of them (5
    to 27 ms when closed), on both sides of a ratio; the files of the run
    before are removed between runs, outside the timing."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.count = 0
        self.last = []

    def names(self, *stems):
        for path in self.last:
            if os.path.exists(path):
                os.unlink(path)
        self.count += 1
        self.last = [os.path.join(self.scratch, "%s-%d" % (stem, self.count)) for stem in stems]
        return self.last


def contenders(client, data, known_list, scratch, alternatives, before=None):
    outputs = FreshOutputs(scratch)

    def piped(command, extra=()):
        return lambda: Timing(command + list(extra), input_path=data)

    def into_files(command):
        def run():
            known, unknown = outputs.names("known", "unknown")
            return Timing(command + ["-K", known, "-U", unknown], input_path=data)
        return run

    def floor_into_file():
        (out,) = outputs.names("out")
        return Timing(shell("cat '%s' | cat > '%s'" % (data, out)))

    def through_a_pipe(command):
        words = " ".join("'%s'" % word for word in command)
        return lambda: Timing(shell("%s < '%s' | cat > /dev/null" % (words, data)))

    runs = [
        ("floor: cat | cat", lambda: Timing(shell("cat '%s' | cat > /dev/null" % data))),
        ("hashsift", piped(client)),
        ("floor: cat | cat > OUT", floor_into_file),
        ("hashsift -K -U", into_files(client)),
    ]
    if before:
        # The build compared with, in the same rounds: its ratios are paired.
        runs[2:2] = [("before: hashsift", piped(before))]
        runs += [("before: hashsift -K -U", into_files(before)),
                 ("hashsift | cat", through_a_pipe(client)),
                 ("before: hashsift | cat", through_a_pipe(before))]
    if alternatives:
        runs += [
            ("awk hash join", lambda: Timing(shell("awk 'NR==FNR{k[$1];next} !($1 in k)' '%s' '%s' > /dev/null"
                                                   % (known_list, data)))),
            ("sort + join -v1", lambda: Timing(shell("join -v1 <(sort -k1,1 '%s') <(sort -k1,1 '%s') > /dev/null"
                                                     % (data, known_list)))),
        ]
    return runs


def bench_set(args, client, data, known_list, scratch, alternatives, before=None):
    runs = contenders(client, data, known_list, scratch, alternatives, before)
    timings = {name: [] for name, _ in runs}
    for round_number in range(args.runs):
        # Every other round in reverse, so that no contender always runs
        # right after the same other one.
        for name, go in runs if round_number % 2 == 0 else runs[::-1]:
            timings[name].append(go())
    return timings


def median(timings, field="wall"):
    return statistics.median(getattr(t, field) for t in timings)


def print_table(title, size_bytes, lines, timings):
    print("\n%s" % title)
    print("%-24s %9s %17s %7s %11s %9s %9s" % ("", "median s", "min-max s", "MB/s", "lines/s",
                                              "user s", "sys s"))
    for name, runs in timings.items():
        walls = [t.wall for t in runs]
        wall = median(runs)
        print("%-24s %9.3f %8.3f-%-8.3f %7.0f %11.0f %9.3f %9.3f"
              % (name, wall, min(walls), max(walls), size_bytes / 1e6 / wall, lines / wall,
                 median(runs, "user"), median(runs, "system")))
    walls = {name: median(runs) for name, runs in timings.items()}

    def ratio(name, floor):
        """The ratio of the medians, and the spread of the ratios round by round."""
        rounds = [a.wall / b.wall for a, b in zip(timings[name], timings[floor])]
        return "%.2f (%.2f-%.2f)" % (walls[name] / walls[floor], min(rounds), max(rounds))

    print("ratios (of the medians; min-max of the rounds' own):")
    print("    hashsift / floor %s; hashsift -K -U / floor to a file %s"
          % (ratio("hashsift", "floor: cat | cat"), ratio("hashsift -K -U", "floor: cat | cat > OUT")))
    if "before: hashsift" in walls:
        print("    before: hashsift / floor %s; before: hashsift -K -U / floor to a file %s"
              % (ratio("before: hashsift", "floor: cat | cat"),
                 ratio("before: hashsift -K -U", "floor: cat | cat > OUT")))
        print("    hashsift / before %s; -K -U / before %s; hashsift | cat / before %s"
              % (ratio("hashsift", "before: hashsift"), ratio("hashsift -K -U", "before: hashsift -K -U"),
                 ratio("hashsift | cat", "before: hashsift | cat")))
    if "awk hash join" in walls:
        print("        awk hash join / hashsift %.1f; sort + join / hashsift %.1f"
              % (walls["awk hash join"] / walls["hashsift"], walls["sort + join -v1"] / walls["hashsift"]))


def peak_memory(client, data, lines_in_file, scratch):
    """Peak RSS of hashsift from 1 to 10 million lines (the input file
    repeated), in its default mode and with -K/-U."""
    files = [os.path.join(scratch, "peak-known"), os.path.join(scratch, "peak-unknown")]
    for title, options in (("", []), (" with -K -U", ["-K", files[0], "-U", files[1]])):
        rows = []
        for lines in (1000000, 10000000):
            copies = -(-lines // lines_in_file)
            # Measured on hashsift alone: GNU time runs it at the end of the pipeline.
            command = "cat %s | head -n %d | /usr/bin/time -f %%M -o '%s' %s" % (
                " ".join(["'%s'" % data] * copies), lines, data + ".rss",
                " ".join("'%s'" % word for word in client + options))
            subprocess.run(shell(command), check=True, stdout=subprocess.DEVNULL)
            with open(data + ".rss") as f:
                rows.append((lines, int(f.read().split()[-1])))
            os.unlink(data + ".rss")
            for path in files:
                if os.path.exists(path):
                    os.unlink(path)
        print("client peak memory%s: " % title + ", ".join("%.1f MiB at %s lines" % (kib / 1024, human(lines))
                                                          for lines, kib in rows))


def answer_time(load_tool, port, known_list):
    """Microseconds per 4096-hash query, from send to reply, for a ready-made client."""
    out = subprocess.run([load_tool, str(port), known_list, "2"], capture_output=True, text=True,
                         check=True).stdout
    rate = float(out.split()[0])
    return BATCH / rate * 1e6, rate


def profile_summary(client, data, server, title, top=8, client_options=()):
    """The hottest functions of the client and of the server during one run."""
    if shutil.which("perf") is None:
        print("profile: perf is not installed")
        return
    folder = tempfile.mkdtemp(prefix="hashsift-perf-")
    try:
        server_data = os.path.join(folder, "server.data")
        client_data = os.path.join(folder, "client.data")
        watcher = subprocess.Popen(["perf", "record", "-q", "-F", "4999", "-o", server_data,
                                    "-p", str(server.proc.pid)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        with open(data, "rb") as stdin:
            subprocess.run(["perf", "record", "-q", "-F", "4999", "-o", client_data, *client,
                            *client_options],
                           stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        watcher.send_signal(2)
        watcher.wait(timeout=60)
        for who, path in (("client", client_data), ("server", server_data)):
            report = subprocess.run(["perf", "report", "-i", path, "--stdio", "--no-children",
                                     "--sort", "symbol", "--percent-limit", "1.5"],
                                    capture_output=True, text=True).stdout
            rows = [re.sub(r"(\s+-)+$", "", line.strip()) for line in report.splitlines()
                    if line.strip() and not line.startswith("#")]
            print("profile, %s, %s (share of its samples):" % (title, who))
            for row in rows[:top]:
                print("    " + row)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sets", default="md5:1M,md5:100M,sha256:1M",
                        help="kind:known-hashes, comma-separated")
    parser.add_argument("--lines", type=count_of, default=2000000)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default=None, help="where generated data is kept")
    parser.add_argument("--quick", action="store_true", help="200k lines, 100k known, 3 runs")
    parser.add_argument("--no-profile", action="store_true")
    parser.add_argument("--no-alternatives", action="store_true", help="leave out awk and sort + join")
    parser.add_argument("--before", default=None,
                        help="another build folder whose client runs in the same rounds")
    args = parser.parse_args()
    if args.quick:
        args.lines, args.sets, args.runs = 200000, "md5:100k", 3
    client_binary = os.path.join(args.build, "hashsift")
    server_binary = os.path.join(args.build, "server", "hashsift-server")
    load_tool = os.path.join(args.build, "lookup_load")
    for binary in (client_binary, server_binary, load_tool):
        if not os.path.exists(binary):
            sys.exit("missing %s: build first (cmake -S . -B build && cmake --build build)" % binary)
    folder = args.data or os.path.join(args.build, "bench-data")
    os.makedirs(folder, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="hashsift-bench-out-")
    print("hashsift end to end: %d runs each, alternating; %s; %d cores"
          % (args.runs, time.strftime("%Y-%m-%d %H:%M"), os.cpu_count()))
    try:
        for item in args.sets.split(","):
            kind, total = item.split(":")
            total = count_of(total)
            data, known_list = make_input(folder, kind, args.lines)
            index = make_index(server_binary, folder, kind, known_list, (args.lines + 1) // 2, total)
            first_of_kind = item == next(s for s in args.sets.split(",") if s.startswith(kind + ":"))
            server = Server(server_binary, [index])
            try:
                client = [client_binary, "-s", "127.0.0.1", "-p", str(server.port)]
                alternatives = (first_of_kind and kind == "md5" and total <= 1000000
                                and not args.no_alternatives)
                before = None
                if args.before:
                    before = [os.path.join(args.before, "hashsift"), *client[1:]]
                timings = bench_set(args, client, data, known_list, scratch, alternatives, before)
                print_table("%s input, %d lines (%.0f MB); the server holds %s %s hashes"
                            % (kind, args.lines, os.path.getsize(data) / 1e6, human(total), kind),
                            os.path.getsize(data), args.lines, timings)
                micros, rate = answer_time(load_tool, server.port, known_list)
                print("server answer time: %.0f us per %d-hash query (%.1fM hashes/s, send to reply)"
                      % (micros, BATCH, rate / 1e6))
                if first_of_kind and kind == "md5":
                    peak_memory(client, data, args.lines, scratch)
                if not args.no_profile:
                    profile_summary(client, data, server, "%s, %s known" % (kind, human(total)))
                    files = [os.path.join(scratch, "profiled-known"), os.path.join(scratch, "profiled-unknown")]
                    profile_summary(client, data, server, "%s, %s known, -K -U" % (kind, human(total)),
                                    client_options=["-K", files[0], "-U", files[1]])
                    for path in files:
                        os.unlink(path)
            finally:
                server.stop()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
