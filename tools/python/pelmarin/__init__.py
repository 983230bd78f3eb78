"""The doctors, locations and areas of a Pelmarin data set, from Python.

    import pelmarin

    practice = pelmarin.open("/srv/practice")      # or "pg:practice/"
    doctor = practice.doctor("DR01")                # a Doctor, or None
    for location in practice.locations():          # in code order
        print(location.code, location.text)

Every function of the library has its method here. Records are dataclasses
whose text fields are str: read in the data set's encoding without the
padding of their fixed fields, and written blank-padded; a value longer than
its field (counted in stored bytes) is refused with FieldError. Listings are
iterators that page through the library's own listing functions. A result
other than found or not found raises a PelmarinError that carries the result
code, its words and the failure notice the library posted with it.

The library fixes its data directory at its first call, so a process works on
one data set: open() of another one raises DataSetInUseError.
"""

import contextlib
import dataclasses
import os
import threading
from typing import Iterable, Iterator, List, Optional, Union

from . import _native
from ._native import Notice
from ._text import DEFAULT_ENCODING, KNOWN_ENCODINGS, Encoding, FieldError, StoredTextError
from ._text import field_bytes, field_text

__all__ = [
    "open",
    "support_version",
    "DataSet",
    "Doctor",
    "DoctorListEntry",
    "Location",
    "Area",
    "AreaLink",
    "Notice",
    "PelmarinError",
    "UnavailableError",
    "BadArgumentError",
    "DuplicateCodeError",
    "StartKeyError",
    "TransactionError",
    "DataSetError",
    "DataSetInUseError",
    "FieldError",
    "StoredTextError",
    "KNOWN_ENCODINGS",
]

OK, UNAVAILABLE, BAD_ARGUMENT, NOT_FOUND, DUPLICATE = 0, 3, 4, 6, 7
_LIST_FIRST, _LIST_LAST, _LIST_AFTER, _LIST_BEFORE = 0, 1, 2, 3

# ---- Records -----------------------------------------------------------------


@dataclasses.dataclass
class Doctor:
    """One doctor (DoctorRecord)."""

    code: str
    flags: int = 0
    id: str = ""
    text_a: str = ""
    text_b: str = ""
    text_c: str = ""
    text_d: str = ""
    text_e: str = ""
    mark: str = ""
    tag1_text: str = ""
    tag2_text: str = ""
    tag3_text: str = ""
    tag4_text: str = ""
    tag5_text: str = ""
    tag7_text: str = ""
    tag8_text: str = ""


@dataclasses.dataclass
class DoctorListEntry:
    """One doctor in a listing: the main fields without id, mark and tagged
    fields."""

    code: str
    flags: int = 0
    text_a: str = ""
    text_b: str = ""
    text_c: str = ""
    text_d: str = ""
    text_e: str = ""


@dataclasses.dataclass
class Location:
    """One location (LocationRecord)."""

    code: str
    flags: int = 0
    text: str = ""


@dataclasses.dataclass
class Area:
    """One area (AreaRecord); unique 0 in put_area() creates a new area."""

    name: str
    text: str = ""
    unique: int = 0


@dataclasses.dataclass
class AreaLink:
    """One link of an area to a location code (AreaLocationEntry)."""

    code: str
    value: int = 0


# ---- Errors ------------------------------------------------------------------


class PelmarinError(Exception):
    """A result of the library other than found or not found.

    result: the result code (3, 4 or 7); words: its words; notice: the
    failure notice the library posted (status and message), or None."""

    def __init__(self, what, result, words, notice=None, status_words=None):
        self.what = what
        self.result = result
        self.words = words
        self.notice = notice
        self.status = notice.status if notice is not None else None
        self.status_words = status_words
        text = f"{what}: {words} (result {result})"
        if notice is not None:
            text += f"; {notice.message}: {status_words} (status {notice.status})"
        super().__init__(text)


class UnavailableError(PelmarinError):
    """Result 3: the record files are unavailable, or a write failed."""


class BadArgumentError(PelmarinError, ValueError):
    """Result 4: a blank key or area number 0, or no record to change."""


class DuplicateCodeError(PelmarinError):
    """Result 7: the code is held by another record."""


class StartKeyError(LookupError):
    """A listing's start record does not exist (or was removed or renamed
    while the listing went on)."""


class DataSetError(Exception):
    """A call of the support library on the data set failed with a
    record-manager status (status, status_words)."""

    def __init__(self, what, status, status_words):
        super().__init__(f"{what}: {status_words} (status {status})")
        self.status = status
        self.status_words = status_words


class TransactionError(DataSetError):
    """A host transaction could not be begun, ended or aborted."""


class DataSetInUseError(RuntimeError):
    """open() of a second data set: the library fixes its data directory at
    its first call."""


_ERRORS = {UNAVAILABLE: UnavailableError, BAD_ARGUMENT: BadArgumentError, DUPLICATE: DuplicateCodeError}


def support_version():
    """The version of the support library as loaded ("1.0.0")."""
    return _native.load().support.pelmarin_support_version().decode("utf-8")


# ---- Opening -----------------------------------------------------------------

_opened_lock = threading.Lock()
_opened_name = None


def _is_server_name(name):
    return name.startswith("pg:") or "://" in name


def open(name, *, encoding=None):  # noqa: A001 - pelmarin.open reads as the module's verb
    """Opens the data set of a data directory ("/srv/practice") or a database
    server ("pg:SERVICE/"), for this process.

    encoding: the encoding of the data set's text when it records none
    (default windows-1252: every byte reads); a data set that records its
    encoding is read in that one, and another one given here is refused.
    DataSetError when the recorded encoding cannot be read (a data set busy
    past the timeout, a server that cannot be reached)."""
    native = _native.load()
    name = os.fsdecode(os.fspath(name))
    if not name:
        raise ValueError("the data set's name is empty")
    full = name if _is_server_name(name) else os.path.abspath(name)
    key = full.rstrip("/\\")
    raw = os.fsencode(full) if os.name != "nt" else full.encode("utf-8")
    global _opened_name
    with _opened_lock:
        if _opened_name is not None and _opened_name != key:
            raise DataSetInUseError(
                f"this process uses the data set {_opened_name} already; the library "
                f"keeps the data directory of its first call, so {full} needs a process "
                f"of its own"
            )
        if _opened_name is None:
            if native.support.pelmarin_support_set_data_directory(raw) != 0:
                raise ValueError(f"the data set's name is too long: {full}")
            _opened_name = key
    recorded = _recorded_encoding(native, full)
    if recorded is not None:
        chosen = Encoding(recorded)
        if encoding is not None and Encoding(encoding).name != chosen.name:
            raise ValueError(
                f"the data set {full} records its text as {chosen.name}, not {encoding}"
            )
    else:
        chosen = Encoding(encoding if encoding is not None else DEFAULT_ENCODING)
    return DataSet(native, full, chosen)


def _recorded_encoding(native, name):
    """The data set's "encoding" property, or None when it records none."""
    value = _native.ctypes.create_string_buffer(1025)
    status = native.support.pelmarin_support_get_property(None, b"encoding", value, len(value))
    if status == 0:
        return value.value.decode("utf-8")
    # 4: no such property; 12: no such data set (its calls will say so);
    # 1: a support library that keeps no properties.
    if status in (1, 4, 12):
        return None
    # Busy, unreachable, damaged: guessing the encoding would read text
    # wrongly and write it in the wrong encoding.
    raise DataSetError(f"reading the encoding of {name}", status, native.status_text(status))


# ---- The data set --------------------------------------------------------------


class DataSet:
    """The doctors, locations and areas of one data set (see open())."""

    def __init__(self, native, name, encoding):
        self._native = native
        self.name = name
        self._encoding = encoding

    @property
    def encoding(self):
        """The name of the encoding the data set's text is read in."""
        return self._encoding.name

    def __repr__(self):
        return f"pelmarin.DataSet({self.name!r}, encoding={self.encoding!r})"

    # ---- conversions

    def _key(self, value, width, field):
        return _native.ctypes.create_string_buffer(
            field_bytes(self._encoding, value, width, field), width
        )

    def _pack(self, layout, record):
        size, fields = layout
        buffer = _native.ctypes.create_string_buffer(size)
        for name, offset, width, kind in fields:
            value = getattr(record, name)
            if kind == "text":
                data = field_bytes(self._encoding, value, width, name)
            elif kind == "u16":
                _check_int(value, 0, 0xFFFF, name)
                data = value.to_bytes(2, "little")
            else:
                _check_int(value, -(2**31), 2**31 - 1, name)
                data = value.to_bytes(4, "little", signed=True)
            buffer[offset : offset + width] = data
        return buffer

    def _unpack(self, layout, data, cls):
        _size, fields = layout
        values = {}
        for name, offset, width, kind in fields:
            raw = data[offset : offset + width]
            if kind == "text":
                values[name] = field_text(self._encoding, raw, name)
            else:
                values[name] = int.from_bytes(raw, "little", signed=kind == "i32")
        return cls(**values)

    def _call(self, what, name, *args):
        result, notice = self._native.call(name, *args)
        if result in (OK, NOT_FOUND):
            return result
        if notice is None and result == UNAVAILABLE:
            notice = self._native.open_failure
        words = self._native.result_text(result)
        status_words = self._native.status_text(notice.status) if notice is not None else None
        error = _ERRORS.get(result, PelmarinError)
        raise error(what, result, words, notice, status_words)

    # ---- doctors

    def doctor(self, code: str) -> Optional[Doctor]:
        """The doctor with this code, or None."""
        return self._read(
            "reading doctor", "doctor_read1by_code", code, _native.CODE_WIDTH, "code",
            _native.DOCTOR_RECORD, Doctor,
        )

    def doctor_by_id(self, id: str) -> Optional[Doctor]:  # noqa: A002 - the field's name
        """The doctor with this id (the first in id order when several share
        it), or None."""
        return self._read(
            "reading doctor by id", "doctor_read1by_ID", id, _native.ID_WIDTH, "id",
            _native.DOCTOR_RECORD, Doctor,
        )

    def put_doctor(self, doctor: Doctor, old_code: Optional[str] = None) -> None:
        """Adds the doctor, or with old_code changes the doctor stored under
        that code (also giving it doctor.code)."""
        self._put_coded("doctor", "doctor_write1_code", _native.DOCTOR_RECORD, doctor, old_code)

    def delete_doctor(self, code: str) -> None:
        """Deletes the doctor (both of its records); one that is not there is
        no error."""
        self._call(
            f"deleting doctor {code!r}", "doctor_delete_code",
            self._key(code, _native.CODE_WIDTH, "code"),
        )

    def doctors(self, *, after: Optional[str] = None, before: Optional[str] = None,
                reverse: bool = False, alt_order: bool = False, must_set: int = 0,
                must_clear: int = 0, page_size: int = 64) -> Iterator[DoctorListEntry]:
        """The doctors in code order (alt_order: in the file's alternate
        order), from the first or from just after the code `after`; with
        reverse or `before`, backwards from the last or from just before that
        code. Only doctors whose flags have every bit of must_set set and every
        bit of must_clear clear are listed."""
        return self._list(
            "doctor", "doctor_list2", _native.DOCTOR_LIST_ENTRY, DoctorListEntry,
            after, before, reverse, page_size, (must_set, must_clear), alt_order,
        )

    # ---- locations

    def location(self, code: str) -> Optional[Location]:
        """The location with this code, or None."""
        return self._read(
            "reading location", "location_read1by_code", code, _native.CODE_WIDTH, "code",
            _native.LOCATION_RECORD, Location,
        )

    def put_location(self, location: Location, old_code: Optional[str] = None) -> None:
        """Adds the location, or with old_code changes the location stored
        under that code (also giving it location.code)."""
        self._put_coded(
            "location", "location_write1_code", _native.LOCATION_RECORD, location, old_code
        )

    def delete_location(self, code: str) -> None:
        """Deletes the location; one that is not there is no error. Links of
        areas that name it stay."""
        self._call(
            f"deleting location {code!r}", "location_delete_code",
            self._key(code, _native.CODE_WIDTH, "code"),
        )

    def locations(self, *, after: Optional[str] = None, before: Optional[str] = None,
                  reverse: bool = False, alt_order: bool = False, must_set: int = 0,
                  must_clear: int = 0, page_size: int = 64) -> Iterator[Location]:
        """The locations, as doctors() lists doctors (alt_order: in text
        order)."""
        return self._list(
            "location", "location_list1", _native.LOCATION_RECORD, Location,
            after, before, reverse, page_size, (must_set, must_clear), alt_order,
        )

    # ---- areas

    def area(self, unique: int) -> Optional[Area]:
        """The area with this number, or None."""
        _check_int(unique, -(2**31), 2**31 - 1, "unique")
        out = _native.ctypes.create_string_buffer(_native.AREA_RECORD[0])
        result = self._call(f"reading area {unique}", "area_read1by_unique", unique, out)
        return self._unpack(_native.AREA_RECORD, out.raw, Area) if result == OK else None

    def area_by_name(self, name: str) -> Optional[Area]:
        """The area with this name, or None."""
        return self._read(
            "reading area", "area_read1by_name", name, _native.NAME_WIDTH, "name",
            _native.AREA_RECORD, Area,
        )

    def put_area(self, area: Area) -> Area:
        """Creates the area (area.unique 0) or replaces the name and text of
        the area with that number; returns the area as written, with its
        number."""
        buffer = self._pack(_native.AREA_RECORD, area)
        what = f"writing area {area.name!r}" if area.unique == 0 else f"writing area {area.unique}"
        self._call(what, "area_write1", buffer)
        return dataclasses.replace(area, unique=int.from_bytes(buffer.raw[0:4], "little", signed=True))

    def delete_area(self, unique: int) -> None:
        """Deletes the area's links, then the area; one that is not there is
        no error."""
        _check_int(unique, -(2**31), 2**31 - 1, "unique")
        self._call(f"deleting area {unique}", "area_delete_unique", unique)

    def areas(self, *, after: Optional[str] = None, before: Optional[str] = None,
              reverse: bool = False, page_size: int = 64) -> Iterator[Area]:
        """The areas in name order, from the first or from just after the
        area named `after`; with reverse or `before`, backwards."""
        return self._list(
            "area", "area_list1", _native.AREA_RECORD, Area, after, before, reverse, page_size,
            None, False,
        )

    def area_links(self, unique: int) -> List[AreaLink]:
        """Every link of the area, in code order."""
        _check_int(unique, -(2**31), 2**31 - 1, "unique")
        size = _native.AREA_LOCATION_ENTRY[0]
        count = 64
        while True:
            entries = _native.ctypes.create_string_buffer(size * count)
            self._call(f"reading the links of area {unique}", "area_get_locations", unique,
                       entries, count)
            data = entries.raw
            links = [
                self._unpack(_native.AREA_LOCATION_ENTRY, data[i * size:(i + 1) * size], AreaLink)
                for i in range(count)
                if data[i * size:i * size + 8] != b"\0" * 8
            ]
            # The library gives no count: a full array may have more behind it.
            if len(links) < count:
                return links
            count *= 4

    def set_area_links(self, unique: int,
                       links: Iterable[Union[str, AreaLink, tuple]]) -> None:
        """Replaces every link of the area: links are codes, (code, value)
        pairs or AreaLinks. Neither the area nor the locations need exist."""
        _check_int(unique, -(2**31), 2**31 - 1, "unique")
        entries = []
        for link in links:
            if isinstance(link, str):
                link = AreaLink(link)
            elif isinstance(link, tuple):
                link = AreaLink(*link)
            entries.append(self._pack(_native.AREA_LOCATION_ENTRY, link).raw)
        size = _native.AREA_LOCATION_ENTRY[0]
        buffer = _native.ctypes.create_string_buffer(b"".join(entries), max(1, len(entries)) * size)
        self._call(f"storing the links of area {unique}", "area_set_locations", unique, buffer,
                   len(entries))

    def area_has(self, unique: int, code: str) -> bool:
        """Whether the area links this location code."""
        _check_int(unique, -(2**31), 2**31 - 1, "unique")
        result = self._call(
            f"testing the link of area {unique} to {code!r}", "area_check_location", unique,
            self._key(code, _native.CODE_WIDTH, "code"),
        )
        return result == OK

    # ---- transactions

    @contextlib.contextmanager
    def transaction(self, write: bool = False):
        """Makes the calls of the block, on this thread, one unit: they all
        take effect at the end of the block or, when it raises, none does.
        write=True takes the data set's write lock at once; else the block
        reads one snapshot."""
        support = self._native.support
        status = support.pelmarin_support_begin(None, 1 if write else 0)
        if status != 0:
            raise TransactionError("beginning a transaction", status,
                                   self._native.status_text(status))
        try:
            yield self
        except BaseException:
            support.pelmarin_support_abort(None)
            raise
        status = support.pelmarin_support_end(None)
        if status != 0:
            raise TransactionError("ending the transaction", status,
                                   self._native.status_text(status))

    # ---- shared by the families

    def _read(self, what, function, key, width, field, layout, cls):
        buffer = self._key(key, width, field)
        out = _native.ctypes.create_string_buffer(layout[0])
        result = self._call(f"{what} {key!r}", function, buffer, out)
        return self._unpack(layout, out.raw, cls) if result == OK else None

    def _put_coded(self, kind, function, layout, record, old_code):
        record_buffer = self._pack(layout, record)
        old = self._key(old_code if old_code is not None else "", _native.CODE_WIDTH, "old_code")
        if old_code is None:
            what = f"adding {kind} {record.code!r}"
        else:
            what = f"changing {kind} {old_code!r}"
        self._call(what, function, old, record_buffer)

    def _list(self, kind, function, layout, cls, after, before, reverse, page_size, masks,
              alt_order):
        if after is not None and (before is not None or reverse):
            raise ValueError("after lists forwards; before and reverse list backwards")
        _check_int(page_size, 1, 2**31 - 1, "page_size")
        if masks is not None:
            _check_int(masks[0], -(2**31), 2**31 - 1, "must_set")
            _check_int(masks[1], -(2**31), 2**31 - 1, "must_clear")
        backwards = reverse or before is not None
        start = before if backwards else after
        # Doctors and locations start at a code, areas at a name.
        key_field, width, key_offset = (
            ("name", _native.NAME_WIDTH, 4) if masks is None else ("code", _native.CODE_WIDTH, 0)
        )
        # A bad start key is refused here, not at the first step.
        start_key = field_bytes(self._encoding, start, width, key_field) if start is not None else None
        return self._pages(kind, function, layout, cls, backwards, start_key, key_field,
                           key_offset, width, page_size, masks, alt_order)

    def _pages(self, kind, function, layout, cls, backwards, start_key, key_field, key_offset,
               width, page_size, masks, alt_order):
        size = layout[0]
        reader = {"doctor": "doctor_read1by_code", "location": "location_read1by_code",
                  "area": "area_read1by_name"}[kind]
        while True:
            if start_key is None:
                mode = _LIST_LAST if backwards else _LIST_FIRST
                key = _native.ctypes.create_string_buffer(b" " * width, width)
            else:
                mode = _LIST_BEFORE if backwards else _LIST_AFTER
                key = _native.ctypes.create_string_buffer(start_key, width)
            out = _native.ctypes.create_string_buffer(size * page_size)
            what = f"listing {kind}s"
            if masks is None:
                self._call(what, function, mode, key, out, page_size)
            else:
                self._call(what, function, masks[0], masks[1], mode, key,
                           1 if alt_order else 0, out, page_size)
            data = out.raw
            # The entries after the last one listed are all zero bytes.
            entries = []
            for i in range(page_size):
                entry = data[i * size:(i + 1) * size]
                if entry == b"\0" * size:
                    break
                entries.append(entry)
            if not entries and start_key is not None and not self._exists(reader, start_key, size):
                # The library lists nothing after a key that no record has:
                # tell that apart from the end of the listing.
                side = "before" if backwards else "after"
                shown = start_key.split(b"\0", 1)[0].rstrip(b" ").decode("latin-1")
                raise StartKeyError(f"listing {kind}s {side} {shown!r}: no {kind} has that "
                                    f"{key_field} (any more)")
            page = [self._unpack(layout, entry, cls) for entry in entries]
            yield from (reversed(page) if backwards else page)
            if len(entries) < page_size:
                return
            # The next page starts at the stored key of this one's edge, byte
            # for byte.
            edge = entries[0] if backwards else entries[-1]
            start_key = edge[key_offset:key_offset + width]

    def _exists(self, reader, key, size):
        out = _native.ctypes.create_string_buffer(max(size, _native.DOCTOR_RECORD[0]))
        result = self._call("reading the start of a listing", reader,
                            _native.ctypes.create_string_buffer(key, len(key)), out)
        return result == OK


def _check_int(value, low, high, field):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{field}: an int is needed, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{field}: {value} is outside {low}..{high}")
