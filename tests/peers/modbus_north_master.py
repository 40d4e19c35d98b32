#!/usr/bin/python3
"""A pymodbus 3.0 master for the tests of the north Modbus TCP server: one
connection, commands from stdin, one answer line each.

  modbus_north_master.py --port P

Prints "ready" once connected (or "failed REASON" and exits 1), then for each
command line:
  read UNIT FC ADDR COUNT     FC 1..4; "regs V..." (decimal) or "bits 0 1 ...",
                              "exception CODE" or "none" (no answer)
  write5 UNIT ADDR VALUE      single coil, on when VALUE is not 0
  write6 UNIT ADDR VALUE      single register
  write16 UNIT ADDR V...      registers
each answered "done FC ADDR", "exception CODE" or "none". Addresses are the
protocol addresses sent as they are (40001 stays 40001).
"""
import argparse
import logging
import sys

from pymodbus.client import ModbusTcpClient

logging.disable(logging.CRITICAL)


def answer(rsp, ok):
    if rsp is None or not hasattr(rsp, "function_code"):
        return "none"
    if rsp.isError():
        code = getattr(rsp, "exception_code", None)
        return "none" if code is None else f"exception {code}"
    return ok(rsp)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    c = ModbusTcpClient("127.0.0.1", port=args.port, timeout=1, retries=0)
    if not c.connect():
        print("failed cannot connect", flush=True)
        sys.exit(1)
    print("ready", flush=True)
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        try:
            unit, addr = int(w[1]), int(w[2])
            if w[0] == "read":
                fc, count = int(w[2]), int(w[4])
                addr = int(w[3])
                call = {1: c.read_coils, 2: c.read_discrete_inputs, 3: c.read_holding_registers,
                        4: c.read_input_registers}[fc]
                if fc <= 2:
                    out = answer(call(addr, count, slave=unit),
                                 lambda r: "bits " + " ".join("1" if b else "0" for b in r.bits[:count]))
                else:
                    out = answer(call(addr, count, slave=unit), lambda r: "regs " + " ".join(map(str, r.registers)))
            elif w[0] == "write5":
                out = answer(c.write_coil(addr, int(w[3]) != 0, slave=unit), lambda r: f"done 5 {addr}")
            elif w[0] == "write6":
                out = answer(c.write_register(addr, int(w[3]), slave=unit), lambda r: f"done 6 {addr}")
            elif w[0] == "write16":
                out = answer(c.write_registers(addr, [int(v) for v in w[3:]], slave=unit),
                             lambda r: f"done 16 {addr}")
            else:
                out = "unknown command"
        except Exception as e:  # an unanswered request, a closed connection
            out = "none " + type(e).__name__
        print(out, flush=True)


if __name__ == "__main__":
    main()
