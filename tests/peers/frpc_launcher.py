#!/usr/bin/python3
"""A stand-in for the launcher of the remote-access tunnel clients, for the
tests of the controller's "ProxyFrpc" sessions (python3 and socat only).

  frpc_launcher.py --root ROOT [--now SECONDS]

ROOT is the controller's root prefix (VANTOR_ROOT). The launcher follows the
queue ROOT/tmp/ems/frpc_queue: every lease line it has not read yet
({"name": NAME, "stop": T}, read under a shared flock) is printed as
  lease NAME T
and replaces the session's stop time. A session whose stop lies after the
launcher's present and that runs no client yet gets one: the section NAME of
ROOT/tmp/ems/frpc/NAME/frpc.ini (read with configparser) gives local_ip and
local_port, and a socat listening on a free port of 127.0.0.1 (the tunnel's
"remote" end) forwards every connection to local_ip:local_port. Then the
session folder's "info" is written (replaced whole) as
  {"status": "running", "remoteIp": "127.0.0.1", "remotePort": PORT,
   "localIp": LOCAL_IP, "localPort": LOCAL_PORT}
and "run NAME PORT" printed. A session whose stop is at or before the present
has its socat killed, "info" says "stopped", and "stopped NAME" is printed.

The present is the wall clock unless set: the controller under test runs on a
manual clock, so the test tells the launcher its time. Commands on stdin,
each answered by "ok <line>" (or "error <line>") once done:
  now SECONDS   the launcher's present (leases are looked at again)
  hold NAME     never start a client for NAME (it stays without "info")
stdin closing, SIGTERM or SIGINT end every socat and the launcher.
"""
import argparse
import configparser
import fcntl
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

lock = threading.Lock()
out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def listening(port):
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1] == "0100007F:%04X" % port and cols[3] == "0A":
                return True
    return False


class Launcher:
    def __init__(self, root, now):
        self.root = root
        self.queue = os.path.join(root, "tmp/ems/frpc_queue")
        self.offset = 0
        self.partial = b""
        self.now = now  # None: the wall clock
        self.stops = {}  # name -> stop time
        self.procs = {}  # name -> socat process
        self.held = set()

    def present(self):
        return self.now if self.now is not None else int(time.time())

    def read_queue(self):
        try:
            fd = os.open(self.queue, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_SH)
            os.lseek(fd, self.offset, os.SEEK_SET)
            data = b""
            while True:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                data += chunk
            fcntl.flock(fd, fcntl.LOCK_UN)
        finally:
            os.close(fd)
        self.offset += len(data)
        data = self.partial + data
        lines = data.split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            try:
                lease = json.loads(raw.decode())
                name, stop = lease["name"], int(lease["stop"])
            except (ValueError, KeyError, TypeError):
                say("badlease " + raw.decode(errors="replace"))
                continue
            self.stops[name] = stop
            say("lease %s %d" % (name, stop))

    def session_dir(self, name):
        return os.path.join(self.root, "tmp/ems/frpc", name)

    def write_info(self, name, info):
        path = os.path.join(self.session_dir(name), "info")
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(info, f)
        os.replace(tmp, path)

    def start(self, name):
        cfg = configparser.ConfigParser(interpolation=None)
        cfg.read(os.path.join(self.session_dir(name), "frpc.ini"))
        if not cfg.has_section(name):
            say("noconfig " + name)
            return
        sec = cfg[name]
        local_ip, local_port = sec.get("local_ip"), int(sec.get("local_port"))
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        proc = subprocess.Popen(
            ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % port,
             "TCP:%s:%d" % (local_ip, local_port)],
            stdin=subprocess.DEVNULL)
        # Ready once socat listens (a probing connection would be forwarded).
        for _ in range(500):
            if listening(port) or proc.poll() is not None:
                break
            time.sleep(0.01)
        self.procs[name] = proc
        self.write_info(name, {"status": "running", "remoteIp": "127.0.0.1", "remotePort": port,
                               "localIp": local_ip, "localPort": local_port})
        say("run %s %d" % (name, port))

    def stop(self, name):
        proc = self.procs.pop(name, None)
        if proc is None:
            return
        proc.kill()
        proc.wait()
        try:
            self.write_info(name, {"status": "stopped", "remoteIp": "", "remotePort": 0,
                                   "localIp": "", "localPort": 0})
        except OSError:
            pass
        say("stopped " + name)

    def step(self):
        with lock:
            self.read_queue()
            now = self.present()
            for name, stop in list(self.stops.items()):
                running = name in self.procs
                if stop > now and not running and name not in self.held:
                    self.start(name)
                elif stop <= now and running:
                    self.stop(name)

    def stop_all(self):
        with lock:
            for name in list(self.procs):
                self.stop(name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--now", type=int)
    args = ap.parse_args()
    la = Launcher(args.root, args.now)

    def on_signal(*_):
        la.stop_all()
        os._exit(0)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    say("ready")
    buf = b""
    while True:
        r, _, _ = select.select([sys.stdin.buffer], [], [], 0.05)
        if r:
            chunk = os.read(sys.stdin.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                text = line.decode().strip()
                parts = text.split()
                if len(parts) == 2 and parts[0] == "now":
                    with lock:
                        la.now = int(parts[1])
                    la.step()
                    say("ok " + text)
                elif len(parts) == 2 and parts[0] == "hold":
                    with lock:
                        la.held.add(parts[1])
                    say("ok " + text)
                else:
                    say("error " + text)
        la.step()
    la.stop_all()


if __name__ == "__main__":
    main()
