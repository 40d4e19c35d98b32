#!/usr/bin/env bash
# The whole process on a scratch root with a private broker and the test
# command server: the start-up steps in order, the orderly stop on SIGTERM
# once the main loop runs, SIGTERM during the broker wait, and SIGINT
# without EMS logic.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"

site="$root/site"
mkdir -p "$site"
cp -r "$here/examples/demo-site/." "$site/"
ua_site "$site"

# 1. Start-up in order, then SIGTERM after the first pass of the main loop.
log="$root/run.log"
VANTOR_ROOT="$site" VANTOR_MQTT_PORT="$port" "$bin" -e -c -u -n lo >"$log" 2>&1 &
pid=$!
wait_log ':[0-9]+ ems channel idle' 300 || fail "the main loop did not start"
sleep 1.5  # the first pass
kill -TERM "$pid"
wait_exit "$pid" 300 || fail "SIGTERM did not end the process within 30 s"
[ "$status" = 0 ] || fail "SIGTERM: status $status"
grep -q '接收到终止信号，进程退出!!!' "$log" || fail "no exit line"
last=0
for step in '加载南向采集设备配置' '读取EMS配置' '加载EMS设备配置' '广播数据初始化' '告警任务启动' 'G100任务启动' \
  'wait ems channel idle' ':[0-9]+ ems channel idle' 'exit\(0\)'; do
  n=$(grep -nE "$step" "$log" | head -1 | cut -d: -f1)
  [ -n "$n" ] || fail "start-up step missing: $step"
  [ "$n" -gt "$last" ] || fail "start-up step out of order: $step"
  last=$n
done

# 2. SIGTERM while the command client waits for a broker that is not there.
log="$root/nobroker.log"
VANTOR_ROOT="$site" VANTOR_MQTT_PORT="$(free_port)" "$bin" -e -c -u -l 5 -n lo >"$log" 2>&1 &
pid=$!
wait_log 'wait cmdclient connect' 50 || fail "no broker wait"
kill -TERM "$pid"
wait_exit "$pid" 300 || fail "SIGTERM during the broker wait did not end the process within 30 s"
[ "$status" = 0 ] || fail "SIGTERM during the broker wait: status $status"

# 3. Without EMS logic the interrupt ends the process at once.
log="$root/gateway.log"
VANTOR_ROOT="$site" VANTOR_MQTT_PORT="$port" "$bin" -c -u -n lo >"$log" 2>&1 &
pid=$!
wait_log 'G100任务启动' 100 || fail "the gateway did not start its services"
grep -q '告警任务启动' "$log" || fail "the gateway starts the alarm engine"
grep -q '读取EMS配置' "$log" && fail "the gateway reads no EMS configuration"
kill -INT "$pid"
wait_exit "$pid" 300 || fail "SIGINT did not end the gateway within 30 s"
[ "$status" = 0 ] || fail "SIGINT without -e: status $status"

echo "startup: ok"
