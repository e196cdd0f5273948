"""The real hashsift client against the real hashsift-server: the run helper
and the input corpus the end-to-end cases share.

HASHSIFT_CLIENT and HASHSIFT_SERVER name the two binaries. The server side
of the harness is shared with the server's own black-box suite.
"""

import hashlib
import os
import subprocess

CLIENT = os.environ.get("HASHSIFT_CLIENT", "hashsift")
RUN_TIMEOUT = 120
DIGESTS = [hashlib.md5, hashlib.sha1, hashlib.sha256]


def run_client(server, args=(), stdin=b"", cwd=None):
    """Runs hashsift against server: (exit code, stdout, stderr)."""
    proc = subprocess.run(
        [CLIENT, "-s", "127.0.0.1", "-p", str(server.port), *args],
        input=stdin, capture_output=True, cwd=cwd, timeout=RUN_TIMEOUT)
    return proc.returncode, proc.stdout, proc.stderr


class Corpus:
    """An input of md5sum-style lines of mixed kinds, and which are known.

    Every line has its own content, hashed with MD5, SHA-1 or SHA-256 in
    turn; some hashes are written in upper case; two of every five are in
    the known set. A few lines the client must pass over are mixed in.
    """

    def __init__(self, count, seed):
        self.hash_lines = []
        self.known_lines = []
        self.unknown_lines = []
        known_hashes = []
        noise = ["# not a hash", "", "deadbeef  too short", "x" * 32 + "  not hex"]
        lines = []
        for i in range(count):
            digest = DIGESTS[(i + seed) % 3](f"content {seed} {i}".encode()).hexdigest()
            written = digest.upper() if i % 7 == 3 else digest
            line = f"{written}  dir {seed}/file {i}.bin"
            lines.append(line)
            self.hash_lines.append(line)
            if i % 5 in (0, 2):
                known_hashes.append(digest)
                self.known_lines.append(line)
            else:
                self.unknown_lines.append(line)
            if i % 1000 == 999:
                lines.append(noise[(i // 1000) % len(noise)])
        self.stdin = "".join(line + "\n" for line in lines).encode()
        self.known_hashes = known_hashes

    @staticmethod
    def expected(lines):
        return "".join(line + "\n" for line in lines).encode()

    def write_known_set(self, path):
        path.write_text("".join(f"{h}  somewhere/else\n" for h in self.known_hashes))
        return path
