#!/usr/bin/env bash
# The alarms in the whole process on the demo site against the site
# simulator, with an alarm definition file and a data disk: the simulated
# meter silenced (its "Silent" knob) takes the grid meter off line,
# "alarm_task" raises its "Online" alarm on its first cycle, 20 s after the
# start, and the alarm's row is stored in the history.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"

site="$root/site"
mkdir -p "$site/mnt/ssd" "$site/app/alarminfo"
cp -r "$here/examples/demo-site/." "$site/"
cat >"$site/app/alarminfo/alarm_def.json" <<'JSON'
{"vendor_models": [{"type": "METER", "vendor": "demo", "model": "meter", "tags": [
  {"alarmCode": 10004, "reasonCode": 0, "categoryDisplay": "Communication", "severityDisplay": "Major"}]}]}
JSON
start_site_sim "$site"
ua_site "$site"

log="$root/run.log"
VANTOR_ROOT="$site" VANTOR_MQTT_PORT="$port" "$bin" -e -c -u -n lo >"$log" 2>&1 &
pid=$!
wait_log ':[0-9]+ ems channel idle' 300 || fail "the main loop did not start"
wait_log '初始化实时告警模块成功' 10 || fail "the alarm engine did not start"
site_client put meter Silent 1
wait_log '告警激活, tag: GRID_METER.Online, key: 10004,0' 450 || fail "no raise of GRID_METER.Online"

# The active row, read while the meter is still silent (once it answers
# again the recovery rewrites the row).
python3 - "$site/mnt/ssd/taos/opcalarm.db" <<'PY' || fail "no history row"
import sqlite3, sys, time
for _ in range(100):
    rows = sqlite3.connect(sys.argv[1], timeout=5).execute(
        "SELECT entity, tagname, status FROM alarmRealTab WHERE alarm_code = 10004").fetchall()
    if ("GRID_METER", "GRID_METER.Online", 1) in rows:
        break
    time.sleep(0.1)
assert ("GRID_METER", "GRID_METER.Online", 1) in rows, rows
PY
site_client put meter Silent 0
kill -TERM "$pid"
wait "$pid" || fail "the orderly stop failed"
pid=""
