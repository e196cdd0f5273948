#!/usr/bin/env bash
# Checks what `cmake --install` puts on a POSIX system, and with --package
# the Debian package: built by cpack, checked by lintian, installed with
# dpkg -i (as root, or through sudo; it must start nothing and make only the
# empty known set its settings name), its service run as the unit runs it
# (scripts/check-service.py: started, reloaded, stopped), then removed and
# purged, each leaving nothing behind but what dpkg keeps on purpose.
#   scripts/check-install.sh BUILD_DIR [--package]
# BUILD_DIR must be configured with -DCMAKE_INSTALL_PREFIX=/usr for --package.
set -euo pipefail
build=${1:?usage: check-install.sh BUILD_DIR [--package]}
package=${2:-}
fail() { echo "check-install: $*" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ "$prefix" = /usr ]; then etc=/etc var=/var; else etc=$prefix/etc var=$prefix/var; fi
# The known set the settings name, which the package makes.
known=$var/lib/hashsift/known.md5sums
expected=(
  "$etc/default/hashsift-server"
  "$prefix/bin/hashsift"
  "$prefix/lib/systemd/system/hashsift-server.service"
  "$prefix/sbin/hashsift-server"
  "$prefix/share/doc/hashsift/README.md"
  "$prefix/share/doc/hashsift/README.server.md"
  "$prefix/share/doc/hashsift/changelog.gz"
  "$prefix/share/doc/hashsift/copyright"
  "$prefix/share/man/man1/hashsift.1.gz"
  "$prefix/share/man/man8/hashsift-server.8.gz"
)
want=$(printf '%s\n' "${expected[@]}" | sort)

# Each page renders without a single warning, its footer naming the
# version the programs report.
check_pages() {
  local root=$1 page out version footer
  version=$("$root$prefix/sbin/hashsift-server" --version) || fail "hashsift-server --version failed"
  version=${version#hashsift-server }
  for page in share/man/man1/hashsift.1.gz share/man/man8/hashsift-server.8.gz; do
    out=$(zcat "$root$prefix/$page" | groff -mandoc -ww -z 2>&1)
    [ -z "$out" ] || fail "groff warns about $page: $out"
    footer=$(zcat "$root$prefix/$page" | groff -mandoc -Tascii -P-cbou 2>/dev/null | sed '/^$/d' | tail -n 1)
    [[ "$footer" == "hashsift $version "* ]] || fail "the footer of $page does not name version $version: $footer"
  done
}

# --- cmake --install into a DESTDIR ---------------------------------------
dest=$(mktemp -d "${TMPDIR:-/tmp}/hashsift-install.XXXXXX")
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" >/dev/null
got=$(cd "$dest" && find . -type f | sed 's/^\.//' | sort)
[ "$got" = "$want" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
check_pages "$dest"
unit="$dest$prefix/lib/systemd/system/hashsift-server.service"
grep -qx "ExecStart=$prefix/sbin/hashsift-server \$HASHSIFT_SERVER_OPTIONS \$HASHSIFT_SERVER_SOURCES" "$unit" ||
  fail "the unit does not start $prefix/sbin/hashsift-server"
grep -qx "EnvironmentFile=$etc/default/hashsift-server" "$unit" ||
  fail "the unit does not read $etc/default/hashsift-server"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "the unit does not reload with SIGHUP"
# The server tells systemd when it is ready, over an AF_UNIX socket.
grep -qx 'Type=notify' "$unit" || fail "the unit is not of Type=notify"
grep -Eqx 'RestrictAddressFamilies=(.* )?AF_UNIX( .*)?' "$unit" ||
  fail "the unit does not allow the AF_UNIX socket that systemd is told through"
grep -qx "HASHSIFT_SERVER_SOURCES=\"$known\"" "$dest$etc/default/hashsift-server" ||
  fail "the settings do not name the known set $known"
"$dest$prefix/sbin/hashsift-server" -h | grep -q '^Usage: hashsift-server' || fail "the installed server does not run"
# The README lies beside the server's README, installed as README.server.md:
# it names that one so, and its links to it lead there.
docs="$dest$prefix/share/doc/hashsift"
! grep -n 'server/README\.md' "$docs/README.md" || fail "the installed README names server/README.md"
links=$(grep -o '](README\.server\.md[#)]' "$docs/README.md" | wc -l)
[ "$links" -ge 2 ] || fail "the installed README has $links links to README.server.md"
[ -f "$docs/README.server.md" ] || fail "the installed README's links to README.server.md lead nowhere"
echo "check-install: cmake --install: ${#expected[@]} files as expected, manual pages render cleanly"

[ "$package" = --package ] || exit 0

# --- the Debian package -----------------------------------------------------
[ "$prefix" = /usr ] || fail "the package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr"
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
! dpkg-query -W hashsift >/dev/null 2>&1 || fail "a hashsift package is installed already; not touching it"
rm -f "$build"/hashsift_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/hashsift_*.deb)
# Two maintainer scripts: postinst makes the empty known set, postrm purges
# it; nothing is started or enabled.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar t | grep -E 'preinst|postinst|prerm|postrm' | sort | tr '\n' ' ' || true)
[ "$scripts" = "./postinst ./postrm " ] || fail "the package has other maintainer scripts: $scripts"
# No error, and no hardening tag even among the pedantic and informational ones.
report=$(lintian --fail-on error -I --pedantic --tag-display-limit 0 "$deb" 2>&1) ||
  fail "lintian reports errors:"$'\n'"$report"
! grep -q 'hardening-' <<<"$report" || fail "lintian finds the programs unhardened:"$'\n'"$report"
# Its dependencies are those of the libraries the server links (dpkg-shlibdeps).
depends=$(dpkg-deb -f "$deb" Depends)
for library in libsqlite3-0 zlib1g liblzma5 libzstd1 libbz2-1.0 libxxhash0; do
  grep -qE "(^|, )$library( |,|$)" <<<"$depends" || fail "the package does not depend on $library: $depends"
done

$sudo dpkg -i "$deb" >/dev/null
# A failed check must not leave the package installed.
trap '$sudo dpkg --purge hashsift >/dev/null 2>&1 || true; rm -rf "$dest"' EXIT
installed=$(dpkg -L hashsift | while read -r path; do [ -f "$path" ] && echo "$path"; done | sort)
[ "$installed" = "$want" ] || fail "the package holds other files:"$'\n'"$(diff <(echo "$want") <(echo "$installed"))"
check_pages ""
hashsift -h >/dev/null 2>&1 || fail "the installed client does not run"
hashsift-server -h | grep -q '^Usage: hashsift-server' || fail "the installed server does not run"
# Other servers may run on this machine (tests of other builds); only the
# installed program counts.
for pid in $(pgrep -x hashsift-server || true); do
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" != /usr/sbin/hashsift-server ] ||
    fail "installing the package started a server"
done
[ -z "$(find /etc/systemd/system -name 'hashsift-server*' 2>/dev/null)" ] ||
  fail "installing the package enabled the unit"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /usr/lib/systemd/system/hashsift-server.service ||
    fail "systemd-analyze finds fault with the unit"
  exposure=$(systemd-analyze security --offline=yes /usr/lib/systemd/system/hashsift-server.service 2>/dev/null |
             sed -n 's/.*Overall exposure level for [^:]*: //p')
  echo "check-install: systemd-analyze security: exposure $exposure"
fi

# The known set: empty, readable by the service's user, served as the unit
# serves it, never written over.
[ -f "$known" ] && [ ! -s "$known" ] || fail "the package did not make an empty $known"
[ "$(stat -c %a "$known" "${known%/*}" | tr '\n' ' ')" = "644 755 " ] ||
  fail "$known is not readable by every user: $(stat -c '%a %U %n' "$known" "${known%/*}")"
$sudo python3 "$(dirname "$0")/check-service.py" /usr/lib/systemd/system/hashsift-server.service ||
  fail "the installed service did not serve as its unit runs it"
echo "d41d8cd98f00b204e9800998ecf8427e  empty" | $sudo tee "$known" >/dev/null
$sudo dpkg -i "$deb" >/dev/null
[ "$(cat "$known")" = "d41d8cd98f00b204e9800998ecf8427e  empty" ] ||
  fail "installing again wrote over the known set"

$sudo dpkg -r hashsift >/dev/null
# Removal keeps the edited settings file (a conffile) and the known set;
# purging takes both, and the known set's folder.
left=$(for path in $want "$known"; do [ -e "$path" ] && echo "$path"; done || true)
[ "$left" = "/etc/default/hashsift-server"$'\n'"$known" ] || fail "after dpkg -r, left: $left"
$sudo dpkg --purge hashsift >/dev/null
left=$(for path in $want "$known" "${known%/*}"; do [ -e "$path" ] && echo "$path"; done || true)
[ -z "$left" ] || fail "after dpkg --purge, left: $left"
! dpkg-query -W hashsift >/dev/null 2>&1 || fail "dpkg still knows the package after --purge"
echo "check-install: $(basename "$deb"): lintian clean of errors and hardening tags, installed, served its empty known set" \
  "(started, reloaded, stopped), removed and purged cleanly"
