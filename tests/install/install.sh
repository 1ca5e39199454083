#!/usr/bin/env bash
# The installed product, as an integrator gets it: cmake --install of a
# build into a temporary prefix (and once with DESTDIR), the tree moved
# elsewhere to show that it is relocatable, then
#  - the files, the library's soname and links, its exported names;
#  - the installed talvo against its emulator (run path, language files);
#  - the example built against the installed package with find_package and
#    with pkg-config, run against talvo-box on a pseudo-terminal, once with
#    every call succeeding and once with a refusal, whose text it prints.
#
#   install.sh SOURCE_DIR BUILD_DIR LIBDIR      (LIBDIR: the build's CMAKE_INSTALL_LIBDIR)
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
libdir=$3

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tlv-install.XXXXXX")
LINK=$WORK/com1
BOX_PID=""
. "$src/tests/support/box.sh"
trap 'box_stop; rm -rf "$WORK"' EXIT
fail() { echo "install: $*" >&2; exit 1; }

echo "== DESTDIR install below a prefix"
DESTDIR=$WORK/dest cmake --install "$build" --prefix /opt/tlv32225 >/dev/null
for f in "$libdir/libtlv32225.so.2.25" include/talvo.h bin/talvo; do
  [ -e "$WORK/dest/opt/tlv32225/$f" ] || fail "DESTDIR install lacks $f"
done

echo "== install into a prefix, then move the tree"
cmake --install "$build" --prefix "$WORK/first" >/dev/null
mv "$WORK/first" "$WORK/p"
P=$WORK/p
L=$P/$libdir

# Exactly the product: no static library, no test program.  (The Python
# package below lib/python3 is checked by the test python_installed.)
expected="bin/talvo bin/talvo-box include/talvo.h
$libdir/TALVOWIN.DE $libdir/TALVOWIN.UK
$libdir/cmake/tlv32225/tlv32225Config.cmake $libdir/cmake/tlv32225/tlv32225ConfigVersion.cmake
$libdir/cmake/tlv32225/tlv32225Targets.cmake
$libdir/libtlv32225.so $libdir/libtlv32225.so.2 $libdir/libtlv32225.so.2.25
$libdir/pkgconfig/tlv32225.pc share/man/man1/talvo-box.1.gz share/man/man1/talvo.1.gz"
got=$(cd "$P" && find . \( -type f -o -type l \) ! -path './share/doc/*' ! -path './lib/python3/*' ! -path './share/man/man3/*' \
        ! -name 'tlv32225Targets-*.cmake' |
      sed 's|^\./||' | sort)
want=$(echo $expected | tr ' ' '\n' | sort)
[ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got") >&2 || true; fail "installed files differ (< wanted, > got)"; }
for d in api.md box.md examples/supply.c examples/CMakeLists.txt LICENSE; do
  [ -f "$P/share/doc/tlv32225/$d" ] || fail "docs lack $d"
done
# The API's section 3 pages: the index, a page per family, a link per export.
[ -f "$P/share/man/man3/tlv32225.3tlv.gz" ] || fail "no tlv32225.3tlv.gz"
[ "$(readlink "$P/share/man/man3/Login.3tlv.gz")" = tlv32225-login.3tlv.gz ] || fail "Login.3tlv.gz is not a link to tlv32225-login.3tlv.gz"
# Section 3tlv, so that no page clashes with another package's of section 3.
clash=$(cd "$P/share/man/man3" && ls | grep -v '\.3tlv\.gz$' || true)
[ -z "$clash" ] || fail "pages in man3 outside section 3tlv: $clash"
# man finds them by the section: man 3tlv Login, man 3tlv tlv32225.
for page in Login tlv32225; do
  MANPATH=$P/share/man man -w 3tlv "$page" >/dev/null 2>&1 || fail "man 3tlv $page finds no page"
done
man3=$(cd "$P/share/man/man3" && ls | grep -vc '^tlv32225')
declared=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import exportlist; print(len(exportlist.read_header(sys.argv[2])))' \
  "$src/src/driver" "$src/include/talvo.h")
[ "$man3" = "$declared" ] || fail "$man3 export pages in man3 for $declared exports of talvo.h"
zcat "$P/share/man/man3/tlv32225-login.3tlv.gz" | grep -q '^\.SS GetLastTalvoError$' || fail "tlv32225-login(3tlv) lacks GetLastTalvoError"
zcat "$P/share/man/man3/tlv32225-login.3tlv.gz" | grep -q '^\.TH TLV32225-LOGIN 3tlv ' || fail "tlv32225-login's .TH is not of section 3tlv"

echo "== soname, links and exported names"
soname=$(readelf -d "$L/libtlv32225.so.2.25" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')
[ "$soname" = libtlv32225.so.2 ] || fail "soname is '$soname'"
[ "$(readlink "$L/libtlv32225.so.2")" = libtlv32225.so.2.25 ] || fail "libtlv32225.so.2 -> $(readlink "$L/libtlv32225.so.2")"
[ "$(readlink "$L/libtlv32225.so")" = libtlv32225.so.2 ] || fail "libtlv32225.so -> $(readlink "$L/libtlv32225.so")"
python3 "$src/tests/e2e/one-table.py" "$src" --header "$P/include/talvo.h" --so "$L/libtlv32225.so.2.25" --libraries-only
rpath=$(readelf -d "$P/bin/talvo" | sed -nE 's/.*\((RUNPATH|RPATH)\).*\[(.*)\]/\2/p')
case $rpath in '$ORIGIN/'*) ;; *) fail "talvo's run path is '$rpath'" ;; esac

export XDG_CONFIG_HOME=$WORK/config
echo "== the installed tool, with the library and language files of the moved tree"
out=$(env -u LD_LIBRARY_PATH "$P/bin/talvo" errors 205)
grep -q 'Nobody is logged in' <<<"$out" || fail "talvo errors 205 gave: $out"
out=$(env -u LD_LIBRARY_PATH "$P/bin/talvo" --emulate info)
grep -q 'TALVO BOX EMULATOR' <<<"$out" || fail "talvo --emulate info gave: $out"

echo "== the example with find_package"
cmake -S "$P/share/doc/tlv32225/examples" -B "$WORK/example" -DCMAKE_PREFIX_PATH="$P" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$WORK/example" >/dev/null
echo "== the example with pkg-config"
export PKG_CONFIG_PATH=$L/pkgconfig
pc_libdir=$(pkg-config --variable=libdir tlv32225)
[ "$(cd "$pc_libdir" && pwd -P)" = "$(cd "$L" && pwd -P)" ] || fail "pkg-config's libdir is $pc_libdir"
[ "$(pkg-config --modversion tlv32225)" = 2.25 ] || fail "pkg-config version $(pkg-config --modversion tlv32225)"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$src/examples/supply.c" -o "$WORK/supply-pc" $(pkg-config --cflags --libs tlv32225) \
   -Wl,-rpath,"$pc_libdir"

# A value outside the supply's range is refused before anything is sent
# (no box runs here: a program that tried would fail its login, status 1).
for program in "$WORK/example/supply" "$WORK/supply-pc"; do
  for bad in 300 256 -1 12abc "" 0x100 99999999999999999999; do
    status=0
    out=$("$program" "$bad" 2>&1) || status=$?
    [ "$status" = 2 ] || fail "$(basename "$program") $bad: status $status ($out), not 2"
    grep -qx "supply: the value is \"$bad\", not a number from 0 to 255" <<<"$out" ||
      fail "$(basename "$program") $bad: $out"
  done
done
echo "== the example refuses values outside 0 to 255"

box_private_settings  # the installed box writes its [Ports] entry
printf '[Settings]\nCOMPort=COM1\nBaudrate=19200\n' >"$BOX_SETTINGS"
BOX=$P/bin/talvo-box
for program in "$WORK/example/supply" "$WORK/supply-pc"; do
  echo "== $(basename "$program") against the emulator"
  BOX_OPTIONS=""
  box_start 19200
  out=$("$program" 77 2>&1) || fail "$program failed: $out"
  echo "$out"
  grep -q '^Box: "TALVO BOX EMULATOR" .*, driver 2.25$' <<<"$out" || fail "no identity"
  grep -q '^Supply set to 77$' <<<"$out" || fail "no supply"
  out=$("$program" 0xff 2>&1) || fail "$program 0xff failed: $out"
  grep -q '^Supply set to 255$' <<<"$out" || fail "the top of the range refused: $out"
  box_stop
  echo "== $(basename "$program") against a box that refuses the supply"
  BOX_OPTIONS="--refuse 42 --target 75"
  box_start 19200
  status=0
  out=$("$program" 2>&1) || status=$?
  echo "$out"
  [ "$status" = 1 ] || fail "exit status $status after a refusal"
  grep -q '^SetProgrammableVoltageSupply failed with error 42: .*42' <<<"$out" || fail "no refusal text"
  grep -q 'Supply set' <<<"$out" && fail "a refused supply reported as set"
  box_stop
done
echo "== install: all passed"
