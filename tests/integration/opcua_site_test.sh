#!/usr/bin/env bash
# The daemon's device address space on the demo site, against the site
# simulator, seen by node-opcua (tests/peers/ua_site_browse.js):
#   1. every device has its object with four folders, every template point
#      is in the folder of its kind with its data type and access level, and
#      "Online" has its two-row enumeration;
#   2. a PCS reading is Good while the simulator answers; a set-point written
#      by admin reaches its register in the simulator, the event log holds
#      its 70201 entry, and the operation log on the data disk (a mount
#      table entry under the root) its row;
#   3. with the simulator stopped (SIGSTOP) the device goes offline: the
#      reading turns Bad and keeps its last value, and writes are refused;
#   4. a forced tag reads Good while the device is offline and refuses
#      writes.
# Security None (-u) on a free port (the accounts file's "port"), admin with
# the built-in password. The event-log and forcing checks go through the
# Advance methods "getLogInfo" and "forceSetValue".
#
#   opcua_site_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers

site="$root/site"
mkdir -p "$site"
cp -r "$here/examples/demo-site/." "$site/"
mkdir -p "$site/mnt/ssd" "$site/etc"
echo "/dev/vbdisk0 $site/mnt/ssd ext4 rw 0 0" >"$site/etc/mtab"
start_site_sim "$site"
run_ua_daemon "$site" daemon

ua() { node "$peers/ua_site_browse.js" --url "$url" --user admin --password "$password" "$@" 2>>"$root/node.err"; }
# The reply of an Advance method, which must succeed.
advance() {
  local reply
  reply="$(ua call "$@")" || fail "call $1 failed"
  [[ "$reply" == "OK "* ]] || fail "$1: $reply"
  echo "$reply"
}

# ---- 1. the address space ----------------------------------------------------------------------
browse="$(ua browse --site "$site")" || { echo "$browse" >&2; fail "the address space is not as the site says"; }
grep -Eq '^DONE ([1-9][0-9]*)/\1$' <<<"$browse" || { echo "$browse" >&2; fail "not every device was checked"; }

# ---- 2. online: reads Good, a set-point reaches the PCS ----------------------------------------
out="$(ua wait PCS.Frequency good 30)" || fail "PCS.Frequency never read Good: $out"
[ "$out" = "Good 50" ] || fail "PCS.Frequency online: $out"
[ "$(ua read PCS.Online)" = "Good 1" ] || fail "PCS.Online: $(ua read PCS.Online)"
[ "$(ua write PCS.ActPowSet 12.5)" = Good ] || fail "the set-point write was refused"
reached=""
for _ in $(seq 50); do
  [ "$(site_client get pcs ActPowSet)" = 12.5 ] && { reached=1; break; }
  sleep 0.2
done
[ -n "$reached" ] || fail "ActPowSet never reached the PCS: $(site_client get pcs ActPowSet)"
events="$(advance getLogInfo 1000 1)"
grep -qF '"logCode":70201,"entityInstance":"PCS","value":1,"additionalParam":":ActPowSet/12.500000"' <<<"$events" ||
  fail "no event-log entry of the write: $events"
opt_row() {
  python3 - "$site/mnt/ssd/opt_log.db" <<'EOF'
import sqlite3, sys
q = "SELECT who, optdev, opt, content FROM opt_log WHERE opt = 'PCS' ORDER BY id"
try:
    print("|".join(sqlite3.connect(sys.argv[1]).execute(q).fetchone() or ()))
except sqlite3.Error:
    print("")
EOF
}
row=""
for _ in $(seq 50); do
  row="$(opt_row)"
  [ -n "$row" ] && break
  sleep 0.2
done
[[ "$row" == "admin|Set|PCS|"*"12.500000"* ]] || fail "the operation log holds no row of the write: '$row'"
advance forceSetValue PCS.WorkMode 3 >/dev/null
# The forced value reaches the read value at the tag's next store.
for _ in $(seq 50); do
  [ "$(ua read PCS.WorkMode)" = "Good 3" ] && break
  sleep 0.2
done
[ "$(ua read PCS.WorkMode)" = "Good 3" ] || fail "the forced PCS.WorkMode reads $(ua read PCS.WorkMode)"

# ---- 3. offline: Bad with the last value, writes refused ---------------------------------------
kill -STOP "$sim"
out="$(ua wait PCS.Frequency bad 60)" || { kill -CONT "$sim"; fail "PCS.Frequency stayed Good: $out"; }
[ "$out" = "Bad 50" ] || { kill -CONT "$sim"; fail "PCS.Frequency offline: $out"; }
out="$(ua write PCS.ActPowSet 20)"
[ "$out" = Bad ] || { kill -CONT "$sim"; fail "a write to the offline PCS was answered $out"; }

# ---- 4. a forced tag ---------------------------------------------------------------------------
out="$(ua read PCS.WorkMode)"
[ "$out" = "Good 3" ] || { kill -CONT "$sim"; fail "the forced PCS.WorkMode read offline: $out"; }
kill -CONT "$sim"
ua wait PCS.Frequency good 30 >/dev/null || fail "the PCS did not come back"
out="$(ua write PCS.WorkMode 5)"
[ "$out" = Bad ] || fail "a write to the forced PCS.WorkMode was answered $out"
# A write that was refused reaches nothing: two seconds are many polls.
sleep 2
[ "$(site_client get pcs WorkMode)" != 5 ] || fail "the write to the forced tag reached the PCS"

kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=""
echo "opcua_site: ok"
