"""The pelmarin Python module over the library, checked against the demo
practice and the pelmarin command."""

import dataclasses
import textwrap

import pytest

import pelmarin
from conftest import cli, forget_encoding, make_practice, run_child


def test_records_read_as_the_document_that_made_them(practice, practice_document):
    for doctor in practice_document["doctors"]:
        assert dataclasses.asdict(practice.doctor(doctor["code"])) == doctor
        assert practice.doctor_by_id(doctor["id"]).code == doctor["code"]
    for location in practice_document["locations"]:
        assert dataclasses.asdict(practice.location(location["code"])) == location
    for area in practice_document["areas"]:
        # In code order, whatever the document's.
        links = sorted((pelmarin.AreaLink(**link) for link in area["links"]), key=lambda l: l.code)
        record = {k: v for k, v in area.items() if k != "links"}
        assert dataclasses.asdict(practice.area(area["unique"])) == record
        assert dataclasses.asdict(practice.area_by_name(area["name"])) == record
        assert practice.area_links(area["unique"]) == links
        for link in links:
            assert practice.area_has(area["unique"], link.code)
    assert practice.doctor("NOSUCH") is None
    assert practice.doctor_by_id("NOSUCH") is None
    assert practice.location("NOSUCH") is None
    assert practice.area(99999) is None
    assert practice.area_by_name("No such area") is None
    assert not practice.area_has(1, "NOSUCH")


# Listings of the module against the command's, which pages through the same
# library functions; page sizes of 1 and 3 make several pages of each.
LISTINGS = [
    # (family, keyword arguments, the command's options)
    ("doctor", {}, []),
    ("doctor", {"reverse": True}, ["--last"]),
    ("doctor", {"alt_order": True}, ["--alt"]),
    ("doctor", {"alt_order": True, "after": "DR06"}, ["--alt", "--after", "DR06"]),
    ("doctor", {"before": "DR05"}, ["--before", "DR05"]),
    ("doctor", {"must_set": 2, "must_clear": 4}, ["--set", "2", "--clear", "4"]),
    ("location", {}, []),
    ("location", {"after": "RECEP"}, ["--after", "RECEP"]),
    ("location", {"alt_order": True, "reverse": True}, ["--alt", "--last"]),
    ("location", {"must_set": 1}, ["--set", "1"]),
    ("area", {}, []),
    ("area", {"before": "Main building"}, ["--before", "Main building"]),
]


@pytest.mark.parametrize("page_size", [1, 3, 100])
@pytest.mark.parametrize("family,kwargs,options", LISTINGS)
def test_listings_page_through_the_library(practice, practice_dir, family, kwargs, options,
                                           page_size):
    listed = list(getattr(practice, family + "s")(page_size=page_size, **kwargs))
    expected = cli(family, "list", "--json", *options, data=practice_dir)
    backwards = kwargs.get("reverse") or "before" in kwargs
    if backwards:
        expected.reverse()  # the command prints in key order; the iterator walks backwards
    key = "name" if family == "area" else "code"
    assert [getattr(r, key) for r in listed] == [r[key] for r in expected]
    assert expected, "the case should list something"


def test_a_listing_refuses_a_start_record_that_is_not_there(practice):
    with pytest.raises(pelmarin.StartKeyError, match="NOSUCH"):
        list(practice.locations(after="NOSUCH"))
    with pytest.raises(ValueError):
        practice.doctors(after="DR01", reverse=True)


# windows-1252 reads every byte: text outside ASCII, the euro sign (0x80) and
# a byte the code page leaves out (0x81, read as U+0081) round-trip.
CP1252_TEXT = "Müller, Zoë Ærø €\x81"


def test_windows_1252_text_round_trips_through_the_library(practice, practice_dir):
    written = pelmarin.Location("ZOE1", flags=9, text=CP1252_TEXT)
    practice.put_location(written)
    assert practice.location("ZOE1") == written
    assert cli("location", "get", "ZOE1", "--json", data=practice_dir)["text"] == CP1252_TEXT
    # The stored bytes themselves, read one byte a character (in a data set
    # that records no encoding of its own).
    forget_encoding(practice_dir)
    stored = cli("location", "get", "ZOE1", "--json", data=practice_dir, encoding="iso-8859-1")
    assert stored["text"].encode("latin-1") == b"M\xfcller, Zo\xeb \xc6r\xf8 \x80\x81"

    doctor = pelmarin.Doctor("ZOE2", id="Ærø-1", text_a="Zoë", mark="Æ",
                             tag1_text="  leading spaces stay  ", tag7_text="Müller")
    practice.put_doctor(doctor)
    read = practice.doctor("ZOE2")
    assert read == dataclasses.replace(doctor, tag1_text="  leading spaces stay")
    practice.put_doctor(dataclasses.replace(read, code="ZOE3", text_b="Ærø"), old_code="zoe2")
    assert practice.doctor("ZOE2") is None
    assert practice.doctor("ZOE3").text_b == "Ærø"
    practice.delete_doctor("ZOE3")
    practice.delete_location("ZOE1")
    assert practice.doctor("ZOE3") is None and practice.location("ZOE1") is None


UTF8_CHILD = textwrap.dedent("""
    import sys, pelmarin
    data = pelmarin.open(sys.argv[1], encoding="utf-8")
    data.put_location(pelmarin.Location("OMEGA", text="Zoë Ærø Ω"))
    print(data.location("OMEGA").text)
    try:
        data.put_location(pelmarin.Location("éééé1"))
    except pelmarin.FieldError as e:
        print("refused:", e)
    try:
        data.location("BYTES")
    except pelmarin.StoredTextError as e:
        print("stored:", e.field)
""")


def test_utf8_text_round_trips_and_is_counted_in_bytes(tmp_path):
    data = tmp_path / "utf8"
    cli("init", str(data))
    forget_encoding(data)  # read in the encoding named
    # Written by a windows-1252 host: 0xE9 alone is no UTF-8.
    cli("location", "put", "--code", "BYTES", "--text", "é", data=data)
    r = run_child(UTF8_CHILD, data)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "Zoë Ærø Ω",
        "refused: code: 9 bytes in utf-8, longer than the field's 8",
        "stored: text",
    ]
    assert cli("location", "get", "OMEGA", "--json", data=data, encoding="utf-8")["text"] == \
        "Zoë Ærø Ω"


def test_refusals_raise_with_the_result_and_its_words(practice):
    cases = [
        # (call, exception, result)
        (lambda: practice.doctor(""), pelmarin.BadArgumentError, 4),
        (lambda: practice.area(0), pelmarin.BadArgumentError, 4),
        (lambda: practice.put_location(pelmarin.Location("LAB")), pelmarin.DuplicateCodeError, 7),
        (lambda: practice.put_location(pelmarin.Location("NEW1"), old_code="NOSUCH"),
         pelmarin.BadArgumentError, 4),
        (lambda: practice.put_area(pelmarin.Area("Annex")), pelmarin.UnavailableError, 3),
    ]
    for call, error, result in cases:
        with pytest.raises(error) as caught:
            call()
        assert caught.value.result == result
        assert caught.value.words == pelmarin_result_words(result)
    # A refused write carries the notice the library posted.
    assert caught.value.notice.message == "AREA.DBF"
    assert (caught.value.status, caught.value.status_words) == (5, "duplicate key value")
    assert "AREA.DBF: duplicate key value (status 5)" in str(caught.value)


def pelmarin_result_words(result):
    return {3: "record files unavailable or write failed",
            4: "bad argument, or no record to change", 7: "code already used"}[result]


def test_values_that_do_not_fit_are_refused_before_the_library(practice):
    cases = [
        (pelmarin.Location("TOOLONG99"), pelmarin.FieldError, "code: 9 bytes"),
        (pelmarin.Location("OK", text="x" * 31), pelmarin.FieldError, "longer than the field's 30"),
        (pelmarin.Location("OK", text="Ω"), pelmarin.FieldError, "cannot be stored in windows-1252"),
        (pelmarin.Location("OK", text="a\0b"), pelmarin.FieldError, "zero character"),
        (pelmarin.Location("OK", flags=70000), ValueError, "flags: 70000"),
        (pelmarin.Location("OK", text=5), TypeError, "text: a str"),
    ]
    for record, error, message in cases:
        with pytest.raises(error, match=message):
            practice.put_location(record)
    assert practice.location("OK") is None


def test_area_links_beyond_one_buffer_come_back_in_code_order(practice):
    area = practice.put_area(pelmarin.Area("Many links", text="Ærø"))
    assert area.unique != 0 and practice.area(area.unique) == area
    codes = [f"L{i:03d}" for i in range(150, 0, -1)]
    practice.set_area_links(area.unique, [(code, i) for i, code in enumerate(codes)] + ["   "])
    links = practice.area_links(area.unique)
    assert [link.code for link in links] == sorted(codes)
    assert links[0] == pelmarin.AreaLink("L001", 149)
    assert practice.area_has(area.unique, "L075") and not practice.area_has(area.unique, "L999")
    practice.set_area_links(area.unique, [])
    assert practice.area_links(area.unique) == []
    practice.delete_area(area.unique)
    assert practice.area(area.unique) is None


def test_one_data_set_per_process(practice, practice_dir, tmp_path):
    assert pelmarin.open(practice_dir).name == practice.name
    with pytest.raises(pelmarin.DataSetInUseError, match="a process of its own"):
        pelmarin.open(tmp_path)


UNAVAILABLE_CHILD = textwrap.dedent("""
    import sys, pelmarin
    data = pelmarin.open(sys.argv[1])
    for _ in range(2):
        try:
            data.location("ROOM1")
        except pelmarin.UnavailableError as e:
            print(e.result, e.status, e.notice.message)
""")


def test_unavailable_files_raise_with_the_notice_of_the_failed_open(tmp_path):
    # Every call after the failed opening gives 3; the one notice is kept.
    r = run_child(UNAVAILABLE_CHILD, tmp_path / "missing")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["3 12 Pelmarin files not opened"] * 2


TRANSACTION_CHILD = textwrap.dedent("""
    import sys, pelmarin
    data = pelmarin.open(sys.argv[1])
    try:
        with data.transaction(write=True):
            data.put_location(pelmarin.Location("T1"))
            raise KeyError("undo")
    except pelmarin.TransactionError as e:
        print("no transactions:", e.status)
        sys.exit(0)
    except KeyError:
        pass
    with data.transaction(write=True):
        data.put_location(pelmarin.Location("T2"))
    print(data.location("T1"), data.location("T2").code)
""")


def test_a_transaction_keeps_all_or_nothing(tmp_path):
    r = run_child(TRANSACTION_CHILD, make_practice(tmp_path / "data"))
    assert r.returncode == 0, r.stderr
    if r.stdout.startswith("no transactions:"):
        pytest.skip("this support library keeps no host transactions yet: " + r.stdout.strip())
    assert r.stdout.splitlines() == ["None T2"]


RECORDED_ENCODING_CHILD = textwrap.dedent("""
    import sys, pelmarin
    from pelmarin import _native
    support = _native.load().support
    status = support.pelmarin_support_set_property(sys.argv[1].encode(), b"encoding", b"UTF8")
    if status != 0:
        print("no properties:", status)
        sys.exit(0)
    data = pelmarin.open(sys.argv[1])
    print(data.encoding, data.location("OMEGA").text)
    try:
        pelmarin.open(sys.argv[1], encoding="windows-1252")
    except ValueError as e:
        print("refused:", e)
""")


def test_the_encoding_a_data_set_records_is_the_one_it_is_read_in(tmp_path):
    data = tmp_path / "recorded"
    cli("init", str(data))
    forget_encoding(data)  # the child records one
    cli("location", "put", "--code", "OMEGA", "--text", "Zoë Ω", data=data, encoding="utf-8")
    r = run_child(RECORDED_ENCODING_CHILD, data)
    assert r.returncode == 0, r.stderr
    if r.stdout.startswith("no properties:"):
        pytest.skip("this support library keeps no data-set properties: " + r.stdout.strip())
    assert r.stdout.splitlines() == [
        "utf-8 Zoë Ω",
        f"refused: the data set {data} records its text as utf-8, not windows-1252",
    ]
