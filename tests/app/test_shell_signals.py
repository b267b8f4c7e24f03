"""Termination signals under Xvfb: SIGTERM, SIGINT (Ctrl-C in the terminal that started
the application) and SIGHUP (that terminal closing) each end the application through
its termination steps (plugins stopped, players destroyed, remote access closed) and
exit status 0, instead of killing it with the plugins left running."""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import Shell  # noqa: E402

PAGE = "<!doctype html><title>signals</title><script>console.log('KVN-TEST page up')</script>"


def main():
    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        name = signal.Signals(sig).name
        shell = Shell({"index.html": PAGE})
        try:
            shell.wait_for(r"KVN-TEST page up")
            shell.wait_for(r"^\[KVN\] menus built")
            shell.proc.send_signal(sig)
            status = shell.wait_exit()
            assert status == 0, "%s: exit status %r" % (name, status)
            shell.wait_for(r"^\[KVN\] %s received, terminating$" % name, timeout=1)
            shell.wait_for(r"^\[KVN\] terminating: stopping plugins and players", timeout=1)
            shell.wait_for(r"^\[KVN\] terminated$", timeout=1)
        finally:
            shell.close()
        print("%s: ok" % name)
    print("ok")


if __name__ == "__main__":
    main()
