#!/bin/sh
# pelmarin.exe under Wine with file names, arguments and environment values
# outside ASCII: a data directory "Müller-data", a document "Ærø.json"
# imported, "Zoë.json" exported (also over an existing file), the directory
# named by PELMARIN_DATA_DIR. Names that went through the ANSI code page
# would arrive as other bytes ("ZoÃ«.json") or not be found.
#
# Usage: wide_names_test.sh WINE PELMARIN_EXE PRACTICE_JSON
set -u
wine=$1
exe=$2
practice=$3
# Wine takes Unix file names and arguments as UTF-8 under this locale.
export LC_ALL=C.UTF-8
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelmarin-wide.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# The Windows name of a Unix path: Wine's drive Z: is the root directory.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
win() { "$wine" "$exe" "$@"; }
passed=0
failed=0
check() {
  if [ "$1" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n' "$2"
    ls -A "$tmp"
  fi
}

data=$tmp/Müller-data
document=$tmp/Ærø.json
out=$tmp/Zoë.json
cp "$practice" "$document"

win init "$(winpath "$data")" >/dev/null
check $? "init of a directory named Müller-data"
win --data "$(winpath "$data")" import "$(winpath "$document")" >/dev/null 2>"$tmp/import.err"
check $? "import of Ærø.json: $(cat "$tmp/import.err")"
win --data "$(winpath "$data")" export --out "$(winpath "$out")" 2>"$tmp/export.err"
check $? "export --out Zoë.json: $(cat "$tmp/export.err")"
[ -f "$out" ] && grep -q '"code": "DR01"' "$out"
check $? "export --out Zoë.json wrote no such file with the practice's doctors"

# The same data set named by PELMARIN_DATA_DIR, exported to standard output.
PELMARIN_DATA_DIR=$(winpath "$data") win export >"$tmp/stdout.json" 2>"$tmp/env.err"
check $? "export from PELMARIN_DATA_DIR=...Müller-data: $(cat "$tmp/env.err")"
cmp -s "$out" "$tmp/stdout.json"
check $? "the export to standard output differs from Zoë.json"

# Text outside ASCII in arguments; an export over the existing Zoë.json
# replaces it.
win --data "$(winpath "$data")" location put --code ZOE --text "Zoë Ærø" >/dev/null
check $? "location put with the text Zoë Ærø"
win --data "$(winpath "$data")" export --out "$(winpath "$out")" 2>"$tmp/export.err"
check $? "export --out over the existing Zoë.json: $(cat "$tmp/export.err")"
grep -q '"text": "Zoë Ærø"' "$out"
check $? "Zoë.json was not replaced by the new export"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
