#!/usr/bin/env bash
# The cloud client in the whole process, on the demo site, against the fake
# platform (tests/peers/cloud_platform.py) on the test's broker:
#   1. "en_mqtt_ovra2" and "en_mqtt_ovra2_write" set, "ovra2_mqtt.json" on
#      the broker (compressed messages), the board serial number "CLOUDSN01";
#   2. 20 s after the start the client sends "Login" (strict JSON, the
#      build's version), the platform acknowledges it, and "DeviceInfo"
#      (the demo site's devices) and "HeartBeat" follow;
#   3. a set request on the compressed set topic is carried out and
#      answered on the set reply topic with the request's seq;
#   4. a cabinet name written through the OPC UA system object (the web
#      UI's "WriteCfg" "cabinet_info") reaches the platform as "CabinetInfo";
#   5. the orderly stop ends the process with status 0.
#
#   cloud_link_test.sh <vantor_bridge>
#
# Needs node (tests/peers), python3-paho-mqtt and python3-lz4.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers

site="$root/site"
demo_site "$site"
sn=CLOUDSN01
export VANTOR_BOARD_SN="$sn"

# ---- 1. the settings ---------------------------------------------------------------------------------
sed -i -e 's/"en_mqtt_ovra2":\t0/"en_mqtt_ovra2":\t1/' -e 's/"en_mqtt_ovra2_write":\t0/"en_mqtt_ovra2_write":\t1/' \
  "$site/app/config/system_cfg.json"
grep -q '"en_mqtt_ovra2":	1' "$site/app/config/system_cfg.json" || fail "en_mqtt_ovra2 was not set"
printf '{\n  // the test broker\n  "host": "127.0.0.1", "port": %s, "user": "site", "pass": "Not-Logged-9"\n}\n' "$port" \
  >"$site/app/config/ovra2_mqtt.json"

mkfifo "$root/platform.in"
/usr/bin/python3 "$here/tests/peers/cloud_platform.py" --port "$port" --sn "$sn" <"$root/platform.in" \
  >"$root/platform.out" 2>&1 &
pids+=($!)
exec 5>"$root/platform.in"
pout="$root/platform.out"
wait_file "$pout" '^(ready|failed)' 100 || fail "the platform did not connect"
grep -q '^ready' "$pout" || fail "the platform: $(cat "$pout")"
echo "ack Login on" >&5
echo "ack HeartBeat on" >&5
wait_file "$pout" '^ok ack HeartBeat on$' 50 || fail "the platform did not take its commands"

run_ua_daemon "$site" daemon -e
wait_log ':[0-9]+ ems channel idle' 600 || fail "the main loop did not start"

# ---- 2. login, device tree, heartbeat -----------------------------------------------------------------
wait_file "$pout" "^rx ovra2/LcPost/$sn/Login/lz4/[0-9]+ z " 400 || fail "no Login reached the platform"
wait_file "$pout" "^rx ovra2/LcPost/$sn/DeviceInfo/lz4/[0-9]+ z " 100 || fail "no DeviceInfo after the login"
wait_file "$pout" "^rx ovra2/LcPost/$sn/HeartBeat/lz4/[0-9]+ z " 100 || fail "no HeartBeat after the login"
python3 - "$pout" "$site/app/config/device_config.json" <<'PY' || fail "the messages do not hold what they should"
import json, re, sys
lines = open(sys.argv[1]).read().splitlines()
bad = [l for l in lines if l.startswith("bad ")]
assert not bad, bad
def text(func):
    line = next(l for l in lines if re.match(r"rx ovra2/LcPost/[^/]+/%s/" % func, l))
    return json.loads(line.split(" z ", 1)[1].replace("\\n", "\n").replace("\\\\", "\\"))
login = text("Login")
assert login["funcId"] == "Login" and login["lcSN"] == "CLOUDSN01", login
assert re.fullmatch(r"\d+\.\d+\.\d+\.\d{12}", login["info"]["softVersion"]), login["info"]
assert login["info"]["vendor"] == "BRELOX", login["info"]
info = text("DeviceInfo")["info"]
nos = {d["no"] for c in info["dev_class"] for d in c["devs"]}
assert "PCS" in nos or any(n.startswith("PCS") for n in nos), sorted(nos)
hb = text("HeartBeat")["info"]
assert set(hb) == {"alarmCnt", "sign"}, hb
print("cloud_link: Login, DeviceInfo (%d devices), HeartBeat" % len(nos))
PY

# ---- 3. a set request is answered ---------------------------------------------------------------------
echo 'setz Telecontrol {"seq": 41, "tags": {"SetPower": 0}}' >&5
wait_file "$pout" "^rx ovra2/SetResp/$sn/Telecontrol/lz4/[0-9]+ z .*\"seq\": 41," 100 ||
  fail "the set request was not answered: $(grep SetResp "$pout" | tail -1)"
grep -q 'Not-Logged-9' "$log" && fail "the broker password reached the log"
grep -q '"result":0' <<<"$(grep "SetResp/$sn/Telecontrol" "$pout" | tail -1)" ||
  fail "the set request under the cloud's north control was not carried out"

# ---- 4. the web UI's cabinet name reaches the platform -------------------------------------------------
cat >"$root/calls.json" <<'JSON'
[{"object": "ns=0;i=50000", "method": "ns=1;s=WriteCfg",
  "inputs": [{"type": "String", "value": "cabinet_info"}, {"type": "String", "value": "{\"name\": \"Cabinet Cloud\"}"}]}]
JSON
out="$(node "$peers/ua_method_call.js" --url "$url" --user host --password "$password" --calls "$root/calls.json")" ||
  fail "WriteCfg was not answered: $out"
wait_file "$pout" "^rx ovra2/LcPost/$sn/CabinetInfo/lz4/[0-9]+ z .*Cabinet Cloud" 100 ||
  fail "the new cabinet name did not reach the platform: $(grep CabinetInfo "$pout" | tail -1)"

# ---- 5. the orderly stop ------------------------------------------------------------------------------
kill -0 "$pid" 2>/dev/null || fail "the daemon ended"
stop_daemon
exec 5>&-
echo "cloud_link: passed"
