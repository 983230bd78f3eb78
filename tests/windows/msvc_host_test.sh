#!/bin/sh
# Runs msvc_host_test.exe under Wine on a data directory made by
# pelmarin.exe, named by PELMARIN_DATA_DIR, with failure notices appended to
# the file PELMARIN_NOTICE_LOG names; both names hold letters outside ASCII,
# so the support library must read its environment in UTF-16.
#
# Usage: msvc_host_test.sh WINE BUILD_DIR
set -eu
wine=$1
dir=$2
# Wine takes Unix file names and arguments as UTF-8 under this locale.
export LC_ALL=C.UTF-8
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelmarin-msvc.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# The Windows name of a Unix path: Wine's drive Z: is the root directory.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

data=$tmp/Ærø-data
log=$tmp/Zoë.log
"$wine" "$dir/pelmarin.exe" init "$(winpath "$data")" >/dev/null
status=0
PELMARIN_DATA_DIR=$(winpath "$data") PELMARIN_NOTICE_LOG=$(winpath "$log") \
  "$wine" "$dir/msvc_host_test.exe" || status=$?
# The refused write's notice, in the log of that name.
if ! grep -q '"sender": "MSVCHOST", "kind": 5, "source": "Pelmarin", .*"message": "AREA.DBF"' \
  "$log" 2>/dev/null; then
  echo "FAILED: no notice of the refused area write in Zoë.log; the directory holds:"
  ls -A "$tmp"
  [ -e "$log" ] && cat "$log"
  status=1
fi
exit $status
