"""End to end under Xvfb: the application starts with a test resources folder; its page
reads window.__KVN_BRIDGE__, connects to the bridge with that port and token, says
hello, reports a version and drives the menu language through "setUILanguage". The
menus the application builds after each request prove the page reached the dispatcher.
A screenshot of the main window shows the page over the native backdrop (transparent
web view)."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import BUILD, Shell, app_menu_titles, file_menu  # noqa: E402

PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>Korvane e2e</title>
<style>
 html, body { margin: 0; background: transparent; color: #fff; font: 20px sans-serif; }
 #box { position: absolute; left: 100px; top: 100px; width: 400px; height: 120px; background: rgb(200, 40, 40); padding: 12px; box-sizing: border-box; }
</style>
<script>
var b = window.__KVN_BRIDGE__;
console.log('KVN-TEST globals ' + JSON.stringify(b) + ' frozen=' + Object.isFrozen(b));
var languages = ['en', 'fr', 'es', 'en', 'pt-BR', 'zh-Hant', ''];
var ws = new WebSocket('ws://127.0.0.1:' + b.port);
var next = 1, pending = {};
function send(type, payload) {
  var id = next++;
  return new Promise(function (resolve) { pending[id] = resolve; ws.send(JSON.stringify({id: id, type: type, payload: payload})); });
}
ws.onopen = function () { ws.send(JSON.stringify({type: 'hello', payload: {token: b.token}})); };
ws.onmessage = function (ev) {
  var m = JSON.parse(ev.data);
  if (m.id !== undefined && pending[m.id]) { var r = pending[m.id]; delete pending[m.id]; r(m); return; }
  if (m.data && m.data.protocol !== undefined) {
    console.log('KVN-TEST hello protocol=' + m.data.protocol + ' platform=' + m.data.platform);
    document.getElementById('state').textContent = 'bridge connected on port ' + b.port;
    send('setAppVersion', {version: '9.8.7'}).then(function (r) {
      console.log('KVN-TEST version ' + JSON.stringify(r.data));
      var chain = Promise.resolve();
      languages.forEach(function (l) {
        chain = chain.then(function () { return send('setUILanguage', {language: l}); })
                     .then(function () { return new Promise(function (res) { setTimeout(res, 150); }); });
      });
      return chain;
    }).then(function () {
      console.log('KVN-TEST languages done');
      // Window commands on this window, found by its title.
      return send('setAlwaysOnTop', {name: 'korvane', alwaysOnTop: true});
    }).then(function (r) {
      console.log('KVN-TEST top set ' + JSON.stringify(r.data));
      return send('isAlwaysOnTop', {name: 'Korvane'});
    }).then(function (r) {
      console.log('KVN-TEST top is ' + JSON.stringify(r.data));
      return send('setAlwaysOnTop', {id: 'main', enabled: false});
    }).then(function () { return send('getAlwaysOnTop', {}); }).then(function (r) {
      console.log('KVN-TEST top after ' + JSON.stringify(r.data));
      return send('toggleFullscreenNative', {hostId: 'NO-SUCH-HOST'});
    }).then(function (r) {
      console.log('KVN-TEST fullscreen host ' + JSON.stringify(r));
      return send('toggleFullscreenNative', {});
    }).then(function (r) { console.log('KVN-TEST fullscreen ' + JSON.stringify(r.data)); });
  }
};
ws.onclose = function (e) { console.log('KVN-TEST closed ' + e.code); };
</script></head>
<body><div id="box">Korvane test page<br><span id="state">connecting…</span></div></body></html>
"""


def pixel(png, x, y):
    out = subprocess.run(["convert", png, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                         capture_output=True, text=True).stdout
    import re
    m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
    return tuple(int(v) for v in m.groups())


def main():
    shell = Shell({"index.html": PAGE}, language="de")
    try:
        port = int(shell.wait_for(r"^\[KVN\] local bridge port (\d+)$")[0].group(1))
        assert port > 0
        g = shell.wait_for(r"KVN-TEST globals (\{.*\}) frozen=(\w+)")[0]
        assert '"port":%d' % port in g.group(1), g.group(0)
        assert g.group(2) == "true", "the bridge global can be changed"
        shell.wait_for(r"KVN-TEST hello protocol=2 platform=linux")
        shell.wait_for(r'KVN-TEST version \{"version":"9.8.7"\}')
        shell.wait_for(r"KVN-TEST languages done")
        shell.wait_for(r'KVN-TEST top set \{"alwaysOnTop":true,"success":true\}')
        shell.wait_for(r'KVN-TEST top is \{"alwaysOnTop":true,"success":true\}')
        shell.wait_for(r'KVN-TEST top after \{"alwaysOnTop":false,"success":true\}')
        shell.wait_for(r'KVN-TEST fullscreen host \{"error":"Fullscreen host is closed or unavailable","id":\d+\}')
        shell.wait_for(r'KVN-TEST fullscreen \{"success":true\}')
        # German at launch, then one build per "setUILanguage".
        shell.wait_for(r"^\[KVN\] menus \[", count=8)
        menus = shell.menus()
        expected = [
            ["Über Korvane", "Korvane ausblenden", "Korvane beenden"],
            ["About Korvane", "Hide Korvane", "Quit Korvane"],
            ["À propos de Korvane", "Masquer Korvane", "Quitter Korvane"],
            ["Acerca de Korvane", "Ocultar Korvane", "Salir de Korvane"],
            ["About Korvane", "Hide Korvane", "Quit Korvane"],
            ["About Korvane", "Hide Korvane", "Quit Korvane"],          # pt-BR: English
            ["关于 Korvane", "隐藏 Korvane", "退出 Korvane"],            # zh-Hant: Chinese
            ["关于 Korvane", "隐藏 Korvane", "退出 Korvane"],            # "" keeps the chosen language
        ]
        assert len(menus) == len(expected), len(menus)
        for got, want in zip(menus, expected):
            assert app_menu_titles(got) == want, (app_menu_titles(got), want)
        first = menus[0]
        titles = [i["title"] for m in first for i in m["items"]]
        for gone in ("Print…", "Page Setup…", "Show Tab Bar", "Show All Tabs", "Merge All Windows"):
            assert gone not in titles, gone
        # fr -> es -> en: one Compare item, in English, with Shift-Command-O.
        compare = [i for i in file_menu(menus[4]) if i["action"] == "handleMenuOpenMore"]
        assert [c["title"] for c in compare] == ["Compare Session…"], compare
        assert compare[0]["key"] == "O" and compare[0]["modifiers"] == 0x120000

        # The main window as the user sees it (tests share the display: grab it uncovered).
        import kvn_x11
        window = kvn_x11.find_window("Korvane", shell.proc.pid)
        assert window
        out_dir = os.path.join(BUILD, "test-artifacts")
        os.makedirs(out_dir, exist_ok=True)
        shot = os.path.join(out_dir, "shell-main-window.png")
        seen = {}

        def drawn(path):
            # The page's red box is drawn; around it the native backdrop shows through
            # the transparent web view (not the white of an opaque page).
            box = seen["box"] = pixel(path, 300, 200)
            backdrop = seen["backdrop"] = pixel(path, 800, 600)
            return (box[0] > 150 and box[1] < 90 and box[2] < 90) and all(v < 50 for v in backdrop)

        ok = kvn_x11.capture(window, shot, drawn)
        print("screenshot: " + shot)
        assert ok, seen or "the main window was never uncovered on the shared display"

        # SIGTERM ends the application through its termination path.
        shell.proc.terminate()
        assert shell.wait_exit() == 0
        shell.wait_for(r"^\[KVN\] terminated$")
    finally:
        shell.close()
    print("ok")


if __name__ == "__main__":
    main()
