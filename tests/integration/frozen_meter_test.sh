#!/usr/bin/env bash
# A grid meter that goes on answering with a frozen reading, in the whole
# process against the site simulator, on the real clock with generous
# deadlines: the demo site (plan strategy, an all-day 100 kW discharge under
# anti-backflow with "Pset" 5 kW), 60 kW of load and 20 kW of PV.
#
# A frozen reading can only be told from a steady one once the PCS has
# moved while it stood, so the meter is frozen (the simulator's "Frozen"
# knob) before the discharge ramps up: at 40 kW of import with the battery
# standing. Then:
# 1. the daemon starts and discharges on that reading (it cannot know yet);
#    once the reading has stood for a stale window while the PCS moved, the
#    anti-backflow controller says so once in the log and takes the
#    discharge to 0. No set-point ever written to the PCS passes the 35 kW
#    the last moving reading asked for (40 - 5); without the rule the stale
#    window's refill winds the discharge up to the plan's 100 kW.
# 2. with the meter still frozen the load drops to 25 kW: the true grid
#    power (load - PCS - PV, from the simulator's plant, the meter's
#    registers being frozen), sampled from the freeze on, never shows an
#    export above 2 kW for 5 s.
# 3. the meter thaws on a load of 61 kW (a reading that has moved): the
#    strategy discharges again and settles the import at "Pset".
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"

# The true grid power every 0.2 s into $1, "<monotonic s> <kW>" a line,
# until killed. Sets sampler.
sample_true_grid() {
  /usr/bin/python3 - "$here/tests/peers" "$1" $sim_ports <<'PY' &
import sys, time
sys.path.insert(0, sys.argv[1])
import site_client
site = site_client.Site([int(p) for p in sys.argv[3:6]])
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        try:
            g = site.get("meter", "LoadPower") - site.get("pcs", "ActivePower") - site.get("meter", "PvPower")
            out.write(f"{time.monotonic():.3f} {g:.3f}\n")
        except site_client.Failure:
            site.connect()
        time.sleep(0.2)
PY
  sampler=$!
  pids+=("$sampler")
}

site="$root/site"
demo_site "$site"
mkdir -p "$site/mnt/ssd"
writes="$root/pcs_writes.log"
start_site_sim "$site" --load-kw 60 --pv-kw 20 --pcs-writes "$writes"
site_client settle 'abs(meter.ActivePower - 40) < 0.01' --hold 0.5 --within 20 ||
  fail "the meter never showed the 40 kW of import"
site_client put meter Frozen 1
samples="$root/true_grid.log"
sample_true_grid "$samples"

# 1. Discharging on the frozen reading, then recognising it.
run_daemon "$site" frozen
site_client settle 'pcs.ActivePower > 10' --hold 0 --within 60 || fail "the plan strategy never discharged"
site_client settle 'pcs.ActPowSet == 0 and pcs.ActivePower == 0' --hold 3 --within 40 ||
  fail "the discharge did not go to 0 on the frozen reading"
wait_log 'antiReflux_Reverse: the grid reading has stood at 40' 50 || fail "no warning of the frozen reading"
[ "$(site_client get meter ActivePower)" = 40.0 ] || fail "the meter's register moved while frozen"

# 2. The load drops under the frozen meter.
site_client put meter LoadPower 25
site_client settle 'pcs.ActPowSet == 0' --hold 15 --within 20 || fail "the PCS left 0 after the load drop"
thawed="$(date +%s.%N)"
kill "$sampler"
read -r longest count < <(python3 - "$samples" <<'PY'
import sys
longest, start, count = 0.0, None, 0
for line in open(sys.argv[1]):
    t, g = map(float, line.split())
    count += 1
    if g < -2:
        start = t if start is None else start
        longest = max(longest, t - start)
    else:
        start = None
print(f"{longest:.1f} {count}")
PY
)
[ "$count" -ge 50 ] || fail "only $count samples of the true grid power"
python3 -c "import sys; sys.exit(float(sys.argv[1]) >= 5)" "$longest" ||
  fail "an export above 2 kW lasted $longest s under the frozen meter"
# Every active-power set-point written (holding registers 4-5, int32 in
# 0.1 kW) before the thaw.
highest="$(python3 - "$writes" "$thawed" <<'PY'
import sys
highest = 0.0
for line in open(sys.argv[1]):
    t, fc, addr, *words = line.split()
    t, fc, addr, words = float(t), int(fc), int(addr), [int(w) for w in words]
    if t > float(sys.argv[2]) or fc != 16 or not addr <= 4 < addr + len(words) - 1:
        continue
    raw = (words[4 - addr] << 16) | words[5 - addr]
    raw -= 1 << 32 if raw >= 1 << 31 else 0
    highest = max(highest, raw / 10)
print(highest)
PY
)"
python3 -c "import sys; sys.exit(float(sys.argv[1]) > 35.05)" "$highest" ||
  fail "a set-point of $highest kW was written on the frozen reading of 40 kW (at most 35)"
[ "$(grep -c 'antiReflux_Reverse: the grid reading has stood at' "$log")" = 1 ] ||
  fail "the frozen reading was not reported exactly once"

# 3. The meter thaws on a reading that has moved.
site_client put meter LoadPower 61
site_client put meter Frozen 0
site_client settle 'pcs.ActivePower > 30 and abs(meter.ActivePower - 5) <= 1' --hold 3 --within 60 ||
  fail "the strategy did not discharge again once the meter thawed"
stop_daemon
