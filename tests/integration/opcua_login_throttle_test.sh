#!/usr/bin/env bash
# Password guessing against the daemon's OPC UA server on the demo site, with
# node-opcua (tests/peers/ua_login_throttle.js), security None (-u):
#   1. six wrong passwords for admin from one client (127.0.0.1): the first
#      five are refused at once, the sixth and the seventh attempt wait (1 s,
#      then 2 s) and are refused;
#   2. while the seventh waits, a second client from 127.0.0.2 logs in with
#      the right password at once;
#   3. the log names the throttled address once and holds no password.
#
#   opcua_login_throttle_test.sh <vantor_bridge>
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"
use_ua_peers

copy_example demo-site
start_site_sim "$site"
run_ua_daemon "$site" daemon

out="$(node "$peers/ua_login_throttle.js" --url "$url" --user admin --password "$password" --wrong 6 \
  --from 127.0.0.2 2>>"$root/node.err")" || { tail -20 "$root/node.err" >&2; fail "the login script failed"; }
echo "$out"
# The time and status of attempt $1.
guess() { awk -v n="$1" '$1 == "guess" && $2 == n { print $3, $4 }' <<<"$out"; }
for n in 1 2 3 4 5; do
  read -r ms status <<<"$(guess "$n")"
  [ "$status" = BadUserAccessDenied ] || fail "wrong password $n: $status"
  [ "$ms" -lt 1000 ] || fail "wrong password $n took $ms ms: delayed before five failures"
done
read -r ms status <<<"$(guess 6)"
[ "$status" = BadUserAccessDenied ] && [ "$ms" -ge 1000 ] || fail "the sixth attempt: $status after $ms ms, not held 1 s"
read -r ms status <<<"$(guess 7)"
[ "$status" = BadUserAccessDenied ] && [ "$ms" -ge 2000 ] || fail "the seventh attempt: $status after $ms ms, not held 2 s"
read -r _ ms status held <<<"$(grep '^other ' <<<"$out")"
[ "$status" = OK ] || fail "the right login from 127.0.0.2 was refused: $status"
[ "$held" = held ] || fail "the other login was not served while the seventh attempt waited"
[ "$ms" -lt 1000 ] || fail "the right login from 127.0.0.2 took $ms ms"

[ "$(grep -c 'logins from 127.0.0.1 throttled' "$log")" = 1 ] || fail "the throttled address is not logged once"
grep -q 'logins from 127.0.0.2' "$log" && fail "the other address was throttled"
grep -q "$password" "$log" && fail "a password in the log"
stop_daemon
echo PASS
