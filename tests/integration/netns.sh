# Two network namespaces of this test run joined by one veth pair, for the
# tests whose peers must sit on separate Ethernet links (the group transport's
# raw frames, or the addresses a server sees its clients come from). Sourced
# after lib.sh, as root. netns_up makes them:
#
#   ns1, ns2      the namespaces' names (unique to this run: tests run in parallel)
#   veth1, veth2  the ends of the pair, veth1 in ns1 and veth2 in ns2
#   mac1, mac2    their MACs (00:11:22:33:44:55 and 00:11:22:33:44:66)
#   ip1, ip2      their addresses (10.77.0.1 and 10.77.0.2, /24)
#
# Any of mac1, mac2, ip1, ip2 set before netns_up is kept. lo is up in both.
# netns_link adds a second pair, an Ethernet segment without addresses (e.g.
# the group transport's, while the first carries IP).
# ns1_exec / ns2_exec run a command in one of them, ns_exec N the same by
# number. A process of the test put in the background runs as
# `ip netns exec "$ns1" CMD &`, so that $! is CMD's own pid (ip execs it). On exit
# lib.sh's cleanup runs first (it ends the processes the test recorded),
# then whatever else still runs in the two namespaces is ended and both are
# deleted, which removes the veth pair too.
[ "$(id -u)" = 0 ] || fail "the network namespaces need root"
command -v ip >/dev/null || fail "ip is not installed (scripts/bootstrap installs iproute2)"

ns1="" ns2="" veth1="" veth2="" link1="" link2="" _netns_id=""
: "${mac1:=00:11:22:33:44:55}" "${mac2:=00:11:22:33:44:66}" "${ip1:=10.77.0.1}" "${ip2:=10.77.0.2}"

ns_exec() {
  local n="$1"
  shift
  local name="ns$n"
  [ -n "${!name}" ] || fail "netns_up has not run"
  ip netns exec "${!name}" "$@"
}
ns1_exec() { ns_exec 1 "$@"; }
ns2_exec() { ns_exec 2 "$@"; }

netns_down() {
  local n p
  for n in "$ns1" "$ns2"; do
    [ -n "$n" ] || continue
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$n" 2>/dev/null || true
  done
  ns1="" ns2=""
}

# The exit trap in force (lib.sh's cleanup), then the namespaces.
_netns_prev_exit=""
_netns_grab() { _netns_prev_exit="${3:-}"; }
eval "_netns_grab $(trap -p EXIT)"
_netns_exit() {
  local status=$?
  eval "$_netns_prev_exit"
  netns_down
  return $status
}
trap _netns_exit EXIT

# The namespaces of a run that was killed before its exit trap (a ctest
# timeout): their shell is gone and nothing runs in them. The name holds the
# shell's pid in hex before two random digits.
netns_sweep() {
  local f n hex
  for f in /run/netns/vbt*-[12]; do
    [ -e "$f" ] || continue
    n="${f##*/}"
    hex="${n#vbt}"
    hex="${hex%-?}"
    hex="${hex%??}"
    [[ "$hex" =~ ^[0-9a-f]+$ ]] || continue
    kill -0 "$((16#$hex))" 2>/dev/null && continue
    [ -z "$(ip netns pids "$n" 2>/dev/null)" ] || continue
    ip netns del "$n" 2>/dev/null || true
  done
}

netns_up() {
  local id
  netns_sweep
  for _ in $(seq 20); do
    # Interface names hold at most 15 characters: "vbt", 6 digits of the pid, 2 random ones, 1.
    id="$(printf '%x%02x' $$ $((RANDOM & 0xff)))"
    if ip netns add "vbt$id-1" 2>/dev/null; then
      if ip netns add "vbt$id-2" 2>/dev/null; then
        ns1="vbt$id-1" ns2="vbt$id-2" _netns_id="$id"
        break
      fi
      ip netns del "vbt$id-1"
    fi
  done
  [ -n "$ns1" ] || fail "could not make two network namespaces"
  veth1="vbt${id}a" veth2="vbt${id}b"
  ip link add "$veth1" netns "$ns1" type veth peer name "$veth2" netns "$ns2" ||
    fail "could not make the veth pair"
  local n dev mac addr
  for n in 1 2; do
    dev="veth$n" mac="mac$n" addr="ip$n"
    ns_exec "$n" ip link set lo up || fail "lo of ns$n"
    ns_exec "$n" ip link set "${!dev}" address "${!mac}" || fail "MAC of ${!dev}"
    ns_exec "$n" ip addr add "${!addr}/24" dev "${!dev}" || fail "address of ${!dev}"
    ns_exec "$n" ip link set "${!dev}" up || fail "${!dev} up"
  done
  # The link is up once both ends have their carrier (the kernel says so
  # within a second or so) and each side reaches the other.
  netns_carrier "$veth1" "$veth2"
  for _ in $(seq 50); do
    ns1_exec ping -c 1 -W 1 -q "$ip2" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "the veth pair does not carry traffic"
}

# Waits until both ends of pair $1 (in ns1) and $2 (in ns2) have their carrier.
netns_carrier() {
  for _ in $(seq 100); do
    [ "$(ns1_exec cat "/sys/class/net/$1/operstate")" = up ] &&
      [ "$(ns2_exec cat "/sys/class/net/$2/operstate")" = up ] && return 0
    sleep 0.1
  done
  fail "no carrier on $1 and $2"
}

# A second veth pair between the namespaces, up, without addresses: its end
# in ns1 with MAC $1, its end in ns2 with MAC $2. Sets link1 and link2
# (the ends' names). `ns2_exec ip link set "$link2" down` takes the
# segment's carrier away on both sides.
netns_link() {
  [ -n "$ns1" ] || fail "netns_up has not run"
  link1="vbt${_netns_id}c" link2="vbt${_netns_id}d"
  ip link add "$link1" netns "$ns1" type veth peer name "$link2" netns "$ns2" || fail "could not make the second veth pair"
  ns1_exec ip link set "$link1" address "$1" || fail "MAC of $link1"
  ns2_exec ip link set "$link2" address "$2" || fail "MAC of $link2"
  ns1_exec ip link set "$link1" up || fail "$link1 up"
  ns2_exec ip link set "$link2" up || fail "$link2 up"
  netns_carrier "$link1" "$link2"
}

# lib.sh's broker and command server again inside namespace N, on its own
# loopback and the same port $port (the daemons of a namespace reach only
# those); their pids go into pids. With a file RECORD the command server
# appends every request it receives to it (cmd_server.py --record), and
# netns_services returns once the server is subscribed.
netns_services() {
  local n="$1" record="${2:-}"
  local name="ns$n" extra=() out="/dev/null"
  ip netns exec "${!name}" "$broker" -c "$root/mosquitto.conf" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do ns_exec "$n" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && break; sleep 0.1; done
  if [ -n "$record" ]; then
    extra=(--record "$record")
    out="$root/cmd_server_ns$n.out"
  fi
  ip netns exec "${!name}" /usr/bin/python3 "$here/tests/peers/cmd_server.py" --port "$port" "${extra[@]}" \
    >"$out" 2>&1 &
  pids+=($!)
  if [ -n "$record" ]; then
    for _ in $(seq 100); do grep -qx ready "$out" 2>/dev/null && return 0; sleep 0.1; done
    fail "the command server of ns$n did not get ready: $(tail -3 "$out")"
  fi
}
