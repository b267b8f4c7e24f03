"""Dragged links under Xvfb: a drag source of the test's own offers "text/uri-list" as a
browser does for a link. A list without any file is left to the web view, so it reaches
the page's own drop handlers with its links (and nothing goes through
"__kvnAcceptNativeFiles"); a list that holds a file among links is taken from WebKit and
its file delivered through "__kvnAcceptNativeFiles" (the page's drop handlers never see
it)."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell  # noqa: E402
import kvn_x11  # noqa: E402
import kvn_xdnd  # noqa: E402

PAGE = r"""<!doctype html><html><head><meta charset='utf-8'><title>main</title><script>
function log(s) { console.log('KVN-TEST ' + s); }
['dragenter', 'dragover'].forEach(function (n) { document.addEventListener(n, function (e) { e.preventDefault(); }); });
document.addEventListener('drop', function (e) {
  e.preventDefault();
  log('page drop ' + JSON.stringify({uris: e.dataTransfer.getData('text/uri-list').split(/\r?\n/).filter(Boolean),
                                     files: e.dataTransfer.files.length}));
});
window.__kvnAcceptNativeFiles = function (files) {
  log('native ' + files.map(function (f) { return f.name + ':' + f.size; }).join(','));
};
window.addEventListener('load', function () { log('ready'); });
</script></head><body style="margin:0;height:100vh">drop here</body></html>"""


def main():
    folder = tempfile.mkdtemp(prefix="kvn-link-drop-")
    notes = os.path.join(folder, "notes.txt")
    with open(notes, "wb") as f:
        f.write(b"sector times")
    shell = Shell({"index.html": PAGE})
    try:
        shell.wait_for(r"KVN-TEST ready")
        window = kvn_x11.find_window("Korvane", shell.proc.pid)
        assert window, "no main window"

        links = ["https://example.com/onboard/lap%203.mp4", "https://example.com/telemetry.csv"]
        m = kvn_xdnd.drop_until_seen(shell, window, links, r"KVN-TEST page drop (\{.*\})")[0]
        assert '"uris":["%s","%s"]' % tuple(links) in m.group(1), m.group(1)
        assert not shell.matching(r"KVN-TEST native"), "a link went through the file delivery"
        assert not shell.matching(r"\[KVN drop\] the drop held no files"), "the link drop was taken from WebKit"

        # A file among links: the drop carries a file, so it is taken from WebKit.
        kvn_xdnd.drop_until_seen(shell, window, [links[0], kvn_xdnd.file_uri(notes)],
                                 r"KVN-TEST native notes.txt:12$")
        assert len(shell.matching(r"KVN-TEST page drop")) == 1, "the page's handlers saw the file drop"
        shell.wait_for(r"\[KVN-QARN\] registered file notes.txt ")
    finally:
        shell.close()
        shutil.rmtree(folder, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
