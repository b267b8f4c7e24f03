"""The JavaScript application host under Xvfb, with a test bundle: the module name and
initial properties reach the registered component; KVNMediaNativeBridge's methods return
promises that resolve, or reject with the module's code and message), its constants and event names are there, the
logger writes "[WebView][level] message", and timers run."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell  # noqa: E402

BUNDLE = r"""
kvn.registerComponent('other', function () { console.log('wrong component'); });
kvn.registerComponent('kvn_native', function (props) {
  var M = kvn.NativeModules.KVNMediaNativeBridge;
  console.log('props ' + JSON.stringify({port: props.localWSPort > 0, token: /^[0-9a-f]{32}$/.test(props.localWSToken),
    id: typeof props.installationId, distSource: props.distSource, keys: Object.keys(props).sort()}));
  console.log('events ' + JSON.stringify(M.supportedEvents));
  console.log('constants ' + JSON.stringify(Object.keys(M.getConstants()).sort()) + ' ' + M.getConstants().nativeVersion);
  M.logFromWebView('', 'hello from the bundle');
  M.logFromWebView('warn', new Array(4002).join('x'));
  var p = M.probeVideoMetadata('/tmp/none.mp4');
  console.log('promise ' + (p instanceof Promise));
  p.then(function () { console.log('probe resolved?'); },
         function (e) { console.log('probe rejected ' + e.code + ' | ' + e.message + ' | ' + (e instanceof Error)); });
  M.clearWebOta().then(function (v) { console.log('clear resolved ' + v.ok + ' ' + (typeof v.dist)); },
         function (e) { console.log('clear rejected ' + e.code + ' | ' + e.message); });
  M.shareFile({path: '/tmp/none-' + Date.now() + '.mp4'}).then(function () { console.log('share resolved?'); },
         function (e) { console.log('share rejected ' + e.code + ' | ' + e.message + ' | ' + (e instanceof Error)); });
  M.getWebDistInfo().then(function (info) { console.log('dist ' + JSON.stringify(Object.keys(info).sort())); });
  setTimeout(function (a) { console.log('timer ' + a); }, 50, 'fired');
  var cancelled = setTimeout(function () { console.log('cancelled timer ran'); }, 10);
  clearTimeout(cancelled);
  setTimeout(function () { console.log('timers done'); }, 300);
  kvn.WebView.create({url: props.distUrl, globals: {__KVN_BRIDGE__: {port: props.localWSPort, token: props.localWSToken}}});
});
"""


def main():
    shell = Shell({"index.html": "<!doctype html><title>t</title><script>console.log('KVN-TEST page ' + window.__KVN_BRIDGE__.port)</script>"},
                  bundle=BUNDLE, info={"CFBundleShortVersionString": "3.2.1", "KVNUpdateServiceBaseURL": "https://u.example",
                                        "KVNWebHost": "app.korvane.local"})
    try:
        props = json.loads(shell.wait_for(r"\[KVN-JS\]\[log\] props (\{.*\})$")[0].group(1))
        assert props["port"] and props["token"] and props["id"] == "string", props
        # The test page in resources/dist is served through the "kvn" scheme (folder mode).
        assert props["distSource"] == "bundle-pack", props
        for key in ("localWSPort", "localWSToken", "installationId", "distUrl", "distDirUrl", "distSource",
                    "webVersion", "otaVersion", "useAssetPack"):
            assert key in props["keys"], key
        assert shell.wait_for(r"\[KVN-JS\]\[log\] events (.*)$")[0].group(1) == '["onEncodingProgress","onDecodeProgress"]'
        c = shell.wait_for(r"\[KVN-JS\]\[log\] constants (\[.*\]) (\S+)$")[0]
        assert json.loads(c.group(1)) == ["bundleResourcePath", "distSource", "nativeVersion", "otaManifestURL", "webVersion"]
        assert c.group(2) == "3.2.1"
        shell.wait_for(r"^\[WebView\]\[log\] hello from the bundle$")
        long_line = shell.wait_for(r"^\[WebView\]\[warn\] (x+)(…?)$")[0]
        assert len(long_line.group(1)) == 4000 and long_line.group(2) == "…"
        shell.wait_for(r"\[KVN-JS\]\[log\] promise true$")
        # Answered later from a background queue.
        shell.wait_for(r"\[KVN-JS\]\[log\] probe rejected asset_error \| Failed to create AVURLAsset \| true$")
        shell.wait_for(r"\[KVN-JS\]\[log\] clear resolved true object$")
        # A connected method: the application script sees the code as well as the message.
        shell.wait_for(r"\[KVN-JS\]\[log\] share rejected not_found \| Export file not found on disk \| true$")
        shell.wait_for(r'\[KVN-JS\]\[log\] dist \["distDirUrl","distSource","distUrl","otaVersion","useAssetPack","webVersion"\]$')
        shell.wait_for(r"\[KVN-JS\]\[log\] timer fired$")
        shell.wait_for(r"\[KVN-JS\]\[log\] timers done$")
        shell.wait_for(r"KVN-TEST page \d+")
        assert not shell.matching(r"wrong component|cancelled timer ran|probe resolved|share resolved|clear rejected")
    finally:
        shell.close()
    print("ok")


if __name__ == "__main__":
    main()
