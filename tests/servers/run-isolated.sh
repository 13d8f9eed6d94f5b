#!/bin/sh
# Runs one test program with a fresh HOME, a private D-Bus session holding an unlocked
# keyring, and Qt on the offscreen platform. Nothing of the real user is touched.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" QT_QPA_PLATFORM=offscreen
# With DISPLAY set and the keyring locked every keychain job waits for a prompt forever.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
if [ "${CORVANE_NO_KEYRING:-0}" = 1 ]; then
    "$@"
    exit $?
fi
dbus-run-session -- sh -c 'printf %s corvane-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' sh "$@"
