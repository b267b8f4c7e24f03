"""The prepare payload a page sends for a zip entry, read from the archive itself."""

import os
import struct
import zipfile


def entry_payload(path, name, mime="video/mp4"):
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        name_len, extra_len = struct.unpack("<HH", f.read(30)[26:30])
    st = os.stat(path)
    return {"sourceName": os.path.basename(path), "sourceSize": st.st_size,
            "sourceModifiedMs": st.st_mtime_ns // 1000000, "videoName": name, "mime": mime,
            "videoSize": info.file_size, "compressedSize": info.compress_size,
            "dataOffset": info.header_offset + 30 + name_len + extra_len,
            "compressionMethod": info.compress_type}
