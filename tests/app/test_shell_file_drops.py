"""File drops under Xvfb: a drag source of the test's own drops a small and a large file,
as a file manager would, on the main web view and on a pop-out's. The small file reaches
that page inline through "__kvnAcceptNativeFiles" with its bytes; the large one (one
byte over 32 MiB) is registered with the QARN store and listed by reference in
"__qarn_pending__"."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell  # noqa: E402
import kvn_x11  # noqa: E402
import kvn_xdnd  # noqa: E402

LIMIT = 33554432

RECEIVER = r"""
window.__kvnAcceptNativeFiles = function (files) {
  files.forEach(function (f) {
    f.arrayBuffer().then(function (b) {
      var u = new Uint8Array(b), s = 0;
      for (var i = 0; i < u.length; i++) s = (s * 31 + u[i]) >>> 0;
      console.log('KVN-TEST ' + WHO + ' inline ' + f.name + ':' + f.size + ':' + s);
    });
  });
  fetch('/__qarn_pending__').then(function (r) { return r.json(); }).then(function (list) {
    console.log('KVN-TEST ' + WHO + ' pending ' + list.map(function (d) { return d.name + ':' + d.size; }).join(','));
  });
};
"""

MAIN = ("<!doctype html><html><head><meta charset='utf-8'><title>main</title><script>var WHO = 'main';"
        + RECEIVER + """
window.addEventListener('load', function () {
  window.open('child.html', 'kvndrop', 'width=480,height=360');
  console.log('KVN-TEST ready');
});
</script></head><body style="margin:0;height:100vh">main</body></html>""")

CHILD = ("<!doctype html><html><head><meta charset='utf-8'><title>KVN drop target</title><script>var WHO = 'child';"
         + RECEIVER + "console.log('KVN-TEST child ready');</script></head><body style='margin:0;height:100vh'>child</body></html>")


def checksum(data):
    s = 0
    for b in data:
        s = (s * 31 + b) & 0xFFFFFFFF
    return s


def main():
    folder = tempfile.mkdtemp(prefix="kvn-drop-")
    small = os.path.join(folder, "lap times.csv")
    body = os.urandom(5000) + b"\x00end"
    with open(small, "wb") as f:
        f.write(body)
    large = os.path.join(folder, "onboard.mp4")
    with open(large, "wb") as f:
        f.truncate(LIMIT + 1)
    shell = Shell({"index.html": MAIN, "child.html": CHILD})
    try:
        shell.wait_for(r"KVN-TEST ready")
        shell.wait_for(r"KVN-TEST child ready")
        pid = shell.proc.pid
        main_window = kvn_x11.find_window("Korvane", pid)
        child_window = kvn_x11.find_window("KVN drop target", pid)
        assert main_window and child_window, "windows missing"
        expected = r"inline lap times.csv:%d:%d$" % (len(body), checksum(body))

        kvn_xdnd.drop_until_seen(shell, main_window, [kvn_xdnd.file_uri(p) for p in (small, large)],
                                 r"KVN-TEST main " + expected)
        shell.wait_for(r"KVN-TEST main pending onboard.mp4:%d$" % (LIMIT + 1))
        shell.wait_for(r"\[KVN-QARN\] registered file onboard.mp4 size=%d " % (LIMIT + 1))
        shell.wait_for(r"\[KVN drop\] 1 large file\(s\) via kvn:// source")

        kvn_xdnd.drop_until_seen(shell, child_window, [kvn_xdnd.file_uri(small)], r"KVN-TEST child " + expected)
        # Only the page the files were dropped on receives them.
        assert not shell.matching(r"KVN-TEST child inline onboard"), "large file inlined"
        assert len(shell.matching(r"KVN-TEST main inline")) == 1, "the main page got the pop-out's drop"
    finally:
        shell.close()
        shutil.rmtree(folder, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
