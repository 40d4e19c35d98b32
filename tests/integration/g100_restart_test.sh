#!/usr/bin/env bash
# A G100 lock in the history holds the storage at 0 through restarts, in
# the whole process against the site simulator, on the demo site with
# anti-backflow off ("EnProtectReverse" 0: the plan strategy discharges its
# 100 kW whatever the grid meter says, from its first step) and 120 kW of
# load (no export), a data disk for the history
# ("$site/mnt/ssd/taos/g100history.db") and the simulator logging every
# write to the PCS (--pcs-writes):
# 1. Unlocked, with the persisted tags (-p): the strategy's 100 kW reach the
#    PCS (a non-zero write of "ActPowSet", so the log can show one), and
#    the persisted request and on/off state are those of a discharging
#    cabinet. SIGKILL.
# 2. A lock row (result 3, ten minutes old) written into the history, then
#    20 starts in a row, every other one with -p, each ended by SIGKILL at a
#    varied point: some early in the start-up (before the channels, around
#    the first polls, around the strategy's start), some after the strategy
#    has run a few seconds. From the first start on, the PCS's active-power
#    set-point ("ActPowSet", registers 4-5), its reactive one
#    ("ReactPowSet", 6-7) and its phase set-points ("PhaseASet".."PhaseCSet",
#    10-12) are never written anything but 0, the PCS is never started
#    ("StartStopCtr", register 0, never 65280), and each run that reached
#    the main loop logs the restored lock, and the set-point the first run
#    left is 0 once the strategy has run.
# 3. The lock row deleted and the data disk away (the daemon down): a start
#    cannot open the history, so the storage is locked (said once, every
#    set-point 0); the disk back, the next step reads the history, finds no
#    lock and lifts it: the strategy's set-point reaches the PCS again.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"

site="$root/site"
demo_site "$site"
mkdir -p "$site/mnt/ssd"
store="$site/mnt/ssd/taos/g100history.db"
set_cfg "$site" '{"G100Enable": 1, "EnProtectReverse": 0}'
writes="$root/pcs_writes.log"
start_site_sim "$site" --load-kw 120 --pv-kw 0 --pcs-writes "$writes"

lines() { if [ -f "$writes" ]; then wc -l <"$writes"; else echo 0; fi; }
# The writes of the log from line $1 on that put a value other than 0 into
# one of the registers $2 (comma-separated), or (with $3) the value $3 into
# one of them; one a line.
writes_of() {
  python3 - "$writes" "$1" "$2" "${3:-}" <<'PY'
import os, sys
path, first, regs, value = sys.argv[1], int(sys.argv[2]), {int(r) for r in sys.argv[3].split(",")}, sys.argv[4]
if os.path.exists(path):
    with open(path) as f:
        for n, line in enumerate(f, 1):
            parts = line.split()
            if n < first or len(parts) < 4 or parts[1] not in ("6", "16"):
                continue
            addr = int(parts[2])
            if any(addr + i in regs and (w == value if value else w != "0") for i, w in enumerate(parts[3:])):
                print(line.rstrip())
PY
}
setpoints="4,5,6,7,10,11,12"
# Starts the daemon on the site into log $1 with the further options.
start() {
  log="$root/$1.log"
  shift
  ua_site "$site"
  VANTOR_ROOT="$site" VANTOR_MQTT_PORT="$port" "$bin" -e -c -u -n lo "$@" >"$log" 2>&1 &
  pid=$!
}
kill_daemon() {
  kill -0 "$pid" 2>/dev/null || fail "$(basename "$log" .log): the daemon ended by itself"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

# 1. Unlocked, discharging.
from=$(($(lines) + 1))
start discharging -p
wait_log ':[0-9]+ ems channel idle' 300 || fail "discharging: the main loop did not start"
site_client settle 'pcs.ActPowSet > 50 and pcs.RunStatu == 1' --within 60 ||
  fail "discharging: the strategy's set-point did not reach the PCS"
[ -n "$(writes_of "$from" 4,5)" ] || fail "discharging: the write log holds no non-zero ActPowSet"
[ -f "$store" ] || fail "discharging: the history store was not made"
kill_daemon

# 2. Locked: 20 starts.
python3 - "$store" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO g100History VALUES (?, 1, 3)", (int(time.time() * 1000) - 600_000,))
db.commit()
PY
# "early S" ends S s after the start; "late S" S s after the main loop has
# started (the strategy starts with it).
runs=("early 0.2" "late 0.3" "early 0.6" "early 1.0" "late 2" "early 1.4" "early 1.8" "late 4" "early 2.2"
  "early 2.6" "late 1" "early 3.0" "early 3.4" "late 6" "early 3.8" "early 4.2" "late 3" "early 4.6"
  "late 0.6" "late 5")
[ "${#runs[@]}" = 20 ] || fail "20 runs are planned, not ${#runs[@]}"
from=$(($(lines) + 1))
late_runs=0
for i in "${!runs[@]}"; do
  read -r kind delay <<<"${runs[$i]}"
  name="locked$((i + 1))"
  opts=()
  if [ $((i % 2)) = 0 ]; then opts=(-p); fi
  run_from=$(($(lines) + 1))
  start "$name" "${opts[@]}"
  if [ "$kind" = late ]; then
    wait_log ':[0-9]+ ems channel idle' 300 || fail "$name: the main loop did not start"
    late_runs=$((late_runs + 1))
  fi
  sleep "$delay"
  kill_daemon
  bad="$(writes_of "$run_from" "$setpoints")"
  [ -z "$bad" ] || fail "$name ($kind $delay s ${opts[*]}): a set-point other than 0 reached the locked PCS: $bad"
  bad="$(writes_of "$run_from" 0 65280)"
  [ -z "$bad" ] || fail "$name ($kind $delay s ${opts[*]}): the locked PCS was started: $bad"
  if [ "$kind" = late ]; then
    grep -q 'G100 lock restored from the history: level 1' "$log" || fail "$name: the lock was not restored"
  fi
  # The strategy's first step comes within a second of the main loop's
  # start: from then on the set-point the first run left is 0.
  if [ "$kind" = late ] && [ "${delay%.*}" -ge 2 ]; then
    [ "$(site_client get pcs ActPowSet)" = 0.0 ] || fail "$name: the set-point is $(site_client get pcs ActPowSet)"
  fi
done
[ "$late_runs" -ge 8 ] || fail "only $late_runs runs reached the main loop"
[ -n "$(writes_of "$from" 4,5 0)" ] || fail "the locked runs never wrote the set-point: nothing was looked at"

# 3. The lock row deleted and the data disk away (the daemon down): the
# history cannot be opened, so the storage stays locked; the disk back, the
# protection reads the history, finds no lock and lets the strategy's
# set-point reach the PCS again.
python3 - "$store" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("DELETE FROM g100History WHERE result IN (3, 4)")
db.commit()
PY
mv "$site/mnt/ssd" "$site/mnt/away"
from=$(($(lines) + 1))
start no_disk
wait_log ':[0-9]+ ems channel idle' 300 || fail "no disk: the main loop did not start"
wait_log 'G100 history not available' 50 || fail "no disk: the missing history is not said"
wait_log '系统状态异常' 100 || fail "no disk: the strategy did not run into the stop"
sleep 2
[ -z "$(writes_of "$from" "$setpoints")" ] || fail "no disk: a set-point reached the PCS: $(writes_of "$from" "$setpoints")"
[ "$(grep -c 'G100 history not available' "$log")" = 1 ] || fail "no disk: the missing history is said more than once"
mv "$site/mnt/away" "$site/mnt/ssd"
site_client settle 'pcs.ActPowSet > 50' --within 60 || fail "disk back: the strategy's set-point did not reach the PCS"
[ -n "$(writes_of "$from" 4,5)" ] || fail "disk back: the write log holds no non-zero ActPowSet"
grep -q 'G100 history readable again, no lock in it' "$log" || fail "disk back: the lock was not lifted by the history"
stop_daemon
