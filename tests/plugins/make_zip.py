# Writes a zip archive described by JSON on stdin to the path given as argv[1].
# Python's zipfile is used so archives can carry names and headers the host's own
# writer would never produce: backslashes, "..", duplicates, links, size and CRC lies.
#
# {"entries": [{"name": str, "text"?: str, "zeros"?: int, "deflate"?: bool, "symlink"?: bool}],
#  "lie": {"index": int, "size_delta"?: int, "bad_crc"?: bool}}
import json
import struct
import sys
import zipfile

spec = json.load(sys.stdin)
out = sys.argv[1]
with zipfile.ZipFile(out, "w") as z:
    for e in spec["entries"]:
        info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED if e.get("deflate") else zipfile.ZIP_STORED
        if e.get("symlink"):
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
        data = b"\0" * e["zeros"] if "zeros" in e else e.get("text", "").encode("utf-8")
        z.writestr(info, data, compresslevel=1 if e.get("deflate") else None)

lie = spec.get("lie")
if lie:
    buf = bytearray(open(out, "rb").read())
    # Locate the index-th central directory record and its local header.
    pos = buf.find(b"PK\x01\x02")
    for _ in range(lie["index"]):
        n, m, k = struct.unpack_from("<HHH", buf, pos + 28)
        pos = buf.find(b"PK\x01\x02", pos + 46 + n + m + k)
    local = struct.unpack_from("<I", buf, pos + 42)[0]
    if "size_delta" in lie:
        size = struct.unpack_from("<I", buf, pos + 24)[0] + lie["size_delta"]
        struct.pack_into("<I", buf, pos + 24, size)
        struct.pack_into("<I", buf, local + 22, size)
    if lie.get("bad_crc"):
        crc = struct.unpack_from("<I", buf, pos + 16)[0] ^ 0x1
        struct.pack_into("<I", buf, pos + 16, crc)
        struct.pack_into("<I", buf, local + 14, crc)
    open(out, "wb").write(bytes(buf))
