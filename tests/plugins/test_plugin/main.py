"""Test plugin run by the host with the package's own "python". What it does is chosen by
the "mode" member of KVN_PLUGIN_SETTINGS; "dir" names a folder for its reports."""

import json
import os
import sys
import time

settings = json.loads(os.environ.get("KVN_PLUGIN_SETTINGS") or "{}")
mode = settings.get("mode", "")
report_dir = settings.get("dir", "")
out = sys.stdout.buffer


def report(name, text):
    if report_dir:
        path = os.path.join(report_dir, name)
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)


def publish(seq, message):
    body = {"seq": seq}
    body.update(message)
    out.write((json.dumps({"type": "rt.publish", "payload": body}) + "\n").encode())


# One channel is refused by the hub (empty id), so the reply carries "rejectedChannels".
DECLARE = {"declare": {"streamId": "s1", "clock": "wall", "epoch": 0, "channels": [{"id": "speed", "interpolation": "linear"}, {"id": "", "interpolation": "linear"}]}}


def frame(i):
    return {"frame": {"channels": [{"id": "speed", "values": [float(i)]}]}}


def hello_text():
    return json.dumps({"type": "hello", "payload": {"role": "source", "token": os.environ["KVN_RPC_CAP_TOKEN"]}})


async def publish_forever(ws):
    """The declaration, then a frame every 50 ms over a WebSocket session."""
    import asyncio
    await ws.send(json.dumps({"id": 1, "type": "rt.publish", "payload": dict(seq=1, **DECLARE)}))
    seq = 2
    while True:
        await ws.send(json.dumps({"id": seq, "type": "rt.publish", "payload": dict(seq=seq, **frame(seq))}))
        seq += 1
        await asyncio.sleep(0.05)


def sleep_forever():
    while True:
        time.sleep(60)


report("env.json", json.dumps({k: v for k, v in os.environ.items() if k.startswith("KVN_")}))
report("pid", str(os.getpid()))

if mode == "stdio-publish":
    count = int(settings.get("count", 3))
    # Lines the host must skip without a reply (one nested far deeper than any real
    # message, inside a publish), then the publishes.
    out.write(b"not json\n[1,2]\n{\"type\":5}\n{\"type\":\"log\",\"text\":\"hi\"}\n")
    out.write(b'{"type":"rt.publish","payload":{"seq":1,"x":' + b"[" * 150000 + b"]" * 150000 + b"}}\n")
    publish(1, DECLARE)
    for i in range(count):
        publish(i + 2, frame(i))
    # A publish whose payload is not an object, and two publishes in one write.
    out.write(b'{"type":"rt.publish","payload":7}\n')
    out.write((json.dumps({"type": "rt.publish", "payload": dict(seq=count + 2, **frame(count))}) + "\n" +
               json.dumps({"type": "rt.publish", "payload": dict(seq=count + 3, **frame(count + 1))}) + "\n")
              .encode())
    out.flush()
    replies = []
    for _ in range(count + 4):
        line = sys.stdin.readline()
        if not line:
            break
        replies.append(json.loads(line))
    report("replies.json", json.dumps(replies))
    sleep_forever()
elif mode == "ws-source":
    import asyncio
    import websockets

    async def run():
        url = "ws://127.0.0.1:%s/" % os.environ["KVN_RPC_PORT"]
        async with websockets.connect(url, origin=None) as ws:
            await ws.send(hello_text())
            hello = json.loads(await ws.recv())
            report("hello.json", json.dumps(hello))
            await publish_forever(ws)

    asyncio.run(run())
elif mode == "ws-flood":
    # Publishes "count" frames over the bridge as fast as it can.
    import asyncio
    import websockets

    async def run():
        url = "ws://127.0.0.1:%s/" % os.environ["KVN_RPC_PORT"]
        async with websockets.connect(url, origin=None, max_queue=None) as ws:
            await ws.send(hello_text())
            await ws.recv()
            await ws.send(json.dumps({"id": 1, "type": "rt.publish", "payload": dict(seq=1, **DECLARE)}))
            for i in range(int(settings.get("count", 1000))):
                await ws.send(json.dumps({"id": i + 2, "type": "rt.publish", "payload": dict(seq=i + 2, **frame(i))}))
            report("done", "1")
            await asyncio.sleep(3600)

    asyncio.run(run())
elif mode == "ws-crash-once":
    # The first run says hello and crashes at once; the run after the restart says hello
    # at once and publishes, saying hello again whenever the host closes the socket (as
    # real plugins do). Every hello's answer (or close reason) is appended to "hellos".
    import asyncio
    import websockets

    first = not os.path.exists(os.path.join(report_dir, "crashed-once"))
    report("crashed-once", "1")
    hellos_path = os.path.join(report_dir, "hellos")

    def note_hello(text):
        with open(hellos_path, "a") as f:
            f.write(text + "\n")

    async def session(url):
        async with websockets.connect(url, origin=None) as ws:
            await ws.send(hello_text())
            try:
                note_hello(await ws.recv())
            except websockets.ConnectionClosed as e:
                note_hello("closed %s %s" % (e.code, e.reason))
                return
            if first:
                os._exit(3)
            await publish_forever(ws)

    async def run():
        url = "ws://127.0.0.1:%s/" % os.environ["KVN_RPC_PORT"]
        for _ in range(5):
            try:
                await session(url)
            except websockets.ConnectionClosed:
                pass
        sleep_forever()

    asyncio.run(run())
elif mode == "idle":
    sleep_forever()
elif mode == "crash-once":
    # Crashes on its first run, then stays.
    if not os.path.exists(os.path.join(report_dir, "crashed-once")):
        report("crashed-once", "1")
        sys.exit(3)
    sleep_forever()
elif mode == "exit":
    sys.exit(int(settings.get("code", 3)))
elif mode == "run-then-exit":
    time.sleep(float(settings.get("seconds", 1)))
    sys.exit(int(settings.get("code", 1)))
elif mode == "no-stdin":
    # Publishes far more replies than a pipe holds and never reads them.
    count = int(settings.get("count", 20000))
    publish(1, DECLARE)
    for i in range(count):
        publish(i + 2, frame(i))
    out.flush()
    report("done", str(count))
    sleep_forever()
elif mode == "big-line":
    out.write(b"x" * (2 * 1024 * 1024))
    out.write(b"\n")
    publish(1, DECLARE)
    out.flush()
    report("done", "1")
    sleep_forever()
elif mode == "escape":
    # A grandchild leaves the process group and keeps the pipes open.
    child = os.fork()
    if child == 0:
        os.setsid()
        report("escaped", str(os.getpid()))
        time.sleep(120)
        os._exit(0)
    sleep_forever()
elif mode == "decode-answer":
    request = json.loads(sys.stdin.readline())
    out.write((json.dumps({"decoded": request, "library": os.environ.get("KVN_LOCAL_LIBRARY_ROOT", "")}) + "\n")
              .encode())
    out.flush()
elif mode == "decode-number":
    sys.stdin.readline()
    out.write(b"42")
    out.flush()
elif mode == "decode-deep":
    sys.stdin.readline()
    out.write(b"[" * 1000000 + b"]" * 1000000 + b"\n")
    out.flush()
elif mode == "decode-silent":
    sys.stdin.readline()
elif mode == "decode-stay":
    sys.stdin.readline()
    out.write(b'{"partial":true}\n')
    out.flush()
    sleep_forever()
elif mode == "decode-hang":
    sleep_forever()
else:
    sys.stderr.write("test plugin: unknown mode %r\n" % mode)
    sys.exit(2)
