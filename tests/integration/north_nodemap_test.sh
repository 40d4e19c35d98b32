#!/usr/bin/env bash
# The custom north node map on the demo site, with the EMS option (-e):
#   1. with "en_custom_mqtt" 1 in system_cfg.json, a special point of the
#      PCS is the read-only status variable PCS.NorthState of value 0 whose
#      data type is its enumeration PCS.NorthState_enum (rows from its
#      "desc"), listed in the PCS's status folder, as node-opcua browses and
#      reads it (tests/peers/ua_variable_info.js); the two special points of
#      "EMS" are points of the "EMS" device on input registers 112 and 113
#      (function code 4) of the north Modbus server's map;
#   2. with "en_custom_mqtt" 0 the node map is not read: no such variable.
#
#   north_nodemap_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers

site="$root/site"
demo_site "$site"
start_site_sim "$site"
point() {
  printf '{"newtag":"%s","name":"%s","desc":"%s","othervalue":0,"srctag":[{"devname":"PCS","tag":"WorkMode","valuelist":[{"src":1,"dest":1}]}]}' "$@"
}
cat >"$site/app/config/nodemap.json" <<EOF
{"nodemap":[
  {"dev":"PCS","devtype":"PCS","lcnum":1,"dataparam":{"ActivePower":["P",10]},
   "specialparam":[$(point NorthState "North state" "0:Idle;1:Busy;")]},
  {"dev":"EMS","devtype":"EMS","specialparam":[$(point NorthSpecA "Spec A" "0:Off;1:On;"),$(point NorthSpecB "Spec B" "0:Off;1:On;")]}
]}
EOF
custom_mqtt() {
  sed -i -E "s/\"en_custom_mqtt\":\t[01]/\"en_custom_mqtt\":\t$1/" "$site/app/config/system_cfg.json"
  grep -q "\"en_custom_mqtt\":	$1" "$site/app/config/system_cfg.json" || fail "en_custom_mqtt was not set to $1"
}
info() {
  node "$peers/ua_variable_info.js" --url "$url" --user admin --password "$password" "$@" 2>>"$root/node.err"
}
stop() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

# ---- 1. loaded ---------------------------------------------------------------------------------
custom_mqtt 1
run_ua_daemon "$site" loaded -e
wait_log 'ems config loaded' 300 || fail "the EMS configuration was not loaded"
out="$(info --folder PCS.STATUS --keys PCS.NorthState)" || fail "node-opcua could not read PCS.NorthState"
want="PCS.NorthState listed=yes Good 0 type=ns=1;s=PCS.NorthState_enum access=1 enum=0:Idle;1:Busy"
[ "$out" = "$want" ] || fail "PCS.NorthState: '$out', not '$want'"
grep -q 'creat ua custom enum err' "$log" && fail "the enumeration was not made"
addr="$site/tmp/modbus_server_tag_addr.json"
wait_file "$addr" 'NorthSpecB' 300 || fail "the north Modbus map holds no special EMS point"
python3 - "$addr" <<'PY' || fail "the special EMS points are not on input registers 112 and 113"
import json, sys
info = {e[0]: e for e in json.load(open(sys.argv[1]))["pointInfo"]}
for key, reg in (("EMS.NorthSpecA", 112), ("EMS.NorthSpecB", 113)):
    e = info.get(key)
    assert e is not None, key
    assert e[1] == 4 and int(e[2], 16) == reg, e
PY
stop

# ---- 2. not read without en_custom_mqtt --------------------------------------------------------
custom_mqtt 0
run_ua_daemon "$site" unloaded -e
wait_log 'ems config loaded' 300 || fail "the EMS configuration was not loaded"
grep -q 'north_cloud_load_nodemap loaded' "$log" && fail "the node map was read with en_custom_mqtt 0"
out="$(info --folder PCS.STATUS --keys PCS.NorthState)" || fail "node-opcua could not browse PCS.STATUS"
[[ "$out" == "PCS.NorthState listed=no Bad"* ]] || fail "PCS.NorthState without the node map: '$out'"
stop
echo "north_nodemap: ok"
