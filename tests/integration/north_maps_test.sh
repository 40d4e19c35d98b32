#!/usr/bin/env bash
# "CreateNorthcfg" in the whole process, on the demo site: for MQTT, Modbus
# TCP and IEC 104 in turn the answer, the protocol's files in
# app/config/north (JSON, the map of version 2 on a fresh site and naming
# the site's devices, the EMS at unit 1 in the device address file); a
# second generation on the unchanged site, which reads the first one's
# files, keeps every point's address and every device's unit (its map
# lists no reserved point any more), and a third writes the second's bytes
# again; an unknown protocol answered "1"
# with nothing written; the folder's mode, also when a generation creates
# it; the daemon still running at the end.
#
#   north_maps_test.sh <vantor_bridge>
#
# Needs node (tests/peers).
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers

site="$root/site"
demo_site "$site"
north="$site/app/config/north"
# The daemon runs without a umask of its own: the folder's mode is the one
# the generation asks for, not what a umask takes off.
umask 000
run_ua_daemon "$site" daemon -e
umask 022
wait_log ':[0-9]+ ems channel idle' 600 || fail "the main loop did not start"

# Two of the demo site's devices (examples/demo-site/app/config/device_config.json).
devices="GRID_METER BMS"

# Every check of a protocol is made, the mismatches listed at the end.
problems=()
problem() { problems+=("$*"); echo "north_maps: $*" >&2; }

# One "CreateNorthcfg" call with protocol $1; its output line ("<status>
# <outputs>") in answer, the call's time (the client's start included) in
# call_ms.
create_northcfg() {
  printf '[{"object": "ns=0;i=50000", "method": "ns=1;s=CreateNorthcfg", "inputs": [{"type": "String", "value": "%s"}]}]\n' \
    "$1" >"$root/calls.json"
  local out t0
  t0="$(date +%s%N)"
  out="$(node "$peers/ua_method_call.js" --url "$url" --user host --password "$password" --calls "$root/calls.json")" ||
    fail "CreateNorthcfg $1 was not answered: $out"
  call_ms=$((($(date +%s%N) - t0) / 1000000))
  answer="$(sed -n 's/^CALL 0 //p' <<<"$out")"
}
# The output line of a Good call whose one String output is $1.
reply_of() {
  python3 -c 'import json, sys; print("Good " + json.dumps([{"type": "String", "value": sys.argv[1]}], separators=(",", ":")))' "$1"
}
# The device numbers a map names, one a line: a device's "no" (MQTT), the
# "<no>." of its points' names (Modbus TCP, IEC 104).
map_devices() {
  python3 - "$1" <<'PY'
import json, sys
found = set()
def walk(o):
    if isinstance(o, dict):
        if isinstance(o.get("no"), str):
            found.add(o["no"])
        for v in o.values():
            walk(v)
    elif isinstance(o, list):
        if o and isinstance(o[0], str) and "." in o[0]:
            found.add(o[0].split(".", 1)[0])
        for v in o:
            walk(v)
walk(json.load(open(sys.argv[1])))
print("\n".join(sorted(found)))
PY
}
# The names and contents of the north folder.
north_listing() {
  (cd "$north" && ls -lA --time-style=full-iso . && sha256sum -- * .[!.]* 2>/dev/null)
}

# The files of each protocol, the map first, and the export each answer names.
declare -A files=(
  [1]="mqtt_north_map.json tag_order.json"
  [2]="modbustcp_north_map.json dev_addr_info.json tag_order.json_modbus.json"
  [3]="iec104_north_map.json dev_addr_info.json tag_order.json_iec104.json"
)
declare -A export=([1]=mqtt_north.xlsx [2]=modbustcp_north.xlsx [3]=iec104_north.xlsx)

for p in 1 2 3; do
  read -r -a names <<<"${files[$p]}"
  want="$(reply_of "{\"result\":\"0\",\"path\":\"${export[$p]}\"}")"
  create_northcfg "$p"
  echo "north_maps: protocol $p: first generation answered in $call_ms ms"
  [ "$answer" = "$want" ] || fail "protocol $p: answer $answer, not $want"
  for f in "${names[@]}"; do
    [ -f "$north/$f" ] || fail "protocol $p: no $f"
    python3 -m json.tool "$north/$f" >/dev/null || fail "protocol $p: $f is not JSON"
  done
  map="$north/${names[0]}"
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])).get("version") != 2)' "$map" ||
    problem "protocol $p: ${names[0]} has no \"version\": 2 on a fresh site"
  named="$(map_devices "$map")"
  for d in $devices; do
    grep -qxF "$d" <<<"$named" || problem "protocol $p: ${names[0]} does not name device $d (it names: $(tr "\n" " " <<<"$named"))"
  done
  if [ "$p" != 1 ]; then
    python3 - "$north/dev_addr_info.json" <<'PY' || problem "protocol $p: dev_addr_info.json: the EMS is not unit 1: $(tr -d '\n\t' <"$north/dev_addr_info.json")"
import json, sys
ems = json.load(open(sys.argv[1]))["EMS"]
assert [e["addr"] for e in ems if e["no"] == "EMS"] == [1]
PY
  fi
  mkdir -p "$root/first$p"
  for f in "${names[@]}"; do cp "$north/$f" "$root/first$p/$f"; done

  # Again on the unchanged site: the saved order and the device addresses
  # are read back. Every point listed keeps its address, every device its
  # unit and section; the reserved points leave the lists.
  create_northcfg "$p"
  echo "north_maps: protocol $p: second generation answered in $call_ms ms"
  [ "$answer" = "$want" ] || fail "protocol $p, second generation: answer $answer, not $want"
  python3 - "$root/first$p" "$north" "${names[@]}" <<'PY' || problem "protocol $p: the second generation moved points or units"
import json, sys
first, now, names = sys.argv[1], sys.argv[2], sys.argv[3:]
def rows(path):
    m, out = json.load(open(path)), {}
    for unit in m.get("pts", []):
        u = unit.get("addr", unit.get("commonAddr"))
        for e in unit["pointInfo"]:
            if isinstance(e, list):
                out[(u, e[0], e[1])] = e[2]
            else:
                for r in e["points"]:
                    out[(u, r[0], e["type"])] = r[1]
    return out
if names[0] != "mqtt_north_map.json":
    a, b = rows(f"{first}/{names[0]}"), rows(f"{now}/{names[0]}")
    moved = [k for k in b if a.get(k) != b[k]]
    assert b and not moved, moved[:5]
    units = lambda p: sorted((c, e["no"], e["addr"], e["section_indx"]) for c, l in json.load(open(p)).items() for e in l)
    assert units(f"{first}/dev_addr_info.json") == units(f"{now}/dev_addr_info.json")
PY
  mkdir -p "$root/second$p"
  for f in "${names[@]}"; do cp "$north/$f" "$root/second$p/$f"; done
  create_northcfg "$p"
  echo "north_maps: protocol $p: third generation answered in $call_ms ms"
  for f in "${names[@]}"; do
    cmp -s "$root/second$p/$f" "$north/$f" ||
      problem "protocol $p: the third generation changed $f: $(diff "$root/second$p/$f" "$north/$f" | grep -c '^[<>]') lines differ"
  done
done

# An unknown protocol: answered "1", nothing written.
north_listing >"$root/before.txt"
for p in 0 7; do
  create_northcfg "$p"
  want="$(reply_of '{"result":"1","path":""}')"
  [ "$answer" = "$want" ] || fail "protocol $p: answer $answer, not $want"
done
north_listing >"$root/after.txt"
diff "$root/before.txt" "$root/after.txt" >&2 || fail "an unknown protocol changed the north folder"

[ "$(stat -c %a "$north")" = 755 ] || fail "the north folder has mode $(stat -c %a "$north"), not 755"
# A generation without the folder creates it, with that mode, and on the
# fresh folder writes the first generation's files again.
mv "$north" "$root/north.kept"
create_northcfg 1
[ "$answer" = "$(reply_of '{"result":"0","path":"mqtt_north.xlsx"}')" ] || fail "protocol 1 without the folder: answer $answer"
[ -d "$north" ] || fail "the generation did not create the north folder"
[ "$(stat -c %a "$north")" = 755 ] || fail "the created north folder has mode $(stat -c %a "$north"), not 755"
for f in ${files[1]}; do
  cmp -s "$root/first1/$f" "$north/$f" || problem "protocol 1 on a fresh folder: $f is not the first generation's"
done
cp -a "$root/north.kept/." "$north/"

kill -0 "$pid" 2>/dev/null || fail "the daemon ended"
if [ ${#problems[@]} -gt 0 ]; then
  printf 'FAIL: %s\n' "${problems[@]}" >&2
  fail "${#problems[@]} mismatches in the generated files"
fi
stop_daemon
echo "north_maps: ok"
