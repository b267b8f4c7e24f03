"""Test fixtures signed with the test keys by the Node test signer (tools/test-signer/sign.js).

    import sys, os
    sys.path.insert(0, os.path.join(os.environ["KVN_SOURCE_DIR"], "tests", "support"))
    from kvn_signer import sign, sign_batch, test_issuer_settings

    token = sign("capability", claims)
    lst = sign("revocations", {"rev": 1, "jtis": []})
    tokens = sign_batch([{"command": "viewer", "input": claims}, ...])
"""
import json
import os
import subprocess

SOURCE_DIR = os.environ.get("KVN_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SIGNER = os.path.join(SOURCE_DIR, "tools", "test-signer", "sign.js")
TEST_ISSUER_ORIGIN = "https://issuer.test.korvane"


def sign(command, value, key=None, form=None):
    """Runs one signer command with `value` as JSON input; returns its output text."""
    args = ["node", SIGNER, command]
    if key:
        args += ["--key", key]
    if form:
        args += ["--form", form]
    out = subprocess.run(args, input=json.dumps(value).encode(), stdout=subprocess.PIPE, check=True)
    return out.stdout.decode()


def sign_batch(items):
    """items: [{"command", "input", "key"?, "form"?}] -> list of outputs, one node start."""
    return json.loads(sign("batch", items))


def test_keys():
    with open(os.path.join(SOURCE_DIR, "tests", "keys", "test-keys.json")) as f:
        return json.load(f)


def test_issuer_settings():
    """Info.json members that make the host trust the test issuer."""
    keys = test_keys()
    return {
        "KVNIssuerOrigin": TEST_ISSUER_ORIGIN,
        "KVNIssuerPublicKey": keys["issuer"]["publicKeyHex"],
        "KVNPackageSigningKey": keys["packageSigning"]["publicKeyHex"],
    }
