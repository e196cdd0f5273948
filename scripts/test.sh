#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds hashsift for Linux and for Windows and
# runs every test: the Windows program and its unit tests run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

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
