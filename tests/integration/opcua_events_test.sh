#!/usr/bin/env bash
# The daemon's OPC UA events on the demo site, as a generic client sees them
# (tests/peers/ua_peer_events.js with node-opcua): it builds its select
# clauses from the properties browsed from BaseEventType and subscribes to
# the Server object's events with the where clause "OfType BaseEventType
# And Severity >= 100"; then admin switches the PCS on by writing EMS.OnOff
# (the operator's total PCS on/off command), and the client receives that
# event with every field filled: a new EventId, EventType the server's
# "SimpleEventType", SourceNode the Server object, SourceName "客户端1",
# Time and ReceiveTime of the firing, Message "操作了pcs" (locale "zh_CN")
# and Severity 100. Other events (the start-up one) are passed over.
# The EMS logic runs (-e), so that the EMS device and its command tags exist.
# Security None (-u) on a free port, admin with the built-in password.
#
#   opcua_events_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers

copy_example demo-site
start_site_sim "$site"
run_ua_daemon "$site" daemon -e

ready="$root/events.ready"
node "$peers/ua_peer_events.js" --url "$url" --user admin --password "$password" --browse-type 1 \
  --where-severity 100 --event-type-name SimpleEventType --skip-others 1 --count 1 --source "客户端1" \
  --severity 100 --message "操作了pcs" --ready "$ready" --timeout 60 >"$root/events.out" 2>>"$root/node.err" &
peer=$!
pids+=("$peer")
for _ in $(seq 300); do
  [ -f "$ready" ] && break
  kill -0 "$peer" 2>/dev/null || break
  sleep 0.1
done
[ -f "$ready" ] || { cat "$root/events.out" >&2; fail "the event item was never created"; }

out="$(node "$peers/ua_site_browse.js" --url "$url" --user admin --password "$password" write EMS.OnOff 1 \
  2>>"$root/node.err")" || fail "the EMS.OnOff write failed"
[ "$out" = Good ] || fail "the EMS.OnOff write was answered $out"

rc=0
wait "$peer" || rc=$?
cat "$root/events.out"
[ "$rc" = 0 ] && grep -q '^PASS events' "$root/events.out" || fail "the PCS command's event: $(cat "$root/events.out")"

stop_daemon
echo "opcua_events: ok"
