#!/usr/bin/env bash
# A cabinet sharing its grid meter against forged frames of the group
# transport (tests/peers/raw_forge.py), sent from namespace 1 of netns.sh
# with the source MAC 00:00:00:00:00:01, lower than the cabinet's
# (00:11:22:33:44:66, in namespace 2 on 10.77.0.2). The site simulator runs
# in namespace 1 on 10.77.0.1 and records who polls its meter
# (--meter-peers). The site is the demo's with every channel on 10.77.0.1, a
# broadcast timeout of 3 s, and a second meter on the grid meter's channel
# (same slave, same template, child type "LOAD": not shared) so that the
# channel has an interval block that is not the shared meter's (block 1).
# The daemon runs without EMS logic (-c -u). On the real clock, loose bounds:
#   1. alone it polls the meter; broken frames (a bad sum, a bad length
#      byte, block 1, a block past the channel's, an L that is not the
#      block's, an unknown slave, another group's name, its own MAC) and a
#      whole one from a higher MAC leave it polling;
#   2. one whole frame of the meter's block from the lower MAC stops its
#      polls for a while, then, hearing no more, it polls again;
#   3. whole frames every 0.5 s keep it listening, their reading in its
#      tags; then only the broken ones come: none of their readings reaches
#      a tag, and it gives up listening and polls as if nothing came (more
#      than the timeout after the last whole frame);
#   4. a cabinet whose transport cannot open (-n names no interface) polls
#      its meter all the same, and sends no frame.
#
#   meter_sharing_forge_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/netns.sh"
source "$(dirname "$0")/meter_sharing_lib.sh"
use_ua_peers
started=$SECONDS

netns_up
netns_services 2
sim_ns="$ns1" sim_host="$ip1"
peers_log="$root/meter_peers.log"
forger_mac=00:00:00:00:00:01
higher_mac=00:11:22:33:44:77

forge() {
  ip netns exec "$ns1" /usr/bin/python3 "$here/tests/peers/raw_forge.py" send --iface "$veth1" \
    --src-mac "$forger_mac" --name "$chan" "$@" || fail "raw_forge.py $*"
}
ua() { ip netns exec "$ns2" node "$peers/ua_site_browse.js" --url "$url" --user admin --password "$password" "$@" \
  2>>"$root/node.err"; }

# The broken frames, each with a grid power of its own (501, 502, ...) so
# that one that reaches a tag says which it was.
broken=(
  "a bad sum|--bad-sum"
  "a bad length byte|--bad-length"
  "block 1, the other meter's|--index 1"
  "a block past the channel's|--index 7"
  "L of 40 with 40 data bytes|--data-len 40"
  "L of 44 with 44 data bytes|--data-len 44"
  "L of 40 with the 42 data bytes|--length 40"
  "an unknown slave|--slave 7"
  "another group's name|--name other-@CHAN@"
  "the cabinet's own MAC|--src-mac $mac2"
)
# Sends each broken frame $1 times, 0.1 s apart.
send_broken() {
  local i=0 entry args
  for entry in "${broken[@]}"; do
    i=$((i + 1))
    args="${entry#*|}"
    # shellcheck disable=SC2086
    forge ${args//@CHAN@/${chan#*-}} --meter ActivePower=$((500 + i)) --count "$1"
  done
}

# ---- the site ----------------------------------------------------------------------------------
site="$root/site"
sharing_site "$site" 3
python3 - "$cfg/device_config.json" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path).read()
grid = re.search(r'\{"channel": "[^"]*@METER_PORT@"[^}]*\}', text)
second = grid.group(0).replace('"no": "GRID_METER"', '"no": "LOAD_METER"').replace(
    '"name": "Grid meter"', '"name": "Load meter"').replace('"type": "GRID"', '"type": "LOAD"')
assert second != grid.group(0)
open(path, "w").write(text[:grid.end()] + ",\n        " + second + text[grid.end():])
PY
grep -q '"LOAD_METER"' "$cfg/device_config.json" || fail "the second meter was not added"
start_site_sim "$site" --meter-peers "$peers_log"
read -r meter_port _ <<<"$sim_ports"
chan="demo-$ip1:$meter_port"

daemon_ns="$ns2" daemon_if="$veth2" run_ua_daemon "$site" cabinet
pids+=("$pid")

# ---- 1. polling: broken frames and a higher MAC change nothing ---------------------------------
polled=""
for _ in $(seq 60); do
  polled="$(meter_seen first "$ip2" "$(calc "$(now) - 3")")"
  [ -n "$polled" ] && break
  sleep 0.5
done
[ -n "$polled" ] || fail "the lone cabinet never polled the meter"
echo "meter_sharing_forge: the cabinet polls $((SECONDS - started)) s after the start"
from="$(now)"
for _ in 1 2; do
  send_broken 3
  forge --src-mac "$higher_mac" --meter ActivePower=599 --count 3
done
sleep 2
to="$(now)"
gap="$(meter_seen gap "$ip2" "$from" "$to")"
holds "$gap <= 2.5" || fail "broken frames or a higher MAC stopped the polls for $gap s"

# ---- 2. one whole frame from the lower MAC stops the polls for a while -------------------------
sent="$(now)"
forge --meter ActivePower=600
stopped=""
for _ in $(seq 40); do
  stopped="$(meter_seen stop "$ip2" "$sent" now 2.5)"
  [ -n "$stopped" ] && break
  sleep 0.5
done
[ -n "$stopped" ] || fail "a whole frame from a lower MAC did not stop the polls"
holds "$stopped - $sent <= 3" || fail "the polls stopped $(calc "$stopped - $sent") s after the whole frame"
resumed=""
for _ in $(seq 40); do
  resumed="$(meter_seen first "$ip2" "$(calc "$stopped + 0.5")")"
  [ -n "$resumed" ] && break
  sleep 0.5
done
[ -n "$resumed" ] || fail "the cabinet did not poll again after the one whole frame"
echo "meter_sharing_forge: one whole frame held the polls for $(calc "$resumed - $stopped") s"

# ---- 3. listening: whole frames keep it, broken ones neither reach a tag nor keep it -----------
watch_tags "$url" GRID_METER.ActivePower,LOAD_METER.ActivePower 60
held_from="$(now)"
held_to="$(forge --meter ActivePower=777 --count 20 --interval 0.5 --times | tail -1)"
# Listening from the first frame's next poll on, for as long as frames came.
[ "$(meter_seen count "$ip2" "$(calc "$held_from + 2.5")" "$held_to")" = 0 ] ||
  fail "the cabinet polled while whole frames came every 0.5 s"
out="$(awk -v t="$held_from" '$1 >= t && $2 == "GRID_METER.ActivePower" && $3 == "Good" && $4 == 777 { print; exit }' "$watch")"
[ -n "$out" ] || fail "the shared reading (777) never reached GRID_METER.ActivePower: $(tail -2 "$watch")"
quiet_from="$(now)"
for _ in $(seq 4); do send_broken 2; done
quiet_to="$(now)"
first="$(meter_seen first "$ip2" "$quiet_from")"
[ -n "$first" ] || fail "the cabinet never gave up listening while only broken frames came"
after="$(calc "$first - $held_to")"
echo "meter_sharing_forge: with only broken frames coming the cabinet polls again $after s after the last whole one"
# More than the broadcast timeout (3 s) without an accepted frame, whatever else came.
holds "$after > 3 && $after <= 12" || fail "the cabinet polled again $after s after the last whole frame"
holds "$first < $quiet_to" || fail "the cabinet polled again only after the broken frames ended"
kill "$watcher" 2>/dev/null || true
bad="$(awk '$4 >= 501 && $4 <= 510 { print }' "$watch" | head -3)"
[ -z "$bad" ] || fail "a broken frame's reading reached a tag: $bad"
out="$(ua read GRID_METER.ActivePower)"
[ "$out" = "Good 40" ] || fail "the cabinet's own reading after listening: $out (the simulator's: 40)"

# ---- 4. no transport: it polls all the same ----------------------------------------------------
kill -TERM "$pid"
{ wait "$pid"; } 2>/dev/null || true
cap="$root/no_transport.txt"
ip netns exec "$ns1" tshark -n -i "$veth1" -f "ether proto 0x8110" -a duration:30 -T fields -e eth.src \
  >"$cap" 2>"$root/tshark.err" &
tshark_pid=$!
pids+=("$tshark_pid")
for _ in $(seq 100); do grep -q "Capturing on" "$root/tshark.err" && break; sleep 0.1; done
grep -q "Capturing on" "$root/tshark.err" || fail "tshark did not start capturing: $(cat "$root/tshark.err")"
from="$(now)"
daemon_ns="$ns2" daemon_if=vbt-none0 run_ua_daemon "$site" no_transport
pids+=("$pid")
first=""
for _ in $(seq 60); do
  first="$(meter_seen first "$ip2" "$from")"
  [ -n "$first" ] && break
  sleep 0.5
done
[ -n "$first" ] || fail "a cabinet without its transport never polled the meter"
echo "meter_sharing_forge: without its transport the cabinet polls $(calc "$first - $from") s after its start"
out="$(ua wait GRID_METER.ActivePower good 20)" || fail "no reading without the transport: $out"
[ "$out" = "Good 40" ] || fail "the reading without the transport: $out (the simulator's: 40)"
kill -INT "$tshark_pid" 2>/dev/null || true
{ wait "$tshark_pid"; } 2>/dev/null || true
[ ! -s "$cap" ] || fail "frames while the transport could not open: $(sort -u "$cap" | tr '\n' ' ')"
echo "meter_sharing_forge: ok ($((SECONDS - started)) s)"
