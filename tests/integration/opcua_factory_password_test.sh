#!/usr/bin/env bash
# The console command "cmd" of the daemon's OPC UA server on the demo site,
# called by node-opcua as admin:
#   1. on the built-in password: refused BadUserAccessDenied, the status
#      text in the operation diagnostics the request asks for, one log line
#      for two calls and no password in the log;
#   2. after the site sets admin's own password in the accounts file and the
#      daemon restarts: the same call runs (the test command server answers
#      the echo), the built-in password no longer logs admin in, and host
#      still logs in on it.
#
#   opcua_factory_password_test.sh <vantor_bridge>
#
# Needs node (tests/peers).
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers

site="$root/site"
demo_site "$site"
text="Change the admin password from its factory default first"

cat >"$root/calls.json" <<'JSON'
[{"object": "ns=0;i=50000", "method": "ns=1;s=cmd", "inputs": [{"type": "String", "value": "echo factory-ok"}]},
 {"object": "ns=0;i=50000", "method": "ns=1;s=cmd", "inputs": [{"type": "String", "value": "echo factory-ok"}]}]
JSON
# The two calls as login $1 with password $2; the script's lines.
calls() {
  node "$peers/ua_method_call.js" --url "$url" --user "$1" --password "$2" --calls "$root/calls.json" \
    --diagnostics 192 2>>"$root/node.err"
}

# ---- 1. the built-in password ------------------------------------------------------------------
run_ua_daemon "$site" factory
out="$(calls admin "$password")" || fail "the calls were not answered: $out"
for i in 0 1; do
  grep -qxF "CALL $i BadUserAccessDenied []" <<<"$out" || fail "call $i was not refused: $out"
  grep -qxF "DIAG $i {\"text\":\"$text\",\"info\":\"$text\"}" <<<"$out" || fail "call $i: no status text: $out"
done
wait_log 'OPC UA cmd refused to admin: admin still has the factory default password' 50 ||
  fail "the refusal is not logged"
lines=$(grep -c 'OPC UA cmd refused to admin' "$log" || true)
[ "$lines" = 1 ] || fail "$lines log lines for two refused calls, not one"
grep -q 'cmd by admin' "$log" && fail "the command was run"
grep -q "$password" "$log" && fail "a password in the log"
stop_daemon

# ---- 2. admin's own password, the daemon restarted ---------------------------------------------
ua_admin_password="Fp-$(openssl rand -hex 8)"
run_ua_daemon "$site" own
out="$(calls admin "$ua_admin_password")" || fail "the calls were not answered: $out"
for i in 0 1; do
  grep -qxF "CALL $i Good [{\"type\":\"String\",\"value\":\"factory-ok\\n\"}]" <<<"$out" ||
    fail "call $i did not run: $out"
done
grep -q '^DIAG' <<<"$out" && fail "a status text on a call that ran: $out"
grep -q 'factory default password' "$log" && fail "a refusal with admin's own password"
calls admin "$password" >/dev/null && fail "admin still logs in on the built-in password"
cat >"$root/calls.json" <<'JSON'
[{"object": "ns=0;i=50000", "method": "ns=1;s=getNetStatus", "inputs": []}]
JSON
out="$(calls host "$password")" || fail "host no longer logs in on the built-in password: $out"
grep -q '^CALL 0 Good ' <<<"$out" || fail "host's call: $out"
grep -qF "$ua_admin_password" "$log" && fail "a password in the log"
stop_daemon
echo "opcua_factory_password: ok"
