#!/usr/bin/python3
"""Plugin sockets over the real bridge: a source process connects to the headless host
without an Origin header and says hello with a capability token. Refused hellos are
closed with 4401 and the refusal code; a socket that stays silent is dropped after 1 s;
a page connection next to them is untouched."""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

try:
    import websockets
except ImportError:
    print("python3-websockets is not installed", file=sys.stderr)
    sys.exit(77)

BUILD = os.environ.get("KVN_BUILD_DIR", "")
SOURCE = os.environ.get("KVN_SOURCE_DIR", "")
HOST = os.path.join(BUILD, "kvn-headless-host")
SIGNER = os.path.join(SOURCE, "tools", "test-signer", "sign.js")
ISSUER_ORIGIN = "https://issuer.test.korvane"


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def sign(command, payload):
    out = subprocess.run(["node", SIGNER, command], input=json.dumps(payload), capture_output=True, text=True,
                         check=True)
    return out.stdout


class HostProcess:
    def __init__(self, root):
        keys = json.load(open(os.path.join(SOURCE, "tests", "keys", "test-keys.json")))
        resources = os.path.join(root, "resources")
        os.makedirs(resources)
        with open(os.path.join(resources, "Info.json"), "w") as f:
            json.dump({"CFBundleShortVersionString": "1.0", "KVNIssuerOrigin": ISSUER_ORIGIN,
                       "KVNIssuerPublicKey": keys["issuer"]["publicKeyHex"]}, f)
        env = dict(os.environ)
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            env[name] = os.path.join(root, name.lower())
            os.makedirs(env[name], exist_ok=True)
        self.log = open(os.path.join(root, "host.log"), "w+")
        self.proc = subprocess.Popen([HOST, "--resources", resources], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env)
        line = self.proc.stdout.readline()
        if not line:
            self.log.seek(0)
            fail("host did not start:\n" + self.log.read())
        ready = json.loads(line)
        self.port, self.token = ready["port"], ready["token"]

    def stop(self):
        self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("host did not end after its standard input closed")
        if code != 0:
            self.log.seek(0)
            fail("host exited with %d:\n%s" % (code, self.log.read()))


async def closed_with(url, first_message):
    """Sends one message on a plugin socket; returns (code, reason, seconds) of the close."""
    async with websockets.connect(url, origin=None, max_size=None) as ws:
        start = time.monotonic()
        try:
            if first_message is not None:
                await ws.send(first_message)
        except websockets.ConnectionClosed as closed:
            return closed.code, closed.reason, time.monotonic() - start
        try:
            extra = await asyncio.wait_for(ws.recv(), timeout=10)
            fail("plugin socket got a reply instead of a close: %r" % extra)
        except websockets.ConnectionClosed as closed:
            return closed.code, closed.reason, time.monotonic() - start
    fail("no close")


async def run(host):
    url = "ws://127.0.0.1:%d" % host.port
    # The page: its hello sets the install identity that tokens are addressed to.
    page = await websockets.connect(url, origin="null")
    await page.send(json.dumps({"id": 1, "type": "hello", "payload": {"token": host.token}}))
    hello = json.loads(await asyncio.wait_for(page.recv(), timeout=10))
    data = hello.get("data") or {}
    if "sessionHandle" not in data:
        fail("page hello without session handle: %r" % hello)
    audience = "kvn-install:%s/%s" % (data["installationId"], data["sessionHandle"])
    now = int(time.time())
    unarmed = sign("capability", {
        "iss": ISSUER_ORIGIN, "aud": audience, "sub": "user:u1/plugin:p1", "pkg": "a" * 64,
        "nbf": now - 10, "exp": now + 600, "jti": "0" * 31 + "1", "cap": "realtime", "scope": ["rt.publish:p1"]})

    def hello_text(token, role="source"):
        return json.dumps({"type": "hello", "payload": {"role": role, "token": token}})

    # Before its hello a plugin socket may send only a hello-sized message (8 KiB): the
    # nesting cases stay below that and are still far deeper than any real message.
    deep = "[" * 3000 + "]" * 3000
    cases = [
        # Nested far deeper than any real message: refused like text that is not JSON.
        ("3,000 nested arrays", deep, 4401, "E_TOKEN_SIGNATURE"),
        ("a hello holding 3,000 nested arrays",
         json.dumps({"type": "hello", "payload": {"role": "source", "token": unarmed}})[:-2] + ',"x":' + deep + "}}",
         4401, "E_TOKEN_SIGNATURE"),
        ("1,200 nested objects", '{"a":' * 1200 + "1" + "}" * 1200, 4401, "E_TOKEN_SIGNATURE"),
        # Larger than a hello: ended as too big before anything reads it.
        ("150,000 nested arrays", "[" * 150000 + "]" * 150000, 1009, ""),
        ("garbage token", hello_text("garbage"), 4401, "E_TOKEN_SIGNATURE"),
        ("not JSON", "hello?", 4401, "E_TOKEN_SIGNATURE"),
        ("renew before hello", json.dumps({"type": "renew", "payload": {"token": unarmed}}), 4401,
         "E_TOKEN_SIGNATURE"),
        ("viewer role", hello_text(unarmed, "viewer"), 4401, "E_ROLE_DENIED"),
        ("token of a plugin the page never armed", hello_text(unarmed), 4401, "E_TOKEN_AUDIENCE"),
    ]
    for text in (deep, cases[1][1], cases[2][1]):
        if len(text) >= 8192:
            fail("a nesting case no longer fits a hello: %d bytes" % len(text))
    for i, (name, text, want_code, code) in enumerate(cases):
        for _ in range(3):
            got_code, reason, seconds = await closed_with(url, text)
            # A large message still on its way when the 1 s hello deadline passed (a loaded
            # machine) is dropped as a silent socket: send it again.
            if not (got_code == 1006 and seconds >= 0.9):
                break
        if (got_code, reason) != (want_code, code):
            fail("%s: closed with %r %r, expected %r %r" % (name, got_code, reason, want_code, code))
        # The host lives on: the page is answered after every refusal.
        await page.send(json.dumps({"id": "after-%d" % i, "type": "setAppVersion", "payload": {}}))
        answer = json.loads(await asyncio.wait_for(page.recv(), timeout=10))
        if answer.get("id") != "after-%d" % i:
            fail("%s: page reply afterwards: %r" % (name, answer))

    # A socket that never says hello is dropped after 1 s, without a close frame.
    got_code, reason, seconds = await closed_with(url, None)
    if got_code != 1006:
        fail("silent socket closed with %r %r" % (got_code, reason))
    if not 0.9 <= seconds <= 4.0:
        fail("silent socket dropped after %.2f s" % seconds)

    # The page is still connected and served.
    await page.send(json.dumps({"id": 2, "type": "setAppVersion", "payload": {"version": "9.9"}}))
    answer = json.loads(await asyncio.wait_for(page.recv(), timeout=10))
    if answer.get("id") != 2:
        fail("page reply: %r" % answer)
    await page.close()


def main():
    if not os.path.exists(HOST):
        print("kvn-headless-host is not built", file=sys.stderr)
        return 77
    if shutil.which("node") is None:
        print("node is not installed", file=sys.stderr)
        return 77
    root = tempfile.mkdtemp(prefix="kvn-plugin-socket-")
    try:
        host = HostProcess(root)
        try:
            asyncio.run(run(host))
        finally:
            host.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
