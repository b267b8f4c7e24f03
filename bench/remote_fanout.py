#!/usr/bin/python3
"""Fan-out of live telemetry to remote viewers: the host's remote access (kvn-headless-host
with remote access enabled) side by side in the same run with a plain fan-out relay of the
same texts (the Node `ws` relay of bench/realtime_sockets.py, bench/realtime_relay.js).

Load: 8 publishers x 60 Hz x 200 channels for a few seconds, 4 viewers; every publisher,
page and viewer is its own kvn-rt-bench-driver process (bench/drivers/realtime_driver.cpp),
which parses every text it receives in full. Channel c0 of each frame carries its send
time (CLOCK_MONOTONIC, ns, shared by all processes).
  remote: each publisher is a realtime plugin the host starts itself (a package made and
          signed at benchmark time with the test keys, whose main.py hands its socket over
          to the driver), so its messages carry verified provenance, the only ones the
          remote relay passes on. The page shares the 8 sources as one share; 4 viewers
          with viewer tokens of that share connect to the remote port on a LAN address,
          say hello and subscribe with the highest rate a viewer may ask for (20 Hz).
  relay:  the same publisher texts on /pub, the 4 viewers on /sub; the relay hands each
          text unchanged to every viewer.
messages/s: frames received by all viewers / (last arrival - first send); p50/p99: arrival
- send over every frame the viewers received; "p99pub" only over frames that arrived while
the publishers were still sending (frames a remote viewer still has queued then drain at
its paced rate afterwards). "merged" counts the frames the remote relay dropped for a
viewer as the gaps it sent say ("backpressure-merge"): a remote viewer gets at most 20
messages a second (halved after a merge), one frame each, by design, so the remote relay's
messages/s stays far below the offered rate. The row "host page" is the page of the same
host in the same run (hub -> page); "page, rem. off" the page of a host under the same load
with remote access off: what the relay's work costs the host's own page.

Runs in a network namespace of its own with a LAN address on lo (the remote port answers
only on LAN and VPN addresses), so it needs root (unshare -n); exits 77 otherwise.

  npm install --prefix build/bench-node ws      # once; never committed
  sudo /usr/bin/python3 bench/remote_fanout.py [--build build] [--seconds S] [--quick]

Needs kvn-headless-host and kvn-rt-bench-driver (built) and node (test signer).
"""

import argparse
import base64
import hashlib
import io
import json
import os
import secrets
import select
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))

from realtime_sockets import Host, Relay, Worker, percentile  # noqa: E402

LAN = "10.1.0.5"
REMOTE_PORT = 51515
SHARE = "bench"

# The plugin's main.py: standard input and output become the orchestrator's two FIFOs
# (opened read-write, so neither side waits for the other), then the driver takes over
# the process with the host's port and the plugin's token.
SHIM = b"""import json, os
s = json.loads(os.environ["KVN_PLUGIN_SETTINGS"])
os.dup2(os.open(s["commands"], os.O_RDWR), 0)
os.dup2(os.open(s["answers"], os.O_RDWR), 1)
os.execv(s["driver"], [s["driver"], "source", "hub", os.environ["KVN_RPC_PORT"],
                       os.environ["KVN_RPC_CAP_TOKEN"], str(s["channels"])])
"""


def enter_namespace():
    """Re-runs this script in a new network namespace with LAN on lo; exits 77 when impossible."""
    if os.environ.get("KVN_BENCH_NETNS") == "1":
        for args in (["link", "set", "lo", "up"], ["addr", "add", LAN + "/32", "dev", "lo"]):
            if subprocess.run(["ip"] + args).returncode != 0:
                print("cannot configure lo in the new network namespace", file=sys.stderr)
                sys.exit(77)
        return
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-n", "true"],
                                                         capture_output=True).returncode != 0:
        print("remote_fanout: needs a network namespace of its own (unshare -n, as root)", file=sys.stderr)
        sys.exit(77)
    env = dict(os.environ, KVN_BENCH_NETNS="1")
    sys.exit(subprocess.run(["unshare", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                            env=env).returncode)


def make_package(plugin_id):
    """A signed realtime plugin package of the shim (test package-signing key)."""
    execute = [{"kind": "native.execute", "resources": ["python"]}]
    manifest = {"id": plugin_id, "name": "Fan-out bench source", "version": "1.0.0", "minAppVersion": "1.0",
                "runtime": "native", "entry": "main.py", "sandbox": "process", "extensions": [".ld"],
                "capabilities": ["realtime"], "platforms": ["linux"],
                "launch": {"linux": {"realtime": {"interpreter": "python", "script": "main.py", "transport": "ws"}}},
                "permissions": {"realtime": execute}}
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("plugin.json", json.dumps(manifest))
        z.writestr("python", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n")
        z.writestr("main.py", SHIM)
    archive = buf.getvalue()
    sha = hashlib.sha256(archive).hexdigest()
    signed = json.loads(subprocess.run(["node", os.path.join(SOURCE, "tools", "test-signer", "manifest.js"), "sign"],
                                       input=json.dumps(dict(manifest, sha256=sha)).encode(),
                                       stdout=subprocess.PIPE, check=True).stdout)
    return {"id": plugin_id, "sha": sha,
            "stage": {"pluginId": plugin_id, "version": "1.0.0", "packageSha256": sha,
                      "zipBase64": base64.b64encode(archive).decode(), "signedManifest": signed}}


class PluginSource:
    """A publisher the host started as a plugin: the driver behind two FIFOs."""

    def __init__(self, folder, name):
        self.commands, self.answers = os.path.join(folder, name + ".in"), os.path.join(folder, name + ".out")
        os.mkfifo(self.commands)
        os.mkfifo(self.answers)
        self.out = os.open(self.commands, os.O_RDWR)
        self.inp = os.open(self.answers, os.O_RDWR)
        self.pending = b""

    def send(self, value):
        os.write(self.out, (json.dumps(value) + "\n").encode())

    def read(self, timeout=120):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.inp], [], [], left)[0]:
                raise RuntimeError("plugin source did not answer")
            self.pending += os.read(self.inp, 65536)
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def close(self):
        os.close(self.out)
        os.close(self.inp)


def call(page, type_, payload):
    reply = page.ask({"cmd": "call", "type": type_, "payload": payload})
    if "data" not in reply:
        raise RuntimeError("%s: %r" % (type_, reply))
    return reply["data"]


def summary(got, offered, start, publishing_end):
    end = max(g["last"] for g in got)
    received = sum(g["count"] for g in got)
    lat = sorted(v for g in got for v in g["lat"])
    # Frames still queued when the publishers stop drain at the viewer's rate afterwards;
    # "p99 pub" leaves them out.
    steady = sorted(v for g in got for v, at in zip(g["lat"], g["at"]) if at <= publishing_end)
    return {"offered": offered, "received": received,
            "rate": received / ((end - start) / 1e9) if end > start else 0.0,
            "p50": percentile(lat, 0.50), "p99": percentile(lat, 0.99), "p99pub": percentile(steady, 0.99),
            "merged": sum(g["missed"] for g in got)}


def measure(groups, sources, hz, seconds):
    """One paced run: every source sends hz frames a second for `seconds`; a summary for
    each group of receivers."""
    count = int(hz * seconds)
    for v in (v for g in groups for v in g):
        assert v.ask({"cmd": "collect", "count": count * len(sources), "timeout": seconds + 2})["armed"]
    for s in sources:
        s.send({"cmd": "run", "count": count, "interval": 1.0 / hz})
    sent = [s.read() for s in sources]
    got = [[v.read() for v in g] for g in groups]
    for s in sent:
        if s["errors"] or s["closed"]:
            raise RuntimeError("publisher: errors %r, closed %r" % (s["errors"], s["closed"]))
    start = min(s["start"] for s in sent)
    publishing_end = min(s["end"] for s in sent)
    return [summary(g, count * len(sources) * len(g), start, publishing_end) for g in got]


def remote_case(build, n_sources, n_viewers, hz, channels, seconds, remote=True):
    """[viewers, page] summaries; without `remote`, remote access stays off: [page]."""
    from kvn_signer import sign, sign_batch, TEST_ISSUER_ORIGIN
    host = Host(build)
    folder = tempfile.mkdtemp(prefix="kvn-fanout-")
    page, sources, viewers, started = None, [], [], []
    try:
        page = Worker(build, "page", "hub", host.port, host.token)
        ready = page.read()
        hello = (ready.get("reply") or {}).get("data")
        if not hello:
            raise RuntimeError("page hello failed: %r" % ready)
        audience = "kvn-install:%s/%s" % (hello["installationId"], hello["sessionHandle"])
        if call(page, "applyRpcRevocations", json.loads(sign("revocations", {"rev": 1}))) != {"ok": True}:
            raise RuntimeError("applyRpcRevocations refused")
        packages = [make_package("com.bench.fanout.s%d" % i) for i in range(n_sources)]
        now = int(time.time())
        claims = [{"iss": TEST_ISSUER_ORIGIN, "aud": audience, "sub": "user:u1/plugin:" + p["id"], "pkg": p["sha"],
                   "nbf": now - 10, "exp": now + 3600, "jti": secrets.token_hex(16), "cap": "realtime",
                   "scope": ["rt.publish:" + p["id"]]} for p in packages]
        viewer_claims = [{"iss": TEST_ISSUER_ORIGIN, "cap": "view", "aud": audience, "sub": "user:viewer%d" % i,
                          "name": "Viewer %d" % i, "nbf": now - 10, "iat": now - 10, "exp": now + 3600,
                          "jti": secrets.token_hex(16), "scope": ["live.subscribe"], "share": SHARE}
                         for i in range(n_viewers)]
        tokens = sign_batch([{"command": "capability", "input": c} for c in claims] +
                            [{"command": "viewer", "input": c} for c in viewer_claims])
        for p, token in zip(packages, tokens):
            if not call(page, "stagePluginPackage", p["stage"]).get("ok"):
                raise RuntimeError("stagePluginPackage refused")
            arm = {"pluginId": p["id"], "packageSha256": p["sha"], "token": token}
            if not call(page, "armPluginRpc", arm).get("ok"):
                raise RuntimeError("armPluginRpc refused")
        status = call(page, "remote.setEnabled", {"enabled": True}) if remote else {}
        lan = {"ip": LAN, "kind": "lan"}
        if remote and (status.get("port") != REMOTE_PORT or lan not in status.get("addresses", [])):
            raise RuntimeError("remote access not listening on %s: %r" % (LAN, status))
        share = {"shareId": SHARE, "sources": [p["id"] for p in packages]}
        if remote and call(page, "remote.shareSources", share) != {"ok": True}:
            raise RuntimeError("remote.shareSources refused")
        driver = os.path.join(build, "kvn-rt-bench-driver")
        for i, p in enumerate(packages):
            source = PluginSource(folder, "s%d" % i)
            sources.append(source)
            reply = call(page, "startRealtimePlugin", {
                "pluginId": p["id"], "packageSha256": p["sha"], "capability": "realtime",
                "launch": {"interpreter": "python", "script": "main.py", "transport": "ws"},
                "pluginSettings": {"commands": source.commands, "answers": source.answers, "driver": driver,
                                   "channels": channels}})
            if reply.get("provenance") != "verified":
                raise RuntimeError("startRealtimePlugin: %r" % reply)
            started.append(p["id"])
            ready = source.read(30)
            if not ready.get("ready"):
                raise RuntimeError("plugin hello refused: %r" % ready)
        for token in tokens[n_sources:] if remote else []:
            viewers.append(Worker(build, "viewer", LAN, REMOTE_PORT, token))
            ready = viewers[-1].read()
            if not ready.get("ready"):
                raise RuntimeError("viewer refused: %r" % ready)
        # The page of the same host, measured in the same run: the hub's own share of the latency.
        return measure([viewers, [page]] if remote else [[page]], sources, hz, seconds)
    finally:
        for w in viewers:
            w.close()
        for pid in started:
            try:
                call(page, "stopRealtimePlugin", {"pluginId": pid})
            except Exception:
                pass
        for s in sources:
            s.close()
        if page:
            page.close()
        host.close()
        shutil.rmtree(folder, ignore_errors=True)


def relay_case(build, relay, n_sources, n_viewers, hz, channels, seconds):
    viewers, sources = [], []
    try:
        for _ in range(n_viewers):
            viewers.append(Worker(build, "page", "relay", relay.port, "-"))
            viewers[-1].read()
        for _ in range(n_sources):
            sources.append(Worker(build, "source", "relay", relay.port, "-", channels))
            sources[-1].read()
        time.sleep(0.1)  # the relay has registered every viewer
        return measure([viewers], sources, hz, seconds)[0]
    finally:
        for w in sources + viewers:
            w.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--seconds", type=float, default=8.0, help="length of the paced run")
    ap.add_argument("--quick", action="store_true", help="a 2 s run")
    ap.add_argument("--sources", type=int, default=8)
    ap.add_argument("--viewers", type=int, default=4)
    ap.add_argument("--hz", type=float, default=60.0)
    ap.add_argument("--channels", type=int, default=200)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if not os.path.isdir(os.path.join(build, "bench-node", "node_modules", "ws")):
        print("npm package ws missing: npm install --prefix %s/bench-node ws" % build, file=sys.stderr)
        return 2
    enter_namespace()
    seconds = 2.0 if args.quick else args.seconds
    relay = Relay(build, False)
    try:
        remote, page = remote_case(build, args.sources, args.viewers, args.hz, args.channels, seconds)
        alone = remote_case(build, args.sources, args.viewers, args.hz, args.channels, seconds, remote=False)[0]
        node = relay_case(build, relay, args.sources, args.viewers, args.hz, args.channels, seconds)
    finally:
        relay.close()
    print("remote viewers (kvn-headless-host remote access) vs %s: %d sources x %g Hz x %d channels -> %d viewers, "
          "%g s, loopback" % (relay.name, args.sources, args.hz, args.channels, args.viewers, seconds))
    print("%-14s | %8s %8s %8s | %8s | %9s %9s %9s" % ("", "offered", "received", "merged", "msg/s", "p50 us",
                                                         "p99 us", "p99pub us"))
    for name, r in (("remote viewers", remote), ("host page", page), ("page, rem. off", alone), ("node ws", node)):
        print("%-14s | %8d %8d %8d | %8.0f | %9.0f %9.0f %9.0f" % (
            name, r["offered"], r["received"], r["merged"], r["rate"], r["p50"], r["p99"], r["p99pub"]))
    print("ratio remote viewers / node ws: msg/s %.3f, p50 %.1f, p99 %.1f, p99pub %.1f" % (
        remote["rate"] / node["rate"], remote["p50"] / node["p50"], remote["p99"] / node["p99"],
        remote["p99pub"] / node["p99pub"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
