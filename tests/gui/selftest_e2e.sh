#!/usr/bin/env bash
# The build self-test through the real program: the report of a complete
# build, a build without its icon, the report file's rules, and the command
# lines that must open the window instead.
# usage: selftest_e2e.sh EXE VERSION
set -uo pipefail
. "$(dirname "$0")/../../scripts/x11-lib"
exe=$1
version=$2
wm_close=$(dirname "$exe")/wm_close
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export LOCALAPPDATA="$tmp/appdata"
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

expect_report() {  # file expected-text
  local got
  got=$(cat "$1")
  [ "$got" = "$2" ] || { fail "report differs:"; diff <(printf '%s\n' "$2") "$1"; }
  [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] || fail "no line end after the last line"
}

# A complete build.
"$exe" --selftest "$tmp/report.txt" extra args; st=$?
[ $st -eq 0 ] || fail "status $st for a complete build"
icon=$(cd "$(dirname "$exe")" && pwd)/assets/vyntech.ico
ws=$(sed -n 3p "$tmp/report.txt")
[[ "$ws" =~ ^ok\ \ \ \ websocket\ connection\ \ \(Boost\.Beast\ [0-9]+\ round\ trip\ ok\)$ ]] || fail "line 3: $ws"
expect_report "$tmp/report.txt" "ok    version 5.1.1
ok    JPEG decode
$ws
ok    update signature check  (forged manifest refused)
ok    window (Tk + images)
ok    window icon  ($icon)
ok    logo  (True)
RESULT: OK"
[ -e "$tmp/appdata" ] && fail "the self-test touched the data folder"

# A build without its icon, or with a folder in its place; an existing report is replaced.
mkdir -p "$tmp/build"
cp "$exe" "$tmp/build/"
cp -r "$(dirname "$exe")/assets" "$tmp/build/assets"
rm "$tmp/build/assets/vyntech.ico"
for form in missing folder; do
  [ $form = folder ] && mkdir "$tmp/build/assets/vyntech.ico"
  printf 'old report\nmore\nlines\nthan\nnow\nand\nthen\nsome\nmore\n' >"$tmp/report2.txt"
  "$tmp/build/$(basename "$exe")" --selftest "$tmp/report2.txt"; st=$?
  [ $st -eq 1 ] || fail "status $st without the icon ($form)"
  expect_report "$tmp/report2.txt" "ok    version 5.1.1
ok    JPEG decode
$(sed -n 3p "$tmp/report2.txt")
ok    update signature check  (forged manifest refused)
ok    window (Tk + images)
FAIL  window icon: MissingFileError: assets\\vyntech.ico is not in the build
ok    logo  (True)
RESULT: FAILED"
done

# A report that cannot be written: status 1, no report, and the reason.
while IFS='|' read -r report reason; do
  err=$("$exe" --selftest "$report" 2>&1 >/dev/null); st=$?
  [ $st -eq 1 ] || fail "status $st for an unwritable report $report"
  want="vyn_tech: cannot write the self-test report $report: $reason"
  [ "$err" = "$want" ] || fail "for $report it said: $err"
done <<EOF
$tmp/no/such/folder/report.txt|No such file or directory
$tmp|Is a directory
/dev/full|No space left on device
EOF
[ -e "$tmp/no" ] && fail "a report folder was made"

# Forms that open the window: no report path, capitals, --selftest second.
for form in "--selftest" "--SELFTEST $tmp/r1.txt" "x --selftest $tmp/r2.txt"; do
  # shellcheck disable=SC2086
  "$exe" $form 2>/dev/null &
  pid=$!
  if ! wid=$(find_window "Technician ${version//./\\.}\$"); then fail "no window for: $form"; kill $pid 2>/dev/null; continue; fi
  "$wm_close" "$wid"
  wait $pid || fail "window for '$form' ended with status $?"
done
[ -e "$tmp/r1.txt" ] || [ -e "$tmp/r2.txt" ] && fail "a report was written by the window forms"

[ $fails -eq 0 ] && echo "self-test end to end: all checks passed"
exit $((fails > 0))
