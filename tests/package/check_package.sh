#!/usr/bin/env bash
# Builds the Debian package and checks it the way a staff PC gets it: the desktop entry, the AppStream data and the
# package are validated, the package is installed with apt, the installed program runs as an ordinary user (packaged
# mode: everything under that user's home), start at login is switched on and off through the real tray icon on a
# private Xvfb display, and the package is removed again, leaving only the user's data.
# Needs root (apt-get, useradd), as in CI.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -ne 0 ]; then
  echo "check_package: run as root (it installs the package and creates a user)" >&2
  exit 1
fi

USER_NAME=nvpkgcheck
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  apt-get purge -y -qq nordvella >/dev/null 2>&1 || true
  if id "$USER_NAME" >/dev/null 2>&1; then userdel -r "$USER_NAME" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check_package: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# A leftover from an earlier, interrupted run.
apt-get purge -y -qq nordvella >/dev/null 2>&1 || true
if id "$USER_NAME" >/dev/null 2>&1; then userdel -r "$USER_NAME" >/dev/null 2>&1 || true; fi

step "make package"
rm -f build/nordvella_*.deb build-package/nordvella_*.deb
make package
debs=(build/nordvella_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one build/nordvella_*.deb"
deb=${debs[0]}
version=$(sed -n 's/^project(nordvella VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || fail "Depends does not come from dpkg-shlibdeps"
dpkg-deb -f "$deb" Recommends | grep -qw rclone || fail "rclone is not recommended"

step "validators"
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/nordvella.desktop"
# KWin's screenshot authorisation names the installed program by its absolute path.
desktop-file-validate "$work/root/usr/share/applications/nordvella-screenshot.desktop"
grep -qx 'Exec=/usr/bin/nordvella' "$work/root/usr/share/applications/nordvella-screenshot.desktop" ||
  fail "the KWin screenshot entry does not name /usr/bin/nordvella"
grep -qx 'X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2' \
  "$work/root/usr/share/applications/nordvella-screenshot.desktop" || fail "the KWin screenshot entry lacks its key"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/"*.metainfo.xml
for f in usr/bin/nordvella usr/share/man/man1/nordvella.1.gz usr/share/icons/hicolor/scalable/apps/nordvella.svg \
         usr/share/icons/hicolor/48x48/apps/nordvella.png usr/share/doc/nordvella/copyright; do
  [ -f "$work/root/$f" ] || fail "$f is not in the package"
done

step "lintian"
lintian --fail-on error "$deb"

step "apt-get install"
apt-get install -y -qq "./$deb"
mapfile -t installed < <(dpkg -L nordvella)
[ -x /usr/bin/nordvella ] || fail "/usr/bin/nordvella missing"
man -P cat nordvella 2>/dev/null | grep -q 'EXIT STATUS' || fail "man nordvella does not show the page"

step "the installed program as an ordinary user"
useradd -m -s /bin/bash "$USER_NAME"
home=$(getent passwd "$USER_NAME" | cut -d: -f6)
cwd="$work/cwd"
install -d -o "$USER_NAME" -m 0755 "$cwd"
chmod 0755 "$work"
as_user() {
  runuser -u "$USER_NAME" -- env -i -C "$cwd" HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
}
as_user nordvella --check > "$work/check.out" || fail "--check failed: $(cat "$work/check.out")"
as_user nordvella --selftest > "$work/selftest.out" 2> "$work/selftest.err" ||
  fail "--selftest failed: $(tail -20 "$work/selftest.err")"
grep -q "SELFTEST OK" "$work/selftest.out" || fail "--selftest did not print SELFTEST OK"
[ -z "$(ls -A "$cwd")" ] || fail "files appeared in the current folder: $(ls -A "$cwd")"
[ -f "$home/Nordvella/data/logs/nordvella.log" ] || fail "no log under ~/Nordvella"
[ -d "$home/Nordvella/data/_selftest" ] || fail "no self-test data under ~/Nordvella"
grep -q "アプリモード: データディレクトリ=$home/Nordvella" "$home/Nordvella/data/logs/nordvella.log" ||
  fail "the log does not name the data folder"
[ "$(stat -c %U "$home/Nordvella/data/logs/nordvella.log")" = "$USER_NAME" ] || fail "the log is not the user's"

step "start at login through the setting"
entry="$home/.config/autostart/nordvella.desktop"
as_user env NORDVELLA_AUTOSTART=true nordvella --sync-now > /dev/null
[ -f "$entry" ] || fail "autostart=true wrote no $entry"
grep -qx 'Exec=/usr/bin/nordvella' "$entry" || fail "the entry does not start /usr/bin/nordvella"
[ "$(stat -c '%a %U' "$entry")" = "600 $USER_NAME" ] || fail "the entry is not owner-only"
desktop-file-validate "$entry"
as_user env NORDVELLA_AUTOSTART=false nordvella --sync-now > /dev/null
[ ! -e "$entry" ] || fail "autostart=false left $entry"

step "start at login through the real tray icon (Xvfb, tint2)"
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -ac -noreset > /dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -1 "$work/display")"
[ "$display" != ":" ] || fail "Xvfb did not start"
x() { env DISPLAY="$display" "$@"; }
printf 'panel_items = S\npanel_position = bottom center horizontal\npanel_size = 100%% 40\nsystray_icon_size = 32\n' \
  > "$work/tint2rc"
chmod 0644 "$work/tint2rc"
runuser -u "$USER_NAME" -- env -i -C "$cwd" HOME="$home" PATH=/usr/bin:/bin DISPLAY="$display" \
  tint2 -c "$work/tint2rc" > /dev/null 2>&1 &
pids+=($!)
# The panel first (without a window manager tint2 takes a while), so that the program finds a tray.
for _ in $(seq 300); do [ -n "$(x xdotool search --onlyvisible --class tint2 2>/dev/null)" ] && break; sleep 0.1; done
# Not in practice mode, so that no first-run window comes first.
runuser -u "$USER_NAME" -- env -i -C "$cwd" HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$display" \
  NORDVELLA_DRY_RUN=false nordvella --tray > "$work/tray.out" 2> "$work/tray.err" &
tray_pid=$!
pids+=($tray_pid)
# The icon is embedded in the panel: the window named nordvella of class nordvella, size and absolute place from
# xwininfo ("WxH+x+y  +absx+absy").
icon=""
for _ in $(seq 300); do
  icon=$(x xwininfo -root -tree 2>/dev/null | awk '/"nordvella": \("nordvella"/ {
    split($(NF-1), s, "[x+]"); split($NF, p, "+"); if (p[3] > 700) { print p[2] + int(s[1] / 2), p[3] + int(s[2] / 2); exit } }')
  [ -n "$icon" ] && break
  sleep 0.1
done
[ -n "$icon" ] || fail "the tray icon did not appear: $(tail -5 "$work/tray.err")"
choose() {
  # Away first, and not a double click with the previous press; the menu then gets a moment to open.
  x xdotool mousemove 10 10
  sleep 0.6
  x xdotool mousemove $icon click 3
  sleep 1
  x xdotool key --delay 80 "$@"
}
wait_for() {
  for _ in $(seq 100); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
# An upgrade while the program runs: dpkg puts the new file in the running one's place, and the entry written after
# it must still name the installed program, not the running one's "(deleted)" file.
apt-get install -y -qq --reinstall "./$deb" > /dev/null
# The program itself, below runuser.
nv_pid=$(pgrep -n -x -u "$USER_NAME" nordvella) || fail "no running nordvella process"
[ -n "$(readlink "/proc/$nv_pid/exe" | grep ' (deleted)$')" ] || fail "the reinstall did not replace the running file"
choose Up Up Return  # ログイン時に起動, just above 終了
wait_for '[ -f "$entry" ]' || fail "the tray item wrote no entry: $(tail -5 "$work/tray.err")"
grep -qx 'Exec=/usr/bin/nordvella' "$entry" || fail "the tray's entry does not start /usr/bin/nordvella"
grep -q '"autostart": true' "$home/Nordvella/config.json" || fail "the choice was not kept in config.json"
choose Up Up Return
wait_for '[ ! -e "$entry" ]' || fail "the tray item did not remove the entry"
choose Up Return  # 終了
wait_for '! kill -0 $tray_pid 2>/dev/null' || fail "the tray did not quit"
grep -q "トレイアイコン終了" "$work/tray.err" || fail "the tray did not end normally"

step "apt-get purge"
touch "$home/Nordvella/data/keep-me"
apt-get purge -y -qq nordvella
for f in "${installed[@]}"; do
  if [ -f "$f" ] || [ -L "$f" ]; then fail "$f is still there after removal"; fi
done
[ ! -e /etc/nordvella ] || fail "/etc/nordvella is still there"
[ -f "$home/Nordvella/data/keep-me" ] && [ -f "$home/Nordvella/data/logs/nordvella.log" ] ||
  fail "the user's data went with the package"

echo "check_package: OK"
