#!/usr/bin/env bash
# Our IEC 104 stations as Wireshark sees them: dumpcap records the loopback
# traffic while iec104_tests runs Iec104Peers.EveryTypeTheCodecBuildsGoesOutAsBuilt
# (the engine's client sends every command type to the scripted outstation,
# its server every monitoring type to the scripted master), then tshark
# decodes both connections as IEC 60870-5-104. No frame may be malformed, and
# every ASDU the test built (type, object count, SQ, cause, common address,
# recorded as test properties with the two ports) must be decoded as built.
#
#   iec104_tshark_test.sh <iec104_tests>
#
# Needs tshark, dumpcap (capturing on lo, so root) and python3.
set -euo pipefail
source "$(dirname "$0")/capture.sh"
tests="$1"
fail() {
  echo "FAIL: $*" >&2
  for f in dumpcap.err tests.out tshark.err; do
    [ -s "$tmp/$f" ] && { echo "--- $f" >&2; tail -20 "$tmp/$f" >&2; }
  done
  exit 1
}
for tool in tshark dumpcap python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/bootstrap installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d)
cap_pid=""
cleanup() {
  [ -n "$cap_pid" ] && kill -INT "$cap_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The test's ports are free ones it picks: record all loopback TCP and pick
# its two connections out afterwards.
cap="$tmp/cap.pcapng"
dumpcap -i lo -f "host 127.0.0.1 and tcp" -w "$cap" 2>"$tmp/dumpcap.err" &
cap_pid=$!
for _ in $(seq 100); do
  grep -q "Capturing on" "$tmp/dumpcap.err" && break
  kill -0 "$cap_pid" 2>/dev/null || fail "dumpcap ended before capturing"
  sleep 0.1
done
grep -q "Capturing on" "$tmp/dumpcap.err" || fail "dumpcap did not start capturing"

timeout 60 "$tests" --gtest_filter=Iec104Peers.EveryTypeTheCodecBuildsGoesOutAsBuilt \
  --gtest_output="xml:$tmp/result.xml" >"$tmp/tests.out" 2>&1 || fail "the test failed ($?)"

# Every frame written out before the capture is interrupted.
capture_settled "$tmp/dumpcap.err" || true
kill -INT "$cap_pid"
wait "$cap_pid" || fail "dumpcap exited with $?"
cap_pid=""

prop() { sed -n "s/.*<property name=\"$1\" value=\"\([^\"]*\)\".*/\1/p" "$tmp/result.xml"; }
client_port=$(prop iec104_port_client)
server_port=$(prop iec104_port_server)
[ -n "$client_port" ] && [ -n "$server_port" ] || fail "the test recorded no ports"
ports="tcp.port == $client_port || tcp.port == $server_port"
decode() {
  tshark -n -2 -r "$cap" -d "tcp.port==$client_port,iec60870_104" -d "tcp.port==$server_port,iec60870_104" \
    -o tcp.desegment_tcp_streams:TRUE "$@" 2>>"$tmp/tshark.err"
}

out=$(decode -Y "($ports) && (_ws.malformed || _ws.expert.severity >= error)") || fail "tshark filter on malformed frames"
[ -z "$out" ] || fail "malformed frames or errors:"$'\n'"$out"

# One line per decoded ASDU: type, object count, SQ, cause, common address.
decode -Y "($ports) && iec60870_asdu" -T fields -E occurrence=a -E aggregator='|' -e iec60870_asdu.typeid \
  -e iec60870_asdu.numix -e iec60870_asdu.sq -e iec60870_asdu.causetx -e iec60870_asdu.addr \
  >"$tmp/asdus.txt" || fail "tshark ASDU fields"
sed -n 's/.*<property name="iec104_asdu_[0-9]*" value="\([^"]*\)".*/\1/p' "$tmp/result.xml" >"$tmp/built.txt"
[ -s "$tmp/built.txt" ] || fail "the test recorded no ASDUs"

python3 - "$tmp/asdus.txt" "$tmp/built.txt" <<'EOF' || fail "ASDUs not decoded as built"
import collections
import sys

def flag(v):
    return "1" if v.lower() in ("1", "true") else "0"

decoded = collections.Counter()
for line in open(sys.argv[1]):
    cols = [c.split("|") for c in line.rstrip("\n").split("\t")]
    for t, n, sq, cause, ca in zip(*cols):
        decoded[(t, n, flag(sq), cause, ca)] += 1
built = collections.Counter(tuple(l.split()) for l in open(sys.argv[2]) if l.strip())
missing = built - decoded
for (t, n, sq, cause, ca), k in sorted(missing.items()):
    print("not decoded as built: type %s, %s objects, SQ %s, cause %s, common address %s (%d)"
          % (t, n, sq, cause, ca, k), file=sys.stderr)
if missing:
    print("decoded: %s" % sorted(decoded.items()), file=sys.stderr)
    sys.exit(1)
print("iec104_tshark: %d ASDUs decoded as built, %d types" % (sum(built.values()), len({b[0] for b in built})))
EOF
echo "iec104_tshark: ok ($(decode -Y "$ports" | wc -l) frames)"
