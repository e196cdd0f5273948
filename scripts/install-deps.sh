#!/usr/bin/env bash
# Installs what building and testing hashsift needs on a Debian machine: the
# Linux tool chain, the -dev package of each library the programs link
# (SQLite's: the server reads databases with it; zlib's, liblzma's, libzstd's
# and libbz2's: compressed sources; libxxhash's: the index's checksums),
# the tests' GoogleTest, pytest and zstd
# (the tool makes their zstd fixtures), clang with its sanitizer and libFuzzer
# runtimes (llvm brings the symbolizer that names the lines in a sanitizer
# report), and the mingw-w64 cross compiler and Wine for the Windows build
# (GoogleTest's sources come with the googletest package); for the install
# and package checks groff, dpkg-dev (dependencies of the package), lintian
# and systemd (systemd-analyze checks the unit; nothing is started),
# haproxy for the test of replicas behind a load balancer, and fio, the
# reference that bench/disk_sets.py measures the disk mode against.
set -euo pipefail
packages=(cmake g++ make libsqlite3-dev zlib1g-dev liblzma-dev libzstd-dev libbz2-dev libxxhash-dev
          libgtest-dev googletest python3-pytest ca-certificates zstd
          clang libclang-rt-dev llvm
          g++-mingw-w64-x86-64 wine64 wine
          groff-base dpkg-dev lintian systemd procps haproxy fio)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
