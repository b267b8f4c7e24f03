"""With "KVNAppBoundDomainsEnabled" the web views navigate only inside the application's
own pages: a link to an outside site is refused (and logged) while the page's own
folder stays reachable."""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from kvn_shell_harness import INFO, Shell  # noqa: E402

PAGE = r"""<!doctype html><html><head><meta charset="utf-8"><title>bound</title><script>
window.addEventListener('load', function () {
  console.log('KVN-TEST loaded ' + location.pathname.split('/').pop());
  if (location.pathname.endsWith('index.html')) {
    setTimeout(function () { location.href = 'https://outside.example/'; }, 100);
    setTimeout(function () { location.href = 'second.html'; }, 800);
  }
});
</script></head><body></body></html>
"""


def main():
    info = dict(INFO)
    info["KVNAppBoundDomainsEnabled"] = True
    shell = Shell({"index.html": PAGE, "second.html": PAGE}, info=info)
    try:
        shell.wait_for(r"KVN-TEST loaded index.html")
        shell.wait_for(r"^\[KVN\] navigation outside the app-bound domains refused: https://outside.example/$")
        shell.wait_for(r"KVN-TEST loaded second.html")
        assert not shell.matching(r"page load failed: https://outside"), "the outside page was loaded"
    finally:
        shell.close()
    print("ok")


if __name__ == "__main__":
    main()
