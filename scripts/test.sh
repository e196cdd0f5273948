#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds hashsift for Linux and for Windows and
# runs every test: again on a build with AddressSanitizer and UBSan, where each
# fuzz target also runs for HASHSIFT_FUZZ_SECONDS (30 unless set); the Windows
# program and its unit tests run under Wine. It also checks the Debian
# package by installing and removing it (as root, or through sudo): run it on
# a machine of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

# The prefix /usr, so that the Debian package below can be made from this build;
# the tests named, as scripts/main-job.sh leaves them out of build/.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DHASHSIFT_BUILD_TESTS=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# The Debian package: built, checked, installed, removed and purged.
package_started=$SECONDS
bash scripts/check-install.sh build --package
echo "Debian package: $((SECONDS - package_started)) s"

# Every sanitizer report goes to a file of its own, so that a report from any
# process fails the run, even one whose exit status no test looks at.
sanitizer_started=$SECONDS
CC=clang CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHASHSIFT_SANITIZE=ON -DHASHSIFT_FUZZ=ON -DHASHSIFT_FUZZ_SECONDS="${HASHSIFT_FUZZ_SECONDS:-30}"
cmake --build build-sanitize -j"$jobs"
reports="$(mktemp -d "${TMPDIR:-/tmp}/hashsift-sanitizer.XXXXXX")"
sanitized_status=0
HASHSIFT_SANITIZED=1 ASAN_OPTIONS="log_path=$reports/asan" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1" \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs" || sanitized_status=$?
if [ -n "$(ls -A "$reports")" ]; then
  cat "$reports"/* >&2
  echo "sanitizer reports: see above" >&2
  exit 1
fi
rm -rf "$reports"
[ "$sanitized_status" -eq 0 ] || exit "$sanitized_status"
echo "Sanitizer build, its tests and fuzzing: $((SECONDS - sanitizer_started)) s"

cmake -S . -B build-win -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake"
cmake --build build-win -j"$jobs"

# A throw-away Wine prefix with a server that stays up between processes: each
# start then costs a few hundredths of a second instead of more than half a
# second, and a run whose standard error is captured does not wait for a
# lingering server to let go of it. Wine's debugger is kept out so that a crash
# fails its test instead of passing as exit 0.
wine_started=$SECONDS
export WINEPREFIX
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/hashsift-wine.XXXXXX")"
export WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d
# Wine turns a Windows file name into the locale's bytes, so names beyond
# ASCII (the Unicode tests) need a UTF-8 locale; a fresh machine may have
# none set.
export LC_ALL=C.UTF-8
stop_wine() {
  /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1

ctest --test-dir build-win --output-on-failure -j"$jobs"
echo "Wine prefix and Windows tests: $((SECONDS - wine_started)) s"

# The release: a ZIP with the program and the README.
(cd build-win && cpack -G ZIP)
package="$(ls build-win/hashsift-*-Windows-x86_64.zip)"
contents="$(cmake -E tar tf "$package" | sort | tr '\n' ' ')"
if [ "$contents" != "README.md hashsift.exe " ]; then
  echo "unexpected contents of $package: $contents" >&2
  exit 1
fi
echo "Windows release: $package"
