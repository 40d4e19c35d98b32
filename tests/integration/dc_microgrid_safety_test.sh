#!/usr/bin/env bash
# A DC microgrid site in the whole process (examples/dc-microgrid-site with
# its MPPT charger, 60 kW of load) leaves nothing running when it stops or
# faults:
# 1. PV self-consumption on the mains: the PCS discharges under
#    anti-backflow and the MPPT charger feeds it, both set-points non-zero;
#    SIGTERM leaves every simulated set-point register at 0 (the PCS's
#    "ActPowSet" and phase set-points, the MPPT's "PowerSet").
# 2. Manual protect (linkage rules switch to it, with a 20 kW charge in
#    "EMS.SetPower", once the PCS runs): the PCS set-point is -20 kW; a
#    fault of the PCS zeroes it within 2 s, and no non-zero set-point is
#    written while the fault lasts (the PCS's write log, until a write
#    comes later than the engine's resend period of an unchanged set-point).
# Real clock, generous deadlines.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"

# The site folder $1, a copy of the example with the simulator's MPPT port
# (set in mppt_port), PV available to the strategies and the regulation
# moving the MPPT by 10 kW a step.
dc_site() {
  site="$1"
  mkdir -p "$site/mnt/ssd" "$site/tmp"
  cp -r "$here/examples/dc-microgrid-site/." "$site/"
  mppt_port="$(free_port)"
  sed -i -e "s/@MPPT_PORT@/$mppt_port/g" "$site/app/config/device_config.json"
  set_cfg "$site" '{"PvMaxPower": 50, "Mppt_EQ": 10, "Mppt_EQ_TL": 10, "Mppt_EQ_RATIO": 10}'
}

# The set-point registers "ActPowSet PhaseASet PhaseBSet PhaseCSet
# PowerSet" (the last the MPPT's) on one line.
setpoints() {
  local pcs mppt
  pcs="$(site_client get pcs ActPowSet pcs PhaseASet pcs PhaseBSet pcs PhaseCSet | tr '\n' ' ')"
  mppt="$(/usr/bin/python3 - "$here/tests/peers" "$mppt_port" $sim_ports <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import site_client
site = site_client.Site([int(p) for p in sys.argv[3:6]])
site.ports["mppt"] = int(sys.argv[2])
site.connect()
print(site.get("mppt", "PowerSet"))
PY
)"
  echo "$pcs$mppt"
}

# Waits up to $2 seconds for the set-points to satisfy the Python
# expression $1 over a (ActPowSet), pa, pb, pc and m (PowerSet).
setpoints_become() {
  local now=""
  for _ in $(seq $(($2 * 2))); do
    now="$(setpoints)" || now=""
    if [ -n "$now" ] && /usr/bin/python3 -c "
import sys
a, pa, pb, pc, m = map(float, sys.argv[2].split())
sys.exit(0 if eval(sys.argv[1]) else 1)" "$1" "$now"; then
      return 0
    fi
    sleep 0.5
  done
  echo "the set-points read '$now'" >&2
  return 1
}

# 1. The orderly stop.
dc_site "$root/a"
set_cfg "$site" '{"StratagyType": 3}'
start_site_sim "$site" --mppt-port "$mppt_port" --load-kw 60
site_client put bms SpareInputSet 1
run_daemon "$site" selfuse
setpoints_become 'a >= 10 and m >= 10' 150 ||
  fail "self-consumption: the PCS and MPPT set-points did not become non-zero"
stop_daemon
now="$(setpoints)"
[ "$now" = "0.0 0.0 0.0 0.0 0.0" ] || fail "the orderly stop left the set-points at '$now'"
kill "$sim"

# 2. A fault in manual protect.
dc_site "$root/b"
/usr/bin/python3 - "$site/app/config/automatic_control.json" <<'PY'
import json, re, sys
path = sys.argv[1]
rules = json.loads(re.sub(r"^\s*//.*$", "", open(path).read(), flags=re.M))
running = [{"and_list": [{"name": "PCS.RunStatu", "condition": "=", "value": 1}]}]
rules += [{"name": "EMS.SetPower", "reset": 0, "conditionInfo": [{"actVal": -20, "conditionList": running}]},
          {"name": "EMS.ControlMode", "reset": 0, "conditionInfo": [{"actVal": 2, "conditionList": running}]}]
open(path, "w").write(json.dumps(rules, indent=1))
PY
writes="$root/pcs_writes.log"
start_site_sim "$site" --mppt-port "$mppt_port" --load-kw 60 --pcs-writes "$writes"
site_client put bms SpareInputSet 1
run_daemon "$site" protect
setpoints_become 'abs(a + 20) < 0.05' 150 || fail "manual protect: the PCS set-point did not become -20 kW"
fault_at="$(date +%s.%N)"
site_client put pcs DevFault 1
setpoints_become 'a == 0 and m == 0' 2 || fail "the PCS fault did not zero the set-points within 2 s"
# ActPowSet is holding registers 4 and 5. The engine writes its 0 on each
# cycle of the fault: once a write is logged more than 11 s after the fault
# (the engine's resend period of an unchanged set-point is 10 s), none of
# them since the fault may carry anything but 0.
/usr/bin/python3 - "$writes" "$fault_at" <<'PY' || fail "a non-zero PCS set-point was written during the fault"
import sys, time
path, fault_at = sys.argv[1], float(sys.argv[2])
deadline = time.monotonic() + 60
while True:
    lines = [l.split() for l in open(path)]
    writes = [(float(f[0]), int(f[1]), int(f[2]), [int(v) for v in f[3:]]) for f in lines if len(f) >= 4]
    writes = [w for w in writes if w[0] >= fault_at and w[1] in (6, 16) and w[2] <= 5 and w[2] + len(w[3]) > 4]
    if any(w[0] > fault_at + 11 for w in writes):
        break
    if time.monotonic() > deadline:
        sys.exit("no set-point write logged 11 s after the fault")
    time.sleep(0.5)
bad = [w for w in writes if any(v != 0 for a, v in enumerate(w[3], w[2]) if a in (4, 5))]
if bad:
    sys.exit("\n".join(map(str, bad)))
PY
now="$(setpoints)"
[ "$now" = "0.0 0.0 0.0 0.0 0.0" ] || fail "the fault left the set-points at '$now'"
stop_daemon
