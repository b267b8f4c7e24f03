#!/usr/bin/python3
"""The headless host terminates while a page's decode job still runs: the job is
cancelled (its decoder process ends) instead of holding the exit for its 60 s deadline,
its late reply is dropped and logged by the stopped bridge, and the host ends cleanly
(under the sanitizer builds a use of freed memory would end it with a report)."""

import asyncio
import json
import os
import time
import unittest

from test_plugin_host import Host, Page, make_package, node


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie awaiting its parent counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1].split()[0] != "Z"
    except OSError:
        return False


class ExitDuringDecodeTest(unittest.TestCase):
    def test_host_exit_cancels_a_running_decode_job(self):
        pkg = make_package("com.test.decoder", "stdio")
        host = Host()
        library = os.path.join(host.root, "vendor")
        os.makedirs(os.path.join(library, "lib"))
        open(os.path.join(library, "lib", "bmsapi.dll"), "w").close()
        with open(os.path.join(library, "VERSION"), "w") as f:
            f.write("4.2\n")
        pid_file = os.path.join(host.reports, "pid")

        async def start_job():
            page = await Page(host).open()
            await page.call("applyRpcRevocations", json.loads(node("sign.js", ["revocations"], {"rev": 1})))
            await page.call("stagePluginPackage", pkg["stage"])
            self.assertEqual((await page.arm(pkg, "decode"))["data"]["ok"], True)
            request = {"enableLocalLibraryDecode": True, "fileName": "lap.bmsbin", "b64": "AAAA",
                       "launch": {"interpreter": "python", "script": "main.py"},
                       "pluginId": pkg["id"], "packageSha256": pkg["sha"],
                       "pluginSettings": {"mode": "decode-hang", "dir": host.reports},
                       "localLibraryRoot": library}
            await page.ws.send(json.dumps({"id": 1, "type": "decodeTelemetryPlugin", "payload": request}))
            deadline = time.monotonic() + 30
            while not os.path.exists(pid_file) and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            self.assertTrue(os.path.exists(pid_file), "the decoder never started")
            return page

        loop = asyncio.new_event_loop()
        try:
            page = loop.run_until_complete(start_job())
            with open(pid_file) as f:
                decoder = int(f.read())
            self.assertTrue(alive(decoder))
            # Still open page connection; close() kills a host that takes over 30 s.
            code = host.close()
            loop.run_until_complete(page.ws.wait_closed())  # the host closed it
        finally:
            loop.close()
        self.assertEqual(code, 0, host.log_text[-4000:])
        self.assertFalse(alive(decoder), "the decoder outlived the host")
        self.assertIn("[KVN] WS IPC send error: connection closed", host.log_text, host.log_text[-4000:])
        self.assertIn("[KVN] headless host: terminated", host.log_text)


if __name__ == "__main__":
    unittest.main()
