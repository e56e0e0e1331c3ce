#!/usr/bin/python3
"""Records what the input device NAME types, for the uinput test: waits for the device, takes
it for itself (EVIOCGRAB, so that no session of the machine gets its keys), creates READY and
appends the characters of its key presses (a US keyboard's: digits, A-F with Shift, space, Enter
as a line end, Tab) to OUT until killed.
Usage: evdev_recorder.py NAME OUT READY"""
import fcntl
import glob
import os
import struct
import sys
import tempfile
import time

EV_KEY = 1
EVIOCGRAB = 0x40044590
KEY_LEFTSHIFT = 42
EVENT = struct.Struct("llHHi")  # struct input_event: the time, type, code, value
KEYS = {11: "0", 2: "1", 3: "2", 4: "3", 5: "4", 6: "5", 7: "6", 8: "7", 9: "8", 10: "9",
        30: "a", 48: "b", 46: "c", 32: "d", 18: "e", 33: "f", 57: " ", 28: "\n", 15: "\t"}


def find(name):
    """The device node of the input device called name, made in a directory of our own where the
    machine has no udev to make it."""
    for event in glob.glob("/sys/class/input/event*"):
        with open(os.path.join(event, "device", "name")) as f:
            if f.read().strip() != name:
                continue
        node = os.path.join("/dev/input", os.path.basename(event))
        if not os.path.exists(node):
            with open(os.path.join(event, "dev")) as f:
                major, minor = map(int, f.read().split(":"))
            node = os.path.join(tempfile.mkdtemp(), os.path.basename(event))
            os.mknod(node, 0o600 | 0o020000, os.makedev(major, minor))
        return node
    return None


def main():
    name, out, ready = sys.argv[1:4]
    deadline = time.monotonic() + 10
    node = find(name)
    while node is None and time.monotonic() < deadline:
        time.sleep(0.05)
        node = find(name)
    if node is None:
        sys.exit(f"no input device named {name}")
    fd = os.open(node, os.O_RDONLY)
    fcntl.ioctl(fd, EVIOCGRAB, 1)
    open(ready, "w").close()
    shift = False
    with open(out, "a") as f:
        while True:
            _, _, kind, code, value = EVENT.unpack(os.read(fd, EVENT.size))
            if kind != EV_KEY:
                continue
            if code == KEY_LEFTSHIFT:
                shift = value != 0
            elif value == 1 and code in KEYS:
                f.write(KEYS[code].upper() if shift else KEYS[code])
                f.flush()


main()
