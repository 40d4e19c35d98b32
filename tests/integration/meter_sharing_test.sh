#!/usr/bin/env bash
# Two cabinets of one group wired to one grid meter share its readings over
# the raw-Ethernet group transport, each in a network namespace of its own
# (netns.sh): cabinet 1 on 10.77.0.1, cabinet 2 on 10.77.0.2 of the first
# veth pair, and the group transport on a second pair of its own, link1 with
# MAC 00:11:22:33:44:55 and link2 with MAC ...:66 (-n), so that the test
# cuts the group's segment and leaves the meter's line alone. The site
# simulator runs in namespace 1 on 10.77.0.1 and records which client polls
# its meter (--meter-peers); both cabinets have the demo site with every
# channel on 10.77.0.1, a broadcast timeout of 5 s and an offline interval
# of 3 s for the meter (the shortest a device takes), and run without EMS
# logic (-c -u). On the real clock with loose bounds:
#   1. with the group's segment cut, each cabinet listens in vain and polls
#      the meter itself; once the segment is back, cabinet 2 hears the lower
#      MAC and stops, and from then on only cabinet 1 polls; cabinet 2's
#      meter tags follow a load the test changes in the simulator;
#   2. tshark in namespace 2 sees cabinet 1's frames as the transport
#      builds them (broadcast, EtherType 0x8110, 57 + N + P bytes, the
#      meter's block with the reading the simulator has) and none from
#      cabinet 2;
#   3. cabinet 1 killed (SIGKILL): cabinet 2 marks the meter offline
#      ("Online" 0), then polls it itself once its timeout has passed, and
#      the meter is online again;
#   4. alone, cabinet 2 keeps polling and broadcasts the meter's block.
#
#   meter_sharing_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
# The MACs of the group transport are link1's and link2's; the IP pair's are others.
mac1=00:11:22:33:45:01 mac2=00:11:22:33:45:02
source "$(dirname "$0")/netns.sh"
source "$(dirname "$0")/meter_sharing_lib.sh"
use_ua_peers
command -v tshark >/dev/null || fail "tshark is not installed (scripts/bootstrap installs it)"
started=$SECONDS

netns_up
tmac1=00:11:22:33:44:55 tmac2=00:11:22:33:44:66
netns_link "$tmac1" "$tmac2"
netns_services 1
netns_services 2
sim_ns="$ns1" sim_host="$ip1"
peers_log="$root/meter_peers.log"
forge="$here/tests/peers/raw_forge.py"

# Waits up to $1 seconds until the last $2 seconds hold at least 3 meter
# requests from $3 and none from $4; then sets settled (the end of that span).
wait_only_poller() {
  local t
  for _ in $(seq "$1"); do
    t="$(now)"
    if [ "$(meter_seen count "$3" "$(calc "$t - $2")" "$t")" -ge 3 ] &&
      [ "$(meter_seen count "$4" "$(calc "$t - $2")" "$t")" = 0 ]; then
      settled="$t"
      return 0
    fi
    sleep 1
  done
  return 1
}
ua2() { ip netns exec "$ns2" node "$peers/ua_site_browse.js" --url "$url2" --user admin --password "$password" "$@" \
  2>>"$root/node.err"; }

# ---- the two cabinets' sites -------------------------------------------------------------------
site1="$root/cabinet1"
sharing_site "$site1" 5
sed -i '/"no": "GRID_METER"/,/user_def/ s/offline_time_interval=10/offline_time_interval=3/' "$cfg/device_config.json"
grep -q 'offline_time_interval=3' "$cfg/device_config.json" || fail "the meter's offline interval was not set"
start_site_sim "$site1" --meter-peers "$peers_log"
read -r meter_port _ <<<"$sim_ports"
site2="$root/cabinet2"
cp -r "$site1" "$site2"
chan="demo-$ip1:$meter_port"  # the group channel: <cnt_id>-<the meter's channel>

# ---- 1. apart both poll; together the lower MAC polls, the other follows -----------------------
ns2_exec ip link set "$link2" down
daemon_ns="$ns1" daemon_if="$link1" run_ua_daemon "$site1" cabinet1
pid1="$pid"
pids+=("$pid1")
daemon_ns="$ns2" daemon_if="$link2" run_ua_daemon "$site2" cabinet2
pid2="$pid" url2="$url"
pids+=("$pid2")
pid=""
both=""
for _ in $(seq 60); do
  if [ "$(meter_seen count "$ip1" 0)" -gt 0 ] && [ "$(meter_seen count "$ip2" 0)" -gt 0 ]; then both=1; break; fi
  sleep 0.5
done
[ -n "$both" ] || fail "apart, the cabinets did not both poll the meter ($(meter_seen count "$ip1" 0) requests from" \
  "$ip1, $(meter_seen count "$ip2" 0) from $ip2)"
echo "meter_sharing: apart, both cabinets poll the meter $((SECONDS - started)) s after the start"
joined="$(now)"
ns2_exec ip link set "$link2" up
netns_carrier "$link1" "$link2"
wait_only_poller 45 6 "$ip1" "$ip2" ||
  fail "the meter is not polled by cabinet 1 alone (last 6 s: $(meter_seen count "$ip1" "$(calc "$(now) - 6")") requests" \
    "from $ip1, $(meter_seen count "$ip2" "$(calc "$(now) - 6")") from $ip2)"
stopped="$(python3 - "$peers_log" "$ip2" <<'PY'
import sys
print(max(float(l.split()[0]) for l in open(sys.argv[1]) if l.split()[1] == sys.argv[2]))
PY
)"
echo "meter_sharing: cabinet 2's last poll $(calc "$stopped - $joined") s after the segment came back"
holds "$stopped - $joined <= 15" || fail "cabinet 2 polled $(calc "$stopped - $joined") s after the segment came back"
out="$(ua2 wait GRID_METER.ActivePower good 20)" || fail "cabinet 2's grid power never read Good: $out"
[ "$out" = "Good 40" ] || fail "cabinet 2's grid power before the change: $out (the simulator's: 40)"
site_client put meter LoadPower 100
followed=""
for _ in $(seq 30); do
  out="$(ua2 read GRID_METER.ActivePower)"
  [ "$out" = "Good 80" ] && { followed=1; break; }
  sleep 0.5
done
[ -n "$followed" ] || fail "cabinet 2's grid power did not follow the load: $out (the simulator's: 80)"
[ "$(ua2 read GRID_METER.Online)" = "Good 1" ] || fail "cabinet 2's meter: Online $(ua2 read GRID_METER.Online)"

# ---- 2. the frames on the wire -----------------------------------------------------------------
cap="$root/frames.txt"
ip netns exec "$ns2" tshark -n -i "$link2" -f "ether proto 0x8110" -a duration:5 \
  -T fields -e eth.dst -e eth.src -e eth.type -e frame.len -e data.data >"$cap" 2>"$root/tshark.err" ||
  fail "tshark failed: $(tail -3 "$root/tshark.err")"
[ "$(wc -l <"$cap")" -ge 3 ] || fail "$(wc -l <"$cap") frames in 5 s: $(cat "$cap")"
[ "$(meter_seen count "$ip2" "$settled")" = 0 ] || fail "cabinet 2 polled the meter while cabinet 1 did"
# One block of 21 registers: a payload of 5 + 42 bytes.
want_len=$((57 + ${#chan} + 47))
# The meter's channel only: the controller discovery and the cabinet
# broadcast share the segment (their names follow the length byte too).
chan_hex="$(printf '%s' "$chan" | od -An -tx1 | tr -d ' \n')"
while IFS=$'\t' read -r dst src type len data; do
  [ "${data:2:${#chan_hex}}" = "$chan_hex" ] || continue
  [ "$dst" = ff:ff:ff:ff:ff:ff ] || fail "a frame to $dst"
  [ "$src" = "$tmac1" ] || fail "a frame from $src: cabinet 2 sends while cabinet 1 polls"
  [ "$type" = 0x8110 ] || fail "a frame of EtherType $type"
  [ "$len" = "$want_len" ] || fail "a frame of $len bytes, not 57 + ${#chan} + 47"
  echo "${dst//:/}${src//:/}${type#0x}$data"
done <"$cap" >"$root/frames.hex"
[ "$(wc -l <"$root/frames.hex")" -ge 3 ] || fail "$(wc -l <"$root/frames.hex") meter frames in 5 s: $(cat "$cap")"
checked="$(/usr/bin/python3 "$forge" check --name "$chan" --src-mac "$tmac1" <"$root/frames.hex")" ||
  fail "a frame is not as the transport builds it: $checked"
# "ok <length> <index> <L> <slave> <data>": block 0 of slave 1, the grid power at 80 kW.
read -r _ _ index length slave data <<<"$(tail -1 <<<"$checked")"
[ "$index $length $slave" = "0 42 1" ] || fail "the frame carries block $index, L $length, slave $slave"
power="$(python3 -c 'import struct, sys; b = bytes.fromhex(sys.argv[1])
print(struct.unpack(">f", struct.pack(">HH", *struct.unpack("<HH", b[:4])))[0])' "$data")"
[ "$power" = 80.0 ] || fail "the frame's grid power is $power"

# ---- 3. cabinet 1 killed: offline, then cabinet 2 polls ----------------------------------------
watch_tags "$url2" GRID_METER.Online,GRID_METER.ActivePower 40
killed="$(now)"
kill -KILL "$pid1"
{ wait "$pid1"; } 2>/dev/null || true
polled=""
for _ in $(seq 50); do
  polled="$(meter_seen first "$ip2" "$killed")"
  [ -n "$polled" ] && break
  sleep 0.5
done
[ -n "$polled" ] || fail "cabinet 2 never polled the meter after cabinet 1 was killed"
after="$(calc "$polled - $killed")"
echo "meter_sharing: cabinet 2 polls the meter $after s after cabinet 1 was killed"
# More than the timeout (5 s) after cabinet 1's last frame, which came at most
# a poll interval (1 s) before the kill.
holds "$after > 4 && $after <= 20" || fail "cabinet 2 polled $after s after cabinet 1 was killed"
offline="$(awk -v t="$killed" '$1 >= t && $2 == "GRID_METER.Online" && $4 == 0 { print $1; exit }' "$watch")"
[ -n "$offline" ] || fail "cabinet 2 never marked the meter offline: $(grep Online "$watch" | tail -3)"
holds "$offline < $polled" || fail "the meter went offline at $offline, after cabinet 2 polled ($polled)"
echo "meter_sharing: cabinet 2 marked the meter offline $(calc "$offline - $killed") s after cabinet 1 was killed"
back=""
for _ in $(seq 50); do
  back="$(awk -v t="$polled" '$1 >= t && $2 == "GRID_METER.Online" && $3 == "Good" && $4 == 1 { print $1; exit }' "$watch")"
  [ -n "$back" ] && break
  sleep 0.2
done
[ -n "$back" ] || fail "the meter did not come back online on cabinet 2's own polls"
[ "$(ua2 read GRID_METER.ActivePower)" = "Good 80" ] || fail "cabinet 2's own reading: $(ua2 read GRID_METER.ActivePower)"

# ---- 4. alone, cabinet 2 keeps polling and broadcasts ------------------------------------------
from="$(now)"
ip netns exec "$ns1" tshark -n -i "$link1" -f "ether proto 0x8110" -a duration:8 \
  -T fields -e eth.src >"$root/alone.txt" 2>>"$root/tshark.err" || fail "tshark failed: $(tail -3 "$root/tshark.err")"
to="$(now)"
[ "$(meter_seen count "$ip2" "$from" "$to")" -ge 5 ] ||
  fail "a lone cabinet 2 polled the meter $(meter_seen count "$ip2" "$from" "$to") times in 8 s"
gap="$(meter_seen gap "$ip2" "$from" "$to")"
holds "$gap <= 3" || fail "a lone cabinet 2 left the meter unpolled for $gap s"
[ "$(wc -l <"$root/alone.txt")" -ge 3 ] || fail "a lone cabinet 2 broadcast $(wc -l <"$root/alone.txt") frames in 8 s"
[ "$(sort -u "$root/alone.txt")" = "$tmac2" ] || fail "frames from $(sort -u "$root/alone.txt" | tr '\n' ' ')"
kill "$watcher" 2>/dev/null || true
echo "meter_sharing: ok ($((SECONDS - started)) s)"
