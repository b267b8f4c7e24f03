"""Without main.jsbundle in its resources the application logs the FATAL line and its
launch ends (non-zero exit, no window left running)."""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell  # noqa: E402


def main():
    shell = Shell({"index.html": "<!doctype html><title>x</title>"}, bundle=False)
    try:
        line = shell.wait_for(r"^\[KVN\] FATAL: (.*)$")[0]
        bundle = os.path.join(shell.dir, "resources", "main.jsbundle")
        assert line.group(1).startswith("Release build is missing main.jsbundle at %s." % bundle), line.group(0)
        assert shell.wait_exit() != 0
        assert not shell.matching(r"JS bundle \(Release file\)")
    finally:
        shell.close()
    print("ok")


if __name__ == "__main__":
    main()
