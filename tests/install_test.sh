#!/usr/bin/env bash
# Installs the build into a DESTDIR and checks the layout; then runs the installed programs on a fresh
# workspace, the automatic backup unattended (no display) among them.
set -euo pipefail
build="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
for f in usr/bin/backuptool usr/bin/dbadmin usr/bin/zipctl usr/bin/dbserverd usr/share/man/man1/dbserverd.1.gz \
         usr/lib/systemd/system/dbserverd.service usr/lib/sysusers.d/dbserverd.conf \
         usr/share/applications/backuptool.desktop usr/share/icons/hicolor/scalable/apps/backuptool.svg \
         usr/share/man/man1/backuptool.1.gz usr/share/man/man1/dbadmin.1.gz usr/share/man/man1/zipctl.1.gz \
         usr/lib/systemd/system/backuptool-auto-backup.service usr/lib/systemd/system/backuptool-auto-backup.timer \
         usr/lib/systemd/system/backuptool-notify@.service; do
  [ -e "$root/$f" ] || { echo "missing from the installation: $f"; exit 1; }
done
bin="$root/usr/bin"
# Bash completion: each tool's words complete (when bash-completion is installed).
if [ -f /usr/share/bash-completion/bash_completion ]; then
  for case in "zipctl un:unzip" "backupctl ke:key" "dbadmin verify-i:verify-image" "backuptool --auto:--auto-backup"; do
    tool=${case%% *}; words=${case#* }; typed=${words%%:*}; want=${words#*:}
    got=$(bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"
                   COMP_WORDS=("$2" "$3"); COMP_CWORD=1; COMP_LINE="$2 $3"; COMP_POINT=${#COMP_LINE}
                   "_$2"; printf "%s\n" "${COMPREPLY[@]}"' _ "$root/usr/share/bash-completion/completions/$tool" "$tool" "$typed")
    grep -qx -- "$want" <<<"$got" || { echo "completing '$tool $typed' gave: $got"; exit 1; }
  done
fi
version=$("$bin/zipctl" --version)
[ "$version" = "zipctl $("$bin/dbadmin" --version | cut -d' ' -f2)" ] || { echo "versions differ: $version"; exit 1; }

ws="$root/workspace"
"$bin/dbadmin" demo "$ws" >/dev/null
# Unattended, the run touches nothing of Qt's window system: no display, no runtime folder, and a platform
# that does not exist.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR QT_QPA_PLATFORM=nonexistent \
  "$bin/backuptool" --auto-backup --workspace "$ws" 2>"$root/stderr" || status=$?
[ $status -eq 0 ] || { echo "auto backup exited $status"; cat "$root/stderr"; exit 1; }
# (The temporary folder's name is taken out first: a random name may hold "qt" too.)
! sed "s|$root||g" "$root/stderr" | grep -qi "qt\|XDG_RUNTIME_DIR" || { echo "Qt spoke up:"; cat "$root/stderr"; exit 1; }
for code in ACME BETA NORTH abc; do
  "$bin/dbadmin" verify-image "$ws/AUTOBACKUP/$code/$code.ADD" >/dev/null || { echo "no image of $code"; exit 1; }
  grep -q "backuptool: company $code: backed up into .*; image [0-9]* bytes; zip none; [0-9.]* s" "$ws/backuptool.log" ||
    { echo "no log line for $code:"; cat "$ws/backuptool.log"; exit 1; }
done
grep -q "backuptool: automatic backup: 4 of 4 companies backed up" "$root/stderr" || { echo "no summary"; exit 1; }
# A company whose database is missing: it is reported on its own line, the others are backed up, and the
# run exits non-zero.
mv "$ws/COMPANY/BETA" "$ws/COMPANY/BETA.away"
rm -rf "$ws/AUTOBACKUP/NORTH"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY BACKUPTOOL_WORKSPACE="$ws" "$bin/backuptool" --auto-backup 2>"$root/stderr" || status=$?
[ $status -ne 0 ] || { echo "a failed auto backup exited 0"; exit 1; }
grep -q "backuptool: error: company BETA: not backed up" "$ws/backuptool.log" || { echo "no error in the log:"; cat "$ws/backuptool.log"; exit 1; }
grep -q "backuptool: error:" "$root/stderr" || { echo "no error on stderr"; exit 1; }
"$bin/dbadmin" verify-image "$ws/AUTOBACKUP/NORTH/NORTH.ADD" >/dev/null || { echo "NORTH was not backed up after BETA failed"; exit 1; }
grep -q "automatic backup: 3 of 4 companies backed up; failed: BETA" "$ws/backuptool.log" || { echo "no summary"; exit 1; }
# The morning check, and the notice of a failed night: a stub sendmail and a script.
status=0; "$bin/backuptool" --workspace "$ws" --status >"$root/status" || status=$?
[ $status -eq 1 ] || { echo "--status exited $status with a failed company"; exit 1; }
grep -q "^BETA	.*	FAILED	not backed up" "$root/status" && grep -q "^NORTH	.*	ok	backed up into" "$root/status" ||
  { echo "--status:"; cat "$root/status"; exit 1; }
mkdir -p "$root/stub"
printf '#!/bin/sh\ncat > "%s/mail"\n' "$root" > "$root/stub/sendmail"; chmod +x "$root/stub/sendmail"
printf '[BACKUP]\nBACKUP_FOLDER=%s\n[NOTIFY]\nMAILTO=office@example.com\nCOMMAND=cat > "%s/notice"\n' "$ws/AUTOBACKUP" "$root" > "$ws/KORVA.ini"
PATH="$root/stub:$PATH" "$bin/backuptool" --workspace "$ws" --notify-failure backuptool-auto-backup.service ||
  { echo "--notify-failure failed"; exit 1; }
grep -q "^To: office@example.com" "$root/mail" && grep -q "failed: BETA" "$root/mail" ||
  { echo "the mail:"; cat "$root/mail"; exit 1; }
grep -q "backuptool-auto-backup.service) failed" "$root/notice" && grep -q "company BETA: not backed up" "$root/notice" ||
  { echo "the notice:"; cat "$root/notice"; exit 1; }
# The nightly unit's sandbox rates as safe.
if command -v systemd-analyze >/dev/null; then
  exposure=$(systemd-analyze security --offline=true "$root/usr/lib/systemd/system/backuptool-auto-backup.service" 2>/dev/null |
             sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 3.5) }' || { echo "the unit's exposure is ${exposure:-unknown}"; exit 1; }
fi
echo "installed layout and unattended automatic backup ok"
