# Shared by the meter sharing tests, sourced after lib.sh and netns.sh: the
# times the test takes, the meter's request log (site_sim.py --meter-peers
# into $peers_log), the demo site with its channels on the first
# namespace's address, and a watch of tags over OPC UA.

now() { date +%s.%3N; }
calc() { awk "BEGIN { printf \"%.3f\\n\", $* }"; }
holds() { awk "BEGIN { exit !($*) }"; }
fail() {
  echo "FAIL: $*" >&2
  for f in "$root"/cabinet*.log; do [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; grep -v "read_nod:" "$f" | tail -25 >&2; }; done
  exit 1
}

# What the meter's request log says of the requests from address $2, from
# time $3 on (to $4, "now" or none: now): $1 "count" (how many), "first"
# (the time of the first, or nothing), "gap" (the longest stretch without
# one, the ends of the span counted) or "stop" (the start of the first
# stretch of at least $5 s without one, or nothing).
meter_seen() {
  python3 - "$peers_log" "$@" <<'PY'
import sys, time
path, what, addr, since = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
until = float(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[5] != "now" else time.time()
times = []
with open(path) as f:
    for line in f:
        t, a, *_ = line.split()
        if a == addr and since <= float(t) <= until:
            times.append(float(t))
edges = [since] + times + [until]
gaps = list(zip(edges, edges[1:]))
if what == "count":
    print(len(times))
elif what == "first":
    print(f"{times[0]:.3f}" if times else "")
elif what == "gap":
    print(f"{max(b - a for a, b in gaps):.1f}")
else:
    print(next((f"{a:.3f}" for a, b in gaps if b - a >= float(sys.argv[6])), ""))
PY
}

# The demo site in folder $1 with every channel on $ip1 and a broadcast
# timeout of $2 s; sets cfg (its configuration folder).
sharing_site() {
  mkdir -p "$1"
  cp -r "$here/examples/demo-site/." "$1/"
  cfg="$1/app/config"
  sed -i "s/\"127.0.0.1:@/\"$ip1:@/" "$cfg/device_config.json"
  sed -i "s/\"ch_broadcast_timeout\": 2/\"ch_broadcast_timeout\": $2/" "$cfg/proto_sys.json"
  grep -q "\"ch_broadcast_timeout\": $2" "$cfg/proto_sys.json" || fail "the broadcast timeout was not set"
}

# Reads the tags $2 (comma-separated) of the daemon at OPC UA url $1 from
# namespace 2 for $3 s into $watch (tests/peers/ua_tag_watch.js), once it
# reads; sets watch and watcher (its pid).
watch_tags() {
  watch="$root/watch.txt"
  ip netns exec "$ns2" node "$peers/ua_tag_watch.js" --url "$1" --user admin --password "$password" \
    --keys "$2" --seconds "$3" >"$watch" 2>>"$root/node.err" &
  watcher=$!
  pids+=("$watcher")
  for _ in $(seq 100); do [ -s "$watch" ] && break; sleep 0.1; done
  [ -s "$watch" ] || fail "the tag watcher reads nothing: $(tail -3 "$root/node.err")"
}
