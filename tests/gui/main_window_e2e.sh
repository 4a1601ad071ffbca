#!/usr/bin/env bash
# Starts the real program with a credential in a private data folder, from
# another current folder, finds its window by its exact title, saves a
# screenshot, closes the window and expects exit status 0.
# usage: main_window_e2e.sh EXE SHOT_DIR VERSION
set -euo pipefail
. "$(dirname "$0")/../../scripts/x11-lib"
exe=$1
shots=$2
version=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/appdata/Quillmoren/VYN-Tech" "$tmp/cwd"
printf '{"token": "h.eyJ0aWVyIjoidGVjaCJ9.s", "saved": 1}' >"$tmp/appdata/Quillmoren/VYN-Tech/credential.json"
cd "$tmp/cwd"
LOCALAPPDATA="$tmp/appdata" "$exe" 2>"$tmp/stderr" &
pid=$!
wid=$(find_window "Technician ${version//./\\.}\$") || { echo "no main window"; cat "$tmp/stderr"; exit 1; }
title=$(xprop -id "$wid" _NET_WM_NAME | sed -E 's/^[^"]*"(.*)"$/\1/')
[ "$title" = "Quillmoren VYN — Technician 5.1.1" ] || { echo "title: $title"; exit 1; }
sleep 0.5
import -window "$wid" "$shots/main-window.png"
[ -d "$tmp/cwd/Quillmoren" ] && { echo "data folder made in the current folder"; exit 1; }
"$(dirname "$exe")/wm_close" "$wid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "exit status $status"; cat "$tmp/stderr"; exit 1; }
echo "main window: title ok, screenshot $shots/main-window.png, exit 0"
