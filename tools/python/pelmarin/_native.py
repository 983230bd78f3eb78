"""The Pelmarin library and its support library through ctypes.

The library is found, in this order, at the path PELMARIN_LIBRARY names, in
the library directory of the tree the module was installed with (see
_install.py, written by the installation), and by the system's loader
(libpelmarin.so.1, pelmarin.dll). The support library is the one the library
loaded (found by its name, which names the loaded one).
"""

import ctypes
import os
import sys
import threading

try:
    from . import _install
except ImportError:  # running from the source tree
    _install = None

if sys.platform == "win32":
    _LIBRARY, _SUPPORT = "pelmarin.dll", "pelmarin_support.dll"
else:
    _LIBRARY, _SUPPORT = "libpelmarin.so.1", "libpelmarin_support.so.1"

# The layouts of the caller structures: (field, offset, width, kind), kind
# "text" (a fixed character field), "u16" or "i32" (little-endian).
DOCTOR_RECORD = (
    374,
    (
        ("code", 0, 8, "text"),
        ("flags", 8, 2, "u16"),
        ("id", 10, 20, "text"),
        ("text_a", 30, 30, "text"),
        ("text_b", 60, 30, "text"),
        ("text_c", 90, 30, "text"),
        ("text_d", 120, 10, "text"),
        ("text_e", 130, 20, "text"),
        ("tag1_text", 150, 60, "text"),
        ("tag2_text", 210, 60, "text"),
        ("tag3_text", 270, 40, "text"),
        ("tag4_text", 310, 2, "text"),
        ("tag5_text", 312, 10, "text"),
        ("tag8_text", 322, 10, "text"),
        ("mark", 332, 1, "text"),
        ("tag7_text", 353, 20, "text"),
    ),
)
DOCTOR_LIST_ENTRY = (
    130,
    (
        ("code", 0, 8, "text"),
        ("flags", 8, 2, "u16"),
        ("text_a", 10, 30, "text"),
        ("text_b", 40, 30, "text"),
        ("text_c", 70, 30, "text"),
        ("text_d", 100, 10, "text"),
        ("text_e", 110, 20, "text"),
    ),
)
LOCATION_RECORD = (
    40,
    (("code", 0, 8, "text"), ("flags", 8, 2, "u16"), ("text", 10, 30, "text")),
)
AREA_RECORD = (
    84,
    (("unique", 0, 4, "i32"), ("name", 4, 20, "text"), ("text", 24, 60, "text")),
)
AREA_LOCATION_ENTRY = (10, (("code", 0, 8, "text"), ("value", 8, 2, "u16")))

CODE_WIDTH = 8
ID_WIDTH = 20
NAME_WIDTH = 20


class _Notice(ctypes.Structure):
    # struct pelmarin_notice of pelmarin_support.h
    _fields_ = [
        ("has_sender", ctypes.c_int),
        ("sender", ctypes.c_char * 9),
        ("kind", ctypes.c_int16),
        ("source", ctypes.c_char * 9),
        ("code", ctypes.c_int32),
        ("message", ctypes.c_char * 129),
        ("request", ctypes.c_void_p),
        ("report", ctypes.c_void_p),
    ]


_NOTICE_HANDLER = ctypes.CFUNCTYPE(None, ctypes.POINTER(_Notice), ctypes.c_void_p)


class Notice:
    """A failure notice the library posted: the record manager's status and
    the message (a file name, or "Pelmarin files not opened")."""

    def __init__(self, status, message, source):
        self.status = status
        self.message = message
        self.source = source

    def __repr__(self):
        return f"Notice(status={self.status}, message={self.message!r})"


_I32 = ctypes.c_int32
_P = ctypes.c_void_p
_S = ctypes.c_char_p

_PROTOTYPES = {
    "doctor_read1by_code": (_P, _P),
    "doctor_read1by_ID": (_P, _P),
    "doctor_write1_code": (_P, _P),
    "doctor_delete_code": (_P,),
    "doctor_list2": (_I32, _I32, _I32, _P, _I32, _P, _I32),
    "location_read1by_code": (_P, _P),
    "location_write1_code": (_P, _P),
    "location_delete_code": (_P,),
    "location_list1": (_I32, _I32, _I32, _P, _I32, _P, _I32),
    "area_read1by_unique": (_I32, _P),
    "area_read1by_name": (_P, _P),
    "area_write1": (_P,),
    "area_delete_unique": (_I32,),
    "area_list1": (_I32, _P, _P, _I32),
    "area_get_locations": (_I32, _P, _I32),
    "area_set_locations": (_I32, _P, _I32),
    "area_check_location": (_I32, _P),
}

_SUPPORT_PROTOTYPES = {
    "pelmarin_support_set_data_directory": (ctypes.c_int, (_S,)),
    "pelmarin_support_set_notice_handler": (ctypes.c_int, (_NOTICE_HANDLER, _P)),
    "pelmarin_support_get_property": (_I32, (_S, _S, _P, ctypes.c_size_t)),
    "pelmarin_support_set_property": (_I32, (_S, _S, _S)),
    "pelmarin_support_begin": (_I32, (_S, ctypes.c_int)),
    "pelmarin_support_end": (_I32, (_S,)),
    "pelmarin_support_abort": (_I32, (_S,)),
    "pelmarin_support_status_text": (_S, (_I32,)),
    "pelmarin_support_result_text": (_S, (_I32,)),
    "pelmarin_support_version": (_S, ()),
}


class Native:
    """The two loaded libraries, their functions and the notices posted on
    each thread."""

    def __init__(self):
        self.library = ctypes.CDLL(_library_path())
        # By name: the one the library loaded already.
        self.support = ctypes.CDLL(_SUPPORT)
        for name, argtypes in _PROTOTYPES.items():
            f = getattr(self.library, name)
            f.argtypes = argtypes
            f.restype = _I32
        for name, (restype, argtypes) in _SUPPORT_PROTOTYPES.items():
            f = getattr(self.support, name)
            f.argtypes = argtypes
            f.restype = restype
        self._local = threading.local()
        self._lock = threading.Lock()
        # The failed opening of the record files is posted once, by the
        # first call; every later call gives 3 without a notice of its own.
        self.open_failure = None
        self._handler = _NOTICE_HANDLER(self._on_notice)
        self.support.pelmarin_support_set_notice_handler(self._handler, None)

    def _on_notice(self, notice_pointer, _context):
        n = notice_pointer.contents
        # The code is (status + 40000) with bit 31 set.
        status = (n.code & 0x7FFFFFFF) - 40000
        notice = Notice(status, n.message.decode("latin-1"), n.source.decode("latin-1"))
        self._local.notice = notice
        if notice.message == "Pelmarin files not opened":
            with self._lock:
                self.open_failure = notice

    def call(self, name, *args):
        """Calls a function of the library; returns its result code and the
        notice it posted (or None)."""
        self._local.notice = None
        result = getattr(self.library, name)(*args)
        return result, getattr(self._local, "notice", None)

    def status_text(self, status):
        return self.support.pelmarin_support_status_text(status).decode("utf-8")

    def result_text(self, result):
        return self.support.pelmarin_support_result_text(result).decode("utf-8")


def _library_path():
    named = os.environ.get("PELMARIN_LIBRARY")
    if named:
        return named
    directory = getattr(_install, "LIBRARY_DIR", None)
    if directory is not None:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), directory, _LIBRARY)
        if os.path.exists(path):
            return path
    return _LIBRARY


_native = None
_native_lock = threading.Lock()


def load():
    global _native
    with _native_lock:
        if _native is None:
            _native = Native()
        return _native
