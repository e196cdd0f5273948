#!/usr/bin/env bash
# The main job on a fresh Debian machine: installs what the build needs, builds
# hashsift and hashsift-server (Release, without the tests) into build/,
# compiles this machine's
# package checksums into an index file, starts the server on a free local port
# serving that index, looks up every file under /usr/bin and shows those that
# no installed package accounts for. The lists and the index it writes stay in
# build/main-job/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# --- set-up -----------------------------------------------------------------
# The programs alone: the compiler, CMake and make, and the -dev package of
# each library they link (SQLite's, the compression libraries' and
# libxxhash's); not the tests' tools, as the build leaves the tests out
# (scripts/test.sh configures build/ with them again).
packages=(cmake g++ make libsqlite3-dev zlib1g-dev liblzma-dev libzstd-dev libbz2-dev libxxhash-dev coreutils findutils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! command -v apt-get >/dev/null; then
    echo "main-job: missing ${missing[*]} and no apt-get to install them" >&2
    exit 1
  fi
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "main-job: installing ${missing[*]}"
  # dpkg tells each package's unpacking and setting up on standard output,
  # hundreds of lines in all: they go to a log, shown if the install fails.
  # Errors and warnings (standard error) show as they come.
  apt_log=$(mktemp "${TMPDIR:-/tmp}/main-job-apt.XXXXXX")
  if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
         $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$apt_log"; then
    cat "$apt_log" >&2
    echo "main-job: installing ${missing[*]} failed; its output is above and in $apt_log" >&2
    exit 1
  fi
  rm -f "$apt_log"
fi

# --- build ------------------------------------------------------------------
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHASHSIFT_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target hashsift hashsift-server
client=$(find build -name hashsift -type f -perm -u+x | head -n 1)
server=$(find build -name hashsift-server -type f -perm -u+x | head -n 1)
if [ -z "$client" ] || [ -z "$server" ]; then
  echo "main-job: the build did not produce hashsift and hashsift-server" >&2
  exit 1
fi

out="$root/build/main-job"
mkdir -p "$out"

# --- the known set ------------------------------------------------------------
shopt -s nullglob
known_lists=(/var/lib/dpkg/info/*.md5sums)
shopt -u nullglob
if [ ${#known_lists[@]} -gt 0 ]; then
  echo "main-job: known set: ${#known_lists[@]} package checksum lists from /var/lib/dpkg/info"
  accounted="no installed package accounts for"
else
  known_lists=("$root/server/data/known.md5sums")
  echo "main-job: no package checksum lists here; known set: server/data/known.md5sums"
  accounted="not in the known set"
fi

# --- compile the index ----------------------------------------------------------
# Once compiled, the set is served as it lies in the file: the server starts at
# once however large the set. Each server reads the index into memory of its
# own, so a second server on it costs as much memory again (1640 MiB for
# 100 million MD5 hashes, bench/results.md); copying over or removing the file
# later changes nothing a running server answers until it reloads.
index="$out/known.idx"
"$server" -o "$index" "${known_lists[@]}" 2>"$out/index.log" || {
  echo "main-job: building the index failed:" >&2
  cat "$out/index.log" >&2
  exit 1
}
grep -E '^[^ ]+Z (loaded|wrote) ' "$out/index.log" | sed 's/^/main-job: /'

# --- start the server -------------------------------------------------------------
log="$out/server.log"
"$server" -a 127.0.0.1 -p 0 "$index" 2>"$log" &
server_pid=$!
stop_server() {
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" || echo "main-job: the server ended with status $?" >&2
  fi
}
trap stop_server EXIT

port=""
for _ in $(seq 1 600); do
  # Each log line starts with its time: "2026-01-31T12:34:56.789Z listening on ...".
  port=$(sed -n 's/^[^ ]*Z listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log")
  [ -n "$port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "main-job: the server did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "main-job: the server did not start listening within a minute" >&2
  exit 1
fi
grep -E '^[^ ]+Z loaded ' "$log" | sed 's/^/main-job: server /'
"$client" -s 127.0.0.1 -p "$port" -S

# --- hash /usr/bin and look it up ---------------------------------------------
# Regular files only: a link's target is hashed where it lives.
find /usr/bin -type f -print0 | sort -z | xargs -0 -r md5sum -- >"$out/usr-bin.md5" 2>"$out/md5sum.err" || true
"$client" -s 127.0.0.1 -p "$port" -K "$out/known.txt" -U "$out/unknown.txt" <"$out/usr-bin.md5"

total=$(wc -l <"$out/usr-bin.md5")
known=$(wc -l <"$out/known.txt")
unknown=$(wc -l <"$out/unknown.txt")
unreadable=$(grep -c . "$out/md5sum.err" || true)
note=""
[ "$unreadable" -gt 0 ] && note=" ($unreadable could not be read, see $out/md5sum.err)"

echo
echo "Files under /usr/bin $accounted:"
if [ "$unknown" -eq 0 ]; then
  echo "  (none)"
else
  # md5sum writes "HASH  NAME"; keep the name.
  cut -c 35- "$out/unknown.txt" | sed 's/^/  /'
fi
echo
echo "$total files hashed$note: $known known, $unknown unknown."
echo "Lists: $out/known.txt, $out/unknown.txt; server log: $log"

stop_server
trap - EXIT
grep -E '^[^ ]+Z (peer|stopping)' "$log" | tail -n 2 | sed 's/^/main-job: server /'
