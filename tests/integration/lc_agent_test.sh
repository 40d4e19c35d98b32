#!/usr/bin/env bash
# "lcAgentSet" of a group master's System object in the whole process: the
# master (the demo site in group mode, serial number SN-MASTER, on
# 10.77.0.1 in one network namespace of netns.sh) finds a local
# controller's management agent through the controller discovery and
# passes the operator's command to it. In the other namespace (10.77.0.2):
# the agent (tests/peers/ua_fake_agent.js, secure endpoints only, with the
# server certificate and key the master trusts) and the discovery
# announcements of two members, LC-AGENT at 10.77.0.2 and LC-NOIP without
# an address. The member list: A1 LC-AGENT, A2 LC-GONE (never announced),
# A3 LC-NOIP and A4, the master itself.
#   1. the discovery lists LC-AGENT at 10.77.0.2 and LC-NOIP ("ReadCfg"
#      "lc_scan");
#   2. ("A1", "upgrade") reaches the agent as lcAgentSet("LC-AGENT",
#      "upgrade", "10.77.0.1") and the method answers the agent's reply;
#   3. an agent that answers "" gives {"result":"ok"};
#   4. A2, A3 and A4 are answered {"result":"error"} without any call on
#      the agent, each with its own log line;
#   5. while the agent holds its reply, the master's connection to it has
#      the keep-alive timer (first probe after 10 s idle), and the call
#      completes with the reply once the agent answers;
#   6. the master ends with status 0 on SIGTERM, no sanitizer report.
#
#   lc_agent_test.sh <vantor_bridge>
#
# Needs root (the namespaces), openssl, ss and node (tests/peers).
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/netns.sh"
for tool in openssl ss; do command -v "$tool" >/dev/null || fail "$tool is not installed"; done
use_ua_peers
started=$SECONDS

netns_up
netns_services 1
agent_port=4841  # the master's default agent port (VANTOR_LC_AGENT_PORT unset)

# ---- certificates: the agent's (the one the master trusts) and the master's client one --------------
pki="$root/pki"
mkdir -p "$pki"
make_identity() {  # NAME URI: NAME.pem, NAME.der, NAME_key.pem
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/$1_key.pem" -out "$pki/$1.pem" -days 2 \
    -subj "/CN=$1" -addext "subjectAltName=URI:$2,DNS:localhost,IP:127.0.0.1,IP:$ip2" \
    -addext "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment" \
    -addext "extendedKeyUsage=clientAuth,serverAuth" 2>/dev/null || fail "openssl: no certificate $1"
  openssl x509 -in "$pki/$1.pem" -outform DER -out "$pki/$1.der" || fail "openssl: no DER of $1"
}
make_identity agent urn:test:lc-agent
make_identity client urn:test:master-client

# ---- the agent in ns2 ---------------------------------------------------------------------------
reply1='{"result":"upgrading","lc":"LC-AGENT"}'
python3 - "$password" "$reply1" >"$root/agent.json" <<'PY'
import json, sys
print(json.dumps({"users": {"host": sys.argv[1]}, "agent_reply": sys.argv[2]}))
PY
mkfifo "$root/agent.in"
ip netns exec "$ns2" node "$peers/ua_fake_agent.js" --spec "$root/agent.json" --port 0 \
  --cert "$pki/agent.pem" --key "$pki/agent_key.pem" --secure-only \
  <"$root/agent.in" >"$root/agent.out" 2>"$root/agent.err" &
pids+=("$!")
exec 11>"$root/agent.in"
for _ in $(seq 600); do grep -q '^LISTENING ' "$root/agent.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^LISTENING ' "$root/agent.out" || { cat "$root/agent.err" >&2; fail "the agent did not start"; }
agent_local="$(sed -n 's/^LISTENING //p' "$root/agent.out" | head -1)"
# The agent listens on its namespace's loopback; a relay on the member's
# address and the agent port stands for the member's network side.
cat >"$root/relay.py" <<'PY'
import socket, sys, threading
host, port, to = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((host, port))
srv.listen(16)
print("ready", flush=True)
def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass
def serve(c):
    try:
        u = socket.create_connection(("127.0.0.1", to), timeout=5)
        u.settimeout(None)
    except OSError:
        c.close()
        return
    back = threading.Thread(target=pipe, args=(u, c), daemon=True)
    back.start()
    pipe(c, u)
    back.join()
    c.close()
    u.close()
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
ip netns exec "$ns2" python3 "$root/relay.py" "$ip2" "$agent_port" "$agent_local" >"$root/relay.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -qx ready "$root/relay.out" 2>/dev/null && break; sleep 0.1; done
grep -qx ready "$root/relay.out" || fail "the relay did not start: $(cat "$root/relay.out")"

# ---- the announcements from ns2, once a second ----------------------------------------------------
announce_hex() {  # SN ADDRESS: an LC's announcement (40-byte header, 44-byte body)
  python3 - "$1" "$2" <<'PY'
import struct, sys
field = lambda text, size: text.encode().ljust(size, b"\0")
body = field(sys.argv[2], 20) + field("2.11.1_000", 20) + struct.pack("<i", 0)
print((struct.pack("<I", 0x807FFA82) + field(sys.argv[1], 32) + struct.pack("<HH", 0x2401, len(body)) + body).hex())
PY
}
announce() {  # SN ADDRESS MAC
  ip netns exec "$ns2" /usr/bin/python3 "$here/tests/peers/raw_forge.py" send --iface "$veth2" --src-mac "$3" \
    --name CCLCDISC-V0.1 --payload-hex "$(announce_hex "$1" "$2")" --count 600 --interval 1 \
    >>"$root/forge.out" 2>&1 &
  pids+=("$!")
}
announce LC-AGENT "$ip2" 02:00:00:00:01:01
announce LC-NOIP "" 02:00:00:00:01:02

# ---- the master in ns1 ----------------------------------------------------------------------------
master="$root/master"
demo_site "$master"
mkdir -p "$master/mnt/ssd" "$master/app/cert"
cp "$pki/agent.der" "$master/app/cert/server_cert.der"
install -m 600 "$pki/agent_key.pem" "$master/app/cert/server_key.pem"
cp "$pki/client.der" "$master/app/cert/client_cert.der"
install -m 600 "$pki/client_key.pem" "$master/app/cert/client_key.pem"
group_master "$master" '[
  {"sn": "LC-AGENT", "name": "agent", "no": "A1", "type": "lc", "disabled": 0, "ipaddr": "'"$ip2"'"},
  {"sn": "LC-GONE", "name": "gone", "no": "A2", "type": "lc", "disabled": 0, "ipaddr": "0.0.0.0"},
  {"sn": "LC-NOIP", "name": "noip", "no": "A3", "type": "lc", "disabled": 0, "ipaddr": "0.0.0.0"},
  {"sn": "SN-MASTER", "name": "master", "no": "A4", "type": "ems", "disabled": 0, "ipaddr": "'"$ip1"'"}
]'
unset VANTOR_LC_AGENT_PORT
VANTOR_BOARD_SN=SN-MASTER daemon_ns="$ns1" daemon_if="$veth1" run_ua_daemon "$master" master -e
master_pid="$pid" master_log="$log"

# Calls "METHOD" of the master's System object with the String inputs that
# follow; prints the first output's text, fails unless the call is Good.
ua_call() {
  local method="$1" out
  shift
  python3 - "$method" "$@" >"$root/calls.json" <<'PY'
import json, sys
print(json.dumps([{"object": "ns=0;i=50000", "method": "ns=1;s=" + sys.argv[1],
                   "inputs": [{"type": "String", "value": v} for v in sys.argv[2:]]}]))
PY
  out="$(ip netns exec "$ns1" node "$peers/ua_method_call.js" --url "$url" --user admin --password "$password" \
    --calls "$root/calls.json" 2>>"$root/node.err")" || fail "$method $*: not answered: $out"
  python3 - "$out" <<'PY' || fail "$method $*: $out"
import json, sys
line = sys.argv[1].strip().splitlines()[-1]
tag, index, status, outputs = line.split(" ", 3)
assert tag == "CALL" and status == "Good", line
outputs = json.loads(outputs)
assert outputs and outputs[0]["type"] == "String", line
print(outputs[0]["value"])
PY
}
calls() { grep -c '^CALL lcAgentSet ' "$root/agent.out" || true; }

# ---- 1. the discovery sees the members --------------------------------------------------------------
wait_log 'find new dev :LC-AGENT!' 300 || fail "the master never heard LC-AGENT"
wait_log 'find new dev :LC-NOIP!' 100 || fail "the master never heard LC-NOIP"
scan="$(ua_call ReadCfg lc_scan)"
python3 - "$scan" "$ip2" <<'PY' || fail "lc_scan: $scan"
import json, sys
rows = {r["sn"]: r for r in json.loads(sys.argv[1])["devices"]}
assert rows["LC-AGENT"]["ipaddr"] == sys.argv[2] and rows["LC-AGENT"]["type"] == "lc", rows
assert rows["LC-NOIP"]["ipaddr"] == "", rows
assert "LC-GONE" not in rows, rows
PY
echo "lc_agent: the discovery lists LC-AGENT $((SECONDS - started)) s after the start"

# ---- 2. a command reaches the agent; its reply is the method's ----------------------------------------
got="$(ua_call lcAgentSet A1 upgrade)"
[ "$got" = "$reply1" ] || fail "lcAgentSet A1 upgrade answered \"$got\", not the agent's reply"
grep -qxF "CALL lcAgentSet [\"LC-AGENT\",\"upgrade\",\"$ip1\"]" "$root/agent.out" ||
  fail "the agent saw: $(grep '^CALL' "$root/agent.out" | tr '\n' ';')"
[ "$(calls)" = 1 ] || fail "the agent saw $(calls) lcAgentSet calls"
grep -qF "lcAgentSet has replied: $reply1" "$master_log" || fail "the master did not log the agent's reply"

# ---- 3. an empty reply: "ok" -----------------------------------------------------------------------
echo "agent " >&11
for _ in $(seq 100); do grep -qx AGENT "$root/agent.out" && break; sleep 0.1; done
grep -qx AGENT "$root/agent.out" || fail "the agent did not take the empty reply"
got="$(ua_call lcAgentSet A1 templatesync)"
[ "$got" = '{"result":"ok"}' ] || fail "lcAgentSet A1 templatesync with an empty agent reply answered \"$got\""
grep -qxF "CALL lcAgentSet [\"LC-AGENT\",\"templatesync\",\"$ip1\"]" "$root/agent.out" ||
  fail "the agent did not see templatesync: $(grep '^CALL' "$root/agent.out" | tr '\n' ';')"

# ---- 4. members the command cannot reach ---------------------------------------------------------------
before="$(calls)"
for no in A2 A3 A4; do
  got="$(ua_call lcAgentSet "$no" upgrade)"
  [ "$got" = '{"result":"error"}' ] || fail "lcAgentSet $no upgrade answered \"$got\""
done
wait_log 'Device with 编号 IP not found: A2' 50 || fail "no log line for A2 (never discovered)"
wait_log 'Device with 编号 IP not found: A3' 50 || fail "no log line for A3 (discovered without address)"
# The refusal of the master itself names it by its number or by its serial number.
wait_log 'Cannot send command to LC self-device: SN-MASTER$' 50 || fail "no log line for A4 (the master itself)"
[ "$(calls)" = "$before" ] || fail "the agent was called for a member it is not: $(grep '^CALL' "$root/agent.out" | tail -3)"

# ---- 5. the keep-alive of the connection while the agent holds its reply ---------------------------------
reply5='{"result":"held"}'
agent_conns() {  # the master's connections to the agent: "<local port> <timer>" a line
  ip netns exec "$ns1" ss -tnoH state established dst "$ip2:$agent_port" |
    awk '{ n = split($3, a, ":"); t = ""; if (match($0, /timer:\([^)]*\)/)) t = substr($0, RSTART + 7, RLENGTH - 8); print a[n], t }'
}
old="$(agent_conns | cut -d' ' -f1 | tr '\n' ' ')"
echo "agent $reply5" >&11
echo "hold 8000" >&11
for _ in $(seq 100); do grep -qx 'HOLD 8000' "$root/agent.out" && break; sleep 0.1; done
grep -qx 'HOLD 8000' "$root/agent.out" || fail "the agent did not take the hold"
held_calls=$(($(calls) + 1))
(ua_call lcAgentSet A1 upgraden >"$root/held.out") &
caller=$!
for _ in $(seq 100); do [ "$(calls)" -ge "$held_calls" ] && break; sleep 0.1; done
[ "$(calls)" -ge "$held_calls" ] || fail "the held call did not reach the agent"
timer=""
conns=""
for _ in $(seq 30); do
  conns="$(agent_conns)"
  timer="$(awk -v old=" $old" 'index(old, " " $1 " ") == 0 && $2 ~ /^keepalive,/ { print $2; exit }' <<<"$conns")"
  [ -n "$timer" ] && break
  sleep 0.1
done
[ -n "$timer" ] || fail "no new connection to the agent with the keep-alive timer: $conns"
# The first probe 10 s after the last traffic, not the system's two hours.
python3 - "$timer" <<'PY' || fail "the keep-alive timer is not the 10-s idle time: $timer"
import re, sys
# ss writes the time left as e.g. "9.944ms" (9.944 s), "10sec", "944ms" or "119min".
m = re.fullmatch(r"keepalive,(?:(\d+)min)?(?:(\d+)(?:sec|\.))?(?:(\d+)ms)?,\d+", sys.argv[1])
assert m and any(m.groups()), sys.argv[1]
minutes, secs, ms = (int(g) if g else 0 for g in m.groups())
left = minutes * 60 + secs + ms / 1000
assert 0 < left <= 10.5, left
PY
echo "lc_agent: the held call's connection shows timer:($timer)"
# The call completes once the agent answers (8 s), within a loose bound.
wait_exit "$caller" 300 || fail "the held call did not complete"
[ "$status" = 0 ] || fail "the held call failed"
[ "$(cat "$root/held.out")" = "$reply5" ] || fail "the held call answered \"$(cat "$root/held.out")\""
grep -qxF "CALL lcAgentSet [\"LC-AGENT\",\"upgraden\",\"$ip1\"]" "$root/agent.out" || fail "the agent did not see upgraden"

# ---- 6. the orderly stop ----------------------------------------------------------------------------------
pid="$master_pid"
log="$master_log"
stop_daemon
if grep -Eq 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer' "$master_log"; then
  fail "a sanitizer report in the master's log"
fi
echo "lc_agent: passed in $((SECONDS - started)) s"
