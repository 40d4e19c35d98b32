#!/usr/bin/env bash
# A group master whose local-controller member "L1" runs a newer template
# than the master's copy of it. The member is an OpenSSH server in network
# namespace ns2 (netns.sh) and in the mount namespace "ip netns exec" makes
# for it, where a scratch folder is "/app" and root has the test password,
# so neither exists outside; its host key is in the known-hosts file the
# master is given (VANTOR_SSH_KNOWN_HOSTS), the password in the master's
# 0600 accounts file ("ssh_password"). The master runs in ns1:
#   1. it fetches the member's template, replaces its copy with the whole
#      new file and ends with exit status 25 through its orderly stop (the
#      exit pass with its saves runs first), without the password on any
#      command line meanwhile;
#   2. started again, it finds both templates equal, says the sync is done
#      and runs on.
# Needs a "/app" folder on this machine to bind the member's over (exit 77,
# skipped, without it).
#
#   template_sync_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
[ -d /app ] || { echo "SKIP: no /app to bind the member's folder over"; exit 77; }
for p in /usr/sbin/sshd /usr/bin/sshpass /usr/bin/ssh /usr/bin/scp; do
  [ -x "$p" ] || fail "$p is not installed (scripts/bootstrap installs it)"
done
source "$(dirname "$0")/netns.sh"
use_ua_peers
started=$SECONDS
ssh_password="Ts-Test.pw-2291"
# The password to look for, in a file: a search with it on its command line
# would find itself.
(umask 077; printf '%s\n' "$ssh_password" >"$root/password.pattern")

netns_up
netns_services 1

# ---- the master's site, and the template its members start with -------------------------------
master="$root/master"
demo_site "$master"
mkdir -p "$master/mnt/ssd"
sim_ns="$ns1" start_site_sim "$master"
# The local-controller template the daemon writes at its start.
daemon_ns="$ns1" run_ua_daemon "$master" first -e
stop_daemon
template="$master/app/template/vlc_template.json"
[ -f "$template" ] || fail "the daemon wrote no $template"
cp "$template" "$master/app/template/lc_template.json"
rm -rf "$master/app/config/lc_devs"
group_master "$master" '[{"no": "L1", "name": "first", "type": "lc", "ipaddr": "'"$ip2"'", "disabled": 0}]'

# ---- the member: sshd in ns2 with its own "/app" ----------------------------------------------
member="$root/member"
mkdir -p "$member/app/template" "$member/app/config"
# Its template: the master's with one more read row (an upgraded member).
python3 - "$template" "$member/app/template/lc_template.json" <<'PY'
import json, sys
t = json.load(open(sys.argv[1]))
row = dict(t["read_reg"][0])
row["tag"] = "SyncProbe"
t["read_reg"].append(row)
json.dump(t, open(sys.argv[2], "w"), indent=1)
PY
ssh-keygen -q -t ed25519 -N "" -f "$member/host_key"
echo "$ip2 $(cut -d' ' -f1,2 "$member/host_key.pub")" >"$root/known_hosts"
(umask 077; printf '%s' "$ssh_password" >"$member/password")
hash="$(openssl passwd -6 -in "$member/password")"
rm -f "$member/password"
(umask 077; awk -v h="$hash" 'BEGIN{FS=OFS=":"} $1=="root"{$2=h} {print}' /etc/shadow >"$member/shadow")
cat >"$member/sshd_config" <<EOF
Port 22
ListenAddress $ip2
HostKey $member/host_key
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
PidFile none
StrictModes no
AuthorizedKeysFile none
Subsystem sftp internal-sftp
LogLevel ERROR
EOF
ip netns exec "$ns2" /bin/sh -c "mount --bind '$member/app' /app && mount --bind '$member/shadow' /etc/shadow &&
  mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f '$member/sshd_config'" \
  >"$root/sshd.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do ns1_exec bash -c "exec 3<>/dev/tcp/$ip2/22" 2>/dev/null && break; sleep 0.1; done
ns1_exec bash -c "exec 3<>/dev/tcp/$ip2/22" 2>/dev/null || { cat "$root/sshd.log" >&2; fail "sshd does not listen"; }
[ -e /app/template/lc_template.json ] && cmp -s /app/template/lc_template.json "$member/app/template/lc_template.json" &&
  fail "the member's /app reached this mount namespace"

# ---- 1. the template replaced, exit 25 after the orderly stop ----------------------------------
# The daemon started as run_ua_daemon does, with the SSH password added to its accounts.
start_master() {  # LOGNAME [DAEMON OPTIONS]
  ua_site "$master"
  SSH_PASSWORD="$ssh_password" python3 - "$master/app/config/ua_accounts.json" <<'PY'
import json, os, sys
a = json.load(open(sys.argv[1]))
a["ssh_password"] = os.environ["SSH_PASSWORD"]
json.dump(a, open(sys.argv[1], "w"))
PY
  log="$root/$1.log"
  shift
  VANTOR_ROOT="$master" VANTOR_MQTT_PORT="$port" VANTOR_SSH_KNOWN_HOSTS="$root/known_hosts" \
    ip netns exec "$ns1" "$bin" -c -u -n lo -e "$@" >"$log" 2>&1 &
  pid=$!
}
local_copy="$master/app/config/lc_devs/L1/lc_template.json"
start_master master -l 6
master_pid="$pid"
# Every command line on the machine while the master runs, for the password.
leaked=0
while kill -0 "$master_pid" 2>/dev/null; do
  for c in /proc/[0-9]*/cmdline; do
    if tr '\0' ' ' <"$c" 2>/dev/null | grep -qFf "$root/password.pattern"; then
      leaked=1
      echo "the SSH password in $c: $(tr '\0' ' ' <"$c" 2>/dev/null)" >&2
    fi
  done
  [ $((SECONDS - started)) -gt 240 ] && fail "the master did not end within 240 s"
  sleep 0.05
done
status=0
wait "$master_pid" || status=$?
pid=""
echo "template_sync: the master ended with status $status $((SECONDS - started)) s after the start"
[ "$status" = 25 ] || fail "exit status $status, not 25"
grep -q '\[主从\]L1:同步模板文件' "$log" || fail "no line for the replaced template"
grep -q '\[主从\]有从机的模板更新,应用重启' "$log" || fail "no restart line"
# The orderly stop: the exit pass (its saves) ran, then the status was taken.
exit_pass="$(grep -n '接收到终止信号，进程退出!!!' "$log" | head -1 | cut -d: -f1)"
requested="$(grep -n 'exit(25) requested' "$log" | head -1 | cut -d: -f1)"
[ -n "$exit_pass" ] || fail "the exit pass did not run"
[ -n "$requested" ] && [ "$exit_pass" -lt "$requested" ] || fail "no exit(25) after the exit pass"
cmp -s "$local_copy" "$member/app/template/lc_template.json" || fail "the local copy is not the member's template"
ls "$(dirname "$local_copy")" | grep -v '^lc_template\.json$' && fail "leftovers beside the local copy"
[ "$leaked" = 0 ] || fail "the SSH password was on a command line"
grep -qFf "$root/password.pattern" "$log" && fail "the SSH password is in the log"

# ---- 2. started again: equal templates, the sync done, the master runs on -----------------------
# (-l 7: the passes after it say that they skip the member.)
start_master again -l 7
wait_log '\[主从\]L1:模板文件同步完成' 600 || fail "the second start did not find the templates equal"
wait_log 'LC L1 already synced, skip' 600 || fail "no later pass skipped the member"
kill -0 "$pid" 2>/dev/null || fail "the master ended after equal templates"
grep -q '\[主从\]有从机的模板更新' "$log" && fail "the master wants to restart again"
cmp -s "$local_copy" "$member/app/template/lc_template.json" || fail "the local copy changed"
stop_daemon
echo "template_sync: passed in $((SECONDS - started)) s"
