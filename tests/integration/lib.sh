# Shared by the whole-process tests: a scratch root, a private broker and the
# test command server on free loopback ports, and waits on a log file.
# Sets: here, root, port, pids; the caller sets log before wait_log.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
fail() { echo "FAIL: $*" >&2; [ -n "${log:-}" ] && [ -f "$log" ] && tail -40 "$log" >&2; exit 1; }

root="$(mktemp -d)"
pids=()
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Ten seconds for all of them to end; what still runs then is named and
  # killed, so that a peer that hangs on SIGTERM never holds the test.
  local p left=""
  for _ in $(seq 100); do
    left=""
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && left="$left $p"; done
    [ -z "$left" ] && break
    sleep 0.1
  done
  for p in $left; do
    echo "cleanup: $(ps -o args= -p "$p" 2>/dev/null | cut -c1-80) did not end within 10 s of SIGTERM; killed" >&2
    kill -KILL "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  # VB_KEEP_ROOT=DIR keeps a copy of the scratch root (the logs) for a look afterwards.
  [ -n "${VB_KEEP_ROOT:-}" ] && cp -r "$root" "$VB_KEEP_ROOT" 2>/dev/null; rm -rf "$root"
}
trap cleanup EXIT

# A free port below the kernel's ephemeral range, where no port-0 bind or
# outgoing connection takes it before its listener binds it.
free_port() {
  python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    p = random.randint(10000, max(low, 11000) - 1)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        s.close()
    print(p)
    break'
}
# Waits up to $2 tenths of a second for the pattern in the log.
wait_log() {
  for _ in $(seq "$2"); do grep -Eq "$1" "$log" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# Waits up to $2 tenths of a second for process $1 to end; its status in $status.
wait_exit() {
  for _ in $(seq "$2"); do
    if ! kill -0 "$1" 2>/dev/null; then
      status=0
      wait "$1" || status=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# SIGTERM to the daemon, which ends in order with status 0 (30 s bound a
# hang, not the time a loaded machine takes).
stop_daemon() {
  kill -TERM "$pid"
  wait_exit "$pid" 300 || fail "the process did not end within 30 s of SIGTERM"
  pid=""
  [ "$status" = 0 ] || fail "the orderly stop failed (status $status)"
}

port="$(free_port)"
broker="$(command -v mosquitto || echo /usr/sbin/mosquitto)"
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$root/mosquitto.conf"
"$broker" -c "$root/mosquitto.conf" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
/usr/bin/python3 "$here/tests/peers/cmd_server.py" --port "$port" >/dev/null 2>&1 &
pids+=($!)

# The command words that run a program in network namespace $1 (netns.sh),
# or none for an empty name: `"${in[@]}" CMD &` keeps $! CMD's pid.
in_ns() {
  in=()
  if [ -n "${1:-}" ]; then in=(ip netns exec "$1"); fi
}

# The site simulator (tests/peers/site_sim.py: grid meter, PCS and BMS over
# Modbus TCP) on three free loopback ports, filled into the device
# configuration of the site folder $1 (a copy of examples/demo-site), the
# further arguments its knobs (site_sim.py --help); returns
# once the three devices listen. Sets sim (its pid) and sim_ports (the
# three ports, for tests/peers/site_client.py --ports). With sim_ns set (a
# network namespace of netns.sh) it runs there, and with sim_host on that
# address (--host); site_client follows both. The device configuration
# still names 127.0.0.1: a test that moves the simulator rewrites it.
# Its output goes to "$root/${sim_log:-site_sim}.log" (a second simulator
# needs a sim_log of its own).
start_site_sim() {
  local folder="$1"
  shift
  # The simulator binds port 0 and says which ports it got: a port picked
  # here and bound there could be taken in between by another test.
  local in sim_out="$root/${sim_log:-site_sim}.log"
  in_ns "${sim_ns:-}"
  # The child truncates its log only once it runs: a simulator started again
  # must not find the "ready" of the one before.
  rm -f "$sim_out"
  "${in[@]}" /usr/bin/python3 "$here/tests/peers/site_sim.py" --meter-port 0 --pcs-port 0 \
    --bms-port 0 --host "${sim_host:-127.0.0.1}" "$@" >"$sim_out" 2>&1 &
  sim=$!
  pids+=("$sim")
  local ready=""
  for _ in $(seq 100); do
    if grep -qx ready "$sim_out" 2>/dev/null; then ready=1; break; fi
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    cat "$sim_out" >&2
    fail "the site simulator did not get ready"
  fi
  local meter_port pcs_port bms_port
  read -r meter_port pcs_port bms_port < <(sed -n 's/^ports //p' "$sim_out" |
    python3 -c 'import json, sys; p = json.load(sys.stdin); print(p["meter"], p["pcs"], p["bms"])')
  sim_ports="$meter_port $pcs_port $bms_port"
  sed -i -e "s/@METER_PORT@/$meter_port/g" -e "s/@PCS_PORT@/$pcs_port/g" -e "s/@BMS_PORT@/$bms_port/g" \
    "$folder/app/config/device_config.json"
}

# tests/peers/site_client.py on the simulator start_site_sim started.
site_client() {
  local in
  in_ns "${sim_ns:-}"
  "${in[@]}" /usr/bin/python3 "$here/tests/peers/site_client.py" --host "${sim_host:-127.0.0.1}" --ports $sim_ports "$@"
}

# The OPC UA server of the daemon on site folder $1: a free port of its own
# (daemons of several tests run at once), in the accounts file, with
# admin's own password when ua_admin_password is set (the methods that run
# commands, replace the software or write the configuration need one;
# unset: the built-in password). The tests that are not about the server
# run it with security None (-u). With ua_port set, that port.
ua_site() {
  local file="$1/app/config/ua_accounts.json" p="${ua_port:-$(free_port)}"
  if [ -n "${ua_admin_password:-}" ]; then
    (umask 077; printf '{"port": %s, "admin_password": "%s"}\n' "$p" "$ua_admin_password" >"$file")
  else
    (umask 077; printf '{"port": %s}\n' "$p" >"$file")
  fi
  chmod 600 "$file"
}

# For the tests that talk to the daemon's OPC UA server with node-opcua
# (tests/peers): fails without node; sets peers, NODE_PATH and password (the
# accounts' built-in one; admin's is ua_admin_password when that is set).
use_ua_peers() {
  command -v node >/dev/null || fail "node is not installed (scripts/bootstrap installs it)"
  peers="$here/tests/peers"
  export NODE_PATH="$peers/node_modules"
  password="vb2026sms"
}
# Where run_ua_daemon and run_daemon start the daemon: in network namespace
# daemon_ns (netns.sh; unset: this one), its group transport on interface
# daemon_if (-n; unset: lo, so that no test opens it on a real interface).
# Starts the daemon $bin (-c -u -l 6) on site folder $1 into log $2 with the
# OPC UA server on a free port and waits until that port takes connections;
# further arguments go to the daemon. Sets log, pid, uaport and url (the
# address is the loopback of the daemon's namespace).
run_ua_daemon() {
  local site="$1" name="$2" in
  shift 2
  in_ns "${daemon_ns:-}"
  ua_site "$site"
  uaport="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$site/app/config/ua_accounts.json")"
  url="opc.tcp://127.0.0.1:$uaport"
  log="$root/$name.log"
  rm -f "$log"  # a daemon run again under its name must not find the lines of the last run
  VANTOR_ROOT="$site" VANTOR_MQTT_PORT="$port" "${in[@]}" "$bin" -c -u -l 6 -n "${daemon_if:-lo}" "$@" >"$log" 2>&1 &
  pid=$!
  wait_log 'UA_Server Starting running' 300 || fail "$name: the server thread did not start"
  for _ in $(seq 100); do
    "${in[@]}" bash -c "exec 3<>/dev/tcp/127.0.0.1/$uaport" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "$name: the daemon ended"
    sleep 0.1
  done
  fail "$name: the OPC UA port never opened"
}
# Starts the daemon $bin (-e -c -u) on site folder $1 into log $2 and waits
# until its main loop runs. Sets log and pid.
run_daemon() {
  local in
  in_ns "${daemon_ns:-}"
  log="$root/$2.log"
  rm -f "$log"  # as in run_ua_daemon
  ua_site "$1"
  VANTOR_ROOT="$1" VANTOR_MQTT_PORT="$port" "${in[@]}" "$bin" -e -c -u -n "${daemon_if:-lo}" >"$log" 2>&1 &
  pid=$!
  wait_log ':[0-9]+ ems channel idle' 300 || fail "$2: the main loop did not start"
}
# A copy of the demo site (examples/demo-site) in folder $1.
demo_site() {
  mkdir -p "$1"
  cp -r "$here/examples/demo-site/." "$1/"
}
# Site folder $1 as a group master ("mode" 1, "en_lc" 1) whose member list
# is the JSON array $2 of "devices".
group_master() {
  sed -i -e 's/"mode":\t0/"mode":\t1/' -e 's/"en_lc":\t0/"en_lc":\t1/' "$1/app/config/system_cfg.json"
  grep -q '"mode":	1' "$1/app/config/system_cfg.json" || fail "the master's group mode was not set"
  printf '{"devices": %s}\n' "$2" >"$1/app/config/ems_lc_list.json"
}
# The EMS settings of site folder $1 with the keys of JSON object $2 replaced.
set_cfg() {
  python3 - "$1/app/config/ems_user_cfg.json" "$2" <<'PY'
import json, re, sys
path, changes = sys.argv[1], json.loads(sys.argv[2])
text = re.sub(r"^\s*//.*$", "", open(path).read(), flags=re.M)
cfg = json.loads(text)
cfg.update(changes)
open(path, "w").write(json.dumps(cfg, indent=1))
PY
}

# Waits up to $3 tenths of a second for the extended pattern $2 in file $1.
wait_file() {
  for _ in $(seq "$3"); do grep -Eq "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# The north maps of protocol $2 ("1" station MQTT, "2" Modbus TCP, "3" IEC
# 104) generated by "CreateNorthcfg" on site folder $1 in a daemon run of
# their own; fails unless it answers "0" and writes file $3.
generate_north_map() {
  run_ua_daemon "$1" generate -e
  wait_log ':[0-9]+ ems channel idle' 600 || fail "the main loop did not start"
  printf '[{"object": "ns=0;i=50000", "method": "ns=1;s=CreateNorthcfg", "inputs": [{"type": "String", "value": "%s"}]}]\n' \
    "$2" >"$root/calls.json"
  local out
  out="$(node "$peers/ua_method_call.js" --url "$url" --user host --password "$password" --calls "$root/calls.json")" ||
    fail "CreateNorthcfg $2 was not answered: $out"
  grep -q '^CALL 0 Good .*result.*\\"0\\"' <<<"$out" || fail "CreateNorthcfg $2 answered: $out"
  [ -f "$3" ] || fail "CreateNorthcfg $2 wrote no $3"
  stop_daemon
}
# Site folder $1 in manual mode as the operator tests have it: the demo's
# plan strategy, its plan and its anti-backflow settings taken out, G100 off
# (no data disk); the demo's limits of 100 kW each way stay.
manual_mode() {
  python3 - "$1/app/config/ems_user_cfg.json" <<'PY'
import json, re, sys
path = sys.argv[1]
cfg = json.loads(re.sub(r"^\s*//.*$", "", open(path).read(), flags=re.M))
for key in ("EnProtectReverse", "Pset", "EnTraceLoad", "EnSwD2C", "Adjpreriod"):
    cfg.pop(key, None)
cfg.update({"ControlMode": 0, "tou": [], "G100Enable": 0})
assert cfg["chargeMaxPower"] == 100 and cfg["dischargeMaxPower"] == 100, cfg
open(path, "w").write(json.dumps(cfg, indent=1))
PY
}

# A scratch copy of examples/$1 as the site folder, with a data disk and
# the folder of the trace files. Sets site.
copy_example() {
  site="$root/site"
  mkdir -p "$site/mnt/ssd" "$site/tmp"
  cp -r "$here/examples/$1/." "$site/"
}
# A trace file that the program rewrites with each cycle's lines ($1, e.g.
# the site's tmp/dc_micro.log): a watcher in the background keeps every
# version it sees, in order, in $2, the file trace_has reads. Sets trace.
watch_trace() {
  trace="$2"
  python3 - "$1" "$2" <<'WATCH' &
import sys, time
last = None
while True:
    try:
        with open(sys.argv[1], "rb") as f:
            text = f.read()
    except OSError:
        text = None
    if text and text != last:
        with open(sys.argv[2], "ab") as out:
            out.write(text)
        last = text
    time.sleep(0.02)
WATCH
  pids+=($!)
}
# Waits up to $2 seconds for the pattern in the watched trace.
trace_has() {
  for _ in $(seq $(($2 * 10))); do grep -q "$1" "$trace" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# The tags KEYS ($1, separated by blanks) read five times a second for $2
# seconds in one session (tests/peers/ua_tag_watch.js) into $root/watch.out;
# the watch's pid in $watcher (and in pids).
start_tag_watch() {
  node "$peers/ua_tag_watch.js" --url "$url" --user admin --password "$password" \
    --keys "$(echo $1 | tr ' ' ,)" --seconds "$2" >"$root/watch.out" 2>>"$root/node.err" &
  watcher=$!
  pids+=("$watcher")
}
# What KEY ($1) read last in the watch ("<status> <value>").
last_read() { grep " $1 " "$root/watch.out" 2>/dev/null | tail -1 | cut -d' ' -f3-; }
# Waits up to $3 seconds until KEY ($1) reads "Good $2" in the watch.
wait_read() {
  local out="" end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    out="$(last_read "$1")"
    [ "$out" = "Good $2" ] && return 0
    kill -0 "$watcher" 2>/dev/null || fail "the tag watch ended: $(tail -3 "$root/node.err")"
    sleep 0.2
  done
  echo "$1 reads \"$out\"" >&2
  return 1
}
