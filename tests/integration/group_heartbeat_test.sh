#!/usr/bin/env bash
# A group master and a slave controller, each in a network namespace of its
# own (netns.sh) with its own broker and command server: the slave (the demo
# site with its simulator, on 10.77.0.2) and the master (the demo site in
# group mode, on 10.77.0.1) whose member list names the slave as an "ems"
# member "E1" and a second one, "E2", without an address (0.0.0.0). Both
# OPC UA servers listen on the same port in their own namespace, so that
# the master's member port (VANTOR_SLAVE_UA_PORT) is its own as well:
#   1. the master's member channel reaches the slave, which follows its
#      heartbeat: "EmsConnectState" 1, "EMS.ControlMode" 0, is_slave 1 saved
#      in its system_cfg.json;
#   2. E2 gets no connection (logged once), and the master never becomes
#      a slave of itself; the slave, whose group file differs from the
#      master's part for it, runs under a loop standing in for its service
#      manager: it takes the master's group information once, restarts once
#      with it, and the comparison settles (no second push or restart);
#   3. the master's start command reaches the slave ("EMS.OnOff" 1), and
#      a set-point of 20 written on the master reaches it (its one usable
#      member) as "EMS.SetPower" 20;
#   4. the master stops: within 20 s the slave loses it (its log says so),
#      and then reads "EmsConnectState" 0, "EMS.SetPower" 0 and
#      "EMS.SysStatus" 1, the master-lost bit of "EMS.SysStatusWord" set
#      (clear before).
#
#   group_heartbeat_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/netns.sh"
use_ua_peers
started=$SECONDS

netns_up
netns_services 1
netns_services 2
ua_port="$(free_port)"

# Reads ns=1;s=KEY of the daemon in namespace $1 ("<status> <value>").
ua_read() {
  ip netns exec "$1" node "$peers/ua_site_browse.js" --url "opc.tcp://127.0.0.1:$ua_port" --user admin \
    --password "$password" read "$2" 2>>"$root/node.err"
}
# Waits up to $4 seconds until KEY ($2) of namespace $1 reads "Good $3".
wait_read() {
  local out=""
  for _ in $(seq $(($4 * 2))); do
    out="$(ua_read "$1" "$2" || true)"
    [ "$out" = "Good $3" ] && return 0
    sleep 0.5
  done
  echo "$2 reads \"$out\"" >&2
  return 1
}
saved_slave() {
  grep -Eq '"is_slave":[[:space:]]*1' "$1/app/config/system_cfg.json"
}

# ---- the slave -----------------------------------------------------------------------------------
slave="$root/slave"
demo_site "$slave"
mkdir -p "$slave/mnt/ssd"  # the data disk: without it the G100 protection holds the storage locked
# A group file other than the master's part for this slave, there before the
# master's client first reads it (one that is missing then is never pushed:
# the client reads it once per connection).
echo '{"dev_tree":[]}' >"$slave/app/config/dev_group_info.json"
sim_ns="$ns2" start_site_sim "$slave"
# Under a loop standing in for its service manager: the slave ends its
# process when the master pushes it new group information (it stores the
# file first) and the loop starts it again, as the service manager does.
ua_site "$slave"
slave_log="$root/slave.log"
(
  while [ ! -e "$root/slave.stop" ]; do
    VANTOR_ROOT="$slave" VANTOR_MQTT_PORT="$port" ip netns exec "$ns2" "$bin" -c -u -l 6 -n lo -e \
      >>"$slave_log" 2>&1 || true
    sleep 0.5
  done
) &
pids+=("$!")
slave_pid() {  # the running slave daemon's pid, or nothing
  local p
  for p in $(ip netns pids "$ns2"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = vantor_bridge ] && { echo "$p"; return; }
  done
}
starts() { grep -c 'UA_Server Starting running' "$slave_log" 2>/dev/null || true; }
pushes() { grep -c 'write config file dev_group_info success' "$slave_log" 2>/dev/null || true; }
log="$slave_log"
wait_log 'UA_Server Starting running' 300 || fail "slave: the server thread did not start"

# ---- the master ----------------------------------------------------------------------------------
master="$root/master"
demo_site "$master"
mkdir -p "$master/mnt/ssd"
set_cfg "$master" '{"ControlMode": 0}'  # manual: the master shares the set-point written to it
# The master's own cabinet on a simulator of its own: a master whose system
# status is faulted shares nothing.
sim_ns="$ns1" sim_log=master_sim start_site_sim "$master"
group_master "$master" '[
  {"no": "E1", "name": "slave", "type": "ems", "ipaddr": "'"$ip2"'", "disabled": 0},
  {"no": "E2", "name": "nowhere", "type": "ems", "ipaddr": "0.0.0.0", "disabled": 0}
]'
export VANTOR_SLAVE_UA_PORT="$ua_port"
daemon_ns="$ns1" run_ua_daemon "$master" master -e
master_pid="$pid" master_log="$log"
pids+=("$master_pid")
unset VANTOR_SLAVE_UA_PORT

# ---- 1. the slave follows the master -------------------------------------------------------------
wait_read "$ns2" EmsConnectState 1 60 || fail "the slave never saw the master's heartbeat"
echo "group_heartbeat: the slave follows the master $((SECONDS - started)) s after the start"
wait_read "$ns2" EMS.ControlMode 0 30 || fail "the slave did not hand control to the master"
for _ in $(seq 100); do saved_slave "$slave" && break; sleep 0.1; done
saved_slave "$slave" || fail "the slave did not save is_slave 1"

# ---- 2. no connection to a member without an address; the master stays a master ------------------
log="$master_log"
wait_log 'UA通道\[0\.0\.0\.0:[0-9]+\]: no connection, the member has no address' 100 ||
  fail "the member without an address was not refused"
[ "$(grep -c 'no connection, the member has no address' "$master_log")" = 1 ] || fail "the refusal was logged more than once"
if grep 'UA通道\[0\.0\.0\.0' "$master_log" | grep -q '连接不上'; then fail "the master tried to reach 0.0.0.0"; fi
if saved_slave "$master"; then fail "the master made itself a slave"; fi
if grep -q "a master's heartbeat arrived" "$master_log"; then fail "the master took its own heartbeat"; fi

# ---- the group information: pushed once, and the slave back with it --------------------------------
# The master pushes the slave its part of the group's device tree when the
# slave runs with another; the slave stores it and restarts, and once it is
# read again the comparison settles: no second push, no second restart.
for _ in $(seq 60); do
  if [ "$(pushes)" -ge 1 ] && [ "$(starts)" -ge 2 ] && [ "$(ua_read "$ns2" EmsConnectState || true)" = "Good 1" ]; then break; fi
  sleep 1
done
echo "group_heartbeat: $(pushes) group-information push(es) to the slave, $(starts) start(s) of the slave"
[ "$(pushes)" -ge 1 ] || fail "the master never pushed the slave its group information"
wait_read "$ns2" EMS.ControlMode 0 30 || fail "the slave did not hand control to the master again"

# ---- 3. the master's set-point reaches the slave; 4. the master stops: the slave zeroes its power --------------------
# The master starts the group (its on/off is handed down at once) and asks
# for 20 kW, which reaches its one usable member, the slave, whole.
ua_write() {  # KEY VALUE on the daemon in namespace $1
  local out
  out="$(ip netns exec "$1" node "$peers/ua_site_browse.js" --url "opc.tcp://127.0.0.1:$ua_port" --user admin \
    --password "$password" write "$2" "$3" 2>>"$root/node.err")"
  [ "$out" = Good ] || fail "$2 could not be set to $3 in $1: $out"
}
wait_read "$ns1" EMS.SysStatus 0 60 || fail "the master's own cabinet is faulted"
ua_write "$ns1" EMS.OnOff 1
wait_read "$ns2" EMS.OnOff 1 20 || fail "the slave did not take the master's start command"
ua_write "$ns1" EMS.SetPower 20
wait_read "$ns2" EMS.SetPower 20 20 || fail "the slave did not take the master's set-point 20"
lost_bit() {  # the master-lost bit (13) of the slave's "EMS.SysStatusWord": 1, 0, or "?"
  local out
  out="$(ua_read "$ns2" EMS.SysStatusWord || true)"
  [[ "$out" =~ ^Good\ ([0-9]+)$ ]] && echo $(((BASH_REMATCH[1] >> 13) & 1)) || echo "?"
}
[ "$(lost_bit)" = 0 ] || fail "the slave's status word showed the master lost before it stopped ($(lost_bit))"
pid="$master_pid"
stop_daemon
stopped=$SECONDS
# The slave's own time, from its log (each read below starts a node process,
# which a loaded machine makes slow); the values it then shows over OPC UA.
log="$root/slave.log"
wait_log "the master's heartbeat stopped" 300 || fail "the slave did not notice the master's loss"
lost_after=$((SECONDS - stopped))
wait_read "$ns2" EmsConnectState 0 30 || fail "the slave does not show the master's loss"
wait_read "$ns2" EMS.SetPower 0 30 || fail "the slave did not zero its power"
wait_read "$ns2" EMS.SysStatus 1 30 || fail "the slave's system status is not 1"
[ "$(lost_bit)" = 1 ] || fail "the slave's status word does not show the master lost ($(lost_bit))"
echo "group_heartbeat: the slave lost the master $lost_after s after it stopped; power 0 and status 1 read" \
  "$((SECONDS - stopped)) s after"
[ "$lost_after" -le 20 ] || fail "the slave took $lost_after s to lose the master"
settled_starts="$(starts)" settled_pushes="$(pushes)"
[ "$settled_pushes" = 1 ] || fail "the master pushed the slave's group information $settled_pushes times"
[ "$settled_starts" = 2 ] || fail "the slave started $settled_starts times"
touch "$root/slave.stop"
pid="$(slave_pid)"
[ -n "$pid" ] || fail "the slave is not running at the end"
kill -TERM "$pid"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the slave did not end within 30 s of SIGTERM"
pid=""
echo "group_heartbeat: passed in $((SECONDS - started)) s"
