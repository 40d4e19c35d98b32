#!/usr/bin/env bash
# The daemon's tag history on the demo site, against the site simulator:
# with history on in the process settings and the data disk "/mnt/ssd"
# present, a polled PCS reading of history type "period" (device period 1:
# every poll) is stored in "opchistory" and node-opcua's HistoryRead
# (tests/peers/ua_history_read.js) reads it back in pages of 10 through the
# server's continuation points, oldest first. Without "/mnt" the same site
# records nothing and the variable has no HistoryRead right.
#
#   opcua_history_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers

# A copy of the demo site with PCS.Frequency historised on every poll.
make_site() {
  mkdir -p "$1"
  cp -r "$here/examples/demo-site/." "$1/"
  sed -i 's/"history": 0/"history": 1/' "$1/app/config/proto_sys.json"
  sed -i 's/"no": "PCS",/"no": "PCS", "period": 1,/' "$1/app/config/device_config.json"
  sed -i 's/{"tag": "Frequency", /{"tag": "Frequency", "history": "period", /' "$1/app/template/sim_pcs.json"
  grep -q '"history": "period"' "$1/app/template/sim_pcs.json" || fail "the template was not changed"
}

stop_daemon() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}
browse() { node "$peers/ua_site_browse.js" --url "$url" --user admin --password "$password" "$@" 2>>"$root/node.err"; }
history() {
  node "$peers/ua_history_read.js" --url "$url" --user admin --password "$password" --node "ns=1;s=PCS.Frequency" \
    "$@" 2>>"$root/node.err"
}

# ---- 1. history on: stored, read back across continuation points --------------------------------
site="$root/site"
make_site "$site"
mkdir -p "$site/mnt/ssd"
start_site_sim "$site"
run_ua_daemon "$site" history_on
browse wait PCS.Frequency good 30 >/dev/null || fail "PCS.Frequency never read Good"
# Two polls a second: 25 values within about 13 s.
out=""
for _ in $(seq 60); do
  out="$(history)" || fail "the history read failed: $(tail -3 "$root/node.err")"
  n="$(sed -n 's/^DONE \([0-9]*\) .*/\1/p' <<<"$out")"
  [ "${n:-0}" -ge 25 ] && break
  sleep 0.5
done
[ "${n:-0}" -ge 25 ] || { echo "$out" >&2; fail "fewer than 25 values in the history"; }
out="$(history --per 10)" || fail "the paged history read failed: $(tail -3 "$root/node.err")"
read -r _ values pages < <(grep '^DONE ' <<<"$out")
[ "$pages" -ge 3 ] || { echo "$out" >&2; fail "$values values came in $pages pages: no continuation"; }
grep -q '^page 1 10 Good 1$' <<<"$out" || { echo "$out" >&2; fail "the first page is not 10 values with more"; }
times="$(sed -n 's/^value \([^ ]*\) .*/\1/p' <<<"$out")"
[ "$(sort <<<"$times")" = "$times" ] && [ "$(sort -u <<<"$times" | wc -l)" -eq "$values" ] ||
  fail "the values are not in time order, once each"
[ "$(sed -n 's/^value [^ ]* //p' <<<"$out" | sort -u)" = 50 ] || { echo "$out" >&2; fail "values other than 50 Hz"; }
db="$site/mnt/ssd/taos/opchistory.db"
rows="$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM PCS_Frequency").fetchone()[0])' "$db")"
[ "$rows" -ge "$values" ] || fail "the table holds $rows rows, the read gave $values"
stop_daemon

# ---- 2. no data disk: nothing recorded, no HistoryRead right -----------------------------------
bare="$root/bare"
make_site "$bare"
cp "$site/app/config/device_config.json" "$bare/app/config/device_config.json"  # the same simulator
run_ua_daemon "$bare" history_off
browse wait PCS.Frequency good 30 >/dev/null || fail "PCS.Frequency never read Good without the data disk"
sleep 2
: >"$root/node.err"
out="$(history)" && fail "a history read answered without the data disk: $out"
grep -q 'HistoryRead.*Bad' "$root/node.err" || fail "the history read was not refused: $(cat "$root/node.err")"
[ ! -e "$bare/mnt" ] || fail "a data disk was made"
stop_daemon
echo "opcua_history: ok"
