#!/usr/bin/python3
"""Publisher -> page throughput and latency over real sockets: the realtime hub behind the
bridge of kvn-headless-host, side by side in the same run with a plain fan-out relay of the
same messages (a Node `ws` relay, bench/realtime_relay.js).

Every page and every publisher is its own process of kvn-rt-bench-driver
(bench/drivers/realtime_driver.cpp: a Boost.Beast client that parses every text it
receives in full with simdjson), so the drivers can take more than either peer sends.
  hub:   each page connects to the bridge and says hello with the bridge token; the last
         page applies a signed revocation list and arms one plugin per publisher with
         "armPluginRpc" (tokens signed by the test signer with the test keys); each
         publisher is a plugin socket (no Origin) that says hello with its token and sends
         "rt.publish" messages; pages receive "rt.batch".
  relay: pages connect on /sub, publishers on /pub and send the same "rt.publish" texts;
         the relay hands each text unchanged to every page.
A frame carries 1, 20 or 200 channels; channel c0 carries the send time
(CLOCK_MONOTONIC, ns, shared by all processes). Every page parses every text it gets.

Throughput: every publisher sends its share as fast as its socket takes it, 64 frames
a write;
messages/s = messages / (last arrival at the slowest page - first send).
Latency: the publishers together send 1000 messages/s (250/s for frames of 200
channels, below the hub's throughput on a loaded machine) for about 0.6 s; p50 and p99
of arrival - send over all pages; of three such runs the one with the lowest p50.

  npm install --prefix build/bench-node ws      # once; never committed
  /usr/bin/python3 bench/realtime_sockets.py [--build build] [--quick] [--python-relay]

Needs kvn-headless-host and kvn-rt-bench-driver (built), node (test signer); the
Python relay needs python3-websockets.
"""

import argparse
import asyncio
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))


# ---- workers ---------------------------------------------------------------------------

def emit(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


async def commands():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        yield json.loads(line)


async def python_relay_worker(_args):
    import websockets
    pages = set()

    async def serve(ws, path=None):
        path = path or getattr(ws, "path", "/")
        if path.startswith("/sub"):
            pages.add(ws)
            try:
                await ws.wait_closed()
            finally:
                pages.discard(ws)
            return
        async for text in ws:
            websockets.broadcast(pages, text)

    server = await websockets.serve(serve, "127.0.0.1", 0, max_size=None, compression=None)
    emit({"port": server.sockets[0].getsockname()[1]})
    async for _ in commands():
        pass
    server.close()


# ---- the run ---------------------------------------------------------------------------

class Worker:
    """A page or a publisher: kvn-rt-bench-driver (C++, Boost.Beast) in its own process."""

    def __init__(self, build, *args):
        self.proc = subprocess.Popen([os.path.join(build, "kvn-rt-bench-driver")] + [str(a) for a in args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, value):
        self.proc.stdin.write(json.dumps(value) + "\n")
        self.proc.stdin.flush()

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("worker ended")
        return json.loads(line)

    def ask(self, value):
        self.send(value)
        return self.read()

    def close(self):
        try:
            self.send({"cmd": "quit"})
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()


class Host:
    """kvn-headless-host with a temporary home that trusts the test issuer."""

    def __init__(self, build):
        from kvn_signer import test_issuer_settings
        self.root = tempfile.mkdtemp(prefix="kvn-bench-")
        resources = os.path.join(self.root, "resources")
        os.makedirs(resources)
        with open(os.path.join(resources, "Info.json"), "w") as f:
            json.dump(dict(test_issuer_settings(), CFBundleShortVersionString="1.0"), f)
        env = dict(os.environ)
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            env[name] = os.path.join(self.root, name.lower())
            os.makedirs(env[name], exist_ok=True)
        self.log = open(os.path.join(self.root, "host.log"), "w+")
        self.proc = subprocess.Popen([os.path.join(build, "kvn-headless-host"), "--resources", resources],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, env=env)
        ready = json.loads(self.proc.stdout.readline())
        self.port, self.token = ready["port"], ready["token"]

    def close(self):
        self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = "killed"
        self.log.seek(0)
        text = self.log.read()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)
        if code != 0:
            print("host exited with %s:\n%s" % (code, text[-3000:]), file=sys.stderr)


class Relay:
    def __init__(self, build, python_relay):
        node_path = os.path.join(build, "bench-node", "node_modules")
        if python_relay:
            self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", "relay"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.name = "Python websockets relay"
        else:
            self.proc = subprocess.Popen(["node", os.path.join(HERE, "realtime_relay.js")], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, env=dict(os.environ, NODE_PATH=node_path))
            self.name = "Node ws relay"
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * fraction))] / 1000.0


def measure(pages, sources, per_source, paced_per_source, rate):
    """Runs the throughput phase, then the latency phase; returns (msg/s, p50 us, p99 us)."""
    def phase(count, interval, timeout):
        total = count * len(sources)
        for p in pages:
            assert p.ask({"cmd": "collect", "count": total, "timeout": timeout})["armed"]
        for s in sources:
            s.send({"cmd": "run", "count": count, "interval": interval})
        sent = [s.read() for s in sources]
        got = [p.read() for p in pages]
        for s in sent:
            if s["errors"] or s["closed"]:
                raise RuntimeError("publisher: errors %r, closed %r" % (s["errors"], s["closed"]))
        for g in got:
            if g["count"] < total:
                raise RuntimeError("a page received %d of %d messages" % (g["count"], total))
        return sent, got

    sent, got = phase(per_source, 0, 120)
    start = min(s["start"] for s in sent)
    end = max(g["last"] for g in got)
    throughput = per_source * len(sources) / ((end - start) / 1e9)

    # Other load on the machine stalls single runs by tens of ms: the run with the
    # lowest p50 of three is kept.
    best = None
    for _ in range(3):
        sent, got = phase(paced_per_source, len(sources) / float(rate), 30)
        lat = sorted(v for g in got for v in g["lat"])
        run = (percentile(lat, 0.50), percentile(lat, 0.99))
        if best is None or run[0] < best[0]:
            best = run
    return (throughput,) + best


def hub_case(build, n_sources, n_pages, channels, per_source, paced, rate):
    from kvn_signer import sign, sign_batch, TEST_ISSUER_ORIGIN
    host = Host(build)
    pages, sources = [], []
    try:
        for _ in range(n_pages):
            pages.append(Worker(build, "page", "hub", host.port, host.token))
            ready = pages[-1].read()
            if not (ready.get("reply") or {}).get("data"):
                raise RuntimeError("page hello failed: %r" % ready)
        hello = ready["reply"]["data"]
        audience = "kvn-install:%s/%s" % (hello["installationId"], hello["sessionHandle"])
        now = int(time.time())
        plugins = [("com.bench.s%d" % i, secrets.token_hex(32)) for i in range(n_sources)]
        claims = [{"iss": TEST_ISSUER_ORIGIN, "aud": audience, "sub": "user:u1/plugin:" + pid, "pkg": sha,
                   "nbf": now - 10, "exp": now + 3600, "jti": secrets.token_hex(16), "cap": "realtime",
                   "scope": ["rt.publish:" + pid]} for pid, sha in plugins]
        tokens = sign_batch([{"command": "capability", "input": c} for c in claims])
        control = pages[-1]  # the current page
        revocations = json.loads(sign("revocations", {"rev": 1}))
        reply = control.ask({"cmd": "call", "type": "applyRpcRevocations", "payload": revocations})
        if reply.get("data") != {"ok": True}:
            raise RuntimeError("applyRpcRevocations: %r" % reply)
        for (pid, sha), token in zip(plugins, tokens):
            reply = control.ask({"cmd": "call", "type": "armPluginRpc",
                                 "payload": {"pluginId": pid, "packageSha256": sha, "token": token}})
            if not (reply.get("data") or {}).get("ok"):
                raise RuntimeError("armPluginRpc: %r" % reply)
        for token in tokens:
            sources.append(Worker(build, "source", "hub", host.port, token, channels))
            ready = sources[-1].read()
            if not ready.get("ready"):
                raise RuntimeError("plugin hello refused: %r" % ready)
        return measure(pages, sources, per_source, paced, rate)
    finally:
        for w in sources + pages:
            w.close()
        host.close()


def relay_case(build, relay, n_sources, n_pages, channels, per_source, paced, rate):
    pages, sources = [], []
    try:
        for _ in range(n_pages):
            pages.append(Worker(build, "page", "relay", relay.port, "-"))
            pages[-1].read()
        for _ in range(n_sources):
            sources.append(Worker(build, "source", "relay", relay.port, "-", channels))
            sources[-1].read()
        time.sleep(0.1)  # the relay has registered every page
        return measure(pages, sources, per_source, paced, rate)
    finally:
        for w in sources + pages:
            w.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--python-relay", action="store_true", help="relay with python3-websockets instead of Node ws")
    ap.add_argument("--sources", default="1,8")
    ap.add_argument("--pages", default="1,2,4")
    ap.add_argument("--channels", default="1,20,200")
    ap.add_argument("--hub-only", action="store_true", help="no relay rows (profiling the host)")
    ap.add_argument("--worker", nargs="+")
    args = ap.parse_args()
    if args.worker:
        return asyncio.run(python_relay_worker(args))

    build = os.path.abspath(args.build)
    python_relay = args.python_relay
    if not python_relay and not os.path.isdir(os.path.join(build, "bench-node", "node_modules", "ws")):
        print("npm package ws missing: npm install --prefix %s/bench-node ws" % build, file=sys.stderr)
        return 2
    relay = Relay(build, python_relay)
    print("realtime hub (kvn-headless-host bridge) vs %s, publisher -> page over loopback sockets" % relay.name)
    print("%7s %5s %8s | %10s %10s %6s | %6s | %9s %9s | %9s %9s" % (
        "sources", "pages", "channels", "hub msg/s", "rly msg/s", "ratio", "lat/s", "hub p50us", "hub p99us",
        "rly p50us", "rly p99us"))
    try:
        for n_sources in [int(n) for n in args.sources.split(",")]:
            for n_pages in [int(p) for p in args.pages.split(",")]:
                for channels in [int(c) for c in args.channels.split(",")]:
                    total = {1: 60000, 20: 30000, 200: 6000}[channels]
                    if args.quick:
                        total //= 10
                    per_source = max(1, total // n_sources)
                    rate = 250 if channels >= 200 else 1000
                    paced = max(20, rate * 6 // 10 // n_sources)
                    try:
                        hub = hub_case(build, n_sources, n_pages, channels, per_source, paced, rate)
                        rly = (relay_case(build, relay, n_sources, n_pages, channels, per_source, paced, rate)
                               if not args.hub_only else (float("nan"),) * 3)
                    except RuntimeError as e:
                        print("%7d %5d %8d | failed: %s" % (n_sources, n_pages, channels, e))
                        continue
                    print("%7d %5d %8d | %10.0f %10.0f %6.2f | %6d | %9.0f %9.0f | %9.0f %9.0f" % (
                        n_sources, n_pages, channels, hub[0], rly[0], hub[0] / rly[0], rate, hub[1], hub[2], rly[1],
                        rly[2]))
                    sys.stdout.flush()
    finally:
        relay.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
