# The capture helper of the tshark tests, sourced by them.

# dumpcap reads the kernel's buffer in blocks and reports its count about
# twice a second, after writing; an interrupt drops a block still in the
# kernel. capture_settled ERRFILE waits (at most 10 s) until the count in
# dumpcap's standard error ERRFILE has held still for 1.5 s: 0 when it did.
capture_settled() {
  local last now still=0
  _capture_count() { tr '\r' '\n' <"$1" | sed -n 's/^Packets: \([0-9]*\).*/\1/p' | tail -1; }
  last=$(_capture_count "$1")
  for _ in $(seq 100); do
    sleep 0.1
    now=$(_capture_count "$1")
    if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; last=$now; fi
    [ "$still" -ge 15 ] && return 0
  done
  return 1
}
