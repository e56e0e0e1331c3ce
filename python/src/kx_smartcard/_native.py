"""The KX_Smartcard library through ctypes: finding and loading it, its interface, its texts,
and the host thread's message loop (KX_ProcessMessages on POSIX, the window-message pump on
Windows).

Everything here mirrors ``uKX_SmartcardIntf.h``. On POSIX and on 64-bit Windows the interface
and both callbacks use the platform's one C calling convention, which ctypes speaks; the 32-bit
Windows DLL uses the Delphi register convention, which ctypes cannot call.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import select
import sys
import threading
from typing import TYPE_CHECKING, Optional

from ._errors import LibraryNotFound, SmartcardError

ENVIRONMENT_VARIABLE = "KX_SMARTCARD_LIBRARY"
WINDOWS = sys.platform == "win32"
LIBRARY_NAME = "KX_Smartcard.dll" if WINDOWS else "libKX_Smartcard.so.1"

# --- the interface, as the header declares it ---------------------------------------------------

# Texts are BSTRs: read through their address, so the length prefix before it can be read too.
LogCallbackCode = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
CardIDCallbackCode = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)


class LogCallback(ctypes.Structure):
    """TLogCallback: a method pointer, called as Code(Data, aSender, aMsg)."""

    _fields_ = [("Code", LogCallbackCode), ("Data", ctypes.c_void_p)]


class CardIDCallback(ctypes.Structure):
    """TCardIDCallback: a method pointer, called as Code(Data, aCardID)."""

    _fields_ = [("Code", CardIDCallbackCode), ("Data", ctypes.c_void_p)]


class EventRecord(ctypes.Structure):
    """KX_Event: one reader or card event, naming its reader; valid for the call only."""

    _fields_ = [
        ("Size", ctypes.c_uint32),
        ("Kind", ctypes.c_int32),
        ("Reader", ctypes.c_void_p),  # BSTR
        ("CardID", ctypes.c_void_p),  # BSTR
        ("ATR", ctypes.c_void_p),
        ("ATRLength", ctypes.c_uint32),
        # Read from here on where Size covers the field.
        ("Read", ctypes.c_int32),
        ("Result", ctypes.c_uint32),
        ("SW12", ctypes.c_uint16),
        ("Retrying", ctypes.c_uint16),
    ]

    def covers(self, field: str) -> bool:
        """Whether the library's record has the field: its Size reaches past it."""
        described = getattr(EventRecord, field)
        return self.Size >= described.offset + described.size


# KX_Event.Kind
READER_FOUND, READER_REMOVED, CARD_INSERTED, CARD_ID, CARD_REMOVED, CARD_ERROR = range(1, 7)
# KX_Event.Read
READ_NONE, READ_ID, READ_NO_DATA, READ_FAILED = range(4)


PCSC_LIBRARY_NAME = "winscard.dll" if WINDOWS else "libpcsclite.so.1"


def resource_manager_loaded() -> bool:
    """Whether the PC/SC resource manager's library is loaded in this process, as the library's
    object loads it when it is made: without it there is no service the library could wait for."""
    if WINDOWS:
        handle = ctypes.WinDLL("kernel32").GetModuleHandleW
        handle.restype, handle.argtypes = ctypes.c_void_p, [ctypes.c_wchar_p]
        return bool(handle(PCSC_LIBRARY_NAME))
    import _ctypes

    try:
        loaded = _ctypes.dlopen(PCSC_LIBRARY_NAME, os.RTLD_NOLOAD | os.RTLD_LAZY)
    except OSError:
        return False
    _ctypes.dlclose(loaded)
    return True


def hex_text(address: Optional[int], size: int) -> str:
    """Bytes as the library writes a UID: upper-case hex, one blank between bytes."""
    return ctypes.string_at(address, size).hex(" ").upper() if address and size else ""

EventCallbackCode = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(EventRecord))


class Interface(ctypes.Structure):
    """IKX_Smartcard: a pointer to its table of operations."""


InterfacePointer = ctypes.POINTER(Interface)
if TYPE_CHECKING:
    CardPointer = ctypes._Pointer[Interface]  # for annotations: a pointer to an interface


class Vtbl(ctypes.Structure):
    """IKX_SmartcardVtbl, slot for slot."""

    _fields_ = [
        ("QueryInterface",
         ctypes.CFUNCTYPE(ctypes.c_int32, InterfacePointer, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p))),
        ("AddRef", ctypes.CFUNCTYPE(ctypes.c_int32, InterfacePointer)),
        ("Release", ctypes.CFUNCTYPE(ctypes.c_int32, InterfacePointer)),
        ("SetLogCallback", ctypes.CFUNCTYPE(None, InterfacePointer, LogCallback)),
        ("Start", ctypes.CFUNCTYPE(None, InterfacePointer)),
        ("SetCardIDCallback", ctypes.CFUNCTYPE(None, InterfacePointer, CardIDCallback)),
        ("Free", ctypes.CFUNCTYPE(None, InterfacePointer)),
    ]


Interface._fields_ = [("lpVtbl", ctypes.POINTER(Vtbl))]


def bstr_text(address: Optional[int]) -> str:
    """A copy of a BSTR's text. Its length in bytes is the 32-bit number just before the first
    character; NULL is the empty text. A lone surrogate, which no Unicode text holds, becomes
    U+FFFD (as kxcard shows it)."""
    if not address:
        return ""
    size = ctypes.c_uint32.from_address(address - 4).value
    return ctypes.string_at(address, size & ~1).decode("utf-16-le", "replace")


# --- loading ------------------------------------------------------------------------------------


class Library:
    """The loaded library: its export and the message loop of the calling thread."""

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        self.path = path
        self._dll = dll
        self.make_smartcard = dll.KX_SmartcardIntf
        self.make_smartcard.argtypes = [ctypes.POINTER(InterfacePointer)]
        self.make_smartcard.restype = None
        self.set_event_callback = dll.KX_SetEventCallback
        self.set_event_callback.argtypes = [InterfacePointer, EventCallbackCode, ctypes.c_void_p]
        self.set_event_callback.restype = ctypes.c_int32
        self.pump: MessagePump = WindowsPump() if WINDOWS else PosixPump(dll)


_library: Optional[Library] = None
_library_lock = threading.Lock()


def load() -> Library:
    """The library, loaded on first use: from the path in KX_SMARTCARD_LIBRARY when that is set,
    else by the platform's normal search for libKX_Smartcard.so.1 (KX_Smartcard.dll on Windows)."""
    global _library
    with _library_lock:
        if _library is None:
            _library = _load()
        return _library


def _load() -> Library:
    if WINDOWS and ctypes.sizeof(ctypes.c_void_p) != 8:
        raise SmartcardError(
            "32-bit Python is not supported: the 32-bit KX_Smartcard.dll uses the Delphi register "
            "calling convention, which ctypes cannot call. Use a 64-bit Python with the 64-bit "
            "KX_Smartcard.dll (x64/ in the Windows kit).")
    explicit = os.environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        try:
            return Library(_open(explicit), explicit)
        except OSError as error:
            raise LibraryNotFound(
                f"the KX_Smartcard library could not be loaded from {ENVIRONMENT_VARIABLE}={explicit} "
                f"({error}); the normal search for {LIBRARY_NAME} is not used while that variable is set. "
                f"Correct or unset {ENVIRONMENT_VARIABLE}.") from None
    name = LIBRARY_NAME
    if WINDOWS:
        # Python's own DLL search leaves out PATH; ctypes.util searches PATH as Windows did.
        name = ctypes.util.find_library("KX_Smartcard") or LIBRARY_NAME
    try:
        return Library(_open(name), name)
    except OSError as error:
        where = ("the system's DLL search and PATH" if WINDOWS else
                 "the dynamic loader's search (ld.so.cache, LD_LIBRARY_PATH, /usr/lib)")
        install = ("put the 64-bit KX_Smartcard.dll into a directory on PATH" if WINDOWS else
                   "install the Debian package libkx-smartcard1")
        raise LibraryNotFound(
            f"the KX_Smartcard library was not found: {where} has no {LIBRARY_NAME} ({error}), and "
            f"{ENVIRONMENT_VARIABLE} is not set. {install.capitalize()}, or set {ENVIRONMENT_VARIABLE} "
            f"to the library's path.") from None


def _open(name: str) -> ctypes.CDLL:
    dll = ctypes.CDLL(name)
    exports = ["KX_SmartcardIntf", "KX_SetEventCallback"]
    if not WINDOWS:
        exports += ["KX_ProcessMessages", "KX_MessageFd"]
    for export in exports:
        if not hasattr(dll, export):
            raise OSError(f"{name} is not the KX_Smartcard library: it lacks {export}")
    return dll


# --- the message loop -------------------------------------------------------------------------


class MessagePump:
    """Runs the library's messages of the calling thread."""

    def run(self, timeout: Optional[float]) -> None:
        """Waits up to timeout seconds (None: no limit) until the thread has something to run,
        then runs what is due. May return early; a signal's exception (Ctrl+C) comes through."""
        raise NotImplementedError

    def process(self) -> None:
        """Runs what is due now, without waiting."""
        raise NotImplementedError

    def fileno(self) -> Optional[int]:
        """The calling thread's descriptor that polls readable while something is due, or None
        where there is none (Windows)."""
        return None


class PosixPump(MessagePump):
    """KX_MessageFd and KX_ProcessMessages. The wait is Python's poll, not the library's, so
    that Ctrl+C (a Python signal handler) ends it."""

    def __init__(self, dll: ctypes.CDLL) -> None:
        self._process = dll.KX_ProcessMessages
        self._process.argtypes = [ctypes.c_int]
        self._process.restype = ctypes.c_int
        self._message_fd = dll.KX_MessageFd
        self._message_fd.argtypes = []
        self._message_fd.restype = ctypes.c_int

    def fileno(self) -> int:
        fd: int = self._message_fd()
        if fd < 0:
            raise SmartcardError("KX_MessageFd failed: the library has no message queue for this thread")
        return fd

    def run(self, timeout: Optional[float]) -> None:
        poller = select.poll()
        poller.register(self.fileno(), select.POLLIN)
        if poller.poll(None if timeout is None else max(0, int(timeout * 1000 + 0.999))):
            self.process()

    def process(self) -> None:
        if self._process(0) < 0:
            raise SmartcardError("KX_ProcessMessages failed")


class WindowsPump(MessagePump):
    """The thread's window messages, with the library's timer and hand-overs among them.
    Untested here: the project's tests run no Windows Python."""

    _SLICE_MS = 100  # a wait this long at most, so that Ctrl+C comes through in time

    def __init__(self) -> None:
        from ctypes import wintypes

        self._message = wintypes.MSG  # one per call: threads pump their own messages at once
        user32 = ctypes.CDLL("user32")  # 64-bit Windows has one calling convention
        self._peek = user32.PeekMessageW
        self._peek.argtypes = [ctypes.POINTER(wintypes.MSG), wintypes.HWND, wintypes.UINT, wintypes.UINT,
                               wintypes.UINT]
        self._peek.restype = wintypes.BOOL
        self._translate = user32.TranslateMessage
        self._translate.argtypes = [ctypes.POINTER(wintypes.MSG)]
        self._translate.restype = wintypes.BOOL
        self._dispatch = user32.DispatchMessageW
        self._dispatch.argtypes = [ctypes.POINTER(wintypes.MSG)]
        self._dispatch.restype = ctypes.c_ssize_t
        self._wait = user32.MsgWaitForMultipleObjectsEx
        self._wait.argtypes = [wintypes.DWORD, ctypes.c_void_p, wintypes.DWORD, wintypes.DWORD, wintypes.DWORD]
        self._wait.restype = wintypes.DWORD

    def run(self, timeout: Optional[float]) -> None:
        if self._dispatch_all():
            return
        ms = self._SLICE_MS if timeout is None else min(self._SLICE_MS, max(0, int(timeout * 1000 + 0.999)))
        QS_ALLINPUT, MWMO_INPUTAVAILABLE = 0x04FF, 0x0004
        # MWMO_INPUTAVAILABLE: also messages that an earlier peek saw but left in the queue.
        self._wait(0, None, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE)
        self._dispatch_all()

    def process(self) -> None:
        self._dispatch_all()

    def _dispatch_all(self) -> bool:
        """Dispatches every message waiting now; whether there was one."""
        PM_REMOVE = 0x0001
        message = self._message()
        any_message = False
        while self._peek(ctypes.byref(message), None, 0, 0, PM_REMOVE):
            any_message = True
            self._translate(ctypes.byref(message))
            self._dispatch(ctypes.byref(message))
        return any_message
