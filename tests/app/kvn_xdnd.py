"""A drag source of our own for the shell tests: drops a list of files (as a file manager
does) or of links (as a browser does) on a point of a window through the X drag-and-drop
protocol (XDND version 5), offering "text/uri-list", and answers the target's requests
for the list."""

import ctypes
import time
import urllib.parse

import kvn_x11

_x = kvn_x11._x

CLIENT_MESSAGE = 33
SELECTION_REQUEST = 30
SELECTION_NOTIFY = 31
PROP_MODE_REPLACE = 0


class _SelectionRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", ctypes.c_ulong), ("requestor", ctypes.c_ulong),
                ("selection", ctypes.c_ulong), ("target", ctypes.c_ulong), ("property", ctypes.c_ulong),
                ("time", ctypes.c_ulong)]


class _SelectionNotify(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class _Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", kvn_x11._ClientMessage), ("xselectionrequest", _SelectionRequest),
                ("xselection", _SelectionNotify), ("pad", ctypes.c_long * 24)]


_x.XCreateSimpleWindow.restype = ctypes.c_ulong
_x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                   ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
_x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
_x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                               ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
_x.XPending.argtypes = [ctypes.c_void_p]
_x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Event)]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_ulong)]


def _atom(dpy, name):
    return _x.XInternAtom(dpy, name.encode(), 0)


def _send_client(dpy, target, message_type, data):
    ev = _Event()
    ev.xclient.type = CLIENT_MESSAGE
    ev.xclient.window = target
    ev.xclient.message_type = message_type
    ev.xclient.format = 32
    for i, v in enumerate(data):
        ev.xclient.data[i] = ctypes.c_long(v).value
    _x.XSendEvent(dpy, target, 0, 0, ctypes.byref(ev))
    _x.XFlush(dpy)


def file_uri(path):
    return "file://" + urllib.parse.quote(path)


def drop_until_seen(shell, window, uris, pattern, tries=3):
    """Drops `uris` on `window` at (120, 150) until the shell logs `pattern` (a drop on a
    window that is still settling can be lost), at most `tries` times; returns the match."""
    for _ in range(tries):
        with kvn_x11.display_lock():
            kvn_x11.raise_window(window)
            drop_uris(window, 120, 150, uris)
        try:
            return shell.wait_for(pattern, timeout=8)
        except AssertionError:
            continue
    raise AssertionError("the drop did not reach the page: %r" % (uris,))


def drop_uris(window, x, y, uris, timeout=10):
    """Drags a URI list onto `window` at (x, y) (links, as a browser offers them, or
    files) and drops it once the target accepts; returns whether it accepted and asked
    for the list."""
    dpy = _x.XOpenDisplay(None)
    if not dpy:
        raise RuntimeError("cannot open the X display")
    try:
        root = _x.XDefaultRootWindow(dpy)
        source = _x.XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0)
        a = {n: _atom(dpy, n) for n in ("XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus", "XdndDrop",
                                         "XdndFinished", "XdndLeave", "XdndActionCopy", "text/uri-list")}
        _x.XSetSelectionOwner(dpy, a["XdndSelection"], source, 0)
        rx, ry, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        _x.XTranslateCoordinates(dpy, window, root, x, y, ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(child))
        body = ("".join(u + "\r\n" for u in uris)).encode()

        _send_client(dpy, window, a["XdndEnter"], [source, 5 << 24, a["text/uri-list"], 0, 0])
        accepted = False
        asked = False
        finished = False
        deadline = time.time() + timeout
        stamp = 1
        _send_client(dpy, window, a["XdndPosition"], [source, 0, (rx.value << 16) | ry.value, 0, a["XdndActionCopy"]])
        next_position = time.time() + 0.3
        dropped = False
        ev = _Event()
        while time.time() < deadline and not finished:
            while _x.XPending(dpy):
                _x.XNextEvent(dpy, ctypes.byref(ev))
                if ev.type == CLIENT_MESSAGE and ev.xclient.message_type == a["XdndStatus"]:
                    accepted = bool(ev.xclient.data[1] & 1)
                elif ev.type == CLIENT_MESSAGE and ev.xclient.message_type == a["XdndFinished"]:
                    finished = True
                elif ev.type == SELECTION_REQUEST:
                    req = ev.xselectionrequest
                    reply = _Event()
                    reply.xselection.type = SELECTION_NOTIFY
                    reply.xselection.requestor = req.requestor
                    reply.xselection.selection = req.selection
                    reply.xselection.target = req.target
                    reply.xselection.time = req.time
                    reply.xselection.property = 0
                    if req.target == a["text/uri-list"]:
                        _x.XChangeProperty(dpy, req.requestor, req.property, req.target, 8, PROP_MODE_REPLACE, body,
                                           len(body))
                        reply.xselection.property = req.property
                        asked = True
                    _x.XSendEvent(dpy, req.requestor, 0, 0, ctypes.byref(reply))
                    _x.XFlush(dpy)
            if accepted and not dropped:
                _send_client(dpy, window, a["XdndDrop"], [source, 0, stamp, 0, 0])
                dropped = True
            elif not dropped and time.time() > next_position:
                _send_client(dpy, window, a["XdndPosition"],
                             [source, 0, (rx.value << 16) | ry.value, 0, a["XdndActionCopy"]])
                next_position = time.time() + 0.3
            time.sleep(0.01)
        if not dropped:
            _send_client(dpy, window, a["XdndLeave"], [source, 0, 0, 0, 0])
        _x.XDestroyWindow(dpy, source)
        _x.XFlush(dpy)
        return accepted and asked
    finally:
        _x.XCloseDisplay(dpy)
