"""Upgrade check of the bridge: Host and Origin rules, plugin sockets, the ready line."""

import asyncio
import json
import sys
import unittest

import kvnhost
from kvnhost import Host, HostTestCase, SITE_HOST, WEB_HOST

kvnhost.require_websockets()


class UpgradeTest(HostTestCase):
    def test_host_and_origin_table(self):
        p = self.host.port
        good_host = ("Host", "127.0.0.1:%d" % p)
        cases = [
            # (headers, status, plugin header)
            ([good_host, ("Origin", "null")], 101, None),
            ([("Host", "localhost:%d" % p), ("Origin", "null")], 403, None),
            ([("Host", "127.0.0.1:%d" % (p + 1 if p < 65535 else p - 1)), ("Origin", "null")], 403, None),
            ([("Origin", "null")], 101, None),  # no Host at all
            ([good_host, ("Origin", "kvn://" + WEB_HOST)], 101, None),
            ([good_host, ("Origin", "kvn://" + SITE_HOST)], 101, None),
            ([good_host, ("Origin", "https://" + SITE_HOST)], 101, None),
            ([good_host, ("Origin", "https://" + WEB_HOST)], 403, None),
            ([good_host, ("Origin", "https://evil.example")], 403, None),
            ([good_host, ("Origin", "KVN://" + WEB_HOST)], 403, None),
            ([good_host], 101, "plugin"),
            # header names without regard to case; the last Origin counts
            ([("hOsT", "127.0.0.1:%d" % p), ("origin", "https://evil.example"), ("ORIGIN", "null")], 101, None),
        ]
        for headers, status, plugin in cases:
            with self.subTest(headers=headers):
                got, hdrs = self.host.raw_upgrade(headers)
                self.assertEqual(got, status)
                self.assertEqual(hdrs.get("x-kvn-socket"), plugin)

    def test_host_keeps_running_and_stdout_has_only_the_ready_line(self):
        h = Host()
        try:
            self.assertEqual(h.raw_upgrade([("Origin", "https://evil.example")])[0], 403)
            code, rest = h.stop("sigterm")
            self.assertEqual(code, 0)
            self.assertEqual(rest, b"")
            self.assertIn("[KVN] local bridge port %d" % h.port, h.log())
        finally:
            h.close()
        self.assertEqual(len(self.host.token), 32)
        int(self.host.token, 16)


if __name__ == "__main__":
    unittest.main()
