"""The web view's file-open panel under Xvfb: a click on the page's file input opens the
native panel ("Open File"); the file typed into it reaches the page's input. Then the
page's "promptOpenDirectory" shows the folder panel ("Choose Folder"), and closing it
answers {"cancelled": true}."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell, choose_in_open_panel  # noqa: E402
import kvn_x11  # noqa: E402

PAGE = r"""<!doctype html><html><head><meta charset="utf-8"><title>files</title></head>
<body style="margin:0">
<input id="f" type="file" accept=".CSV, image/*" multiple style="position:absolute;left:0;top:0;width:400px;height:80px">
<script>
var b = window.__KVN_BRIDGE__, ws = new WebSocket('ws://127.0.0.1:' + b.port);
ws.onopen = function () { ws.send(JSON.stringify({type: 'hello', payload: {token: b.token}})); };
ws.onmessage = function (ev) {
  var m = JSON.parse(ev.data);
  if (m.id === 7) console.log('KVN-TEST directory ' + JSON.stringify(m.data || m.error));
};
document.getElementById('f').addEventListener('change', function (e) {
  console.log('KVN-TEST chosen ' + Array.prototype.map.call(e.target.files, function (f) { return f.name + ':' + f.size; }).join(','));
  ws.send(JSON.stringify({id: 7, type: 'promptOpenDirectory', payload: {}}));
});
console.log('KVN-TEST ready');
</script></body></html>
"""


def main():
    shell = Shell({"index.html": PAGE})
    # A folder the panel's location field can be typed into (lower case, digits, slashes).
    folder = "/tmp/kvnpanel%d" % os.getpid()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "laps.csv"), "w") as f:
        f.write("lap,time\n1,92.5\n")
    try:
        shell.wait_for(r"KVN-TEST ready")
        pid = shell.proc.pid
        choose_in_open_panel(shell, os.path.join(folder, "laps.csv"), r"KVN-TEST chosen laps.csv:16$")
        # The chosen file is registered with the QARN store, as every file chosen there.
        shell.wait_for(r"\[KVN-QARN\] registered file laps.csv size=16 ")

        folder_panel = kvn_x11.find_window("Choose Folder", pid)
        assert folder_panel, "no folder panel"
        kvn_x11.close_window(folder_panel)
        shell.wait_for(r'KVN-TEST directory \{"cancelled":true\}')
    finally:
        shell.close()
        shutil.rmtree(folder, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
