"""Minimal X11 input for the shell tests: find a top-level window by title, close it as
a window manager would (WM_DELETE_WINDOW), focus it and type a key chord with XTest."""

import contextlib
import ctypes
import ctypes.util
import fcntl
import os
import re
import subprocess
import time

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
_x.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XStringToKeysym.restype = ctypes.c_ulong
_x.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x.XKeysymToKeycode.restype = ctypes.c_ubyte
_x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                          ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
_x.XFree.argtypes = [ctypes.c_void_p]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_WindowAttributes)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


_display = None


def _dpy():
    global _display
    if _display is None:
        _display = _x.XOpenDisplay(None)
        if not _display:
            raise RuntimeError("cannot open the X display")
    return _display


def window_pid(window):
    out = subprocess.run(["xprop", "-id", hex(window), "_NET_WM_PID"], capture_output=True, text=True).stdout
    m = re.search(r"=\s*(\d+)", out)
    return int(m.group(1)) if m else None


def find_window(title, pid=None, timeout=15):
    """The largest top-level window named `title` (of process `pid` when given), waiting
    for it to appear. Tests run in parallel on one display, so pass the pid."""
    deadline = time.time() + timeout
    while True:
        out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
        best = None
        for line in out.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "(.*)":.*?\s(\d+)x(\d+)\+', line)
            if m and m.group(2) == title:
                window = int(m.group(1), 16)
                if pid is not None and window_pid(window) != pid:
                    continue
                area = int(m.group(3)) * int(m.group(4))
                if best is None or area > best[1]:
                    best = (window, area)
        if best and best[1] > 1:
            return best[0]
        if time.time() > deadline:
            return None
        time.sleep(0.2)


def window_origin(window):
    """The screen position (x, y) of the window's top-left corner."""
    out = subprocess.run(["xwininfo", "-id", hex(window)], capture_output=True, text=True).stdout
    x = re.search(r"Absolute upper-left X:\s*(-?\d+)", out)
    y = re.search(r"Absolute upper-left Y:\s*(-?\d+)", out)
    return (int(x.group(1)), int(y.group(1))) if x and y else None


def close_window(window):
    d = _dpy()
    ev = _Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = window
    ev.xclient.message_type = _x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = _x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0
    _x.XSendEvent(d, window, 0, 0, ctypes.byref(ev))
    _x.XFlush(d)


def raise_window(window):
    d = _dpy()
    _x.XRaiseWindow(d, window)
    _x.XSync(d, 0)


def _children(window):
    """(parent, children bottom to top) of `window`."""
    d = _dpy()
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not _x.XQueryTree(d, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                         ctypes.byref(count)):
        return None, []
    out = [children[i] for i in range(count.value)]
    if children:
        _x.XFree(children)
    return parent.value, out


def _viewable_rect(window):
    a = _WindowAttributes()
    if not _x.XGetWindowAttributes(_dpy(), window, ctypes.byref(a)):
        return None
    if a.map_state != 2 or a.class_ != 1:  # IsViewable, InputOutput
        return None
    b = 2 * a.border_width
    return (a.x, a.y, a.x + a.width + b, a.y + a.height + b)


def is_uncovered(window):
    """True when no other viewable top-level window lies over any part of `window`.
    Tests share one display without a window manager, so another test's window may be
    mapped or raised over this one at any moment."""
    d = _dpy()
    _x.XSync(d, 0)
    root = _x.XDefaultRootWindow(d)
    top = window
    while True:  # the child of the root that holds the window
        parent, _ = _children(top)
        if parent is None:
            return False
        if parent == root:
            break
        top = parent
    mine = _viewable_rect(top)
    if mine is None:
        return False
    _, stack = _children(root)
    if top not in stack:
        return False
    for other in stack[stack.index(top) + 1:]:
        r = _viewable_rect(other)
        if r and r[0] < mine[2] and mine[0] < r[2] and r[1] < mine[3] and mine[1] < r[3]:
            return False
    return True


@contextlib.contextmanager
def display_lock():
    """Held by a test for one raise/focus/type/grab gesture, so that the shell tests
    running side by side on one display do not raise their windows over each other's
    gestures."""
    name = "".join(c if c.isalnum() else "_" for c in os.environ.get("DISPLAY", ""))
    with open("/tmp/kvn-x11-display%s.lock" % name, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def capture(window, path, accept=None, timeout=30):
    """Raises `window` and saves what the screen shows of it to `path` (ImageMagick's
    import), retrying until the window was uncovered both before and after the grab and
    `accept(path)`, when given, returns true. Returns whether it succeeded."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        with display_lock():
            raise_window(window)
            time.sleep(0.3)
            if is_uncovered(window):
                subprocess.run(["import", "-window", hex(window), path], check=True)
                if is_uncovered(window) and (accept is None or accept(path)):
                    return True
        time.sleep(0.2)  # let the other tests have the display
    return False


def key_chord(window, *keys):
    """Focuses `window` and presses the keys (X keysym names) together, e.g. ("Shift_L", "Control_L", "o")."""
    d = _dpy()
    _x.XRaiseWindow(d, window)
    _x.XSetInputFocus(d, window, 2, 0)  # RevertToParent, CurrentTime
    _x.XSync(d, 0)
    time.sleep(0.1)
    press(*keys)


def press(*keys):
    """Presses the keys together wherever the keyboard focus is."""
    d = _dpy()
    codes = [_x.XKeysymToKeycode(d, _x.XStringToKeysym(k.encode())) for k in keys]
    for c in codes:
        _xtst.XTestFakeKeyEvent(d, c, 1, 0)
    _x.XSync(d, 0)
    time.sleep(0.05)
    for c in reversed(codes):
        _xtst.XTestFakeKeyEvent(d, c, 0, 0)
    _x.XSync(d, 0)


def click(x, y):
    """A left click at screen position (x, y)."""
    d = _dpy()
    _xtst.XTestFakeMotionEvent(d, -1, x, y, 0)
    _x.XSync(d, 0)
    time.sleep(0.1)
    _xtst.XTestFakeButtonEvent(d, 1, 1, 0)
    _x.XSync(d, 0)
    time.sleep(0.05)
    _xtst.XTestFakeButtonEvent(d, 1, 0, 0)
    _x.XSync(d, 0)


_KEYSYMS = {"/": "slash", ".": "period", "-": "minus", "_": "underscore", " ": "space"}


def type_text(text):
    """Types lower-case letters, digits and / . - characters."""
    for ch in text:
        press(_KEYSYMS.get(ch, ch))
