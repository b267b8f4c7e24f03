"""Web UI update through the headless host's native-module calls on standard input: a
local update service on 127.0.0.1 serving packs built with kvn-webpack at test time, an
https service with a self-signed certificate, and the folders the update leaves."""

import datetime
import hashlib
import http.server
import ipaddress
import json
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge"))
from kvnhost import BUILD, Host, small_tmpfs  # noqa: E402

NATIVE = "1.9.0"
PACKS = {}  # name -> path
WORK = tempfile.mkdtemp(prefix="kvn-ota-test-")


def build_pack(name, files, version_flag="--v2"):
    folder = os.path.join(WORK, name)
    os.makedirs(folder)
    for rel, content in files.items():
        with open(os.path.join(folder, rel), "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
    out = os.path.join(WORK, name + ".pack")
    subprocess.run([os.path.join(BUILD, "kvn-webpack"), version_flag, folder, out], check=True)
    PACKS[name] = out


def pack_bytes(name):
    with open(PACKS[name], "rb") as f:
        return f.read()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def setUpModule():
    build_pack("bundle", {"index.html": "bundle"})
    build_pack("ota2", {"index.html": "ota 2.0.0", "app.js": "console.log(2)"})
    build_pack("ota3", {"index.html": "ota 3.0.0"})
    build_pack("ota2v1", {"index.html": "ota 2.0.0"}, "--v1")
    # Random bytes do not compress: a pack of about 1.2 MB.
    build_pack("big", {"index.html": "big", "noise.bin": os.urandom(1200000)})


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def certificate(key, issuer_key, issuer, subject, ca=False):
    """A one-day certificate for `key`, signed by `issuer_key` under the name `issuer`:
    a CA's, or a server's for 127.0.0.1 and localhost."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.x509.oid import NameOID
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
               .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1)))
    if ca:
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
    else:
        builder = builder.add_extension(x509.SubjectAlternativeName(
            [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def pem_file(name, obj):
    from cryptography.hazmat.primitives import serialization
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        if hasattr(obj, "private_bytes"):
            f.write(obj.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        else:
            f.write(obj.public_bytes(serialization.Encoding.PEM))
    return path


def server_context(cert, key, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem_file(name + "-cert.pem", cert), pem_file(name + "-key.pem", key))
    return ctx


def self_signed_context():
    from cryptography.hazmat.primitives.asymmetric import ec
    key = ec.generate_private_key(ec.SECP256R1())
    return server_context(certificate(key, key, "127.0.0.1", "127.0.0.1"), key, "self-signed")


def test_ca_context():
    """A CA made for this run and a server context with a certificate it signed; returns
    (the CA certificate's file, the context)."""
    from cryptography.hazmat.primitives.asymmetric import ec
    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca = certificate(ca_key, ca_key, "Korvane test CA", "Korvane test CA", ca=True)
    return pem_file("ca.pem", ca), server_context(certificate(key, ca_key, "Korvane test CA", "localhost"), key, "ca")


class Service:
    """An update service: routes {path: (status, body, headers)}; every request target
    is recorded. A body given as a number is that many bytes made while they are sent."""

    def __init__(self, tls=None):
        routes = self.routes = {}
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                seen.append(self.path)
                status, body, headers = routes.get(self.path.split("?")[0], (404, b"not found", {}))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(body if isinstance(body, int) else len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                if not isinstance(body, int):
                    self.wfile.write(body)
                    return
                piece, left = b"E" * (1 << 20), body
                try:
                    while left > 0:
                        self.wfile.write(piece[:min(left, len(piece))])
                        left -= len(piece)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.scheme = "https" if tls else "http"
        if tls:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def base(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.server.server_address[1])

    def offer(self, prefix, manifest, pack=None, status=200):
        """Serves `manifest` (a dict, or raw bytes) at prefix/manifest and `pack` at
        prefix/pack.pack; returns the manifest URL."""
        body = manifest if isinstance(manifest, bytes) else json.dumps(manifest).encode()
        self.routes[prefix + "/manifest"] = (status, body, {"Content-Type": "application/json"})
        if pack is not None:
            self.routes[prefix + "/pack.pack"] = (200, pack, {})
        return self.base() + prefix + "/manifest"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Calls:
    """Native-module calls written to the host's standard input, one answer line each."""

    def __init__(self, host):
        self.host = host
        self.buf = b""
        self.next_id = 0

    def line(self, timeout=60):
        fd = self.host.proc.stdout.fileno()
        while b"\n" not in self.buf:
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                raise AssertionError("no answer within %ss:\n%s" % (timeout, self.host.log()[-3000:]))
            chunk = os.read(fd, 65536)
            if not chunk:
                raise AssertionError("host closed its output:\n" + self.host.log()[-3000:])
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def raw(self, text):
        self.host.proc.stdin.write(text.encode())
        self.host.proc.stdin.flush()
        return self.line()

    def call(self, name, *args):
        self.next_id += 1
        answer = self.raw(json.dumps({"id": self.next_id, "call": name, "args": list(args)}) + "\n")
        assert answer["id"] == self.next_id, answer
        return answer


def peak_rss(pid):
    """The process's peak resident size so far (VmHWM), in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for %d" % pid)


def manifest_for(version, pack, **extra):
    m = {"version": version, "sha256": sha(pack)}
    m.update(extra)
    return m


def assert_answer(test, answer, expected):
    """Checks that `answer` is the kind of `expected` ({"resolve": {...}} or {"reject":
    {...}}) and holds its members; returns the kind."""
    kind = "resolve" if "resolve" in expected else "reject"
    test.assertIn(kind, answer)
    for k, v in expected[kind].items():
        test.assertEqual(answer[kind].get(k), v, answer)
    return kind


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def host_for(service, home=None, extra_env=None):
    return Host(info={"CFBundleShortVersionString": NATIVE, "KVNUpdateServiceBaseURL": service.base()},
                home=home, resource_files={"web.pack": PACKS["bundle"]}, extra_env=extra_env)


class Refusals(unittest.TestCase):
    """Version gates, network trouble and refused manifests or packs: none of them
    changes the web UI in use."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.tls = Service(self_signed_context())
        cls.host = host_for(cls.service)
        cls.calls = Calls(cls.host)
        cls.ota = os.path.join(cls.host.home, ".local", "share", "Korvane", "web-ota")

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.service.close()
        cls.tls.close()

    def update(self, prefix, manifest, pack=None, status=200, options=None):
        url = self.service.offer(prefix, manifest, pack, status)
        opts = {"manifestUrl": url, "attestBaseUrl": self.service.base() + "//"}
        opts.update(options or {})
        return self.calls.call("checkAndInstallWebOta", opts)

    def test_refusals_leave_the_bundled_ui(self):
        ota2, v1 = pack_bytes("ota2"), pack_bytes("ota2v1")
        p = "/c/%s/pack.pack"
        cases = [
            # name, manifest, pack, status, options, expected answer (subset)
            ("too_old", manifest_for("2.0.0", ota2, minNativeVersion="1.10"), None, 200, None,
             {"resolve": {"reason": "native_too_old", "nativeVersion": NATIVE, "minNativeVersion": "1.10",
                          "remoteVersion": "2.0.0"}}),
            ("too_new", manifest_for("2.0.0", ota2, maxNativeVersion="1.8.9"), None, 200, None,
             {"resolve": {"reason": "native_too_new", "maxNativeVersion": "1.8.9", "remoteVersion": "2.0.0"}}),
            ("max_equal", manifest_for("1.9.0.20250301", ota2, maxNativeVersion="1.9"), None, 200, None,
             {"resolve": {"reason": "already_current", "currentWebVersion": NATIVE}}),
            ("unreachable", {}, None, 404, None,
             {"resolve": {"reason": "manifest_unreachable", "error": "network"}}),
            ("empty_204", b"", None, 204, None, {"reject": {"code": "ota", "message": "manifest json invalid"}}),
            ("not_json", b"{version:", None, 200, None,
             {"reject": {"code": "ota", "message": "manifest json invalid"}}),
            ("array", b"[1]", None, 200, None, {"reject": {"code": "ota", "message": "manifest json invalid"}}),
            ("no_version", {"sha256": sha(ota2)}, None, 200, None,
             {"reject": {"code": "ota", "message": "manifest missing version/sha256"}}),
            ("short_sha", {"version": "2.0.0", "sha256": "a" * 31}, None, 200, None,
             {"reject": {"code": "ota", "message": "manifest missing version/sha256"}}),
            ("no_path", manifest_for("2.0.0", ota2), None, 200, None,
             {"reject": {"code": "ota", "message": "no download path in manifest"}}),
            ("pack_missing", manifest_for("2.0.0", ota2, downloadPath="/nowhere.pack"), None, 200, None,
             {"resolve": {"reason": "download_failed", "status": 404, "error": "empty"}}),
            ("digest", manifest_for("2.0.0", ota2, downloadPath=p % "digest"), v1, 200, None,
             {"reject": {"code": "ota", "message": "sha256 mismatch (got %s)" % sha(v1)}}),
            ("magic", manifest_for("2.0.0", v1, downloadPath=p % "magic"), v1, 200, None,
             {"reject": {"code": "ota", "message": "pack invalid: bad magic"}}),
            ("insecure_pack", manifest_for("2.0.0", ota2, url="http://192.0.2.1/web.pack"), None, 200, None,
             {"reject": {"code": "ota", "message": "no download path in manifest"}}),
        ]
        for version in ("../../escape", "a/b", ".hidden", "..\\x", "x\u0000y"):
            cases.append(("traversal", manifest_for(version, ota2, downloadPath=p % "traversal"), ota2, 200,
                          {"force": True}, {"reject": {"code": "ota", "message": "manifest invalid version"}}))
        for name, manifest, pack, status, options, expected in cases:
            with self.subTest(name, version=manifest.get("version") if isinstance(manifest, dict) else None):
                answer = self.update("/c/" + name, manifest, pack, status, options)
                if assert_answer(self, answer, expected) == "resolve":
                    self.assertEqual(answer["resolve"]["updated"], False)
                    self.assertEqual(answer["resolve"]["dist"]["distSource"], "bundle-pack")

        log = self.host.log()
        for line in ("[KVN-OTA] resolve: native_too_old (native=1.9.0 < min=1.10)",
                     "[KVN-OTA] resolve: native_too_new (native=1.9.0 > max=1.8.9)",
                     "[KVN-OTA] resolve: already_current",
                     "[KVN-OTA] resolve: manifest_unreachable status=404 err=(none)",
                     "[KVN-OTA] reject: manifest json invalid: ",
                     "[KVN-OTA] reject: manifest missing version/sha256",
                     "[KVN-OTA] reject: no download path in manifest",
                     "[KVN-OTA] download finished: status=404 ",
                     "[KVN-OTA] sha256 check: expect=%s got=%s" % (sha(ota2), sha(v1)),
                     "[KVN-OTA] reject: pack invalid: bad magic",
                     "[KVN-OTA] reject: manifest invalid version"):
            self.assertIn(line, log)
        # Nothing was installed, nothing left in the downloads, nothing written outside.
        self.assertFalse(os.path.exists(os.path.join(self.ota, "active")))
        self.assertEqual(os.listdir(os.path.join(self.ota, "downloads")), [])
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.ota))), ["web-ota"])
        self.assertFalse(os.path.exists(os.path.join(self.host.home, "escape")))
        self.assertFalse(any("traversal/pack.pack" in s for s in self.service.seen))
        info = self.calls.call("getWebDistInfo")["resolve"]
        self.assertEqual(info["distSource"], "bundle-pack")

    def test_large_error_body_of_the_pack_is_not_held(self):
        # A hostile server answers the pack request with 500 and 200 MiB: the host reads
        # it to the end but keeps only a few KiB of it.
        size = 200 << 20
        url = self.service.offer("/big", manifest_for("2.0.0", pack_bytes("ota2"), downloadPath="/big/error.pack"))
        self.service.routes["/big/error.pack"] = (500, size, {"Content-Type": "text/plain"})
        before = peak_rss(self.host.proc.pid)
        answer = self.calls.call("checkAndInstallWebOta",
                                 {"manifestUrl": url, "attestBaseUrl": self.service.base()})
        grown = peak_rss(self.host.proc.pid) - before
        self.assertEqual((answer["resolve"]["reason"], answer["resolve"]["status"]), ("download_failed", 500), answer)
        self.assertIn("[KVN-OTA] download finished: status=500 bytes=%d " % size, self.host.log())
        self.assertLess(grown, 32 << 20, "peak resident size grew by %d bytes" % grown)

    def test_transport_refusals(self):
        # A plain-http service that is not on a loopback address is never asked.
        answer = self.calls.call("checkAndInstallWebOta", {"manifestUrl": "http://192.0.2.1/v1/manifest"})
        self.assertEqual(answer["reject"], {"code": "ota", "message": "bad manifest URL"})
        answer = self.calls.call("checkAndInstallWebOta", {"attestBaseUrl": ""})
        self.assertEqual(answer["reject"], {"code": "ota", "message": "bad manifest URL"})
        # A certificate nobody vouches for ends the request before anything is asked.
        answer = self.calls.call("checkAndInstallWebOta", {"manifestUrl": self.tls.base() + "/v1/manifest"})
        self.assertEqual(answer["resolve"]["reason"], "manifest_unreachable", answer)
        self.assertIn("certificate", answer["resolve"]["error"].lower())
        self.assertEqual(self.tls.seen, [])
        # Nobody listening.
        answer = self.calls.call("checkAndInstallWebOta",
                                 {"manifestUrl": "http://127.0.0.1:%d/v1/manifest" % free_port()})
        self.assertEqual(answer["resolve"]["reason"], "manifest_unreachable")
        self.assertNotEqual(answer["resolve"]["error"], "network")

    def test_default_manifest_request(self):
        before = len(self.service.seen)
        answer = self.calls.call("checkAndInstallWebOta")
        self.assertEqual(answer["resolve"]["reason"], "manifest_unreachable")
        target = self.service.seen[before]
        prefix = "/v1/manifest?native=1.9.0&installId="
        self.assertTrue(target.startswith(prefix), target)
        self.assertRegex(target[len(prefix):], r"^[0-9A-F]{32}$")
        # A valid id of the options goes instead.
        self.calls.call("checkAndInstallWebOta", {"installId": "custom_id-0123456789"})
        self.assertEqual(self.service.seen[-1], "/v1/manifest?native=1.9.0&installId=custom_id-0123456789")

    def test_call_lines_that_are_not_calls(self):
        self.assertEqual(self.calls.raw("not json\n"),
                         {"id": None, "reject": {"code": "invalid_call", "message": "a call is a JSON object"}})
        self.assertEqual(self.calls.raw('{"id":41,"call":"probeVideoMetadata","args":["/x"]}\n'),
                         {"id": 41, "reject": {"code": "not_available",
                                               "message": "probeVideoMetadata is not available"}})


class HttpsChains(unittest.TestCase):
    """An https update service whose certificate a CA made for the test vouches for
    (trusted through SSL_CERT_FILE), and a plain-http service on loopback that a chain
    begun with https must never reach."""

    @classmethod
    def setUpClass(cls):
        ca_file, ctx = test_ca_context()
        cls.tls = Service(ctx)
        cls.plain = Service()
        cls.host = host_for(cls.tls, extra_env={"SSL_CERT_FILE": ca_file})
        cls.calls = Calls(cls.host)
        cls.ota = os.path.join(cls.host.home, ".local", "share", "Korvane", "web-ota")

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.tls.close()
        cls.plain.close()

    def test_no_step_down_to_http_and_an_https_update_installs(self):
        ota2 = pack_bytes("ota2")
        plain_port = self.plain.server.server_address[1]
        # Everything the plain service is asked for would install: only the refusal stops it.
        self.plain.routes["/p.pack"] = (200, ota2, {})
        plain_manifest = json.dumps(manifest_for("2.0.0", ota2, url=self.plain.base() + "/p.pack")).encode()
        self.plain.routes["/m"] = (200, plain_manifest, {"Content-Type": "application/json"})

        def redirect(service, path, status, target):
            service.routes[path] = (status, b"", {"Location": target})
            return service.base() + path

        cases = []  # name, manifest URL, expected answer (subset), plain-http requests expected
        for status in (307, 302):
            for host in ("127.0.0.1", "localhost"):
                name = "manifest_%d_%s" % (status, host)
                url = redirect(self.tls, "/" + name, status, "http://%s:%d/m" % (host, plain_port))
                cases.append((name, url, {"resolve": {"reason": "manifest_unreachable",
                                                      "error": "redirect from https to http refused"}}, []))
        for host in ("127.0.0.1", "localhost"):
            name = "url_" + host
            url = self.tls.offer("/" + name, manifest_for("2.0.0", ota2, url="http://%s:%d/p.pack" % (host, plain_port)))
            cases.append((name, url, {"reject": {"code": "ota", "message": "no download path in manifest"}}, []))
        pack_redirect = redirect(self.tls, "/pack_307", 307, self.plain.base() + "/p.pack")
        url = self.tls.offer("/pack", manifest_for("2.0.0", ota2, downloadPath=pack_redirect))
        cases.append(("pack_307", url, {"resolve": {"reason": "download_failed",
                                                    "error": "redirect from https to http refused"}}, []))
        # A chain begun on loopback http that went on to https does not come back to http.
        https_manifest = self.tls.offer(
            "/up", manifest_for("2.0.0", ota2, url="http://127.0.0.1:%d/p.pack" % plain_port))
        url = redirect(self.plain, "/up", 307, https_manifest)
        cases.append(("up_then_down", url, {"reject": {"code": "ota", "message": "no download path in manifest"}},
                      ["/up"]))

        for name, url, expected, plain_seen in cases:
            with self.subTest(name):
                before = len(self.plain.seen)
                answer = self.calls.call("checkAndInstallWebOta", {"manifestUrl": url, "force": True})
                assert_answer(self, answer, expected)
                self.assertEqual(self.plain.seen[before:], plain_seen)
                self.assertFalse(os.path.exists(os.path.join(self.ota, "active")))
        self.assertIn("[KVN-OTA] download URL refused: http://localhost:%d/p.pack "
                      "(plain http after https is not allowed)" % plain_port, self.host.log())

        # Manifest and pack over https, the pack behind an https redirect, still install.
        self.tls.routes["/ok/ota2.pack"] = (200, ota2, {})
        pack_url = redirect(self.tls, "/ok/moved.pack", 302, self.tls.base() + "/ok/ota2.pack")
        url = self.tls.offer("/ok", manifest_for("2.0.0", ota2, url=pack_url))
        answer = self.calls.call("checkAndInstallWebOta", {"manifestUrl": url})
        self.assertEqual(answer["resolve"]["updated"], True, answer)
        self.assertEqual(answer["resolve"]["dist"]["distSource"], "ota-pack")
        with open(os.path.join(self.ota, "active", "web.pack"), "rb") as f:
            self.assertEqual(f.read(), ota2)
        self.assertIn("/ok/ota2.pack", self.tls.seen)


class InstallAndRollback(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.home = tempfile.mkdtemp(prefix="kvn-ota-home-")
        self.ota = os.path.join(self.home, ".local", "share", "Korvane", "web-ota")

    def tearDown(self):
        subprocess.run(["chattr", "-R", "-i", self.home], stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(self.home, ignore_errors=True)
        self.service.close()

    def test_install_next_launch_rollback_and_clear(self):
        ota2, ota3 = pack_bytes("ota2"), pack_bytes("ota3")
        self.service.routes["/v1/manifest"] = (
            200, json.dumps(manifest_for("2.0.0", ota2, downloadPath="/packs/ota2.pack")).encode(), {})
        self.service.routes["/packs/ota2.pack"] = (200, ota2, {})

        host = host_for(self.service, self.home)
        try:
            calls = Calls(host)
            first = calls.call("checkAndInstallWebOta")["resolve"]
            self.assertEqual((first["ok"], first["updated"], first["reloadRequired"], first["remoteVersion"]),
                             (True, True, True, "2.0.0"))
            self.assertEqual(first["dist"]["distSource"], "ota-pack")
            self.assertEqual(first["dist"]["webVersion"], "2.0.0")
            again = calls.call("checkAndInstallWebOta")["resolve"]
            self.assertEqual((again["reason"], again["currentWebVersion"]), ("already_current", "2.0.0"))
            forced = calls.call("checkAndInstallWebOta", {"force": True})["resolve"]
            self.assertEqual(forced["updated"], True)
            log = host.log()
            base = self.service.base()
            self.assertIn("[KVN-OTA] start: base=%s manifestUrl=%s/v1/manifest?native=1.9.0&installId=" %
                          (base, base), log)
            self.assertIn("[KVN-OTA] manifest fetched: status=200 bytes=", log)
            self.assertIn("[KVN-OTA] nativeVersion=1.9.0", log)
            self.assertIn("[KVN-OTA] version compare: curWeb=2.0.0 (base=2.0.0, distSource=ota-pack) "
                          "remoteVer=2.0.0 (base=2.0.0)", log)
            self.assertIn("[KVN-OTA] download finished: status=200 bytes=%d err=(none)" % len(ota2), log)
            self.assertIn("[KVN-OTA] pack OK, activating...", log)
        finally:
            host.close()

        with open(os.path.join(self.ota, "current.json")) as f:
            record = json.load(f)
        self.assertEqual((record["version"], record["sha256"], record["kind"]), ("2.0.0", sha(ota2), "full"))
        self.assertEqual(sorted(os.listdir(self.ota)), ["active", "current.json", "downloads"])

        # The next launch serves the update.
        host = host_for(self.service, self.home)
        try:
            calls = Calls(host)
            info = calls.call("getWebDistInfo")["resolve"]
            self.assertEqual((info["distSource"], info["webVersion"], info["otaVersion"]),
                             ("ota-pack", "2.0.0", "2.0.0"))
            self.assertTrue(info["distUrl"].endswith("/index.html?v=2.0.0"), info)
            self.assertIn("[KVN-PACK] version compare ota=2.0.0 (base=2.0.0) local=1.9.0 (base=1.9.0) \u2192 OTA",
                          host.log())

            # A swap that cannot replace active/ keeps the installed update in use.
            self.service.routes["/v1/manifest"] = (
                200, json.dumps(manifest_for("3.0.0", ota3, downloadPath="/packs/ota3.pack")).encode(), {})
            self.service.routes["/packs/ota3.pack"] = (200, ota3, {})
            active = os.path.join(self.ota, "active")
            if subprocess.run(["chattr", "+i", active], stderr=subprocess.DEVNULL).returncode == 0:
                answer = calls.call("checkAndInstallWebOta")
                self.assertEqual(answer["reject"], {"code": "ota", "message": "activate failed"})
                subprocess.run(["chattr", "-i", active], check=True)
                with open(os.path.join(active, "web.pack"), "rb") as f:
                    self.assertEqual(f.read(), ota2)
                info = calls.call("getWebDistInfo")["resolve"]
                self.assertEqual((info["distSource"], info["webVersion"]), ("ota-pack", "2.0.0"))
            else:
                print("chattr +i is not supported here: the swap failure is left to the unit tests",
                      file=sys.stderr)

            cleared = calls.call("clearWebOta")["resolve"]
            self.assertEqual(cleared["ok"], True)
            self.assertEqual(cleared["dist"]["distSource"], "bundle-pack")
            for gone in ("active", "current.json", "downloads", "pending"):
                self.assertFalse(os.path.exists(os.path.join(self.ota, gone)), gone)
        finally:
            host.close()



def attach_strace(pid, injections):
    """Traces the renames of the running process `pid` (every thread, and threads made
    later) with the given strace "inject" rules; returns the tracer once every thread is
    traced. Skips when strace is missing or may not trace."""
    if shutil.which("strace") is None:
        raise unittest.SkipTest("strace is not installed")
    argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-p", str(pid)]
    for rule in injections:
        argv += ["-e", "inject=" + rule]
    tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while True:
        traced = True
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                traced = traced and ("TracerPid:\t%d\n" % tracer.pid) in f.read()
        if traced:
            return tracer
        if tracer.poll() is not None:
            raise unittest.SkipTest("strace cannot trace here: " + tracer.stderr.read().decode().strip())
        if time.monotonic() > deadline:
            tracer.kill()
            raise AssertionError("strace did not attach to every thread of %d" % pid)
        time.sleep(0.01)


class InterruptedUpdates(unittest.TestCase):
    """The host killed at each step of installing 3.0.0 over 2.0.0 (strace kills it as a
    chosen rename begins), then started again: it serves one whole pack under its own
    version, and the killed run leaves nothing behind."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.work = tempfile.mkdtemp(prefix="kvn-ota-killed-")
        cls.template = os.path.join(cls.work, "template")
        ota2, ota3 = pack_bytes("ota2"), pack_bytes("ota3")
        cls.service.routes["/v1/manifest"] = (
            200, json.dumps(manifest_for("2.0.0", ota2, downloadPath="/packs/ota2.pack")).encode(), {})
        cls.service.routes["/packs/ota2.pack"] = (200, ota2, {})
        host = host_for(cls.service, cls.template)
        try:
            assert Calls(host).call("checkAndInstallWebOta")["resolve"]["updated"]
        finally:
            host.close()
        cls.service.routes["/v1/manifest"] = (
            200, json.dumps(manifest_for("3.0.0", ota3, downloadPath="/packs/ota3.pack")).encode(), {})
        cls.service.routes["/packs/ota3.pack"] = (200, ota3, {})

    @classmethod
    def tearDownClass(cls):
        cls.service.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def start_and_look(self, home):
        """What a start on `home` serves: (source, web version, record version, pack
        bytes, entries of the update folder, of active/ and of downloads/)."""
        ota = os.path.join(home, ".local", "share", "Korvane", "web-ota")
        host = host_for(self.service, home)
        try:
            info = Calls(host).call("getWebDistInfo")["resolve"]
            loaded = re.search(r"\[KVN-PACK\] loaded \d+ assets from %s/active/web.pack" % re.escape(ota), host.log()) is not None
        finally:
            host.close()
        with open(os.path.join(ota, "current.json")) as f:
            record = json.load(f)["version"]
        with open(os.path.join(ota, "active", "web.pack"), "rb") as f:
            pack = f.read()
        return (info["distSource"], info["webVersion"], record, pack, loaded, sorted(os.listdir(ota)),
                sorted(os.listdir(os.path.join(ota, "active"))), os.listdir(os.path.join(ota, "downloads")))

    def test_killed_at_each_step(self):
        kill = "%s:signal=SIGKILL:when=%d"
        no_exchange = "renameat2:error=EINVAL"
        # Each thread counts each system call apart: the update's thread renames the
        # download into place (rename 1), the staged pack into active.next (rename 2),
        # exchanges active.next and active (renameat2 1) and renames current.json into
        # place (rename 3). Where the file system cannot exchange names, active/ is moved
        # aside (rename 3) and active.next moved in (rename 4) instead.
        cases = [
            ("download into place", [kill % ("rename", 1)], "2.0.0"),
            ("staged pack into place", [kill % ("rename", 2)], "2.0.0"),
            ("exchange of the folders", [kill % ("renameat2", 1)], "2.0.0"),
            ("current.json into place", [kill % ("rename", 3)], "3.0.0"),
            ("no exchange: active moved aside", [no_exchange, kill % ("rename", 3)], "2.0.0"),
            ("no exchange: active.next moved in", [no_exchange, kill % ("rename", 4)], "2.0.0"),
            ("no exchange: current.json into place", [no_exchange, kill % ("rename", 5)], "3.0.0"),
            ("not killed", [], "3.0.0"),
            ("no exchange, not killed", [no_exchange], "3.0.0"),
        ]
        packs = {"2.0.0": pack_bytes("ota2"), "3.0.0": pack_bytes("ota3")}
        for i, (step, injections, served) in enumerate(cases):
            with self.subTest(step):
                home = os.path.join(self.work, "case%d" % i)
                shutil.copytree(self.template, home, symlinks=True)
                host = host_for(self.service, home)
                killed = any("SIGKILL" in rule for rule in injections)
                try:
                    tracer = attach_strace(host.proc.pid, injections)
                    host.proc.stdin.write(b'{"id":1,"call":"checkAndInstallWebOta","args":[]}\n')
                    host.proc.stdin.flush()
                    if killed:
                        host.proc.wait(timeout=60)
                    else:
                        answer = Calls(host).line()
                        self.assertEqual(answer["resolve"]["updated"], True, answer)
                        tracer.terminate()
                    tracer.communicate(timeout=30)
                finally:
                    host.close(expected_code=-9 if killed else 0)
                self.assertEqual(self.start_and_look(home),
                                 ("ota-pack", served, served, packs[served], True,
                                  ["active", "current.json", "downloads"], ["current.json", "web.pack"], []))
                shutil.rmtree(home, ignore_errors=True)


class OwnFolders(unittest.TestCase):
    """What a start leaves of earlier runs in the update folder, and a full disk."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kvn-ota-own-")
        self.ota = os.path.join(self.home, ".local", "share", "Korvane", "web-ota")
        self.service = Service()

    def tearDown(self):
        self.service.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def run_host(self, *calls):
        """Starts a host on the home folder, makes the calls ((name, args...) each) and
        stops it; returns the answers and the host's log."""
        host = host_for(self.service, self.home)
        try:
            session = Calls(host)
            answers = [session.call(*call) for call in calls]
            return answers, host.log()
        finally:
            host.close()

    def test_a_start_removes_what_interrupted_runs_left(self):
        # An installation in the layout without a record inside active/, beside what
        # killed runs leave; files of other shapes are not the host's and stay.
        ota2 = pack_bytes("ota2")
        files = {
            "active/web.pack": ota2,
            "current.json": json.dumps({"version": "2.0.0", "kind": "full", "sha256": sha(ota2)}).encode(),
            "current.json.tmp-0123456789ab": b"{",
            "active.next/web.pack": pack_bytes("ota3"),
            "active.next/.web.pack.kvn-Ab12Cd": b"half",
            "active.prev/web.pack": pack_bytes("bundle"),
            "downloads/.webdist-Q1w2E3.part": b"x" * 100000,
            "downloads/webdist-3.0.0.pack": pack_bytes("ota3"),
            "downloads/notes.txt": b"not the host's",
            "keep.json": b"not the host's",
        }
        for rel, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.ota, rel)), exist_ok=True)
            with open(os.path.join(self.ota, rel), "wb") as f:
                f.write(data)
        (answer,), log = self.run_host(("getWebDistInfo",))
        self.assertEqual((answer["resolve"]["distSource"], answer["resolve"]["webVersion"]), ("ota-pack", "2.0.0"))
        self.assertIn("[KVN-OTA] removed 5 leftover(s) of earlier updates", log)
        self.assertEqual(sorted(os.listdir(self.ota)), ["active", "current.json", "downloads", "keep.json"])
        self.assertEqual(os.listdir(os.path.join(self.ota, "downloads")), ["notes.txt"])
        self.assertEqual(os.listdir(os.path.join(self.ota, "active")), ["web.pack"])
        with open(os.path.join(self.ota, "active", "web.pack"), "rb") as f:
            self.assertTrue(f.read() == ota2)

    def test_a_full_disk_is_named(self):
        # The update folder on a 4 MiB disk with little room for the 1.2 MB pack: with
        # 0.9 MB free the download does not fit; with 1.9 MB free it does, but its staged
        # copy does not.
        big = pack_bytes("big")
        cases = [(900000, "write pack failed"), (1900000, "stage active failed")]
        for free, step in cases:
            with self.subTest(step), small_tmpfs(self.ota, 4 << 20):
                with open(os.path.join(self.ota, "filler"), "wb") as f:
                    f.write(b"\xff" * ((4 << 20) - free))
                url = self.service.offer("/full", manifest_for("2.0.0", big, downloadPath="/full/pack.pack"), big)
                (answer, info), log = self.run_host(("checkAndInstallWebOta", {"manifestUrl": url}),
                                                    ("getWebDistInfo",))
                self.assertEqual(answer.get("reject"), {"code": "ota", "message": step + ": No space left on device"})
                self.assertIn("[KVN-OTA] reject: %s: " % step, log)
                self.assertIn("No space left on device", log.split("[KVN-OTA] reject: %s: " % step)[1].split("\n")[0])
                self.assertEqual(info["resolve"]["distSource"], "bundle-pack")
                self.assertFalse(os.path.exists(os.path.join(self.ota, "active.next")))

if __name__ == "__main__":
    unittest.main()
