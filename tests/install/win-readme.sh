#!/usr/bin/env bash
# The Windows zip's README.txt, its lines for building a program without
# the Windows SDK, run as written (clang, lld-link, llvm-dlltool; no Wine):
# they link the release's own test program against an import library of
# the export list, and the program imports the driver's exports by their
# plain names.  Its line with the SDK fails as it says, for lack of the
# SDK's C headers.
#
#   win-readme.sh SOURCE_DIR NATIVE_BUILD
set -euo pipefail
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
readme=$src/cmake/win32-README.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "win-readme: $*" >&2; exit 1; }
for t in clang lld-link llvm-dlltool; do command -v $t >/dev/null || fail "$t is not installed (scripts/install-deps)"; done
cp "$src/include/talvo.h" "$src/tests/install/msvc/kernel32.def" "$work/"
cp "$src/tests/install/msvc/supply.c" "$work/app.c"
cd "$work"
# The zip's import library, as README.txt says it was made.
made=$(grep -E '^ +llvm-dlltool .* -D tlv32225\.dll -l tlv32225\.lib$' "$readme") || fail "no llvm-dlltool line of tlv32225.lib"
cp "$build/generated/tlv32225.def" .
eval "$made"
lines=$(sed -n '/^Without the Windows SDK/,/^Both import libraries/p' "$readme" | grep -E '^    (llvm-dlltool|clang|lld-link) ' || true)
[ -n "$lines" ] && [ "$(wc -l <<<"$lines")" = 3 ] || fail "README.txt gives these lines without the SDK: $lines"
while IFS= read -r line; do
  echo "\$ ${line#    }"
  eval "$line" || fail "README.txt's line failed: $line"
done <<<"$lines"
[ -f app.exe ] || fail "no app.exe"
objdump=objdump
command -v i686-w64-mingw32-objdump >/dev/null 2>&1 && objdump=i686-w64-mingw32-objdump
imports=$("$objdump" -p app.exe)
grep -q 'DLL Name: tlv32225.dll' <<<"$imports" || fail "app.exe does not import tlv32225.dll"
grep -qE '^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+Login$' <<<"$imports" || fail "app.exe does not import Login by its plain name"
# With the SDK's line, a program of the C run-time needs the SDK.
sdk=$(grep -E '^ +clang --target=i686-pc-windows-msvc -I\. app\.c -fuse-ld=lld tlv32225\.lib$' "$readme") || fail "no clang line with the SDK"
cp "$src/examples/supply.c" app.c
out=$(eval "$sdk" 2>&1) && fail "the SDK's line linked without the SDK"
grep -qE "'[a-z]+\.h' file not found" <<<"$out" || fail "the SDK's line failed otherwise: $out"
grep -q "'stdio.h' file not found" "$readme" || fail "README.txt does not name the failure"
# The README's account of the zip names each program the zip holds (the
# list that tests/install/win-release.sh checks the folder against).
for exe in $(grep -E '^want\+?=' "$src/tests/install/win-release.sh" | grep -oE '[a-z0-9-]+\.exe'); do
  sed -n '/^For Windows, `cmake --build build-win32 --target dist`/,/^$/p' "$src/README.md" | grep -q "\`$exe\`" ||
    fail "README.md's list of the Windows zip leaves out $exe"
done
echo "README.txt's lines without the SDK link app.exe, which imports the driver by plain names"
