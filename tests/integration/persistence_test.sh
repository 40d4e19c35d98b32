#!/usr/bin/env bash
# The whole process with -e -p on a scratch root with a private broker and
# the test command server: the memory file and the database are made, a
# restart after SIGKILL reuses the memory file, a restart without it (a
# reboot) restores from the database, and a damaged file or a link planted
# in its place is replaced, neither crashed on nor followed.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"

site="$root/site"
mkdir -p "$site"
cp -r "$here/examples/demo-site/." "$site/"
sed -i 's/"db_update_interval": *[0-9]*/"db_update_interval": 1/' "$site/app/config/proto_sys.json"
shm="$site/dev/shm/data_persistence"
db="$site/app/database/data_persistence.db"
ua_site "$site"

# Runs the daemon into log $1 until the main loop runs and a database pass is done.
run() {
  log="$root/$1.log"
  VANTOR_ROOT="$site" VANTOR_MQTT_PORT="$port" "$bin" -e -c -u -p -L 6 -l 6 -n lo >"$log" 2>&1 &
  pid=$!
  wait_log ':[0-9]+ ems channel idle' 300 || fail "$1: the main loop did not start"
  wait_log 'updata_sql_database data_presistence_db' 50 || fail "$1: no database pass"
}
stop_hard() {
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}
db_rows() {
  python3 - "$db" <<'EOF'
import sqlite3, sys
q = "SELECT count(*) FROM data_per WHERE dev_tag_name LIKE 'EMS.%'"
print(sqlite3.connect(sys.argv[1]).execute(q).fetchone()[0])
EOF
}
# The integer record of key $1 in the memory file, or with $2 set to $2.
record() {
  python3 - "$shm" "$@" <<'EOF'
import mmap, struct, sys
with open(sys.argv[1], 'r+b') as f, mmap.mmap(f.fileno(), 0) as m:
    count, used = struct.unpack_from('<ii', m, 4)
    for i in range(used):
        o = 16 + 120 * i
        if m[o + 4:o + 100].split(b'\0')[0].decode() == sys.argv[2]:
            if len(sys.argv) > 3:
                struct.pack_into('<iq', m, o + 100, 0, int(sys.argv[3]))
            print(struct.unpack_from('<q', m, o + 104)[0])
            break
EOF
}
db_value() {
  python3 - "$db" "$1" <<'EOF'
import sqlite3, sys
q = "SELECT tag_cache_int FROM data_per WHERE dev_tag_name = ?"
print(sqlite3.connect(sys.argv[1]).execute(q, (sys.argv[2],)).fetchone()[0])
EOF
}
check_file() {
  [ -f "$shm" ] && [ ! -L "$shm" ] || fail "$1: no regular memory file"
  [ "$(stat -c %a "$shm")" = 600 ] || fail "$1: memory file mode $(stat -c %a "$shm")"
  grep -aq 'EMS.OnOff' "$shm" || fail "$1: no record of EMS.OnOff"
}

# 1. First start: both files are made and every persisted "EMS" tag is added.
run first
check_file first
grep -q '\[TAG\] Added new tag EMS.OnOff' "$log" || fail "EMS.OnOff not linked"
[ "$(db_rows)" -gt 0 ] || fail "the database pass wrote no row"
stop_hard

# 2. Restart after SIGKILL: the memory file is reused with the values it
# holds (one set here while the process is down), and the next database
# pass saves them.
[ "$(record EMS.BmsUpper 1)" = 1 ] || fail "EMS.BmsUpper not in the memory file"
run restart
[ "$(db_value EMS.BmsUpper)" = 1 ] || fail "restart: EMS.BmsUpper in the database: $(db_value EMS.BmsUpper)"
check_file restart
grep -q '\[TAG\] Found tag EMS.OnOff' "$log" || fail "restart: EMS.OnOff not found in the memory file"
grep -q '\[RESTORE\]' "$log" && fail "restart: the database was read although the memory file was there"
stop_hard

# 3. Reboot: without the memory file the records come from the database.
rm -f "$shm"
run reboot
check_file reboot
grep -q '\[RESTORE\] Restored tag EMS.OnOff' "$log" || fail "reboot: EMS.OnOff not restored from the database"
[ "$(record EMS.BmsUpper)" = 1 ] || fail "reboot: EMS.BmsUpper not restored from the database"
grep -q '\[TAG\] Found tag EMS.OnOff' "$log" || fail "reboot: EMS.OnOff not found after the restore"
stop_hard

# 4. A garbage memory file is discarded and rebuilt from the database.
head -c 5000 /dev/urandom >"$shm"
run garbage
check_file garbage
grep -q '\[RESTORE\] Restored tag EMS.OnOff' "$log" || fail "garbage: not rebuilt from the database"
stop_hard

# 5. A link planted in place of the memory file is neither followed nor kept.
echo "not yours" >"$root/victim"
rm -f "$shm"
ln -s "$root/victim" "$shm"
run planted
check_file planted
[ "$(cat "$root/victim")" = "not yours" ] || fail "planted: the link's target was changed"
stop_hard

echo "persistence: ok"
