#!/usr/bin/python3
"""An IEC 60870-5-104 controlling station (master) for the tests of the
engine's controlled station, written from the standard with struct and plain
sockets (the APCI side is iec104_outstation.py's).

  iec104_master.py --port P [--host 127.0.0.1]

Connects, prints "ready {"port": P}" once connected (or "failed REASON" and
exits 1), then reads commands from stdin until it closes, each answered by
"ok <line>"; then it ends the connection in order (its FIN, then what the
station still sends, read up to the station's FIN):
  startdt | stopdt | testfr   sends that act
  gi CA [QOI]      general interrogation (type 100, cause 6, QOI 20)
  ci CA [QCC]      counter interrogation (type 101, cause 6, QCC 5)
  clock CA         clock synchronisation (type 103, cause 6) carrying
                   2026-01-02 03:04:05.678
  send HEX         sends the ASDU HEX in an I-frame
  raw HEX          sends the bytes HEX as they are
  bad nr           sends an S-frame whose N(R) is 5 past the frames received
  ack              sends an S-frame acknowledging every I-frame received
  mode normal|hold|silent   normal acknowledges each I-frame with an S-frame;
                   hold and silent acknowledge nothing (silent also leaves
                   acts unconfirmed)
What it prints is iec104_outstation.py's: "u NAME", "s NR",
"rx NS NR HEX", "bad REASON", "closed".
"""
import argparse
import json
import socket
import struct
import sys
import threading

import iec104_outstation as apci


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    try:
        sock = socket.create_connection((args.host, args.port), timeout=10)
    except OSError as e:
        apci.say("failed " + str(e))
        sys.exit(1)
    sock.settimeout(None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    peer = apci.Peer(sock)
    reader = threading.Thread(target=peer.serve, daemon=True)
    reader.start()
    apci.say("ready " + json.dumps({"port": sock.getsockname()[1]}))

    def extra(peer, words):
        ca = int(words[1], 0) if len(words) > 1 and words[0] in ("gi", "ci", "clock") else 0
        if words[0] == "gi":
            qoi = int(words[2]) if len(words) > 2 else 20
            peer.send_i(apci.asdu_header(100, 1, False, 6, ca) + apci.ioa(0) + bytes([qoi]))
        elif words[0] == "ci":
            qcc = int(words[2]) if len(words) > 2 else 5
            peer.send_i(apci.asdu_header(101, 1, False, 6, ca) + apci.ioa(0) + bytes([qcc]))
        elif words[0] == "clock":
            peer.send_i(apci.asdu_header(103, 1, False, 6, ca) + apci.ioa(0) + apci.cp56())
        else:
            return False
        return True

    apci.run_commands(lambda: peer, extra)
    # An orderly end: our FIN first, then whatever the slave still sends is
    # read up to its own FIN (at most 5 s). Closing a socket with unread data
    # makes the kernel reset the connection, and spontaneous reports may be
    # on their way at any moment.
    with peer.lock:
        peer.mode = "hold"
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    reader.join(5)
    sock.close()


if __name__ == "__main__":
    main()
