"""Under Xvfb: the application with its own resources (main.jsbundle and the default web
UI packed into web.pack by the build) loads the page through the "kvn" scheme; the page
connects to the bridge with window.__KVN_BRIDGE__, says hello, forwards its console
lines to the native log, and shows that it is connected (green status dot in a
screenshot of the main window)."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import BUILD, Shell, require_shell  # noqa: E402

ENTRY = r"kvn://app\.korvane\.local/index\.html\?v=0\.1\.0"
CONNECTED_GREEN = "#3ecf6e"  # the status dot of the connected state


def copy_pack(res):
    shutil.copy2(os.path.join(BUILD, "resources", "web.pack"), os.path.join(res, "web.pack"))


def green_fraction(png):
    out = subprocess.run(["convert", png, "-fuzz", "8%", "-fill", "black", "+opaque", CONNECTED_GREEN,
                          "-fill", "white", "-opaque", CONNECTED_GREEN, "-colorspace", "gray", "-format",
                          "%[fx:mean]", "info:"], capture_output=True, text=True, check=True).stdout
    return float(out.strip())


def main():
    require_shell()
    if not os.path.exists(os.path.join(BUILD, "resources", "web.pack")):
        print("skip: the default web UI pack is not built")
        sys.exit(77)
    shell = Shell({}, prepare=copy_pack)
    try:
        shell.wait_for(r"^\[KVN-PACK\] entry %s source=bundle$" % ENTRY)
        shell.wait_for(r"^\[KVN\] page loaded: %s$" % ENTRY)
        shell.wait_for(r"^\[WebView\]\[info\] bridge connected, protocol 2$")
        assert not shell.matching(r"^\[WebView\]\[(warn|error)\]|page load failed|WS upgrade rejected")

        import kvn_x11
        window = kvn_x11.find_window("Korvane", shell.proc.pid)
        assert window
        out_dir = os.path.join(BUILD, "test-artifacts")
        os.makedirs(out_dir, exist_ok=True)
        shot = os.path.join(out_dir, "default-page.png")
        seen = {}

        def connected(path):
            seen["green"] = green_fraction(path)
            return seen["green"] > 0

        ok = kvn_x11.capture(window, shot, connected)
        print("screenshot: " + shot)
        assert ok, seen or "the main window was never uncovered on the shared display"
    finally:
        shell.close()
    print("ok")


if __name__ == "__main__":
    main()
