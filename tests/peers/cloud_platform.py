#!/usr/bin/python3
"""A cloud platform on a broker, for the tests of the controller's cloud-link
clients, on python3-paho-mqtt and python3-lz4.

  cloud_platform.py --port P --sn SN [--host 127.0.0.1] [--user U --password W]
                    [--ca FILE [--cert FILE --key FILE]]

Subscribes "ovra2/+/SN/#", prints "ready" once subscribed (or "failed REASON"
and exits 1) and "subscribed" whenever it has subscribed again after a
reconnection, and then prints every message it receives as
  rx TOPIC z|p TEXT
where z means the payload was one LZ4 block (the topic holds "/lz4"; read
with lz4.block, no stored size) and p a plain text. TEXT is the text up to
its NUL on one line: a backslash is written "\\\\" and a line end "\\n", so
the line reads back exactly. Each text is also parsed as strict JSON (NaN,
Infinity and duplicate-free parsing as Python's json module does, constants
refused); a payload that cannot be read or parsed prints
  bad TOPIC REASON
as well.

It reads commands from stdin until it closes, each answered by "ok <line>"
(or "error <line>"):
  ack FUNC on|off   acknowledge every "ovra2/LcPost/SN/FUNC" message with
                    {"funcId": FUNC, "seq": <its seq>, "result": 0} on
                    "ovra2/LcPostResp/SN/FUNC" (followed by "/lz4" and
                    compressed when the message came compressed)
  get FUNC TEXT     publish TEXT on "ovra2/Get/SN/FUNC"
  getz FUNC TEXT    publish TEXT and its NUL as one LZ4 block on
                    "ovra2/Get/SN/FUNC/lz4"
  set FUNC TEXT, setz FUNC TEXT, resp FUNC TEXT, respz FUNC TEXT: the same
                    on "ovra2/Set/..." and "ovra2/LcPostResp/..."
  pub TOPIC TEXT    publish TEXT as it is
  publz4 TOPIC TEXT publish TEXT and its NUL as one LZ4 block
  pubhex TOPIC HEX  publish the bytes HEX (empty HEX: a zero-length payload)
  frpc SEQ ORIGIN PUBKEY TEXT
                    publish {"seq": SEQ, "info": {"origin": ORIGIN, "frpc":
                    <TEXT encrypted>}} on "ovra2/Set/SN/FrpcUpdate": TEXT
                    (a reverse-proxy profile, one line) is encrypted with the
                    PEM public key file PUBKEY by the openssl tool (RSAES-OAEP,
                    SHA-1, MGF1-SHA-1) as it stands and Base64-encoded on one
                    line
"""
import base64
import subprocess
import argparse
import json
import ssl
import sys
import threading

import lz4.block
import paho.mqtt.client as mqtt

out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def one_line(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def refuse_constant(name):
    raise ValueError("the constant " + name + " is not JSON")


def decode(topic, payload):
    if "/lz4" in topic:
        raw = lz4.block.decompress(payload, uncompressed_size=max(64, len(payload) * 1000))
        kind = "z"
    else:
        raw = payload
        kind = "p"
    return kind, raw.split(b"\0", 1)[0].decode("utf-8")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--sn", required=True)
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--ca")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    acks = set()
    subscribed = threading.Event()
    client = mqtt.Client(client_id="cloud-platform-" + args.sn, protocol=mqtt.MQTTv311)
    if args.user:
        client.username_pw_set(args.user, args.password or "")
    if args.ca:
        client.tls_set(ca_certs=args.ca, certfile=args.cert, keyfile=args.key, tls_version=ssl.PROTOCOL_TLS_CLIENT)

    def on_connect(c, userdata, flags, rc):
        if rc != 0:
            say("failed connect %d" % rc)
            return
        c.subscribe("ovra2/+/%s/#" % args.sn, qos=0)

    def on_subscribe(c, userdata, mid, granted):
        if subscribed.is_set():
            say("subscribed")  # again, after a reconnection
        subscribed.set()

    def on_message(c, userdata, msg):
        try:
            kind, text = decode(msg.topic, msg.payload)
        except Exception as e:  # an unreadable payload is reported, not fatal
            say("bad %s %s" % (msg.topic, e))
            return
        say("rx %s %s %s" % (msg.topic, kind, one_line(text)))
        try:
            doc = json.loads(text, parse_constant=refuse_constant)
        except Exception as e:
            say("bad %s %s" % (msg.topic, one_line(str(e))))
            return
        parts = msg.topic.split("/")
        if len(parts) >= 4 and parts[1] == "LcPost" and parts[3] in acks and isinstance(doc, dict):
            func = parts[3]
            reply = json.dumps({"funcId": func, "seq": doc.get("seq", 0), "result": 0})
            topic = "ovra2/LcPostResp/%s/%s" % (args.sn, func)
            if kind == "z":
                c.publish(topic + "/lz4", lz4.block.compress(reply.encode() + b"\0", store_size=False))
            else:
                c.publish(topic, reply)

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    try:
        client.connect(args.host, args.port, keepalive=30)
    except Exception as e:
        say("failed %s" % e)
        return 1
    client.loop_start()
    if not subscribed.wait(10):
        say("failed no subscription")
        return 1
    say("ready")
    kinds = {"get": "Get", "set": "Set", "resp": "LcPostResp"}
    for line in sys.stdin:
        line = line.rstrip("\n")
        words = line.split(" ", 2)
        try:
            cmd = words[0]
            if cmd == "ack" and len(words) == 3:
                (acks.add if words[2] == "on" else acks.discard)(words[1])
            elif cmd.rstrip("z") in kinds and len(words) == 3:
                topic = "ovra2/%s/%s/%s" % (kinds[cmd.rstrip("z")], args.sn, words[1])
                if cmd.endswith("z"):
                    client.publish(topic + "/lz4", lz4.block.compress(words[2].encode() + b"\0", store_size=False))
                else:
                    client.publish(topic, words[2])
            elif cmd == "pub" and len(words) == 3:
                client.publish(words[1], words[2])
            elif cmd == "publz4" and len(words) == 3:
                client.publish(words[1], lz4.block.compress(words[2].encode() + b"\0", store_size=False))
            elif cmd == "frpc" and len(line.split(" ", 4)) == 5:
                _, seq, origin, pubkey, text = line.split(" ", 4)
                enc = subprocess.run(
                    ["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pubkey,
                     "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1",
                     "-pkeyopt", "rsa_mgf1_md:sha1"],
                    input=text.encode(), capture_output=True, check=True).stdout
                body = {"seq": int(seq), "info": {"origin": int(origin), "frpc": base64.b64encode(enc).decode()}}
                client.publish("ovra2/Set/%s/FrpcUpdate" % args.sn, json.dumps(body))
            elif cmd == "pubhex" and len(words) >= 2:
                client.publish(words[1], bytes.fromhex(words[2] if len(words) == 3 else ""))
            else:
                say("error " + line)
                continue
        except Exception as e:
            say("error %s (%s)" % (line, e))
            continue
        say("ok " + line)
    client.loop_stop()
    client.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
