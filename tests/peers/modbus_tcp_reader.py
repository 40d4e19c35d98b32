#!/usr/bin/python3
"""A pymodbus Modbus TCP client that reads holding registers on request.

modbus_tcp_reader.py --port P [--unit U]: connects to 127.0.0.1:P, prints
"ready", then for each line "read ADDRESS COUNT" on stdin prints
"regs v1,v2,..." or "error <what>", on the same connection, until stdin
closes.
"""
import argparse
import logging
import sys

from pymodbus.client import ModbusTcpClient


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--unit", type=int, default=1)
    args = p.parse_args()
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    c = ModbusTcpClient("127.0.0.1", port=args.port, timeout=5, retries=0)
    if not c.connect():
        print("error cannot connect", flush=True)
        return 1
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) != 3 or words[0] != "read":
            print("error bad command", flush=True)
            continue
        r = c.read_holding_registers(int(words[1]), int(words[2]), slave=args.unit)
        if r.isError():
            print(f"error {r}", flush=True)
        else:
            print("regs " + ",".join(str(v) for v in r.registers), flush=True)
    c.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
