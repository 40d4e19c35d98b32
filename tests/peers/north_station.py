#!/usr/bin/python3
"""A station system on a station MQTT broker, for the tests of the
controller's station MQTT channels, on python3-paho-mqtt and python3-lz4.

  north_station.py --port P [--host 127.0.0.1] [--sn SN]

Subscribes every "brelox/Post/SN/#", "brelox/GetRsp/SN/#" and
"brelox/SetRsp/SN/#", prints "ready" once subscribed (or "failed REASON"
and exits 1), and then prints every message it receives as
  rx TOPIC z|p TEXT
where z means the payload was one LZ4 block (read with lz4.block, no stored
size) and p a plain text; TEXT is the text up to its NUL, on one line.
Payloads that cannot be read print "bad TOPIC REASON".

It reads commands from stdin until it closes, each answered by "ok <line>":
  login N          answer every Login with {"result": N} (none: no answer;
                   "login off" stops answering)
  heartbeat on|off answer every HeartBeat (on by default)
  pub TOPIC TEXT   publish TEXT as it is
  publz4 TOPIC TEXT publish TEXT and its NUL as one LZ4 block
  pubhex TOPIC HEX publish the bytes HEX (empty HEX: a zero-length payload)
Answers to Login and HeartBeat go out on "brelox/PostRsp/SN/<function>",
followed by "/lz4" and compressed when the message came compressed.
"""
import argparse
import json
import sys
import threading

import lz4.block
import paho.mqtt.client as mqtt

out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def decode(topic, payload):
    if topic.endswith("/lz4"):
        raw = lz4.block.decompress(payload, uncompressed_size=max(64, len(payload) * 255))
        kind = "z"
    else:
        raw = payload
        kind = "p"
    return kind, raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--sn", default="+")
    args = ap.parse_args()
    state = {"login": None, "heartbeat": True}
    subscribed = threading.Event()
    client = mqtt.Client(client_id="north-station", protocol=mqtt.MQTTv311)

    def on_connect(c, _u, _f, rc):
        if rc != 0:
            say("failed connect %d" % rc)
            return
        c.subscribe([("brelox/Post/%s/#" % args.sn, 1), ("brelox/GetRsp/%s/#" % args.sn, 1),
                     ("brelox/SetRsp/%s/#" % args.sn, 1)])

    def on_subscribe(_c, _u, _mid, _q):
        subscribed.set()

    def answer(c, topic, kind, text):
        levels = topic.split("/")
        if len(levels) < 4:
            return
        sn, function = levels[2], levels[3]
        reply = None
        if function == "Login" and state["login"] is not None:
            msg = json.loads(text)
            reply = json.dumps({"result": state["login"], "mi": msg.get("mi", 0), "time": msg.get("time", 0)})
        elif function == "HeartBeat" and state["heartbeat"]:
            reply = "{}"
        if reply is None:
            return
        rtopic = "brelox/PostRsp/%s/%s" % (sn, function)
        if kind == "z":
            c.publish(rtopic + "/lz4", lz4.block.compress(reply.encode() + b"\0", store_size=False), qos=1)
        else:
            c.publish(rtopic, reply.encode(), qos=1)

    def on_message(c, _u, msg):
        try:
            kind, text = decode(msg.topic, msg.payload)
        except Exception as e:  # noqa: BLE001 - reported to the test
            say("bad %s %s" % (msg.topic, str(e).replace("\n", " ")))
            return
        say("rx %s %s %s" % (msg.topic, kind, text.replace("\n", " ")))
        try:
            answer(c, msg.topic, kind, text)
        except ValueError as e:
            say("bad %s %s" % (msg.topic, e))

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    try:
        client.connect(args.host, args.port, keepalive=30)
    except OSError as e:
        say("failed %s" % e)
        return 1
    client.loop_start()
    if not subscribed.wait(10):
        say("failed subscribe")
        return 1
    say("ready")
    for line in sys.stdin:
        line = line.rstrip("\n")
        parts = line.split(" ", 2)
        cmd = parts[0]
        if cmd == "login":
            state["login"] = None if parts[1] == "off" else int(parts[1])
        elif cmd == "heartbeat":
            state["heartbeat"] = parts[1] == "on"
        elif cmd == "pub":
            client.publish(parts[1], parts[2].encode() if len(parts) > 2 else b"", qos=1).wait_for_publish()
        elif cmd == "publz4":
            body = lz4.block.compress(parts[2].encode() + b"\0", store_size=False)
            client.publish(parts[1], body, qos=1).wait_for_publish()
        elif cmd == "pubhex":
            client.publish(parts[1], bytes.fromhex(parts[2]) if len(parts) > 2 else b"", qos=1).wait_for_publish()
        else:
            say("bad command %s" % line)
            continue
        say("ok " + line)
    client.loop_stop()
    client.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
