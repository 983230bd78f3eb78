#!/bin/sh
# Runs plain_support_host on a data set made by the command: the library
# loaded beside a support library that has the five documented functions
# only, which forward to the real support library.
#
# Usage: plain_support_test.sh BUILD_DIR LIBRARY FORWARDED [WINE]
#   LIBRARY    the library's copy beside the plain support library
#   FORWARDED  the real support library (on Windows a copy of it under
#              another name: the plain one holds the name pelmarin_support.dll)
#   WINE       the Wine loader, for a Windows build
set -eu
build=$1
library=$2
forwarded=$3
wine=${4:-}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelmarin-plain.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if [ -n "$wine" ]; then
  exe=.exe
  # The Windows name of a Unix path: Wine's drive Z: is the root directory.
  name() { printf 'Z:%s' "$1" | tr / '\\'; }
else
  exe=
  name() { printf '%s' "$1"; }
fi
run() { if [ -n "$wine" ]; then "$wine" "$@"; else "$@"; fi; }

run "$build/pelmarin$exe" init "$(name "$tmp/data")" >/dev/null
PELMARIN_DATA_DIR=$(name "$tmp/data/")
PELMARIN_FORWARDED_SUPPORT=$(name "$forwarded")
export PELMARIN_DATA_DIR PELMARIN_FORWARDED_SUPPORT
run "$build/plain-support/plain_support_host$exe" "$(name "$library")"
