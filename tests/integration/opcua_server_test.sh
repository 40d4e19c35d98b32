#!/usr/bin/env bash
# The daemon's OPC UA server as a whole process, on the demo site in a
# network namespace of its own (only its loopback, so port 4840 is free and
# no eth0 exists):
#   1. encrypted, with -n lo: node-opcua logs in as admin over Basic256Sha256
#      SignAndEncrypt with the trusted client certificate and reads the
#      server state; "user" logs in with the board serial number; a wrong
#      password and an untrusted certificate are refused; the application
#      name ends "(EMS)127.0.0.1"; the built-in password is warned about;
#   2. encrypted without the key file: the process ends with status 0 before
#      the device configuration is loaded;
#   3. -u without -n, with an accounts file: security None only, the host
#      name as the application URI, the name ending "(EMS)", and the file's
#      password in force;
#   4. (alongside the others) the accounts file's port held by another
#      socket: a minute of error lines, then the process ends with -12345
#      (199 to the shell).
#
#   opcua_server_test.sh <vantor_bridge>
#
# Needs root (the namespace), openssl and node.
set -euo pipefail
bin="$1"
if [ -z "${VB_UA_SERVER_TEST_NETNS:-}" ]; then
  command -v unshare >/dev/null || { echo "FAIL: unshare is not installed" >&2; exit 1; }
  exec env VB_UA_SERVER_TEST_NETNS=1 unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
for tool in openssl node; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/bootstrap installs it)" >&2; exit 1; }
done
source "$(dirname "$0")/lib.sh"

peers="$here/tests/peers"
export NODE_PATH="$peers/node_modules"
url="opc.tcp://127.0.0.1:4840"
serial="SN-UA-IT-4711"
default_password="vb2026sms"

# ---- certificates: the server's, the trusted client's, a stranger's -----------------------------
pki="$root/pki"
mkdir -p "$pki"
# NAME.pem, NAME.der and NAME_key.pem with an application certificate's key
# usages (node-opcua refuses a client certificate without them).
make_identity() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/$1_key.pem" -out "$pki/$1.pem" -days 2 \
    -subj "/CN=$1" -addext "subjectAltName=URI:$2,DNS:localhost,IP:127.0.0.1" \
    -addext "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment" \
    -addext "extendedKeyUsage=clientAuth,serverAuth" 2>/dev/null || fail "openssl: no certificate $1"
  openssl x509 -in "$pki/$1.pem" -outform DER -out "$pki/$1.der" || fail "openssl: no DER of $1"
}
make_identity server urn:open62541.server.application
make_identity client urn:test:client
make_identity stranger urn:test:stranger

# A copy of the demo site with the server's files (what is missing: $2 "nokey").
make_site() {
  mkdir -p "$1/app/cert"
  cp -r "$here/examples/demo-site/." "$1/"
  cp "$pki/server.der" "$1/app/cert/server_cert.der"
  [ "${2:-}" = nokey ] || install -m 600 "$pki/server_key.pem" "$1/app/cert/server_key.pem"
  cp "$pki/client.der" "$1/app/cert/client_cert.der"
}

# Starts the daemon (no EMS logic) on site $1 with log $2 and options $3...;
# sets log and pid. -n is the caller's: 3 runs without it, on the default
# interface, which this namespace does not have (it has lo only).
start_daemon() {
  local site="$1"
  log="$root/$2.log"
  shift 2
  VANTOR_ROOT="$site" VANTOR_MQTT_PORT="$port" VANTOR_BOARD_SN="$serial" "$bin" -c -l 6 "$@" >"$log" 2>&1 &
  pid=$!
}
# Waits until the server accepts connections.
wait_listening() {
  wait_log 'UA_Server Starting running' 300 || fail "$1: the server thread did not start"
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/4840) 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "$1: the daemon ended"
    sleep 0.1
  done
  fail "$1: nothing listens on 4840"
}
stop_daemon() {
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || fail "$1: SIGTERM gave status $status"
}

# One login and read with node-opcua: prints its line ("OK <value>" or "ERR ...").
login() {
  node "$peers/ua_secure_login.js" --url "$url" "$@" --read "ns=0;i=2259" 2>>"$root/node.err" || true
}
secure_login() {
  login --policy Basic256Sha256 --mode SignAndEncrypt --cert "$pki/$1.pem" --key "$pki/$1_key.pem" \
    --user "$2" --password "$3"
}

# The endpoints the server offers: "<policy> <mode> <application uri> <application name>" per line.
cat >"$root/endpoints.js" <<'JS'
"use strict";
const common = require(process.env.PEERS + "/ua_peer_common.js");
common.logToStderr();
common.keepHostLookupsLocal();
const { remove } = common.scratchPki("ua_endpoints");
const { OPCUAClient, MessageSecurityMode } = require("node-opcua");
(async () => {
  const client = OPCUAClient.create({ endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 50, maxDelay: 100 } });
  await client.connect(process.argv[2]);
  for (const e of await client.getEndpoints())
    process.stdout.write(`${e.securityPolicyUri.split("#")[1]} ${MessageSecurityMode[e.securityMode]} ` +
                         `${e.server.applicationUri} ${e.server.applicationName.text}\n`);
  await client.disconnect();
  remove();
  process.exit(0);
})().catch((e) => { process.stderr.write(String(e) + "\n"); remove(); process.exit(1); });
JS
endpoints() { PEERS="$peers" node "$root/endpoints.js" "$url" 2>>"$root/node.err" || fail "GetEndpoints failed"; }

# ---- 4. (started first: it takes a minute) the port held ----------------------------------------
held_port="$(free_port)"
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
time.sleep(600)' "$held_port" &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$held_port") 2>/dev/null && break; sleep 0.1; done
held_site="$root/held"
make_site "$held_site"
printf '{"port": %s}\n' "$held_port" >"$held_site/app/config/ua_accounts.json"
chmod 600 "$held_site/app/config/ua_accounts.json"
held_log="$root/held.log"
VANTOR_ROOT="$held_site" VANTOR_MQTT_PORT="$port" "$bin" -c -u -n lo >"$held_log" 2>&1 &
held_pid=$!
pids+=("$held_pid")
held_start=$SECONDS

# ---- 1. encrypted, -n lo -----------------------------------------------------------------------
site="$root/secure"
make_site "$site"
start_daemon "$site" secure -n lo
wait_listening secure
out=$(secure_login client admin "$default_password")
[[ "$out" == "OK "* ]] || fail "admin over Basic256Sha256 SignAndEncrypt: $out"
out=$(secure_login client user "$serial")
[[ "$out" == "OK "* ]] || fail "user with the board serial number: $out"
out=$(secure_login client admin "${default_password}x")
[[ "$out" == "ERR Bad"* ]] || fail "a wrong password was not refused: $out"
out=$(secure_login client user "$default_password")
[[ "$out" == "ERR Bad"* ]] || fail "user with the shared password was not refused: $out"
out=$(secure_login stranger admin "$default_password")
[[ "$out" == "ERR"* ]] || fail "an untrusted client certificate was accepted: $out"
eps=$(endpoints)
grep -q '^Basic256Sha256 SignAndEncrypt ' <<<"$eps" || fail "no Basic256Sha256 SignAndEncrypt endpoint: $eps"
grep -q '^None None ' <<<"$eps" || fail "no None endpoint beside the secure ones: $eps"
while read -r _ _ uri name; do
  [ "$uri" = urn:open62541.server.application ] || fail "application URI $uri"
  [ "$name" = "DEMO000001(EMS)127.0.0.1" ] || fail "application name $name"
done <<<"$eps"
grep -q 'OPC UA logins admin, host, smu use the built-in default password' "$log" ||
  fail "no warning about the built-in password"
grep -q "$default_password" "$log" && fail "a password in the log"
grep -q 'OPC UA login refused: admin' "$log" || fail "the refused login is not logged"
stop_daemon secure

# ---- 2. no key file ----------------------------------------------------------------------------
site="$root/nokey"
make_site "$site" nokey
start_daemon "$site" nokey
status=""
for _ in $(seq 300); do
  if ! kill -0 "$pid" 2>/dev/null; then
    status=0
    wait "$pid" || status=$?
    pid=""
    break
  fi
  sleep 0.1
done
[ -n "$status" ] || fail "without the key file the process did not end"
[ "$status" = 0 ] || fail "without the key file: status $status"
grep -qF "load $site/app/cert/server_cert.der or $site/app/cert/server_key.pem error" "$log" ||
  fail "no error line naming the certificate and the key"
grep -q '加载南向采集设备配置' "$log" && fail "the device configuration was loaded before the end"
grep -q 'UA_Server Starting running' "$log" && fail "the server thread started"

# ---- 3. -u, no -n, an accounts file ------------------------------------------------------------
site="$root/plain"
make_site "$site"
printf '{"password": "Site-Pw-77"}\n' >"$site/app/config/ua_accounts.json"
chmod 600 "$site/app/config/ua_accounts.json"
start_daemon "$site" plain -u
wait_listening plain
eps=$(endpoints)
[ "$(wc -l <<<"$eps")" = 1 ] || fail "-u offers more than one endpoint: $eps"
read -r policy mode uri name <<<"$eps"
[ "$policy $mode" = "None None" ] || fail "-u offers $policy $mode"
[ "$uri" = "$(hostname | cut -c1-63)" ] || fail "-u: application URI $uri, not the host name"
[ "$name" = "DEMO000001(EMS)" ] || fail "no -n: application name $name"
out=$(login --policy None --mode None --user admin --password Site-Pw-77)
[[ "$out" == "OK "* ]] || fail "admin with the file's password over None: $out"
out=$(login --policy None --mode None --user host --password "$default_password")
[[ "$out" == "ERR Bad"* ]] || fail "the built-in password still works: $out"
grep -q 'built-in default password' "$log" && fail "a warning although the file sets the password"
grep -q 'Site-Pw-77' "$log" && fail "a password in the log"
stop_daemon plain

# ---- 4. the end of the daemon whose port was held ----------------------------------------------
log="$held_log"
held_status=""
while [ $((SECONDS - held_start)) -lt 150 ]; do
  if ! kill -0 "$held_pid" 2>/dev/null; then
    held_status=0
    wait "$held_pid" || held_status=$?
    break
  fi
  sleep 0.5
done
[ -n "$held_status" ] || fail "the daemon whose port was held did not end within 150 s"
[ "$held_status" = 199 ] || fail "the daemon whose port was held ended with status $held_status, not -12345 (199)"
[ $((SECONDS - held_start)) -ge 60 ] || fail "the daemon whose port was held ended before the minute was over"
grep -q 'UA_Server Stopping BadResourceUnavailable' "$log" || fail "no line naming the server loop's status"
lines=$(grep -c "UA_Server EXIT$(printf '!%.0s' $(seq 93))1\$" "$log" || true)
[ "$lines" = 3000 ] || fail "$lines exit lines, not 60 rounds of 50"

echo "opcua_server: ok"
