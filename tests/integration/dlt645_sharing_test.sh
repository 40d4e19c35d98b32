#!/usr/bin/env bash
# Two cabinets of one group wired to one DL/T 645 meter share its replies on
# the group channel "demo-SUBDLT645", each cabinet in a network namespace of
# its own (netns.sh), the group transport on the veth pair (-n). The meter is
# tests/peers/dlt645_sim.py in namespace 1. It takes its values only at its
# start, so two of them run there, each with values of its own, behind a
# small TCP relay on 10.77.0.1 that passes cabinet 1's requests to the one
# the test names: switching it changes the meter's readings under a standing
# connection. Cabinet 1's channel is the relay's address; cabinet 2's is a
# port of its own loopback where nothing listens, so its transport never
# opens (it retries every 3 s). Both cabinets have the same two devices on
# that channel, at the same meter address:
#   GRID645  child type "GRID": interval block 0x0201FF00 (Ua, Ub, Uc) and
#            round-robin block 0x00010000 (ImpEnergy);
#   LOAD645  child type "LOAD": interval block 0x02020100 (Ia) and
#            round-robin block 0x02800002 (Freq).
# They run without EMS logic (-c -u), cabinet 2 with the info traces of the
# channels (-L 6), on the real clock with loose bounds:
#   1. cabinet 2's tags follow what cabinet 1 re-broadcasts: the grid
#      meter's interval block and the round-robin blocks of both devices,
#      before and after the meter's values change; the load meter's
#      interval block is not re-broadcast, so its Ia never reads on
#      cabinet 2 while cabinet 1 reads it;
#   2. with cabinet 1 stopped, group frames forged around a DL/T 645 reply
#      (tests/peers/raw_forge.py): a reply of LOAD645's round-robin
#      identifier at the meter's address reaches LOAD645.Freq; one from
#      another meter address, one with a wrong sum and one whose identifier
#      is no block's reach no tag (the last is logged "can't find pr"), and
#      the cabinet goes on.
#
#   dlt645_sharing_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/netns.sh"
source "$(dirname "$0")/meter_sharing_lib.sh"
use_ua_peers
started=$SECONDS

netns_up
netns_services 1
netns_services 2
meter_addr=202612180645
group_chan=demo-SUBDLT645
forger_mac=00:00:00:00:00:01

ua1() { ip netns exec "$ns1" node "$peers/ua_site_browse.js" --url "$url1" --user admin --password "$password" "$@" \
  2>>"$root/node.err"; }
ua2() { ip netns exec "$ns2" node "$peers/ua_site_browse.js" --url "$url2" --user admin --password "$password" "$@" \
  2>>"$root/node.err"; }

# Waits up to $1 s until the watch (watch_tags) shows tag $2 Good with value
# $3 at time $4 or later (none: any time).
watch_shows() {
  for _ in $(seq $(($1 * 5))); do
    awk -v k="$2" -v v="$3" -v t="${4:-0}" '$1 >= t && $2 == k && $3 == "Good" && $4 == v { f = 1 } END { exit !f }' \
      "$watch" && return 0
    sleep 0.2
  done
  return 1
}
# The last reading of tag $1 in the watch.
watch_last() { awk -v k="$1" '$2 == k { s = $3 " " $4 } END { print s }' "$watch"; }

# ---- the meter: two simulators behind a relay ---------------------------------------------------
# A simulator with the values $2... (dlt645_sim.py --value) into log $1; its
# stdin is a FIFO nobody writes to, so it serves until it is ended. Sets
# sim_port (its TCP port on namespace 1's loopback).
start_sim() {
  local simlog="$root/$1.log"
  shift
  local args=()
  for v in "$@"; do args+=(--value "$v"); done
  [ -p "$root/sim.in" ] || mkfifo "$root/sim.in"
  ip netns exec "$ns1" /usr/bin/python3 "$peers/dlt645_sim.py" --addr "$meter_addr" "${args[@]}" \
    <>"$root/sim.in" >"$simlog" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q '^ready ' "$simlog" 2>/dev/null && break; sleep 0.1; done
  sim_port="$(sed -n 's/^ready //p' "$simlog" | python3 -c 'import json, sys; print(json.load(sys.stdin)["tcp"])')" ||
    fail "the simulator did not get ready: $(cat "$simlog")"
}
start_sim sim_a 0201FF00=2:1:u:220.5,221,219.5 00010000=4:2:u:1234.25 02020100=3:3:s:12.5 02800002=2:2:u:49.75
port_a="$sim_port"
start_sim sim_b 0201FF00=2:1:u:231.5,232,230.5 00010000=4:2:u:1240.75 02020100=3:3:s:13.25 02800002=2:2:u:50.25
port_b="$sim_port"

cat >"$root/relay.py" <<'PY'
# Passes each client's bytes to the simulator whose port the target file
# names (read at every request), and the replies back.
import selectors, socket, sys
host, target_file = sys.argv[1], sys.argv[2]
sel = selectors.DefaultSelector()
lst = socket.create_server((host, 0))
sel.register(lst, selectors.EVENT_READ, None)
up = {}  # client -> (port, upstream socket)
def drop_up(client):
    port, u = up.pop(client)
    sel.unregister(u)
    u.close()
print(f"ready {lst.getsockname()[1]}", flush=True)
while True:
    for key, _ in sel.select():
        s = key.fileobj
        if s is lst:
            sel.register(lst.accept()[0], selectors.EVENT_READ, "client")
            continue
        try:
            data = s.recv(512)
        except OSError:
            data = b""
        if key.data == "client":
            if not data:
                if s in up:
                    drop_up(s)
                sel.unregister(s)
                s.close()
                continue
            port = int(open(target_file).read())
            if s in up and up[s][0] != port:
                drop_up(s)
            if s not in up:
                u = socket.create_connection(("127.0.0.1", port))
                sel.register(u, selectors.EVENT_READ, s)
                up[s] = (port, u)
            up[s][1].sendall(data)
        elif data:
            key.data.sendall(data)
        else:
            drop_up(key.data)
PY
# The simulator the relay passes to: port $1 (renamed into place, so that the
# relay never reads a half-written file).
set_target() {
  echo "$1" >"$root/meter_target.new"
  mv "$root/meter_target.new" "$root/meter_target"
}
set_target "$port_a"
ip netns exec "$ns1" /usr/bin/python3 "$root/relay.py" "$ip1" "$root/meter_target" >"$root/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^ready ' "$root/relay.log" 2>/dev/null && break; sleep 0.1; done
relay_port="$(sed -n 's/^ready //p' "$root/relay.log")"
[ -n "$relay_port" ] || fail "the relay did not get ready: $(cat "$root/relay.log")"

# ---- the two cabinets' sites --------------------------------------------------------------------
# A DL/T 645 template: file $1, model $2, its interval block $3 (1000 ms)
# and its round-robin block $4, each "ID KIND PLACES BYTES", then its
# points, each TAG=ID:INDEX.
dlt645_template() {
  python3 - "$@" <<'PY'
import json, sys
path, model, interval, round_robin, *points = sys.argv[1:]
def block(rate, text):
    ident, kind, places, size = text.split()
    return {"scan_rate": rate, "prot": [ident, kind, int(places), int(size)]}
def point(text):
    tag, _, rule = text.partition("=")
    ident, index = rule.split(":")
    return {"tag": tag, "type": "float", "property": "realdata", "scale": 1, "prot": [ident, int(index)]}
info = {"protocol": ["dlt645_2007"], "adapter": "dlt645", "vendor": "V645", "model": model, "type": "METER",
        "compatible": [model], "user_def": {}}
with open(path, "w") as out:
    json.dump({"info": info, "poll_list": [block(1000, interval), block(0, round_robin)],
               "read_reg": [point(p) for p in points]}, out, indent=1)
PY
}
# The demo site in folder $1 with only the two DL/T 645 devices, on channel $2.
dlt645_site() {
  mkdir -p "$1"
  cp -r "$here/examples/demo-site/." "$1/"
  rm -f "$1"/app/template/*.json
  dlt645_template "$1/app/template/dlt645_grid.json" DTSD-GRID "0x0201FF00 unsigned 1 2" "0x00010000 unsigned 2 4" \
    Ua=0x0201FF00:0 Ub=0x0201FF00:1 Uc=0x0201FF00:2 ImpEnergy=0x00010000:0
  dlt645_template "$1/app/template/dlt645_load.json" DTSD-LOAD "0x02020100 signed 3 3" "0x02800002 unsigned 2 2" \
    Ia=0x02020100:0 Freq=0x02800002:0
  cat >"$1/app/config/device_config.json" <<JSON
{
  "dev_class": [
    {"type": "METER", "devs": [
      {"channel": "$2", "protocol": "dlt645_2007", "addr": "$meter_addr", "no": "GRID645", "name": "Grid meter",
       "type": "GRID", "template": "dlt645_grid.json", "user_def": "frame_timeout=1000;offline_time_interval=3;"},
      {"channel": "$2", "protocol": "dlt645_2007", "addr": "$meter_addr", "no": "LOAD645", "name": "Load meter",
       "type": "LOAD", "template": "dlt645_load.json", "user_def": "frame_timeout=1000;offline_time_interval=3;"}
    ]}
  ]
}
JSON
}
site1="$root/cabinet1" site2="$root/cabinet2"
dlt645_site "$site1" "$ip1:$relay_port"
# Port 9 of namespace 2's loopback: nothing listens there.
dlt645_site "$site2" "127.0.0.1:9"

daemon_ns="$ns1" daemon_if="$veth1" run_ua_daemon "$site1" cabinet1
pid1="$pid" url1="$url"
pids+=("$pid1")
daemon_ns="$ns2" daemon_if="$veth2" run_ua_daemon "$site2" cabinet2 -L 6
pid2="$pid" url2="$url" log2="$log"
pids+=("$pid2")
pid=""

# ---- 1. cabinet 2 follows cabinet 1's re-broadcast replies ---------------------------------------
# Reads tag $1 of cabinet 1 for up to $3 s until it is Good with value $2.
ua1_until() {
  for _ in $(seq $(($3 * 2))); do
    out="$(ua1 read "$1")"
    [ "$out" = "Good $2" ] && return 0
    sleep 0.5
  done
  fail "cabinet 1's $1: $out (the meter's: $2)"
}
ua1_until GRID645.Ua 220.5 30
ua1_until LOAD645.Ia 12.5 10
echo "dlt645_sharing: cabinet 1 reads the meter $((SECONDS - started)) s after the start"
watch_tags "$url2" GRID645.Ua,GRID645.Uc,GRID645.ImpEnergy,LOAD645.Freq,LOAD645.Ia 50
# Fails unless each KEY=VALUE after $1 shows in the watch at time $1 or later, within 20 s.
follows() {
  local since="$1" pair key value
  shift
  for pair in "$@"; do
    key="${pair%=*}" value="${pair#*=}"
    watch_shows 20 "$key" "$value" "$since" || fail "cabinet 2's $key never read $value: $(watch_last "$key")"
  done
}
follows 0 GRID645.Ua=220.5 GRID645.Uc=219.5 GRID645.ImpEnergy=1234.25 LOAD645.Freq=49.75
echo "dlt645_sharing: cabinet 2 follows cabinet 1 $((SECONDS - started)) s after the start"
from="$(now)"
set_target "$port_b"
follows "$from" GRID645.Ua=231.5 GRID645.Uc=230.5 GRID645.ImpEnergy=1240.75 LOAD645.Freq=50.25
echo "dlt645_sharing: cabinet 2 took the meter's new values $(calc "$(now) - $from") s after they changed"
ua1_until LOAD645.Ia 13.25 5
out="$(ua2 read GRID645.Online)"
[ "$out" = "Good 1" ] || fail "cabinet 2's grid meter: Online $out"
kill "$watcher" 2>/dev/null || true
ia="$(awk '$2 == "LOAD645.Ia" && ($4 == 12.5 || $4 == 13.25)' "$watch" | head -2)"
[ -z "$ia" ] || fail "the load meter's interval block reached cabinet 2: $ia"
[ -n "$(watch_last LOAD645.Ia)" ] || fail "the watch never read LOAD645.Ia"
opens="$(grep -c "dlt645_proto_init error in the channel" "$log2" || true)"
[ "$opens" -ge 2 ] || fail "cabinet 2 tried to open its channel $opens times"

# ---- 2. forged frames: what decodes and what is refused ------------------------------------------
kill -TERM "$pid1"
{ wait "$pid1"; } 2>/dev/null || true
# A DL/T 645-2007 read reply (68 address 68 91 L data+0x33 sum 16) of meter
# $1 (12 digits) carrying identifier $2 (hex) and the value $3
# (WIDTH:PLACES:u|s:VALUE, dlt645_sim.py's encoding), as hex; with a fourth
# argument its sum one more than it should be.
dlt645_reply() {
  python3 - "$peers" "$@" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import dlt645_sim as sim
digits, ident, value = sys.argv[2:5]
width, places, kind, v = value.split(":")
addr = bytes(int(digits[i:i + 2], 16) for i in range(10, -1, -2))
f = bytearray(sim.frame(addr, 0x91, int(ident, 16).to_bytes(4, "little") + sim.bcd_value(
    float(v), int(width), int(places), kind == "s")))
if len(sys.argv) > 5:
    f[-2] = (f[-2] + 1) & 0xFF
print(f.hex())
PY
}
forge() {
  ip netns exec "$ns1" /usr/bin/python3 "$here/tests/peers/raw_forge.py" send --iface "$veth1" \
    --src-mac "$forger_mac" --name "$group_chan" --payload-hex "$1" --count 3 --interval 0.2 ||
    fail "raw_forge.py could not send"
}
# Refused: what | meter address | identifier | value | broken sum (any word).
refused=(
  "another meter's address|202612180646|02800002|2:2:u:11.25|"
  "a wrong sum|$meter_addr|02800002|2:2:u:33.25|bad"
  "an identifier of no block|$meter_addr|02800003|2:2:u:22.5|"
)
watch_tags "$url2" LOAD645.Freq,GRID645.Ua 30
[ "$(grep -c "can't find pr" "$log2" || true)" = 0 ] || fail "cabinet 2 found no block for cabinet 1's frames"
for entry in "${refused[@]}"; do
  IFS='|' read -r what addr ident value broken <<<"$entry"
  # shellcheck disable=SC2086
  forge "$(dlt645_reply "$addr" "$ident" "$value" $broken)"
done
grep -q "can't find pr" "$log2" || fail "the frame of an identifier of no block was not logged"
forge "$(dlt645_reply "$meter_addr" 02800002 2:2:u:48.5)"
watch_shows 10 LOAD645.Freq 48.5 || fail "the forged reply never reached LOAD645.Freq: $(watch_last LOAD645.Freq)"
kill "$watcher" 2>/dev/null || true
for entry in "${refused[@]}"; do
  IFS='|' read -r what _ _ value _ <<<"$entry"
  bad="$(awk -v v="${value##*:}" '$4 == v' "$watch" | head -2)"
  [ -z "$bad" ] || fail "a frame with $what reached a tag: $bad"
done
kill -0 "$pid2" 2>/dev/null || fail "cabinet 2 ended"
# The value stays the forged reply's (its Good quality was seen above: with
# no frame since, the device goes off line 3 s later, which a loaded machine
# may reach before this read).
out="$(ua2 read LOAD645.Freq)"
[ "${out#* }" = "48.5" ] || fail "cabinet 2's Freq after the forged frames: $out"
echo "dlt645_sharing: ok ($((SECONDS - started)) s)"
