"""The save panel and the file manager under Xvfb, inside a session bus of the test's own
(dbus-run-session) with a fake freedesktop file manager on it. The page's "promptSaveFile"
shows "Save File"; the path typed there receives a copy of the finished file. The page
may then write that chosen file in chunks ("first" starts it over) but not its
neighbour, and "shareFile" reaches the file manager's ShowItems with the file's URI."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
SESSION_MARK = "KVN_SAVE_SHARE_SESSION"

if __name__ == "__main__" and os.environ.get(SESSION_MARK) is None:
    if not shutil.which("dbus-run-session"):
        print("skip: dbus-run-session is missing (Debian package dbus)")
        sys.exit(77)
    # A bus without service activation: nothing of the desktop (portals, keyrings,
    # accessibility) starts on it, only what the test puts there.
    config_dir = tempfile.mkdtemp(prefix="kvn-bus-")
    config = os.path.join(config_dir, "session.conf")
    with open(config, "w") as f:
        f.write("<busconfig><type>session</type><listen>unix:tmpdir=%s</listen><auth>EXTERNAL</auth>"
                "<policy context='default'><allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/>"
                "<allow own='*'/></policy></busconfig>"
                % config_dir)
    env = dict(os.environ, **{SESSION_MARK: "1"})
    code = subprocess.run(["dbus-run-session", "--config-file=" + config, "--", sys.executable,
                           os.path.abspath(__file__)], env=env).returncode
    shutil.rmtree(config_dir, ignore_errors=True)
    sys.exit(code)

from kvn_shell_harness import Shell, require_shell  # noqa: E402
import kvn_x11  # noqa: E402

PAGE = r"""<!doctype html><html><head><meta charset="utf-8"><title>save</title></head><body><script>
var b = window.__KVN_BRIDGE__, ws = new WebSocket('ws://127.0.0.1:' + b.port), next = 1, waiting = {};
function ask(type, payload) {
  return new Promise(function (resolve) { var id = next++; waiting[id] = resolve; ws.send(JSON.stringify({id: id, type: type, payload: payload})); });
}
ws.onmessage = function (ev) {
  var m = JSON.parse(ev.data);
  if (m.id === 'h') { start(); return; }
  if (waiting[m.id]) { waiting[m.id](m.error ? {error: m.error} : m.data); delete waiting[m.id]; }
};
ws.onopen = function () { ws.send(JSON.stringify({id: 'h', type: 'hello', payload: {token: b.token}})); };
function start() {
  ask('promptSaveFile', {suggestedName: 'clip.mp4', path: SOURCE}).then(function (saved) {
    console.log('KVN-TEST saved ' + JSON.stringify(saved));
    var p = saved.path;
    // The chunks start over the copy: they wait until the test has read it and made its go file.
    function whenGo() {
      return ask('shareFile', {path: GO_FILE}).then(function (r) {
        return r.error ? new Promise(function (ok) { setTimeout(ok, 50); }).then(whenGo) : r;
      });
    }
    return whenGo().then(function () { return ask('appendFileChunk', {path: p, base64: btoa('AAA'), first: true}); })
      .then(function (r) { console.log('KVN-TEST chunk ' + JSON.stringify(r)); return ask('appendFileChunk', {path: p, base64: btoa('BBB'), first: true}); })
      .then(function (r) { console.log('KVN-TEST chunk ' + JSON.stringify(r)); return ask('appendFileChunk', {path: p, base64: btoa('CCC')}); })
      .then(function (r) { console.log('KVN-TEST chunk ' + JSON.stringify(r)); return ask('appendFileChunk', {path: p + '.next', base64: btoa('x')}); })
      .then(function (r) { console.log('KVN-TEST neighbour ' + JSON.stringify(r)); return ask('shareFile', {path: p}); })
      .then(function (r) { console.log('KVN-TEST shared ' + JSON.stringify(r)); });
  });
}
console.log('KVN-TEST ready');
</script></body></html>
"""


class FakeFileManager:
    """org.freedesktop.FileManager1 on the session bus; records each ShowItems call."""

    def __init__(self):
        import dbus
        import dbus.mainloop.glib
        import dbus.service
        from gi.repository import GLib
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.calls = []
        self.loop = GLib.MainLoop()
        outer = self

        class Manager(dbus.service.Object):
            @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
            def ShowItems(self, uris, startup_id):  # noqa: N802 (the interface's name)
                outer.calls.append([str(u) for u in uris])

        self.bus = dbus.SessionBus()
        self.name = dbus.service.BusName("org.freedesktop.FileManager1", self.bus)
        self.manager = Manager(self.bus, "/org/freedesktop/FileManager1")
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()

    def close(self):
        self.loop.quit()


def type_into_save_panel(shell, path, done_pattern, tries=4):
    pid = shell.proc.pid
    for _ in range(tries):
        with kvn_x11.display_lock():
            panel = kvn_x11.find_window("Save File", pid, timeout=10)
            if not panel:
                continue
            time.sleep(0.5)
            kvn_x11.key_chord(panel, "Control_L", "a")
            time.sleep(0.2)
            kvn_x11.type_text(path)
            time.sleep(0.3)
            kvn_x11.press("Return")
        try:
            return shell.wait_for(done_pattern, timeout=6)
        except AssertionError:
            continue
    raise AssertionError("the save panel's choice did not reach the page")


def main():
    require_shell()
    try:
        manager = FakeFileManager()
    except ImportError as e:
        print("skip: %s (Debian packages python3-dbus and python3-gi)" % e)
        sys.exit(77)
    folder = "/tmp/kvnsave%d" % os.getpid()  # typed into the panel: lower case, digits, slashes
    os.makedirs(folder, exist_ok=True)
    source_dir = tempfile.mkdtemp(prefix="kvn-export-")
    source = os.path.join(source_dir, "export.mp4")
    body = os.urandom(3 * 1024 * 1024 + 5)
    with open(source, "wb") as f:
        f.write(body)
    target = os.path.join(folder, "lap1.mp4")
    go = os.path.join(folder, "go")
    shell = Shell({"index.html": PAGE.replace("SOURCE", json.dumps(source)).replace("GO_FILE", json.dumps(go))})
    try:
        shell.wait_for(r"KVN-TEST ready")
        saved = type_into_save_panel(shell, target, r"KVN-TEST saved (\{.*\})$")[0]
        assert json.loads(saved.group(1)) == {"success": True, "path": target}, saved.group(1)
        with open(target, "rb") as f:
            assert f.read() == body, "the copy differs"
        with open(go, "wb"):
            pass
        shell.wait_for(r"\[KVN\] File saved: %s -> %s$" % (source, target))
        assert len(shell.wait_for(r'KVN-TEST chunk \{"success":true\}$', count=3)) == 3
        shell.wait_for(r'KVN-TEST neighbour \{"error":"Path is not writable from the page"\}$')
        shared = shell.wait_for(r"KVN-TEST shared (\{.*\})$")[0]
        assert json.loads(shared.group(1)) == {"success": True, "path": target, "completed": True}, shared.group(1)
        with open(target, "rb") as f:
            assert f.read() == b"BBBCCC"
        assert not os.path.exists(target + ".next")
        deadline = time.time() + 10
        while len(manager.calls) < 2 and time.time() < deadline:
            time.sleep(0.1)
        assert manager.calls == [["file://" + go], ["file://" + target]], manager.calls
    finally:
        shell.close()
        manager.close()
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(source_dir, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
