#!/usr/bin/python3
"""Modbus peers for the tests of the Modbus library, built on pymodbus 3.0.

servers: runs, in one event loop, pymodbus servers for unit 1 on loopback
    (Modbus TCP; Modbus TCP whose decoder lacks the mask-write function;
    RTU frames over TCP; RTU frames over UDP; and, with --serial, serial RTU
    on that device). Each binds a free port. Prints one line
    "ready {json of the ports}" and serves until stdin closes.
client: runs a pymodbus client against a Modbus TCP server on loopback and
    goes through every function code; prints "ok" and exits 0 when every
    answer is what the test's register image must give, else prints the
    first mismatch and exits 1.

Register image of the servers (addresses from 0): coils 0..199 all off,
discrete inputs 0..199 on at odd addresses, holding registers 0..199 equal
to their address, 0x501A..0x501D (a meter's clock) and 0x2000..0x200F (a
meter's tariff table) 0, input registers
0..199 equal to 1000 plus their address.
"""
import argparse
import asyncio
import json
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext, ModbusSparseDataBlock)
from pymodbus.server.async_io import (ModbusSerialServer, ModbusTcpServer,
                                      ModbusUdpServer)
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

UNIT = 1
SIZE = 200
MASK_WRITE = 22
CLOCK = 0x501A  # four holding registers a meter's clock is set through
TARIFF = 0x2000  # sixteen holding registers a meter's tariff table is written to


def image():
    store = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [0] * SIZE),
        di=ModbusSequentialDataBlock(0, [i % 2 for i in range(SIZE)]),
        hr=ModbusSparseDataBlock({**{i: i for i in range(SIZE)}, **{CLOCK + i: 0 for i in range(4)},
                                 **{TARIFF + i: 0 for i in range(16)}}),
        ir=ModbusSequentialDataBlock(0, [1000 + i for i in range(SIZE)]),
        zero_mode=True)
    return ModbusServerContext(slaves={UNIT: store}, single=False)


def drop_function(server, code):
    """Makes the server's decoder answer `code` with exception 1."""
    lookup = server.decoder._ServerDecoder__lookup  # pylint: disable=protected-access
    lookup.pop(code, None)


async def wait_stdin_closed():
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


async def run_servers(args):
    servers = {
        "tcp": ModbusTcpServer(image(), framer=ModbusSocketFramer, address=("127.0.0.1", 0)),
        "tcp_reduced": ModbusTcpServer(image(), framer=ModbusSocketFramer, address=("127.0.0.1", 0)),
        "rtu_tcp": ModbusTcpServer(image(), framer=ModbusRtuFramer, address=("127.0.0.1", 0)),
        "rtu_udp": ModbusUdpServer(image(), framer=ModbusRtuFramer, address=("127.0.0.1", 0)),
    }
    drop_function(servers["tcp_reduced"], MASK_WRITE)
    tasks = [asyncio.create_task(s.serve_forever()) for s in servers.values()]
    for s in servers.values():
        await s.serving
    ports = {}
    for name, s in servers.items():
        if isinstance(s, ModbusUdpServer):
            ports[name] = s.protocol.get_extra_info("sockname")[1]
        else:
            ports[name] = s.server.sockets[0].getsockname()[1]
    serial = None
    if args.serial:
        serial = ModbusSerialServer(image(), framer=ModbusRtuFramer, port=args.serial, baudrate=9600)
        await serial.start()
        ports["serial"] = args.serial
    print("ready " + json.dumps(ports), flush=True)
    await wait_stdin_closed()
    for t in tasks:
        t.cancel()
    if serial is not None:
        await serial.shutdown()


def answered(what, response):
    """The response itself, after checking that it is a proper answer."""
    if response.isError():
        print(f"no answer to {what}: {response}", flush=True)
        sys.exit(1)
    return response


def expect(what, got, want):
    if got != want:
        print(f"mismatch in {what}: got {got!r}, want {want!r}", flush=True)
        sys.exit(1)


def run_client(args):
    from pymodbus.client import ModbusTcpClient  # pylint: disable=import-outside-toplevel
    from pymodbus.other_message import ReportSlaveIdRequest  # pylint: disable=import-outside-toplevel
    c = ModbusTcpClient("127.0.0.1", port=args.port, timeout=2, retries=0)
    if not c.connect():
        print("cannot connect", flush=True)
        sys.exit(1)
    # The read and single-write calls take the unit as "slave"; the message
    # classes behind mask write and read/write take it as "unit".
    u = {"slave": UNIT}
    expect("read_coils", answered("fc 1", c.read_coils(0, 10, **u)).bits[:10], [False] * 10)
    expect("read_discrete_inputs", answered("fc 2", c.read_discrete_inputs(0, 10, **u)).bits[:10],
           [i % 2 == 1 for i in range(10)])
    expect("read_holding_registers", answered("fc 3", c.read_holding_registers(0, 125, **u)).registers,
           list(range(125)))
    expect("read_input_registers", answered("fc 4", c.read_input_registers(5, 3, **u)).registers,
           [1005, 1006, 1007])
    answered("fc 5", c.write_coil(3, True, **u))
    expect("write_coil", c.read_coils(3, 1, **u).bits[0], True)
    answered("fc 6", c.write_register(7, 0x1234, **u))
    expect("write_register", c.read_holding_registers(7, 1, **u).registers, [0x1234])
    coils = [True, False, True, True, False, False, True, True, True]
    answered("fc 15", c.write_coils(10, coils, **u))
    expect("write_coils", c.read_coils(10, 9, **u).bits[:9], coils)
    answered("fc 16", c.write_registers(20, [11, 22, 33], **u))
    expect("write_registers", c.read_holding_registers(20, 3, **u).registers, [11, 22, 33])
    answered("fc 22", c.mask_write_register(address=30, and_mask=0x00F2, or_mask=0x0025, unit=UNIT))
    expect("mask_write_register", c.read_holding_registers(30, 1, **u).registers,
           [(30 & 0x00F2) | (0x0025 & ~0x00F2)])
    rw = answered("fc 23", c.readwrite_registers(read_address=40, read_count=4, write_address=41,
                                                 write_registers=[7, 8], unit=UNIT))
    expect("readwrite_registers", rw.registers, [40, 7, 8, 43])
    ident = answered("fc 17", c.execute(ReportSlaveIdRequest(unit=UNIT)))
    expect("report_slave_id", ident.identifier, b"\xb4\xffQVR3.1.4")
    bad = c.read_holding_registers(190, 20, **u)
    expect("exception 2", (bad.function_code, getattr(bad, "exception_code", None)), (0x83, 2))
    print("ok", flush=True)
    c.close()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("servers")
    s.add_argument("--serial")
    c = sub.add_parser("client")
    c.add_argument("--port", type=int, required=True)
    args = p.parse_args()
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)  # cancelled handlers at shutdown are normal
    if args.mode == "servers":
        asyncio.run(run_servers(args))
    else:
        run_client(args)


if __name__ == "__main__":
    main()
