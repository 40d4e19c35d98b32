#!/usr/bin/env bash
# The daemon's tag history on the demo site, against the site simulator:
# with history on in the process settings and the data disk "/mnt/ssd"
# present, a polled PCS reading of history type "period" (device period 1:
# every poll) is stored in "opchistory" and node-opcua's HistoryRead
# (tests/peers/ua_history_read.js) reads it back in pages of 10 through the
# server's continuation points, oldest first. Without "/mnt" the same site
# records nothing and the variable has no HistoryRead right. A power cut
# (SIGKILL) on a site recording 1,152 tags every second loses at most the
# last second of each, and the restarted daemon reads the rest back.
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

# ---- 3. a power cut: SIGKILL loses at most the last second ---------------------------------------
# The generated site of bench/scale_site.py with 4 channels (16 devices of
# 72 points), every point historised on every poll (1 s).
scale="$root/scale"
python3 "$here/bench/scale_site.py" generate "$scale" --channels 4 >/dev/null
sed -i 's/"history": 0/"history": 1/' "$scale/app/config/proto_sys.json"
sed -i 's/"template": /"period": 1, "template": /g' "$scale/app/config/device_config.json"
sed -i 's/{"tag": "\([^"]*\)", /{"tag": "\1", "history": "period", /g' "$scale/app/template/"scale_*.json
mkdir -p "$scale/mnt/ssd"
python3 "$here/bench/scale_site.py" serve "$scale" >"$root/scale_sim.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -qx ready "$root/scale_sim.log" 2>/dev/null && break; sleep 0.1; done
grep -qx ready "$root/scale_sim.log" || fail "the scale site simulator did not get ready: $(cat "$root/scale_sim.log")"
db="$scale/mnt/ssd/taos/opchistory.db"
# The tag tables of the history: for each its row count and newest time
# stamp (ms); then the largest gap between two rows of one table.
tables() {
  python3 - "$db" "${1:-0}" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=10)
since = int(sys.argv[2])
names = [r[0] for r in db.execute("SELECT name FROM tsdb_children")]
counts, newest, gap = [], [], 0
for n in names:
    times = [r[0] for r in db.execute('SELECT time FROM "%s" WHERE time >= ? ORDER BY time' % n, (since,))]
    counts.append(len(times))
    newest.append(times[-1] if times else 0)
    gap = max([gap] + [b - a for a, b in zip(times, times[1:])])
print(len(names), min(counts or [0]), min(newest or [0]), gap)
PY
}
run_ua_daemon "$scale" power_cut
# Recording on every table for 10 s.
start_ms=""
for _ in $(seq 600); do
  if [ -f "$db" ]; then
    read -r n least _ _ < <(tables) || true
    if [ "${n:-0}" -ge 1000 ] && [ "${least:-0}" -ge 1 ]; then
      start_ms="${start_ms:-$(date +%s%3N)}"
      [ $(($(date +%s%3N) - start_ms)) -ge 10000 ] && break
    fi
  fi
  sleep 0.1
done
[ -n "$start_ms" ] || fail "the 1,152 tags were never all recorded: $(tables)"
kill -KILL "$pid"
kill_ms="$(date +%s%3N)"
wait "$pid" 2>/dev/null || true
pid=""
read -r n least newest gap < <(tables "$start_ms")
echo "power cut: $n tag tables, each at least $least rows since the start, the oldest newest row $((kill_ms - newest)) ms before the kill, the largest gap $gap ms"
[ "$n" -ge 1000 ] || fail "only $n tag tables"
# A poll a second: about 10 rows of each since the start, none missed (a
# gap of two polls would be 2 s), the newest at most the time since the
# last poll (1 s) and the commit's second before the kill, and a second for
# what a loaded machine adds (two cores under four tests took 2.56 s; a
# commit stretched to 5 s still fails here).
[ "$least" -ge 8 ] || fail "a tag kept $least rows of its 10 s"
[ "$gap" -le 1900 ] || fail "a tag's rows have a gap of $gap ms"
[ $((kill_ms - newest)) -le 3000 ] || fail "a tag's newest row is $((kill_ms - newest)) ms older than the kill"
# The restarted daemon reads them back.
run_ua_daemon "$scale" after_power_cut
out="$(node "$peers/ua_history_read.js" --url "$url" --user admin --password "$password" \
  --node "ns=1;s=PCS.GridVoltageAB" 2>>"$root/node.err")" || fail "the history read failed: $(tail -3 "$root/node.err")"
values="$(sed -n 's/^DONE \([0-9]*\) .*/\1/p' <<<"$out")"
[ "${values:-0}" -ge 9 ] || { echo "$out" >&2; fail "the restarted daemon read $values values of PCS.GridVoltageAB"; }
stop_daemon
echo "opcua_history: ok"
