"""Account device proof through the headless host, with a Secret Service of the test's own:
a private session bus (dbus-run-session) with gnome-keyring unlocked inside it. The stored
key is read back over D-Bus and every signature is checked with Python's cryptography."""

import asyncio
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge"))
import kvnhost  # noqa: E402
from kvnhost import Host, request  # noqa: E402

SESSION_MARK = "KVN_DEVICE_PROOF_SESSION"
SCHEMA = "com.kvn.DeviceKey"
TAG = "gho.zuwcbkk.bfk-wrduev-iha.f5"
UNAVAILABLE = "Secure Enclave key unavailable"
READY_LINE = "[KVN-AUTH] startup device identity ready="


def skip(reason):
    print("skipped: " + reason, file=sys.stderr)
    sys.exit(77)


def requirements():
    kvnhost.require_websockets()
    for tool, package in (("dbus-run-session", "dbus"), ("dbus-daemon", "dbus"),
                          ("gnome-keyring-daemon", "gnome-keyring")):
        if not shutil.which(tool):
            skip("%s is missing (Debian package %s)" % (tool, package))
    try:
        import cryptography  # noqa: F401
    except ImportError:
        skip("python3-cryptography is not installed")
    try:
        import dbus  # noqa: F401
    except ImportError:
        skip("python3-dbus is not installed")


if __name__ == "__main__" and os.environ.get(SESSION_MARK) is None:
    # Re-run inside a private session bus whose keyring lives in a temporary HOME.
    requirements()
    keyring_home = tempfile.mkdtemp(prefix="kvn-keyring-")
    runtime = os.path.join(keyring_home, "runtime")
    os.mkdir(runtime, 0o700)
    # The session's runtime folder is shared by every host of the test, as on a desktop.
    env = dict(os.environ, HOME=keyring_home, XDG_RUNTIME_DIR=runtime, **{SESSION_MARK: keyring_home})
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY"):
        env.pop(k, None)
    try:
        code = subprocess.call(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                               env=env)
    finally:
        shutil.rmtree(keyring_home, ignore_errors=True)
    sys.exit(code)

import dbus  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402

SECRETS = "org.freedesktop.secrets"


def secret_service():
    bus = dbus.SessionBus()
    obj = bus.get_object(SECRETS, "/org/freedesktop/secrets")
    return bus, dbus.Interface(obj, "org.freedesktop.Secret.Service")


def start_keyring():
    """Starts gnome-keyring in this session with an unlocked login collection."""
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"kvn-test-password",
                   stdout=subprocess.DEVNULL, check=True, timeout=30)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            if secret_service()[1].ReadAlias("default") != "/":
                return
        except dbus.exceptions.DBusException:
            pass
        time.sleep(0.05)
    raise RuntimeError("gnome-keyring made no login collection")


def stored_keys():
    """The private keys stored under the application's schema and tag, read with a plain session."""
    bus, service = secret_service()
    _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
    unlocked, locked = service.SearchItems({"xdg:schema": SCHEMA, "tag": TAG})
    assert not locked
    secrets = service.GetSecrets(unlocked, session)
    return [bytes(secrets[path][2]) for path in unlocked]


def delete_stored_keys():
    bus, service = secret_service()
    unlocked, _ = service.SearchItems({"xdg:schema": SCHEMA, "tag": TAG})
    for path in unlocked:
        dbus.Interface(bus.get_object(SECRETS, path), "org.freedesktop.Secret.Item").Delete()


def key_id_of(private_der):
    numbers = serialization.load_der_private_key(private_der, None).public_key().public_numbers()
    return hashlib.sha256(numbers.x.to_bytes(32, "big") + numbers.y.to_bytes(32, "big")).hexdigest()


def client_data(identity, **changes):
    members = {"purpose": "kvn-account-device-v1", "keyId": identity["keyId"],
               "installId": identity["installId"], "nativeVersion": identity["nativeVersion"], "platform": "linux"}
    members.update(changes)
    return json.dumps({k: v for k, v in members.items() if v is not None})


def wait_for_ready_line(host, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        m = re.search(re.escape(READY_LINE) + r"(\d)", host.log())
        if m:
            return int(m.group(1))
        time.sleep(0.05)
    raise AssertionError("no start-up identity line:\n" + host.log())


async def ask(host, requests):
    """Sends every (type, payload) on its own page connection, eight at a time (the bridge
    admits only a few connections of one user that have not said their hello yet); returns
    the replies in order."""
    at_once = asyncio.Semaphore(8)

    async def one(type_, payload):
        async with at_once:
            ws, _ = await host.page()
            try:
                return await request(ws, type_, payload, id_=1, timeout=30)
            finally:
                await ws.close()
    return await asyncio.gather(*(one(t, p) for t, p in requests))


def hello_of(host):
    async def go():
        ws, reply = await host.page()
        await ws.close()
        return reply["data"]
    return asyncio.run(go())


def identity_of(host):
    reply = asyncio.run(ask(host, [("getAuthDeviceIdentity", None)]))[0]
    assert "data" in reply, reply
    return reply["data"]


def sign(host, text, key_id=None):
    payload = {"clientData": text}
    if key_id is not None:
        payload["keyId"] = key_id
    return asyncio.run(ask(host, [("signAuthDeviceChallenge", payload)]))[0]


class DeviceProofTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_keyring()
        cls.bus = os.environ["DBUS_SESSION_BUS_ADDRESS"]

    def host(self):
        return Host(extra_env={"DBUS_SESSION_BUS_ADDRESS": self.bus})

    def test_identity_signature_and_restart(self):
        delete_stored_keys()
        with self.host() as host:
            self.assertEqual(wait_for_ready_line(host), 1)
            ws_hello = hello_of(host)
            self.assertIn("authDeviceProof", ws_hello["capabilities"])
            identity = identity_of(host)
            self.assertEqual(set(identity), {"keyId", "platform", "installId", "nativeVersion"})
            self.assertRegex(identity["keyId"], r"^[0-9a-f]{64}$")
            self.assertEqual(identity["platform"], "linux")
            self.assertEqual(identity["installId"], ws_hello["installationId"])
            self.assertEqual(identity["nativeVersion"], "1.2.3")
            # The key id is the SHA-256 of the stored key's public X and Y.
            keys = stored_keys()
            self.assertEqual(len(keys), 1)
            self.assertEqual(key_id_of(keys[0]), identity["keyId"])
            public = serialization.load_der_private_key(keys[0], None).public_key()

            # The exact bytes received are signed: odd spacing, escaped names, key order,
            # no "platform", an empty "keyId" request field; the service's own members (a
            # nonce, a time, a challenge) and a "platform" that is not a text go along.
            texts = [
                client_data(identity),
                ' {"nativeVersion" :"1.2.3", "purp\\u006fse":"kvn-account-device-v1","installId":"%s",\n'
                '"keyId":"%s"} ' % (identity["installId"], identity["keyId"]),
                client_data(identity, nonce="3q2+7w==", issuedAt=1765961520,
                            challenge={"scope": ["sync", {"ttl": 60}], "origin": "https://account.example"}),
                client_data(identity, platform={"os": "linux"}, attempt=[1, 2.5, True]),
            ]
            for text, key_id in ((texts[0], identity["keyId"]), (texts[1], ""), (texts[2], None), (texts[3], "")):
                reply = sign(host, text, key_id)
                self.assertNotIn("error", reply)
                signature = reply["data"]["signature"]
                self.assertRegex(signature, r"^[A-Za-z0-9+/]+={0,2}$")
                der = base64.b64decode(signature, validate=True)
                public.verify(der, text.encode(), ec.ECDSA(hashes.SHA256()))
                with self.assertRaises(InvalidSignature):
                    public.verify(der, text.encode() + b" ", ec.ECDSA(hashes.SHA256()))

            # The private key is in the Secret Service only: no file of the host holds it.
            scalar = serialization.load_der_private_key(keys[0], None).private_numbers().private_value
            secret = scalar.to_bytes(32, "big")
            for folder, _, files in os.walk(host.root):
                for name in files:
                    with open(os.path.join(folder, name), "rb") as f:
                        data = f.read()
                    self.assertNotIn(secret, data, name)
                    self.assertNotIn(keys[0], data, name)

        # A new process (another installation folder even) finds the same key.
        with self.host() as again:
            self.assertEqual(wait_for_ready_line(again), 1)
            self.assertEqual(identity_of(again)["keyId"], identity["keyId"])
        self.assertEqual(len(stored_keys()), 1)

    def test_refused_client_data_is_not_signed(self):
        with self.host() as host:
            identity = identity_of(host)
            other_key = hashlib.sha256(b"another device").hexdigest()
            ok = client_data(identity)
            cases = [
                ("another device", client_data(identity, keyId=other_key), None, "keyId mismatch"),
                ("key id in upper case", client_data(identity, keyId=identity["keyId"].upper()), None,
                 "keyId mismatch"),
                ("another installation", client_data(identity, installId="A" * 32), None, "installId mismatch"),
                ("another version", client_data(identity, nativeVersion="9.9.9"), None, "nativeVersion mismatch"),
                ("another platform", client_data(identity, platform="macos"), None, "platform mismatch"),
                ("platform in other letters", client_data(identity, platform="Linux"), None, "platform mismatch"),
                ("wrong purpose", client_data(identity, purpose="login"), None, "invalid purpose"),
                ("malformed", ok[:-1], None, "clientData rejected"),
                ("not an object", json.dumps([ok]), None, "clientData rejected"),
                ("the service's member repeated", ok[:-1] + ', "nonce": 1, "nonce": 1}', None, "clientData rejected"),
                ("the service's member nested too deep", ok[:-1] + ', "challenge": %s}' % ("[" * 10 + "]" * 10), None,
                 "clientData rejected"),
                ("the service's members around a wrong purpose", client_data(identity, purpose="login", nonce="x"),
                 None, "invalid purpose"),
                ("duplicate, last names this device",
                 '{"keyId": "%s", ' % other_key + ok[1:], None, "clientData rejected"),
                ("duplicate, first names this device",
                 ok[:-1] + ', "keyId": "%s"}' % other_key, None, "clientData rejected"),
                ("duplicate through an escape", ok[:-1] + ', "key\\u0049d": "%s"}' % identity["keyId"], None,
                 "clientData rejected"),
                ("trailing text", ok + " {}", None, "clientData rejected"),
                ("empty", "", None, "clientData rejected"),
                ("not a text", {"purpose": "kvn-account-device-v1"}, None, "clientData rejected"),
                ("too long", client_data(identity, nativeVersion="1" * 8192), None, "clientData rejected"),
                ("request names another key", ok, other_key, "keyId mismatch"),
                ("request key id not a text", ok, 7, "keyId mismatch"),
            ]
            replies = asyncio.run(ask(host, [
                ("signAuthDeviceChallenge", dict({"clientData": text}, **({} if key is None else {"keyId": key})))
                for _, text, key, _ in cases]))
            for (name, _, _, error), reply in zip(cases, replies):
                with self.subTest(name):
                    self.assertEqual(reply, {"id": 1, "error": error})
            missing = asyncio.run(ask(host, [("signAuthDeviceChallenge", {})]))[0]
            self.assertEqual(missing, {"id": 1, "error": "clientData rejected"})

    def test_concurrent_first_uses_store_one_key(self):
        delete_stored_keys()
        # Two processes (each with a HOME of its own) start at once on an empty keyring,
        # each preparing its identity at start-up while pages ask both for identities.
        with ThreadPoolExecutor(2) as pool:
            hosts = list(pool.map(lambda _: self.host(), range(2)))
        try:
            async def all_at_once():
                return await asyncio.gather(*(ask(h, [("getAuthDeviceIdentity", None)] * 3) for h in hosts))
            replies = [r for per_host in asyncio.run(all_at_once()) for r in per_host]
            ids = {r["data"]["keyId"] for r in replies}
            self.assertEqual(len(ids), 1, replies)
            for h in hosts:
                self.assertEqual(wait_for_ready_line(h), 1)
            keys = stored_keys()
            self.assertEqual(len(keys), 1)
            self.assertEqual(key_id_of(keys[0]), ids.pop())
        finally:
            for h in hosts:
                h.close()

    def test_no_secret_service(self):
        # No session bus, and a session bus whose Secret Service (activated on demand) has
        # no default collection: the key is unavailable, the launch goes on, and nothing
        # waits for a prompt.
        empty_home = tempfile.mkdtemp(prefix="kvn-no-keyring-")
        # A keyring daemon that this bus starts must not meet the test keyring's sockets.
        bare = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                stdout=subprocess.PIPE,
                                env=dict(os.environ, HOME=empty_home, XDG_RUNTIME_DIR=empty_home))
        try:
            bare_address = bare.stdout.readline().decode().strip()
            cases = [
                ("session bus unreachable", {}, "Could not connect"),
                # GLib would start a bus of its own through dbus-launch, which outlives the host.
                ("no session bus named", {"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": empty_home,
                                          "DISPLAY": ":kvn-test"}, "no session bus"),
                ("bus without a keyring", {"DBUS_SESSION_BUS_ADDRESS": bare_address}, "no default collection"),
            ]
            for name, env, why in cases:
                with self.subTest(name):
                    with Host(extra_env=env) as host:
                        self.assertEqual(wait_for_ready_line(host, 60), 0)
                        hello = hello_of(host)
                        self.assertIn("authDeviceProof", hello["capabilities"])
                        replies = asyncio.run(ask(host, [
                            ("getAuthDeviceIdentity", None),
                            ("signAuthDeviceChallenge", {"clientData": '{"purpose": "kvn-account-device-v1"}'})]))
                        for reply in replies:
                            self.assertEqual(reply, {"id": 1, "error": UNAVAILABLE})
                        log = host.log()
                        self.assertEqual(log.count(READY_LINE), 1)
                        self.assertEqual(log.count("[KVN-AUTH] device identity unavailable"), 1)
                        self.assertIn(why, log)
        finally:
            bare.terminate()
            bare.wait(timeout=10)
            shutil.rmtree(empty_home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
