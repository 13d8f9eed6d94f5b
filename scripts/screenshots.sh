#!/usr/bin/env bash
# Takes the README's screenshots from the real program under Xvfb: the main window, the
# preview and the column-mapping dialog, saved to docs/screenshots/*.png.
#   scripts/screenshots.sh [BUILD_DIR]     (default: build; the program is built if needed)
# The home folder is a temporary one holding a sample list, template and attachments; the
# program runs with a private D-Bus session and keyring so that nothing of the user is used.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. scripts/packages.sh
# shellcheck disable=SC2086
install_missing $BUILD_PACKAGES $SCREENSHOT_PACKAGES
BUILD=${1:-build}
if [ ! -x "$BUILD/app/corvane" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target corvane
PROGRAM=$(realpath "$BUILD/app/corvane")
OUT=$ROOT/docs/screenshots
mkdir -p "$OUT"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -p "$home/AppData/Local/Brindlehaw/Corvane" "$work/run" "$home/Documents"
chmod 700 "$work/run"
files=$home/Documents
convert -size 320x180 gradient:'#2e7d32-#a5d6a7' -fill white -pointsize 28 \
    -gravity center -annotate 0 'Summer picnic' "$files/picnic.png"
printf '%%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%%%EOF\n' \
    >"$files/programme.pdf"
cat >"$files/new-members.csv" <<'CSV'
First Name,Last Name,Email Address,Phone
Ines,Navarro,ines.navarro@example.org,555-0101
Tomas,Berg,tomas.berg@example.org,555-0102
Yuki,Tanaka,yuki.tanaka@example.org,555-0103
CSV
/usr/bin/python3 - "$home/AppData/Local/Brindlehaw/Corvane/data.json" "$files" <<'PY'
import json, sys
path, files = sys.argv[1], sys.argv[2]
people = [("Ann", "Archer", "ann.archer@example.org", "active", True, "2026-05-02 18:04:11"),
          ("Bo", "Birch", "bo.birch@example.org", "active", True, "2026-05-02 18:04:13"),
          ("Cy", "Cole", "cy.cole@example.org", "unsubscribed", False, "2026-04-01 09:30:00"),
          ("Dana", "Dale", "dana.dale@example.org", "active", True, None),
          ("Eli", "Ernst", "eli.ernst@example.org", "active", False, None),
          ("Fay", "Fontaine", "fay.fontaine@example.org", "active", True, None)]
members = [dict(first_name=f, last_name=l, email=e, status=s, selected=c, last_sent=t)
           for f, l, e, s, c, t in people]
settings = dict(gmail_address="riverside.walkers@example.org",
                subject="Riverside Walkers - June news",
                body_template="Hi {first_name},\n\nOur summer picnic is on Saturday 14 June at "
                              "the boathouse. The programme is attached.\n\nSee you there!\n\n"
                              "To stop these emails: {unsubscribe_link}\n",
                seconds_between_sends=4, dry_run=True,
                attachments=[files + "/picnic.png", files + "/programme.pdf"])
json.dump(dict(members=members, settings=settings), open(path, "w"), indent=2)
PY

cat >"$work/shoot.sh" <<'SH'
#!/usr/bin/env bash
# Runs inside xvfb-run and the private D-Bus session.
set -euo pipefail
printf %s screenshots | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
"$PROGRAM" >"$WORK/program.log" 2>&1 &
program=$!
trap 'kill $program 2>/dev/null || true' EXIT
main=$(xdotool search --sync --onlyvisible --name '^Corvane - Brindlehaw$' | head -1)
xdotool windowmove "$main" 0 0
sleep 1.5
import -window "$main" "$OUT/main-window.png"

# The preview, from its button in the toolbar (PREVIEW_X/Y: its place in the window).
xdotool mousemove --window "$main" "$PREVIEW_X" "$PREVIEW_Y" click 1
preview=$(xdotool search --sync --onlyvisible --name '^Preview Email$' | head -1)
xdotool windowmove "$preview" 0 0
sleep 1.5
import -window "$preview" "$OUT/preview.png"
xdotool windowclose "$preview" 2>/dev/null || xdotool key --window "$preview" Escape
sleep 0.5

# File > Import from Excel/CSV..., the file typed into the file dialog.
xdotool mousemove --window "$main" 18 12 click 1
sleep 0.5
xdotool key Down Down Return
dialog=$(xdotool search --sync --onlyvisible --name "$FILE_DIALOG_TITLE" | head -1)
sleep 0.5
xdotool type --delay 20 "$CSV"
xdotool key Return
mapping=$(xdotool search --sync --onlyvisible --name "$MAPPING_TITLE" | head -1)
xdotool windowmove "$mapping" 0 0
sleep 1.5
import -window "$mapping" "$OUT/column-mapping.png"
SH
chmod +x "$work/shoot.sh"

env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="$work/run" LANG=C.UTF-8 \
    PROGRAM="$PROGRAM" OUT="$OUT" WORK="$work" CSV="$files/new-members.csv" \
    PREVIEW_X="${PREVIEW_X:-689}" PREVIEW_Y="${PREVIEW_Y:-35}" \
    FILE_DIALOG_TITLE="^Select Excel" MAPPING_TITLE="^Import Members - " \
    QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$work/shoot.sh"
# Smaller files for the repository.
for f in "$OUT"/*.png; do
    convert "$f" -strip -define png:compression-level=9 "$f"
done
ls -l "$OUT"
