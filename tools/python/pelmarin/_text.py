"""Text of the fixed fields: the data set's encoding, padding and trimming.

The library keeps text as bytes in fixed-width fields. Values are read back
without their padding (trailing spaces, and everything from the first zero
byte) and written blank-padded; a value longer than its field is refused,
never cut.
"""

import codecs

# Python's codecs for the single-byte encodings a data set may use.
_SINGLE_BYTE = {
    "windows-1252": "cp1252",
    "iso-8859-1": "latin-1",
    "iso-8859-15": "iso8859-15",
    "cp850": "cp850",
}

_ALIASES = {
    "utf-8": "utf-8",
    "utf8": "utf-8",
    "windows-1252": "windows-1252",
    "cp1252": "windows-1252",
    "iso-8859-1": "iso-8859-1",
    "latin1": "iso-8859-1",
    "latin-1": "iso-8859-1",
    "iso8859-1": "iso-8859-1",
    "iso-8859-15": "iso-8859-15",
    "latin9": "iso-8859-15",
    "latin-9": "iso-8859-15",
    "iso8859-15": "iso-8859-15",
    "cp850": "cp850",
    "ibm850": "cp850",
}

DEFAULT_ENCODING = "windows-1252"
KNOWN_ENCODINGS = ("utf-8", "windows-1252", "iso-8859-1", "iso-8859-15", "cp850")


class FieldError(ValueError):
    """A value that its field cannot hold: too long, or not storable in the
    data set's encoding."""

    def __init__(self, field, message):
        super().__init__(f"{field}: {message}")
        self.field = field


class StoredTextError(ValueError):
    """Stored bytes that are no text of the data set's encoding."""

    def __init__(self, field, data, encoding):
        super().__init__(
            f"{field}: the stored bytes {data!r} are not {encoding} text; "
            f"encoding='windows-1252' reads every byte"
        )
        self.field = field
        self.data = data


class Encoding:
    """One of the encodings a data set may store its text in."""

    def __init__(self, name):
        canonical = _ALIASES.get(name.replace("_", "-").lower())
        if canonical is None:
            raise ValueError(
                f"unknown encoding {name!r}; known: {', '.join(KNOWN_ENCODINGS)}"
            )
        self.name = canonical
        if canonical == "utf-8":
            self._decoding = None
            return
        # Every byte reads as a character: the bytes windows-1252 leaves out
        # (0x81, 0x8D, 0x8F, 0x90, 0x9D) as U+0081 and so on, so that every
        # stored byte string reads and writes back unchanged.
        codec = _SINGLE_BYTE[canonical]
        chars = []
        for byte in range(256):
            try:
                chars.append(bytes([byte]).decode(codec))
            except UnicodeDecodeError:
                chars.append(chr(byte))
        self._decoding = "".join(chars)
        self._encoding = codecs.charmap_build(self._decoding)

    def __repr__(self):
        return f"Encoding({self.name!r})"

    def encode(self, text, field):
        if self._decoding is None:
            try:
                return text.encode("utf-8")
            except UnicodeEncodeError as e:
                bad = text[e.start]
                raise FieldError(field, f"{bad!r} cannot be stored in utf-8") from None
        try:
            return codecs.charmap_encode(text, "strict", self._encoding)[0]
        except UnicodeEncodeError as e:
            bad = text[e.start]
            raise FieldError(
                field, f"{bad!r} (U+{ord(bad):04X}) cannot be stored in {self.name}"
            ) from None

    def decode(self, data, field):
        if self._decoding is None:
            try:
                return data.decode("utf-8")
            except UnicodeDecodeError:
                raise StoredTextError(field, data, self.name) from None
        return codecs.charmap_decode(data, "strict", self._decoding)[0]


def field_bytes(encoding, value, width, field):
    """value as the bytes of a field of width bytes, blank-padded."""
    if not isinstance(value, str):
        raise TypeError(f"{field}: a str is needed, not {type(value).__name__}")
    if "\0" in value:
        raise FieldError(field, "a zero character would end the field")
    data = encoding.encode(value, field)
    if len(data) > width:
        raise FieldError(
            field,
            f"{len(data)} bytes in {encoding.name}, longer than the field's {width}",
        )
    return data.ljust(width, b" ")


def field_text(encoding, data, field):
    """The text of a field's bytes, without trailing spaces and without
    everything from the first zero byte."""
    return encoding.decode(data.split(b"\0", 1)[0].rstrip(b" "), field)
