"""A start of the headless host removes the plugin store's temporary files that writes cut
short by a kill left in plugin folders (a ".zip" one is a whole package copy), and keeps
the stored versions and everything else."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge"))
from kvnhost import Host  # noqa: E402


class StoreLeftoversTest(unittest.TestCase):
    def test_a_start_removes_cut_short_writes_of_the_store(self):
        data_home = tempfile.mkdtemp(prefix="kvn-store-data-")
        self.addCleanup(shutil.rmtree, data_home, True)
        plugin = os.path.join(data_home, "Korvane", "plugins", "com.example.plugin")
        os.makedirs(os.path.join(plugin, "1.0"))
        kept = {"versions.json": b'["1.0"]', "1.0.zip": b"PK the archive", "1.0.files.json": b"{}",
                "1.0.signature.json": b"{}", os.path.join("1.0", "run"): b"#!/bin/sh\n",
                "readme.tmp-0123456789ab": b"not the store's"}
        left = {"1.0.zip.tmp-0123456789ab": b"PK the arch", "versions.json.tmp-00000000000f": b'["1.0","2',
                "2.0.signature.json.tmp-abcdefabcdef": b""}
        for name, content in list(kept.items()) + list(left.items()):
            with open(os.path.join(plugin, name), "wb") as f:
                f.write(content)
        with Host(extra_env={"XDG_DATA_HOME": data_home}):
            self.assertEqual(sorted(os.listdir(plugin)), sorted([n for n in kept if os.sep not in n] + ["1.0"]))
            for name, content in kept.items():
                with open(os.path.join(plugin, name), "rb") as f:
                    self.assertEqual(f.read(), content, name)


if __name__ == "__main__":
    unittest.main()
