#!/usr/bin/python3
"""Test command server: answers the requests of the command client.

Listens on "ipc/cmdsvr/call/vantor_bridge" and replies
{"seq","status","resp","timedout"} on "ipc/cmdsvr/resp/vantor_bridge".

By default it never runs what it receives: an `echo ...` command is
answered here (shlex-split, the words after "echo" joined by spaces plus a
newline, status 0); anything else gets status 127 and resp "refused".

--script FILE: JSON object keyed by the exact command text, each value
    {"delay": s, "status": n, "resp": "text", "timedout": 0|1,
     "omit": ["status", ...], "no_reply": true}
  Members given replace those of the default answer; "delay" postpones the
  reply without holding up others; "omit" leaves reply members out;
  "no_reply" sends nothing.
--run-prefix PREFIX (repeatable) with --root DIR: commands that start with
  one of the prefixes are run with /bin/sh -c in DIR (time limit: the
  request's timeout when > 0) and answered with their exit status and
  output. Only those.
--record FILE: every request payload is appended as one line.

Prints "ready" once subscribed; stops on SIGTERM.
Needs paho-mqtt 1.6 (Debian's python3-paho-mqtt): run with /usr/bin/python3.
"""

import argparse
import json
import os
import shlex
import signal
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt

CALL_TOPIC = "ipc/cmdsvr/call/vantor_bridge"
RESP_TOPIC = "ipc/cmdsvr/resp/vantor_bridge"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--record")
    p.add_argument("--script")
    p.add_argument("--run-prefix", action="append", default=[])
    p.add_argument("--root")
    a = p.parse_args()
    if a.run_prefix and not a.root:
        p.error("--run-prefix needs --root")
    return a


class Server:
    def __init__(self, args):
        self.args = args
        self.script = {}
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                self.script = json.load(f)
        self.record_lock = threading.Lock()
        self.ready = False
        self.stop = threading.Event()
        self.client = mqtt.Client(client_id="cmdsvr-test-%d" % os.getpid(), clean_session=True)
        self.client.on_connect = self.on_connect
        self.client.on_subscribe = self.on_subscribe
        self.client.on_message = self.on_message

    # MQTT callbacks (paho's network thread).
    def on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe(CALL_TOPIC, qos=0)
        else:
            print("cmd_server: connect refused, rc=%d" % rc, file=sys.stderr, flush=True)

    def on_subscribe(self, client, userdata, mid, granted_qos):
        if not self.ready:
            self.ready = True
            print("ready", flush=True)

    def on_message(self, client, userdata, msg):
        if self.args.record:
            with self.record_lock, open(self.args.record, "ab") as f:
                f.write(msg.payload + b"\n")
        try:
            req = json.loads(msg.payload.decode("utf-8", "surrogateescape"))
            seq = req["seq"]
            cmd = req["argv"][2]
            timeout = req.get("timeout", -1)
        except (ValueError, KeyError, IndexError, TypeError) as e:
            print("cmd_server: bad request %r: %s" % (msg.payload, e), file=sys.stderr, flush=True)
            return
        # Every request on its own thread: a slow or delayed one never holds up the others.
        threading.Thread(target=self.answer, args=(seq, cmd, timeout), daemon=True).start()

    # Answers.
    def default_answer(self, cmd, timeout):
        if any(cmd.startswith(p) for p in self.args.run_prefix):
            return self.run(cmd, timeout)
        try:
            words = shlex.split(cmd)
        except ValueError:
            words = []
        if words and words[0] == "echo":
            return {"status": 0, "resp": " ".join(words[1:]) + "\n", "timedout": 0}
        return {"status": 127, "resp": "refused", "timedout": 0}

    def run(self, cmd, timeout):
        # Own process group, so a time-out stops everything the command started.
        p = subprocess.Popen(["/bin/sh", "-c", cmd], cwd=self.args.root, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            out, _ = p.communicate(timeout=timeout if timeout > 0 else None)
            return {"status": p.returncode, "resp": out.decode("utf-8", "replace"), "timedout": 0}
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
            return {"status": -1, "resp": out.decode("utf-8", "replace"), "timedout": 1}

    def answer(self, seq, cmd, timeout):
        entry = self.script.get(cmd, {})
        if entry.get("no_reply"):
            return
        delay = float(entry.get("delay", 0))
        if delay > 0 and self.stop.wait(delay):
            return
        reply = {"seq": seq}
        reply.update(self.default_answer(cmd, timeout))
        for key in ("status", "resp", "timedout"):
            if key in entry:
                reply[key] = entry[key]
        for key in entry.get("omit", []):
            reply.pop(key, None)
        self.client.publish(RESP_TOPIC, json.dumps(reply), qos=0)

    def serve(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                self.client.connect(self.args.host, self.args.port, keepalive=10)
                break
            except OSError as e:
                if time.monotonic() > deadline:
                    print("cmd_server: cannot connect: %s" % e, file=sys.stderr, flush=True)
                    return 1
                time.sleep(0.1)
        self.client.loop_start()
        while not self.stop.wait(0.2):
            pass
        self.client.disconnect()
        self.client.loop_stop()
        return 0


def main():
    server = Server(parse_args())
    signal.signal(signal.SIGTERM, lambda signum, frame: server.stop.set())
    signal.signal(signal.SIGINT, lambda signum, frame: server.stop.set())
    return server.serve()


if __name__ == "__main__":
    sys.exit(main())
