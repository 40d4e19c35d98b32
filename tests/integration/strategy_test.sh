#!/usr/bin/env bash
# The strategies in the whole process against the site simulator (60 kW of
# load, 20 kW of PV: 40 kW imported while the battery stands), on the real
# clock with generous deadlines:
# 1. the demo's settings as they stand: the dispatcher runs the plan
#    strategy, whose all-day discharge under anti-backflow settles the grid
#    import at "Pset" (5 kW); then the grid meter alone stops answering
#    (the simulator's "Silent" knob) and the PCS set-point register ends at
#    0;
# 2. "StratagyType" 1: demand control holds the import at its threshold
#    (30 kW, DA 5 kW: it starts above 35 kW), and the orderly stop, which
#    ends the strategy, leaves the PCS set-point register at 0.
# The hand-overs at run time (there is no north server for settings yet)
# are tests/app/strategy_site_test.cpp's.
set -euo pipefail
bin="$1"
source "$(dirname "$0")/lib.sh"

stop() {
  kill -TERM "$pid"
  wait "$pid" || fail "$1: the orderly stop failed"
  pid=""
}

# 1. The demo site's plan strategy.
site="$root/plan"
mkdir -p "$site/mnt/ssd"
cp -r "$here/examples/demo-site/." "$site/"
start_site_sim "$site" --load-kw 60 --pv-kw 20
run_daemon "$site" plan
site_client settle 'pcs.RunStatu == 1 and abs(meter.ActivePower - 5) <= 1' --hold 10 --within 120 ||
  fail "plan: the import did not settle at Pset"
site_client put meter Silent 1
site_client settle 'pcs.ActPowSet == 0' --hold 3 --within 60 ||
  fail "plan: the PCS set-point did not go to 0 with the grid meter silent"
stop plan
kill "$sim"

# 2. Demand control.
site="$root/demand"
mkdir -p "$site/mnt/ssd"
cp -r "$here/examples/demo-site/." "$site/"
set_cfg "$site" '{"StratagyType": 1, "dischargeThreshold": 30, "chargeStartPower": 10, "DynamicAugmentation": 5}'
start_site_sim "$site" --load-kw 60 --pv-kw 20
run_daemon "$site" demand
site_client settle 'pcs.RunStatu == 1 and abs(meter.ActivePower - 30) <= 1' --hold 10 --within 120 ||
  fail "demand: the import did not settle at the threshold"
stop demand
[ "$(site_client get pcs ActPowSet)" = 0.0 ] || fail "demand: the stop left the set-point at $(site_client get pcs ActPowSet)"
