#!/usr/bin/env bash
# Our OPC UA stack as Wireshark sees it: the node-opcua client runs its whole
# session of checks against the stack's test server while dumpcap records the
# loopback traffic, then tshark decodes the capture. Every frame must decode
# cleanly, the session's services must all show up, and the 5 MB ByteString
# call must come out as one message joined from many chunks in both
# directions.
#
#   opcua_tshark_test.sh <ua_test_server> <ua_peer_client.js>
#
# Needs tshark, dumpcap (capturing on lo, so root) and node.
set -euo pipefail
source "$(dirname "$0")/capture.sh"
server="$1"
client="$2"
fail() {
  echo "FAIL: $*" >&2
  for f in server.err dumpcap.err client.out client.err tshark.err; do
    [ -s "$tmp/$f" ] && { echo "--- $f" >&2; tail -20 "$tmp/$f" >&2; }
  done
  exit 1
}
for tool in tshark dumpcap node; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/bootstrap installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d)
srv_pid=""
cap_pid=""
cleanup() {
  [ -n "$cap_pid" ] && kill -INT "$cap_pid" 2>/dev/null || true
  [ -n "$srv_pid" ] && kill -TERM "$srv_pid" 2>/dev/null || true
  exec 3>&- || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The server stops when its standard input closes: it reads a fifo we hold
# open on fd 3 until the end.
mkfifo "$tmp/in"
exec 3<>"$tmp/in"
# Made here, not by the background job's redirection, which a loaded machine
# may run after the first look at it below.
: >"$tmp/server.out"
"$server" --port 0 <"$tmp/in" >"$tmp/server.out" 2>"$tmp/server.err" &
srv_pid=$!
port=""
for _ in $(seq 100); do
  port=$(awk '$1 == "LISTENING" { print $2; exit }' "$tmp/server.out")
  [ -n "$port" ] && break
  kill -0 "$srv_pid" 2>/dev/null || fail "ua_test_server ended before listening"
  sleep 0.1
done
[ -n "$port" ] || fail "ua_test_server did not print LISTENING"

# Only the server's loopback port. The 5 MB calls arrive in bursts of 64 KiB
# segments, more than the default capture buffer (2 MiB) holds: a lost segment
# would leave the rest of that TCP stream undecoded.
cap="$tmp/cap.pcapng"
dumpcap -i lo -B 64 -f "host 127.0.0.1 and tcp port $port" -w "$cap" 2>"$tmp/dumpcap.err" &
cap_pid=$!
for _ in $(seq 100); do
  grep -q "Capturing on" "$tmp/dumpcap.err" && break
  kill -0 "$cap_pid" 2>/dev/null || fail "dumpcap ended before capturing"
  sleep 0.1
done
grep -q "Capturing on" "$tmp/dumpcap.err" || fail "dumpcap did not start capturing"

timeout 60 node "$client" --url "opc.tcp://127.0.0.1:$port" --layout stack --user admin --password admin-pw \
  >"$tmp/client.out" 2>"$tmp/client.err" || fail "ua_peer_client.js exited with $?"
grep -q '^PASS call_5mb' "$tmp/client.out" || fail "the client did not pass call_5mb"

# Every frame written out before the capture is interrupted.
capture_settled "$tmp/dumpcap.err" || fail "dumpcap kept counting packets after the client ended"
kill -INT "$cap_pid"
wait "$cap_pid" || fail "dumpcap exited with $?"
cap_pid=""
dropped=$(sed -n "s/^Packets received\/dropped on interface .*: [0-9]*\/\([0-9]*\) .*/\1/p" "$tmp/dumpcap.err")
[ -n "$dropped" ] || fail "no packet counters from dumpcap"
[ "$dropped" = 0 ] || fail "dumpcap dropped $dropped packets"

# Two passes, so that every TCP segment knows the frame its message was
# joined in. The capture on lo sees the segments of a burst in the order the
# CPUs sent them, now and then not in sequence order: TCP puts them back in
# order before handing them on. The OPC UA dissector has no preference of its
# own: it always joins a message's chunks once TCP hands it whole chunks.
decode() {
  tshark -n -2 -r "$cap" -d "tcp.port==$port,opcua" -o tcp.desegment_tcp_streams:TRUE \
    -o tcp.reassemble_out_of_order:TRUE "$@" 2>>"$tmp/tshark.err"
}
decode >"$tmp/summary.txt" || fail "tshark could not read the capture"
[ -s "$tmp/summary.txt" ] || fail "tshark decoded no frames"
# Whole connections only: each one the client opened ends in the capture with
# a FIN from both sides.
opened=$(decode -Y 'tcp.flags.syn == 1 && tcp.flags.ack == 0' | wc -l) || fail "tshark filter on SYN"
closed=$(decode -Y 'tcp.flags.fin == 1' | wc -l) || fail "tshark filter on FIN"
[ "$opened" -gt 0 ] && [ "$closed" = $((2 * opened)) ] ||
  fail "capture incomplete: $opened connections opened, $closed FINs"
if grep -E 'Malformed|Exception' "$tmp/summary.txt" >&2; then fail "frames that do not decode"; fi

out=$(decode -Y '_ws.malformed || _ws.expert.severity >= error') || fail "tshark filter on malformed frames"
[ -z "$out" ] || fail "malformed frames or errors:"$'\n'"$out"

# Warnings of the malformed group too. The one this tshark always gives: it
# shows EnumValueType.Value (an Int64) through a field it declares as a 32-bit
# float, and says so on every EnumValues read, though the 8 bytes are right
# (DisplayName and Description after them decode).
decode -Y '_ws.expert' -T fields -E aggregator='|' -e frame.number -e _ws.expert.group -e _ws.expert.message \
  >"$tmp/expert.txt" || fail "tshark expert fields"
bad=$(awk -F'\t' '{
    n = split($2, g, "|"); split($3, m, "|")
    for (i = 1; i <= n; i++)
      if (g[i] == 117440512 && m[i] != "Trying to fetch a single-precision floating point number with length 8")
        print "frame " $1 ": " m[i]
  }' "$tmp/expert.txt")
[ -z "$bad" ] || fail "malformed warnings:"$'\n'"$bad"

# Every TCP byte belongs to a decoded OPC UA message: a segment without one
# would be a stream the dissector lost track of. Two kinds are left out:
# retransmissions (the kernel resends now and then on loopback too, when the
# receiver's window fills during the 5 MB calls) and segments captured out of
# order, which tshark joins without marking where.
filter='tcp.len > 0 && !opcua && !tcp.reassembled_in && !tcp.analysis.retransmission && !tcp.analysis.out_of_order'
out=$(decode -Y "$filter") ||
  fail "tshark filter on TCP payload"
[ -z "$out" ] || fail "TCP payload outside any OPC UA message:"$'\n'"$(head -5 <<<"$out")"

for msg in "Hello message" "Acknowledge message"; do
  grep -qF "$msg" "$tmp/summary.txt" || fail "no $msg in the decode"
done
for svc in OpenSecureChannel CreateSession ActivateSession Browse Read Write Call CloseSession; do
  for dir in Request Response; do
    grep -qw "$svc$dir" "$tmp/summary.txt" || fail "no $svc$dir in the decode"
  done
done

# The 5 MB call: one CallRequest and one CallResponse joined from several
# chunks, each over 5 MB once whole.
decode -Y 'opcua.fragment.count > 1' -T fields -e frame.number -e opcua.fragment.count \
  -e opcua.reassembled.length -e _ws.col.Info >"$tmp/joined.txt" || fail "tshark chunk fields"
for svc in CallRequest CallResponse; do
  awk -F'\t' -v svc="$svc" '$4 ~ ("Message: " svc " ") && $2 + 0 > 1 && $3 + 0 >= 5000000 { ok = 1 }
    END { exit !ok }' "$tmp/joined.txt" || fail "no $svc joined from chunks to over 5 MB:"$'\n'"$(cat "$tmp/joined.txt")"
done
awk -F'\t' '{ printf "opcua_tshark: frame %s: %s chunks, %s bytes: %s\n", $1, $2, $3, $4 }' "$tmp/joined.txt"
echo "opcua_tshark: ok ($(wc -l <"$tmp/summary.txt") frames)"
