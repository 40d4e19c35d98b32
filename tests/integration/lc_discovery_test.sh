#!/usr/bin/env bash
# The controller discovery ("CCLCDISC-V0.1") and the cabinet group broadcast
# ("demo-DISCOVER-V1.0") of two whole daemons on the two ends of a veth pair
# (netns.sh), each in its namespace with its own broker and a command server
# that records what it is asked to run: ns1 is "SN-NS1" (the demo site in
# group mode, an EMS whose member list names "SN-NS2" as an enabled "lc"
# member at 10.77.0.22), ns2 is "SN-NS2" (the demo site in group mode with a
# controller of its own, its member list holding the "vlc" member, which
# turns the loop-back option on). On the real clock, loose bounds:
#   1. each lists the other in "lc_scan" (ReadCfg as admin) within 5 s, with
#      its address, type and software version; ns2 lists itself (islocal 1),
#      ns1 never does; "lc_list" on ns1 shows its member;
#   2. ns1 pushes set-IP to ns2 with each of its announcements (a tshark
#      capture of 5 s on ns1's end: about one a second, all from ns1, for
#      SN-NS2, 10.77.0.22 with ns1's own address as gateway); ns2 rewrites
#      the WAN entry of its port configuration once and asks for exactly
#      one "systemctl restart ormd" over those seconds; the two cabinets
#      count each other in "CountsOfEMS";
#   3. ns1 stops: ns2 stops counting its cabinet within 4 s and drops its
#      row from "lc_scan" after 7 s or more; frames forged from ns1's side
#      with a made-up source MAC:
#      reboots with a wrong guard word, for another controller, of another
#      length or cut short run nothing, the right one runs "reboot" and the
#      service restart once each; set-IP for another controller changes
#      nothing, one with an address or gateway that is not dotted IPv4 is
#      refused (logged) and leaves the file as it is, one without gateway
#      turns the WAN entry to DHCP and restarts the service; frames with a
#      bad sum, cut before the header's end or of an unknown device type
#      add no row; broadcast records once a second (one whole, one of an
#      older sender's length, one on another group's channel) make ns2's
#      "CountsOfEMS" 3, a fire byte of 1 makes "EMS.ExFire" 1, and both go
#      back (1 and 0) within 4 s of the last record;
#   4. both daemons end with status 0 on SIGTERM, their logs free of
#      sanitizer reports.
#
#   lc_discovery_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/netns.sh"
use_ua_peers
command -v tshark >/dev/null || fail "tshark is not installed (scripts/bootstrap installs it)"
started=$SECONDS
forge_py="$here/tests/peers/raw_forge.py"
disc=CCLCDISC-V0.1
bcast=demo-DISCOVER-V1.0
forger_mac=02:00:00:00:00:01
assigned=10.77.0.22

now() { date +%s.%3N; }
calc() { awk "BEGIN { printf \"%.1f\\n\", $* }"; }
holds() { awk "BEGIN { exit !($*) }"; }

netns_up
rec1="$root/cmds_ns1.txt" rec2="$root/cmds_ns2.txt"
: >"$rec1"
: >"$rec2"
netns_services 1 "$rec1"
netns_services 2 "$rec2"
ua_port="$(free_port)"

ua() {  # ua NS ARGS...: ua_site_browse.js as admin on the daemon of namespace NS
  local ns="$1"
  shift
  ip netns exec "$ns" node "$peers/ua_site_browse.js" --url "opc.tcp://127.0.0.1:$ua_port" --user admin \
    --password "$password" "$@" 2>>"$root/node.err"
}
# Waits up to $4 seconds until KEY ($2) of namespace $1 reads "Good $3".
wait_read() {
  local out="" end=$((SECONDS + $4))
  while :; do
    out="$(ua "$1" read "$2" || true)"
    [ "$out" = "Good $3" ] && return 0
    [ "$SECONDS" -ge "$end" ] && break
    sleep 0.3
  done
  echo "$1: $2 reads \"$out\"" >&2
  return 1
}
# ns2's "CountsOfEMS" and "EMS.ExFire" read every 0.25 s into $watch
# (tests/peers/ua_tag_watch.js: "<time> <key> <status> <value>"), from
# start_watch on; one client for the whole run instead of one a read.
watch="$root/watch.txt"
start_watch() {
  ip netns exec "$ns2" node "$peers/ua_tag_watch.js" --url "opc.tcp://127.0.0.1:$ua_port" --user admin \
    --password "$password" --keys CountsOfEMS,EMS.ExFire --every 250 --seconds 200 >"$watch" 2>>"$root/node.err" &
  watcher=$!
  pids+=("$watcher")
  for _ in $(seq 100); do [ -s "$watch" ] && return 0; sleep 0.1; done
  fail "the tag watcher reads nothing: $(tail -3 "$root/node.err")"
}
# The time of the first read of KEY ($1) at or after time $3 that gave
# "Good $2", waiting up to $4 seconds for it; 1 when none came.
watch_until() {
  local t end=$((SECONDS + $4))
  while :; do
    t="$(awk -v k="$1" -v v="$2" -v s="$3" '$1 >= s && $2 == k && $3 == "Good" && $4 == v { print $1; exit }' "$watch")"
    [ -n "$t" ] && { echo "$t"; return 0; }
    [ "$SECONDS" -ge "$end" ] && break
    kill -0 "$watcher" 2>/dev/null || break
    sleep 0.2
  done
  echo "$1 last read: $(awk -v k="$1" '$2 == k' "$watch" | tail -1)" >&2
  return 1
}
# What KEY ($1) read from time $2 to $3: its distinct "<status> <value>", ";"-separated.
watch_seen() {
  awk -v k="$1" -v a="$2" -v b="$3" '$2 == k && $1 >= a && $1 <= b { print $3, $4 }' "$watch" | sort -u |
    paste -sd ';'
}
# Waits up to 10 s until the watcher has read past time $1.
watch_past() {
  for _ in $(seq 100); do
    awk -v t="$1" '$1 > t { found = 1; exit } END { exit !found }' "$watch" && return 0
    sleep 0.1
  done
  fail "the tag watcher stopped reading: $(tail -3 "$root/node.err")"
}
# The rows of "lc_scan" of namespace $1, one a line: "sn type ipaddr islocal softver"
# ("-" for an empty text); nothing when the table is empty, "ERR ..." on a failed call.
scan() {
  local out
  out="$(ua "$1" call ReadCfg lc_scan)" || { echo "ERR the call failed"; return 0; }
  python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
if not out.startswith("OK"):
    print("ERR " + out)
    sys.exit(0)
text = out[3:]
if not text.strip():
    sys.exit(0)
for d in json.loads(text)["devices"]:
    print(" ".join(str(d[k]) or "-" for k in ("sn", "type", "ipaddr", "islocal", "softver")))
PY
}
row_of() { grep "^$1 " <<<"$2" || true; }  # the row of serial number $1 in scan output $2
# How many requests of the recorded command server $1 asked exactly for command $2.
asked() {
  python3 - "$1" "$2" <<'PY'
import json, sys
n = 0
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        if json.loads(line)["argv"][2] == sys.argv[2]:
            n += 1
    except (ValueError, KeyError, IndexError, TypeError):
        pass
print(n)
PY
}
# Waits up to $4 seconds until command server $1 has recorded command $2 $3 times.
wait_asked() {
  local end=$((SECONDS + $4))
  while [ "$(asked "$1" "$2")" != "$3" ]; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}
# The first WAN entry of port_config.json of site $1: "type ip gateway mask" ("-" for a missing key).
wan_of() {
  python3 - "$1/app/config/port_config.json" <<'PY'
import json, sys
w = json.load(open(sys.argv[1]))["dev_cfg"]["wan"]["attr"][0]
print(" ".join(w.get(k, "-") for k in ("type", "ip", "gateway", "mask")))
PY
}
count_log() { grep -c -- "$1" "$2" || true; }
# Forged frames from ns1's end of the pair: channel $1, then raw_forge.py's options.
forge() {
  local name="$1"
  shift
  ip netns exec "$ns1" /usr/bin/python3 "$forge_py" send --iface "$veth1" --src-mac "$forger_mac" \
    --name "$name" "$@" || fail "raw_forge.py send --name $name $*"
}
# The same once a second in the background for up to a minute; its pid in $sender.
forge_every_second() {
  local name="$1"
  shift
  ip netns exec "$ns1" /usr/bin/python3 "$forge_py" send --iface "$veth1" --src-mac "$forger_mac" \
    --name "$name" --count 60 --interval 1 "$@" &
  sender=$!
  pids+=("$sender")
}
end_sender() { kill "$1" 2>/dev/null || true; { wait "$1"; } 2>/dev/null || true; }

# ---- the two sites ---------------------------------------------------------------------------------
site1="$root/ns1" site2="$root/ns2"
for s in "$site1" "$site2"; do
  demo_site "$s"
  mkdir -p "$s/mnt/ssd"
done
# Both in group mode: outside it a controller empties its member list at
# start-up. ns1 without a controller of its own (en_lc 0), so that its list
# holds no "vlc" member; ns2 with its own one (en_lc 1, the "vlc" member
# "LC", which the start-up keeps at the controller's own address).
group_master "$site1" '[{"sn": "SN-NS2", "no": "LC1", "name": "cabinet 2", "type": "lc",
  "ipaddr": "'"$assigned"'", "disabled": 0}]'
sed -i 's/"en_lc":\t1/"en_lc":\t0/' "$site1/app/config/system_cfg.json"
grep -q '"en_lc":	0' "$site1/app/config/system_cfg.json" || fail "ns1's en_lc was not cleared"
group_master "$site2" '[{"sn": "SN-NS2", "no": "LC", "name": "own", "type": "vlc", "ipaddr": "'"$ip2"'",
  "disabled": 0}]'
wan_before="$(wan_of "$site2")"

VANTOR_BOARD_SN=SN-NS2 daemon_ns="$ns2" daemon_if="$veth2" run_ua_daemon "$site2" ns2 -e
pid2="$pid" log2="$log"
pids+=("$pid2")
wait_log ':[0-9]+ ems channel idle' 300 || fail "ns2: the main loop did not start"
VANTOR_BOARD_SN=SN-NS1 daemon_ns="$ns1" daemon_if="$veth1" run_ua_daemon "$site1" ns1 -e
pid1="$pid" log1="$log"
pids+=("$pid1")
wait_log ':[0-9]+ ems channel idle' 300 || fail "ns1: the main loop did not start"
pid=""
log="$log2"
echo "lc_discovery: both daemons run $((SECONDS - started)) s after the start"

# ---- 1. each lists the other; only ns2 (loop-back option) lists itself ------------------------------
up="$(now)"
found=""
while :; do
  t_ask="$(now)"
  s1="$(scan "$ns1")" s2="$(scan "$ns2")"
  if [ -n "$(row_of SN-NS2 "$s1")" ] && [ -n "$(row_of SN-NS1 "$s2")" ] && [ -n "$(row_of SN-NS2 "$s2")" ]; then
    found=1
    break
  fi
  holds "$t_ask - $up > 5" && break
  sleep 0.2
done
[ -n "$found" ] || fail "not listed within 5 s: ns1 lists [$s1], ns2 lists [$s2]"
echo "lc_discovery: listed by the scan asked $(calc "$t_ask - $up") s after both ran"
[ "$(row_of SN-NS2 "$s1")" = "SN-NS2 ems $ip2 0 2.11.1_000" ] || fail "ns1's row of SN-NS2: $(row_of SN-NS2 "$s1")"
[ "$(row_of SN-NS1 "$s2")" = "SN-NS1 ems $ip1 0 2.11.1_000" ] || fail "ns2's row of SN-NS1: $(row_of SN-NS1 "$s2")"
[ "$(row_of SN-NS2 "$s2")" = "SN-NS2 ems $ip2 1 2.11.1_000" ] || fail "ns2's own row: $(row_of SN-NS2 "$s2")"
[ "$(wc -l <<<"$s2")" = 2 ] || fail "ns2 lists more than the two: $s2"
out="$(ua "$ns1" call ReadCfg lc_list)"
python3 - "$out" "$assigned" <<'PY' || fail "ns1's lc_list: $out"
import json, sys
out, ip = sys.argv[1], sys.argv[2]
assert out.startswith("OK "), out
devs = json.loads(out[3:])["devices"]
assert [(d["sn"], d["no"], d["type"], d["disabled"], d["ipaddr"]) for d in devs] == [("SN-NS2", "LC1", "lc", 0, ip)], devs
PY

# ---- 2. set-IP pushed with each announcement; one rewrite, one restart ---------------------------
restart="systemctl restart ormd"
wait_log "Setting WAN static ipaddr: $assigned, gateway: $ip1" 100 || fail "ns2 did not take the address $assigned"
[ "$(wan_of "$site2")" = "static $assigned $ip1 255.255.255.0" ] ||
  fail "ns2's WAN entry: $(wan_of "$site2") (before: $wan_before)"
wait_asked "$rec2" "$restart" 1 10 || fail "ns2 asked for \"$restart\" $(asked "$rec2" "$restart") times after the rewrite"
sum_rewritten="$(md5sum <"$site2/app/config/port_config.json")"
start_watch
cap="$root/frames.txt"
ip netns exec "$ns1" tshark -n -i "$veth1" -f "ether proto 0x8110" -a duration:5 \
  -T fields -e eth.dst -e eth.src -e eth.type -e frame.len -e data.data >"$cap" 2>"$root/tshark.err" ||
  fail "tshark failed: $(tail -3 "$root/tshark.err")"
while IFS=$'\t' read -r dst src type _len data; do
  echo "${dst//:/}${src//:/}${type#0x}$data"
done <"$cap" >"$root/frames.hex"
checked="$(/usr/bin/python3 "$forge_py" check --name "$disc" --kind disc --others <"$root/frames.hex")" ||
  fail "a discovery frame is not as the transport builds it: $(tail -1 <<<"$checked")"
echo "lc_discovery: 5 s on ns1's end (channel, frame length, sender MAC, type, count):"
awk '$1 == "ok" { print "  '"$disc"'", $2, $3, $4, $5 } $1 == "other" { print "  " $4, $2, $3, "-", "-" }' \
  <<<"$checked" | sort | uniq -c | sed 's/^ */  /'
setips="$(awk '$1 == "ok" && $4 == "setip"' <<<"$checked")"
n_setip="$(grep -c . <<<"$setips" || true)"
n_announce2="$(awk '$1 == "ok" && $4 == "announce" && $5 == "SN-NS2"' <<<"$checked" | grep -c . || true)"
[ "$n_setip" -ge 3 ] && [ "$n_setip" -le 7 ] || fail "$n_setip set-IP frames in 5 s (one a second): $checked"
holds "$n_setip <= $n_announce2 + 1 && $n_setip >= $n_announce2 - 1" ||
  fail "$n_setip set-IP frames for $n_announce2 announcements of SN-NS2"
want="ok 182 $mac1 setip SN-NS1 0x807ffa81 72 target=SN-NS2 gw=$ip1 ip=$assigned"
bad="$(grep -vxF "$want" <<<"$setips" || true)"
[ -z "$bad" ] || fail "a set-IP frame other than the master's for SN-NS2: $bad"
grep -qxF "ok 154 $mac1 announce SN-NS1 0x807ffa81 44 ip=$ip1 softver=2.11.1_000 fire=0" <<<"$checked" ||
  fail "no announcement of SN-NS1 as built: $checked"
grep -qxF "ok 154 $mac2 announce SN-NS2 0x807ffa81 44 ip=$ip2 softver=2.11.1_000 fire=0" <<<"$checked" ||
  fail "no announcement of SN-NS2 as built: $checked"
[ "$(awk '$1 == "other" && $4 == "'"$bcast"'" && $2 == 228' <<<"$checked" | grep -c . || true)" -ge 6 ] ||
  fail "too few broadcast records of 153 bytes from the two cabinets: $checked"
[ "$(count_log "Setting WAN static ipaddr" "$log2")" = 1 ] || fail "ns2 rewrote its port configuration more than once"
[ "$(count_log "ip changed and restart" "$log2")" = 1 ] || fail "ns2 logged the restart more than once"
[ "$(asked "$rec2" "$restart")" = 1 ] || fail "ns2 asked for \"$restart\" $(asked "$rec2" "$restart") times"
[ "$(md5sum <"$site2/app/config/port_config.json")" = "$sum_rewritten" ] || fail "ns2's port configuration changed again"
[ "$(asked "$rec1" "$restart")" = 0 ] || fail "ns1 asked for \"$restart\""
[ -z "$(row_of SN-NS1 "$(scan "$ns1")")" ] || fail "ns1 lists itself without the loop-back option"
watch_until CountsOfEMS 2 0 10 >/dev/null || fail "ns2 does not count ns1's cabinet"
wait_read "$ns1" CountsOfEMS 2 10 || fail "ns1 does not count ns2's cabinet"

# ---- 3. ns1 stops; forged frames -------------------------------------------------------------------
pid="$pid1" log="$log1"
stop_daemon
ns1_ended="$(now)"
log="$log2"
# ns1's row lives on for 10 s after its last announcement.
s2="$(scan "$ns2")"
if holds "$(now) - $ns1_ended < 7"; then
  [ -n "$(row_of SN-NS1 "$s2")" ] || fail "ns1's row went within 7 s of its end: $s2"
fi

# Reboots that must run nothing (the system flag alone, so that one taken
# by mistake logs "1, 0"), then the right one with both flags: it is read
# after them, so when its commands are recorded the others have had their turn.
forge "$disc" --disc reboot --disc-target SN-NS2 --disc-magic 0x12345678 --disc-sys 1
forge "$disc" --disc reboot --disc-target SN-OTHER --disc-sys 1
forge "$disc" --disc reboot --disc-target SN-NS2 --disc-sys 1 --disc-len 41
forge "$disc" --disc reboot --disc-target SN-NS2 --disc-sys 1 --cut 60
forge "$disc" --disc reboot --disc-sn SN-GARBLED --disc-target SN-NS2 --disc-sys 1 --bad-sum
forge "$disc" --disc reboot --disc-sn SN-GARBLED --disc-target SN-NS2 --disc-sys 1 --bad-length
forge "$disc" --disc announce --disc-sn SN-SHORT --disc-ip 10.77.0.98 --cut 39
forge "$disc" --disc announce --disc-sn SN-ALIEN --disc-type 0x12345678 --disc-ip 10.77.0.97
forge "$disc" --disc announce --disc-sn SN-FORGE-LC --disc-type lc --disc-ip 10.77.0.99
forge "$disc" --disc reboot --disc-target SN-NS2 --disc-sys 1 --disc-app 1
wait_log 'discovery reboot: 1, 1' 100 || fail "the reboot with the right guard word was not taken"
wait_asked "$rec2" reboot 1 10 || fail "ns2 asked for \"reboot\" $(asked "$rec2" reboot) times"
wait_asked "$rec2" "$restart" 2 10 || fail "ns2 asked for \"$restart\" $(asked "$rec2" "$restart") times (1 before)"
[ "$(count_log 'discovery reboot:' "$log2")" = 1 ] || fail "more than one reboot taken: $(grep 'discovery reboot:' "$log2")"
s2="$(scan "$ns2")"
[ "$(row_of SN-FORGE "$s2")" = "SN-FORGE ems - 0 -" ] || fail "the forger's row: $(row_of SN-FORGE "$s2") in [$s2]"
[ "$(row_of SN-FORGE-LC "$s2")" = "SN-FORGE-LC lc 10.77.0.99 0 2.11.1_000" ] ||
  fail "the forged LC's row: $(row_of SN-FORGE-LC "$s2") in [$s2]"
for sn in SN-GARBLED SN-SHORT SN-ALIEN; do
  [ -z "$(row_of "$sn" "$s2")" ] || fail "a frame that must be dropped made a row: $(row_of "$sn" "$s2")"
done

# Set-IP: for another controller nothing, a bad address or gateway refused,
# the file left as it is; without gateway DHCP and a restart.
sum_before="$(md5sum <"$site2/app/config/port_config.json")"
forge "$disc" --disc setip --disc-target SN-OTHER --disc-ip 10.77.0.33 --disc-gw "$ip1"
forge "$disc" --disc setip --disc-target SN-NS2 --disc-ip 10.1.2.300 --disc-gw "$ip1"
forge "$disc" --disc setip --disc-target SN-NS2 --disc-ip 10.77.0.34 --disc-gw 'gw;reboot'
wait_log 'set-IP from SN-FORGE refused: address "10\.1\.2\.300"' 100 || fail "the set-IP to 10.1.2.300 was not refused"
wait_log 'set-IP from SN-FORGE refused: address "10\.77\.0\.34" and gateway "gw;reboot"' 100 ||
  fail "the set-IP with the gateway \"gw;reboot\" was not refused"
[ "$(md5sum <"$site2/app/config/port_config.json")" = "$sum_before" ] ||
  fail "a refused set-IP changed the port configuration: $(wan_of "$site2")"
# Every reboot frame came before these, so all have had their turn now.
[ "$(count_log 'discovery reboot:' "$log2")" = 1 ] || fail "more than one reboot taken: $(grep 'discovery reboot:' "$log2")"
[ "$(count_log "Setting WAN" "$log2")" = 1 ] || fail "a set-IP for another controller or a refused one was applied"
forge "$disc" --disc setip --disc-target SN-NS2 --disc-ip "$assigned" --disc-gw ""
wait_log 'Setting WAN DHCP' 100 || fail "a set-IP without gateway did not turn the WAN entry to DHCP"
[ "$(wan_of "$site2")" = "dhcp - - -" ] || fail "the WAN entry after a set-IP without gateway: $(wan_of "$site2")"
wait_asked "$rec2" "$restart" 3 10 || fail "ns2 asked for \"$restart\" $(asked "$rec2" "$restart") times (2 before)"
kill -0 "$pid2" 2>/dev/null || fail "ns2's daemon ended"

# The broadcast: ns2 alone once ns1 has stopped (a cabinet counts for 2 s
# after its last record, recounted at least once a second).
alone="$(watch_until CountsOfEMS 1 "$ns1_ended" 10)" || fail "ns2 still counts the stopped cabinet"
echo "lc_discovery: ns2 counts itself alone $(calc "$alone - $ns1_ended") s after ns1 ended"
holds "$alone - $ns1_ended <= 4" || fail "the stopped cabinet counted for $(calc "$alone - $ns1_ended") s"
[ "$(watch_seen EMS.ExFire 0 "$(now)")" = "Good 0" ] || fail "EMS.ExFire before any fire: $(watch_seen EMS.ExFire 0 "$(now)")"
bcast_from="$(now)"
forge_every_second "$bcast" --record --rec-sn SN-CAB-A --rec-k3 2 --rec-soc 60
sender_a="$sender"
forge_every_second "$bcast" --record --rec-sn SN-CAB-B --cut 129
sender_b="$sender"
forge_every_second other-DISCOVER-V1.0 --record --rec-sn SN-CAB-C
sender_c="$sender"
three="$(watch_until CountsOfEMS 3 "$bcast_from" 10)" || fail "ns2 does not count the two forged cabinets"
echo "lc_discovery: the forged cabinets counted $(calc "$three - $bcast_from") s after their first record"
# For the next 3 s: the two cabinets of the group, never the one of another group.
watch_past "$(calc "$three + 3")"
[ "$(watch_seen CountsOfEMS "$three" "$(calc "$three + 3")")" = "Good 3" ] ||
  fail "CountsOfEMS with two cabinets of the group and one of another: $(watch_seen CountsOfEMS "$three" "$(calc "$three + 3")")"
[ "$(watch_seen EMS.ExFire "$bcast_from" "$(calc "$three + 3")")" = "Good 0" ] || fail "EMS.ExFire is set without a fire byte"
end_sender "$sender_a"
fire_from="$(now)"
forge_every_second "$bcast" --record --rec-sn SN-CAB-A --rec-k3 2 --rec-soc 60 --rec-fire 1
sender_a="$sender"
fire="$(watch_until EMS.ExFire 1 "$fire_from" 10)" || fail "a peer's fire byte did not set EMS.ExFire"
[ "$(watch_seen CountsOfEMS "$fire_from" "$fire")" = "Good 3" ] ||
  fail "the cabinets while one reports fire: $(watch_seen CountsOfEMS "$fire_from" "$fire")"
for p in "$sender_a" "$sender_b" "$sender_c"; do end_sender "$p"; done
silent="$(now)"
alone="$(watch_until CountsOfEMS 1 "$silent" 10)" || fail "ns2 still counts the cabinets that went silent"
watch_until EMS.ExFire 0 "$silent" 10 >/dev/null || fail "EMS.ExFire stays set after the cabinet with fire went silent"
echo "lc_discovery: the silent cabinets left the count $(calc "$alone - $silent") s after their last record"
holds "$alone - $silent <= 4" || fail "the silent cabinets counted for $(calc "$alone - $silent") s"
kill "$watcher" 2>/dev/null || true
[ -z "$(row_of SN-NS1 "$(scan "$ns2")")" ] || fail "ns2 still lists ns1 $(calc "$(now) - $ns1_ended") s after its end"
# The broadcast neither reboots nor restarts anything.
[ "$(asked "$rec2" reboot) $(asked "$rec2" "$restart")" = "1 3" ] ||
  fail "ns2 asked for reboot $(asked "$rec2" reboot) times and the restart $(asked "$rec2" "$restart") times"

# ---- 4. the orderly stop ---------------------------------------------------------------------------
pid="$pid2"
stop_daemon
for f in "$log1" "$log2"; do
  if grep -Eq 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: [A-Za-z]+Sanitizer' "$f"; then
    grep -E -A5 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$f" | head -20 >&2
    fail "a sanitizer report in $(basename "$f")"
  fi
done
echo "lc_discovery: ok ($((SECONDS - started)) s)"
