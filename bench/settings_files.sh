#!/usr/bin/env bash
# What becomes of the settings file when a write cannot finish, and when
# two processes use it at once.
#
#   bench/settings_files.sh [TALVO]     (default: build/bin/talvo)
#
# 1. A write that meets a full disk (files limited to 4 KiB with ulimit -f,
#    the size signal ignored so that the write fails as on a full disk):
#    the file's size before and after, and the tool's exit status and
#    message.
# 2. One process saving the language every 20 ms while another runs
#    `talvo settings` (which only reads) in a loop, for 3 s, three times:
#    in how many runs the [Ports] map was lost.
set -u
talvo=${1:-build/bin/talvo}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config
ini=$XDG_CONFIG_HOME/talvo/TALVO.INI
mkdir -p "$(dirname "$ini")"

sample() {
  {
    printf '[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM1\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\nBaudrate=19200\r\n'
    for i in $(seq 1 120); do printf '; note %03d: a line of the user that fills the file\r\n' "$i"; done
    printf '[Ports]\r\nCOM1=/dev/ttyUSB0\r\nCOM2=/dev/ttyUSB1\r\n'
  } > "$ini"
}

echo "== a write on a full disk"
sample
before=$(stat -c %s "$ini")
out=$( (trap '' XFSZ; ulimit -f 4; "$talvo" settings --language TALVOWIN.DE --persist) 2>&1)
rc=$?
after=$(stat -c %s "$ini")
ports=$(grep -c '^COM[12]=' "$ini")
echo "size before $before, after $after; [Ports] keys left: $ports of 2; exit status $rc"
echo "messages: $(echo "$out" | grep -i 'settings file\|tlv32225' | head -2 | tr '\n' ' ')"

echo "== a writer and a reader at once (3 runs of 3 s)"
lost=0
for run in 1 2 3; do
  sample
  end=$((SECONDS + 3))
  (while [ $SECONDS -lt $end ]; do
     "$talvo" settings --language TALVOWIN.DE --persist >/dev/null 2>&1
     sleep 0.02
     "$talvo" settings --language TALVOWIN.UK --persist >/dev/null 2>&1
     sleep 0.02
   done) &
  writer=$!
  while [ $SECONDS -lt $end ]; do "$talvo" settings >/dev/null 2>&1; done
  wait $writer
  if [ "$(grep -c '^COM[12]=' "$ini")" -ne 2 ]; then lost=$((lost + 1)); fi
done
echo "runs that lost the [Ports] map: $lost of 3"
