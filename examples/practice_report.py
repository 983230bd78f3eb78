#!/usr/bin/env python3
"""A report of a practice's reference data, with the pelmarin module.

Usage: practice_report.py DATA_DIR [ENCODING]

Lists the doctors by name (the alternate order), each with the areas and
locations of the practice. DATA_DIR is a data directory or a server data set
("pg:practice/"); ENCODING is the data set's text encoding when it records
none (default windows-1252).
"""

import sys

import pelmarin


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    practice = pelmarin.open(argv[1], encoding=argv[2] if len(argv) == 3 else None)

    print("Doctors")
    for entry in practice.doctors(alt_order=True):
        doctor = practice.doctor(entry.code)  # the whole record, tagged fields too
        hours = f" ({doctor.tag1_text})" if doctor.tag1_text else ""
        print(f"  {doctor.code:8} {doctor.text_a}, {doctor.text_b}{hours}")

    print("Locations")
    for location in practice.locations():
        print(f"  {location.code:8} {location.text}")

    print("Areas")
    for area in practice.areas():
        codes = ", ".join(link.code for link in practice.area_links(area.unique))
        print(f"  {area.name}: {codes or '(no locations)'}")

    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except pelmarin.PelmarinError as e:
        print(f"practice_report: {e}", file=sys.stderr)
        sys.exit(3)
