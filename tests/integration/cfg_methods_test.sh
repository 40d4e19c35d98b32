#!/usr/bin/env bash
# "WriteCfg" "dev_group_info" in the whole process: a master pushes the
# group information to this controller, which answers "ok", writes the file
# compact and ends with status 0 for the service manager to start it with
# the new file, after writing the cabinet save still pending in its main
# loop (the web UI's "cabinet_info" of the same request).
#
#   cfg_methods_test.sh <vantor_bridge>
#
# Needs node (tests/peers).
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers

site="$root/site"
demo_site "$site"
run_ua_daemon "$site" daemon -e
wait_log ':[0-9]+ ems channel idle' 600 || fail "the main loop did not start"

cat >"$root/calls.json" <<'JSON'
[{"object": "ns=0;i=50000", "method": "ns=1;s=WriteCfg",
  "inputs": [{"type": "String", "value": "cabinet_info"}, {"type": "String", "value": "{\"name\": \"Cabinet IT\"}"}]},
 {"object": "ns=0;i=50000", "method": "ns=1;s=WriteCfg",
  "inputs": [{"type": "String", "value": "dev_group_info"},
             {"type": "String", "value": "{\"dev_tree\": [{\"no\": \"PCS1\", \"group\": \"G1\"}]}"}]}]
JSON
out="$(node "$peers/ua_method_call.js" --url "$url" --user host --password "$password" --calls "$root/calls.json")" ||
  fail "the calls were not answered: $out"
ok='[{"type":"String","value":"{\"result\":\"ok\"}"}]'
grep -qxF "CALL 0 Good $ok" <<<"$out" || fail "cabinet_info: $out"
grep -qxF "CALL 1 Good $ok" <<<"$out" || fail "dev_group_info: $out"

# The process ends by itself, with status 0.
wait_exit "$pid" 300 || fail "the daemon did not end within 30 s"
pid=""
[ "$status" = 0 ] || fail "exit status $status"
grep -q 'write config file dev_group_info success, vantor_bridge exit!!!!' "$log" || fail "no exit line"

[ "$(cat "$site/app/config/dev_group_info.json")" = '{"dev_tree":[{"no":"PCS1","group":"G1"}]}' ] ||
  fail "dev_group_info.json: $(cat "$site/app/config/dev_group_info.json")"
python3 - "$site/app/config/system_cfg.json" <<'PY' || fail "the pending cabinet save was lost"
import json, sys
assert json.load(open(sys.argv[1]))["name"] == "Cabinet IT"
PY
echo "cfg_methods: ok"
