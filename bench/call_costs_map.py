#!/usr/bin/env python3
"""Where each call's instructions go, library beside the user side.

Reads the callgrind_annotate listings that bench/call_costs leaves in
OUT/callgrind/ (CALL.SIDE.self.txt and CALL.SIDE.inclusive.txt) and prints,
per call and in instructions per call: the self cost by place (SQLite, the
C library, the library's code, each part of the support library, the
benchmark's own copying), then the inclusive cost of the functions that
carry the record manager's work, so that what the library spends beyond the
plain side shows by file and function.

    bench/call_costs_map.py OUT ITERATIONS [CALL...]
"""
import os
import re
import sys

LINE = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*?):(.*?)(?: \[[^\]]*\])?$")

# Self cost by place: (label, test on the file name).
PLACES = [
    ("SQLite", lambda f: f.endswith("sqlite3.c") or "libsqlite3" in f),
    ("C library (copies, fills, locks)", lambda f: f.startswith("./") or "glibc" in f),
    ("library: src/", lambda f: "src/" in f and "support/" not in f),
    ("support: record_manager.cc", lambda f: f.endswith("support/record_manager.cc")),
    ("support: sqlite/ backend", lambda f: "support/sqlite/" in f),
    ("support: file_definition.cc (keys)", lambda f: f.endswith("support/file_definition.cc")),
    ("support: other", lambda f: "support/" in f),
    ("C++ runtime", lambda f: "libstdc++" in f or "c++" in f or "/usr/include/c++" in f),
    ("benchmark (inputs, copies)", lambda f: "bench/" in f),
]

# Inclusive cost of these functions (matched on the end of the name).
FUNCTIONS = [
    ("frame: AcquireFiles + ReleaseFiles", ["pelmarin::AcquireFiles()", "pelmarin::ReleaseFiles()"]),
    ("frame: BeginCall", ["pelmarin::BeginCall(pelmarin::CallKind)"]),
    ("frame: EndCall / AbortCall", ["pelmarin::EndCall()", "pelmarin::AbortCall()"]),
    ("RecordCall (the whole record manager)", ["RecordCall"]),
    ("  front end: LockHandle", ["LockHandle(void*, std::unique_lock<std::mutex>*)"]),
    ("  front end: EnterDataSet", ["EnterDataSet(pelmarin_support::(anonymous namespace)::Entry*, std::unique_lock<std::mutex>*)"]),
    ("  front end: TakeRow (copies, key out)", ["TakeRow("]),
    ("  keys: EncodeKeyValue", ["EncodeKeyValue("]),
    ("  keys: EncodeRecordKey", ["EncodeRecordKey("]),
    ("  keys: ExtractKeyValue", ["ExtractKeyValue("]),
    ("  backend: SqliteDataSet::Begin", ["SqliteDataSet::Begin(bool)"]),
    ("  backend: SqliteDataSet::End", ["SqliteDataSet::End()"]),
    ("  backend: SqliteDataSet::Abort", ["SqliteDataSet::Abort()"]),
    ("  backend: CheckIdentity (stat)", ["SqliteDataSet::CheckIdentity()"]),
    ("  backend: SqliteTable::Read", ["SqliteTable::Read("]),
    ("    Deliver (row copy)", ["SqliteTable::Deliver("]),
    ("  backend: SqliteTable::Insert", ["SqliteTable::Insert("]),
    ("  backend: SqliteTable::Update", ["SqliteTable::Update("]),
    ("  backend: SqliteTable::Delete", ["SqliteTable::Delete("]),
    ("    NextSequence (counter statement)", ["SqliteTable::NextSequence("]),
    ("    Autoincrement", ["SqliteTable::Autoincrement("]),
    ("sqlite3_step", ["sqlite3_step"]),
    ("sqlite3_reset", ["sqlite3_reset"]),
    ("sqlite3_bind_*", ["sqlite3_bind_blob", "sqlite3_bind_text", "sqlite3_bind_int64", "sqlite3_bind_int", "sqlite3_bind_null"]),
    ("sqlite3_column_*", ["sqlite3_column_blob", "sqlite3_column_bytes", "sqlite3_column_int64", "sqlite3_column_int"]),
    ("  B-tree: table seek by rowid (sqlite3BtreeTableMoveto)", ["sqlite3BtreeTableMoveto"]),
    ("  B-tree: index seek (sqlite3BtreeIndexMoveto)", ["sqlite3BtreeIndexMoveto"]),
    ("  B-tree: step (sqlite3BtreeNext/Previous)", ["sqlite3BtreeNext", "sqlite3BtreePrevious"]),
    ("  B-tree: insert (sqlite3BtreeInsert)", ["sqlite3BtreeInsert"]),
    ("  B-tree: delete (sqlite3BtreeDelete)", ["sqlite3BtreeDelete"]),
    ("  transaction begin (sqlite3BtreeBeginTrans)", ["sqlite3BtreeBeginTrans"]),
    ("  commit: WAL frames written (sqlite3PagerCommitPhaseOne)", ["sqlite3PagerCommitPhaseOne"]),
    ("    WAL frame checksums (walChecksumBytes)", ["walChecksumBytes"]),
    ("  statement end (sqlite3VdbeHalt)", ["sqlite3VdbeHalt"]),
    ("  a B-tree opened (sqlite3BtreeOpen: RETURNING's ephemeral table)", ["sqlite3BtreeOpen"]),
    ("  statement savepoints (pagerOpenSavepoint)", ["pagerOpenSavepoint"]),
    ("  memory (sqlite3Malloc + sqlite3_free)", ["sqlite3Malloc", "sqlite3_free"]),
]


def read(path):
    """{(file, function): Ir} of an annotate listing (the largest of repeats)."""
    costs = {}
    if not os.path.exists(path):
        return costs
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if not m or m.group(2) == "PROGRAM TOTALS":
                continue
            ir = int(m.group(1).replace(",", ""))
            key = (m.group(2), m.group(3))
            costs[key] = max(costs.get(key, 0), ir)
    return costs


def places(self_costs):
    out = {label: 0 for label, _ in PLACES}
    out["elsewhere"] = 0
    for (file, _), ir in self_costs.items():
        for label, test in PLACES:
            if test(file):
                out[label] += ir
                break
        else:
            out["elsewhere"] += ir
    return out


def functions(inclusive):
    by_name = {}
    for (_, function), ir in inclusive.items():
        by_name[function] = max(by_name.get(function, 0), ir)
    out = {}
    for label, names in FUNCTIONS:
        total = 0
        for name in names:
            for function, ir in by_name.items():
                bare = re.sub(r"^.*::\(anonymous namespace\)::", "", function)
                if function == name or function.endswith("::" + name) or (
                        name.endswith("(") and (bare.startswith(name) or ("::" + name) in function)):
                    total += ir
                    break
        out[label] = total
    return out


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out_dir, iterations = sys.argv[1], int(sys.argv[2])
    calls = sys.argv[3:]
    if not calls:
        names = sorted({f.rsplit(".", 3)[0] for f in os.listdir(os.path.join(out_dir, "callgrind"))
                        if f.endswith(".self.txt")})
        calls = names
    for call in calls:
        base = os.path.join(out_dir, "callgrind", call)
        sides = {}
        for side in ("library", "user"):
            self_costs = read(base + "." + side + ".self.txt")
            inclusive = read(base + "." + side + ".inclusive.txt")
            if self_costs:
                sides[side] = (places(self_costs), functions(inclusive), sum(self_costs.values()))
        if "library" not in sides or "user" not in sides:
            continue
        lib, user = sides["library"], sides["user"]
        n = float(iterations)
        print("\n== %s: library %.0f, user %.0f instructions per call (%+.0f)" %
              (call, lib[2] / n, user[2] / n, (lib[2] - user[2]) / n))
        print("%-58s %10s %10s %10s" % ("self cost by place", "library", "user", "beyond"))
        for label in list(lib[0].keys()):
            a, b = lib[0][label] / n, user[0][label] / n
            if a or b:
                print("  %-56s %10.0f %10.0f %+10.0f" % (label, a, b, a - b))
        print("%-58s %10s %10s %10s" % ("inclusive cost of", "library", "user", "beyond"))
        for label, _ in FUNCTIONS:
            a, b = lib[1][label] / n, user[1][label] / n
            if a or b:
                print("  %-56s %10.0f %10.0f %+10.0f" % (label, a, b, a - b))


if __name__ == "__main__":
    main()
