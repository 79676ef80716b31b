#!/usr/bin/env bash
# The nightly run's zips (KORVA.ini's [BACKUP] ZIP_FOLDER) and generations ([HISTORY]): each company's image
# packed into its zip and stored as a generation with the
# append-only key, the keep policy applied with the admin key, the repository checked, and a failing
# repository reported without failing the images.
set -uo pipefail
bin="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; [ -f "$ws/backuptool.log" ] && tail -20 "$ws/backuptool.log"; exit 1; }
ws="$work/ws"
"$bin/dbadmin" demo "$ws" >/dev/null
echo admin-secret > "$ws/admin.pw"; echo nightly > "$ws/nightly.pw"
export BACKUPCTL_REPOSITORY="$work/repo"
"$bin/backupctl" --password-file "$ws/admin.pw" init >/dev/null || fail "init"
"$bin/backupctl" --password-file "$ws/admin.pw" key add --new-password-file "$ws/nightly.pw" >/dev/null || fail "key add"
mkdir -p "$work/zips"
settings() {
  printf '[BACKUP]\nBACKUP_FOLDER=%s\nZIP_FOLDER=%s\n[HISTORY]\nREPOSITORY=%s\nPASSWORD_FILE=nightly.pw\n%s' \
    "$ws/AUTOBACKUP" "$work/zips" "$work/repo" "$1" > "$ws/KORVA.ini"
}
settings ""
for night in 1 2; do
  "$bin/backuptool" --workspace "$ws" --auto-backup 2>/dev/null || fail "night $night"
  "$bin/dbadmin" load "$ws/COMPANY/abc/abc.ADD" DBSYS KESTA7946 CUSTOMER <(echo "C9$night,Night $night,1") >/dev/null
done
grep -q "company abc: backed up into .*; zip [0-9]* bytes; generation [0-9a-f]*, [0-9]* bytes new;" "$ws/backuptool.log" ||
  fail "no zip and generation in the log"
for code in ACME BETA NORTH abc; do
  "$bin/zipctl" test "$work/zips/$code.zip" >/dev/null || fail "no whole zip of $code"
done
grep -q "generations: the repository's check found no problem" "$ws/backuptool.log" || fail "no check"
[ "$(grep -c "check found no problem" "$ws/backuptool.log")" -eq 1 ] || fail "checked more than once a week"
count=$("$bin/backupctl" --password-file "$ws/admin.pw" list --json | grep -o '"tag":"abc"' | wc -l)
[ "$count" -eq 2 ] || fail "abc has $count generations, not 2"
"$bin/backupctl" --password-file "$ws/admin.pw" verify --restore-test latest --tag abc >/dev/null || fail "restore test"
# The keep policy needs the admin key: without it the run says so; with it, one generation a company is left.
settings "KEEP_LAST=1"$'\n'
"$bin/backuptool" --workspace "$ws" --auto-backup 2>/dev/null || fail "night 3"
grep -q "the keep policy is applied by a run with ADMIN_PASSWORD_FILE" "$ws/backuptool.log" || fail "no word of the policy"
settings "KEEP_LAST=1"$'\n'"ADMIN_PASSWORD_FILE=admin.pw"$'\n'
"$bin/backuptool" --workspace "$ws" --auto-backup 2>/dev/null || fail "night 4"
count=$("$bin/backupctl" --password-file "$ws/admin.pw" list --json | grep -o '"tag":"abc"' | wc -l)
[ "$count" -eq 1 ] || fail "the keep policy left $count generations of abc"
# Off-site ([OFFSITE]): the generations copied to a target that never deletes, and each zip beside them;
# a target that is down fails the off-site step only, with a line that says so.
mkdir -p "$work/offsite"
settings "[OFFSITE]"$'\n'"URL=$work/offsite"$'\n'"ZIPS=YES"$'\n'
"$bin/backuptool" --workspace "$ws" --auto-backup 2>/dev/null || fail "the night with an off-site copy"
grep -q "company abc: backed up into .*; zip copied off-site;" "$ws/backuptool.log" || fail "no zip copied off-site"
grep -q "off-site: [0-9]* objects ([0-9]* bytes) copied to" "$ws/backuptool.log" || fail "no off-site copy line"
ls "$work/offsite/zips/abc/"*.zip >/dev/null || fail "no zip off-site"
"$bin/backupctl" -r "$work/offsite" --password-file "$ws/admin.pw" verify --restore-test latest --tag abc >/dev/null ||
  fail "the off-site copy does not restore"
settings "[OFFSITE]"$'\n'"URL=http://127.0.0.1:9/offsite"$'\n'
status=0; "$bin/backuptool" --workspace "$ws" --auto-backup 2>/dev/null || status=$?
[ $status -ne 0 ] || fail "a target that is down exited 0"
grep -q "off-site: the generations were not copied (tried again next night)" "$ws/backuptool.log" || fail "no word of the target"
[ "$(grep -c "automatic backup: 4 of 4 companies backed up" "$ws/backuptool.log")" -ge 1 ] || fail "the local backups failed"
# A repository that cannot be opened: the images are still made, the run says why and fails.
rm -f "$ws/nightly.pw"; settings ""
status=0; "$bin/backuptool" --workspace "$ws" --auto-backup 2>/dev/null || status=$?
[ $status -ne 0 ] || fail "a failing repository exited 0"
grep -q "company abc: not backed up: its image was backed up, but not stored as a generation: cannot read the password file" \
  "$ws/backuptool.log" || fail "no word of the repository"
"$bin/dbadmin" verify-image "$ws/AUTOBACKUP/abc/abc.ADD" >/dev/null || fail "the image was not made"
echo "nightly generations ok"
