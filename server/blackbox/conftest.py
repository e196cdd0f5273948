import hashlib
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from server_harness import Server  # noqa: E402


def md5(data):
    return hashlib.md5(data).hexdigest()


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# The known set of the shared server: two hashes of each kind.
KNOWN = {
    "md5": [md5(b"alpha"), md5(b"beta")],
    "sha1": [sha1(b"alpha"), sha1(b"beta")],
    "sha256": [sha256(b"alpha"), sha256(b"beta")],
}
UNKNOWN = {
    "md5": md5(b"nobody"),
    "sha1": sha1(b"nobody"),
    "sha256": sha256(b"nobody"),
}


def write_hash_file(path, lines):
    path.write_text("".join(line + "\n" for line in lines))
    return path


@pytest.fixture(scope="module")
def known_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("known") / "known.sums"
    lines = []
    for kind, hashes in KNOWN.items():
        lines += [f"{h}  file-{kind}-{i}" for i, h in enumerate(hashes)]
    return write_hash_file(path, lines)


@pytest.fixture(scope="module")
def server(known_file):
    with Server([known_file]) as running:
        yield running
