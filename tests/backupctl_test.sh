#!/usr/bin/env bash
# backupctl end to end on a demo workspace: its conventions and exit codes, generations taken through the
# server and restored into a database, the restore test, append-only keys, locks and damage found by check.
set -uo pipefail
bin="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
expect() {
  local want=$1; shift
  "$@" >"$work/out" 2>"$work/err"; local got=$?
  if [ "$got" -ne "$want" ]; then echo "FAIL: exit $got, not $want: $*"; cat "$work/err"; failures=$((failures + 1)); fi
}
contains() { grep -q -- "$2" "$work/$1" || { echo "FAIL: $1 lacks '$2'"; cat "$work/$1"; failures=$((failures + 1)); }; }
b="$bin/backupctl"

expect 0 "$b" --help; contains out "usage: backupctl"; contains out "8  the repository is locked"
expect 0 "$b" --version; contains out "^backupctl [0-9]"
expect 0 "$b" restore --help; contains out "usage: backupctl \[OPTIONS\] restore ID TARGET"
expect 2 "$b" -r "$work/repo" bogus; contains err "^backupctl: unknown command 'bogus'; try backupctl --help"
expect 2 "$b" -r "$work/repo" diff one; contains err "diff needs ID1 ID2"
expect 2 "$b" list; contains err "no repository"

"$bin/dbadmin" demo "$work/ws" >/dev/null
db="$work/ws/COMPANY/abc/abc.ADD"
echo admin-secret > "$work/admin"; echo nightly > "$work/nightly"; echo wrong > "$work/wrong"
export BACKUPCTL_REPOSITORY="$work/repo"
expect 0 "$b" --password-file "$work/admin" init
expect 1 "$b" --password-file "$work/admin" init; contains err "already"
expect 3 "$b" -r "$work/none" --password-file "$work/admin" list
expect 4 "$b" --password-file "$work/wrong" list
export BACKUPCTL_PASSWORD_FILE="$work/admin"
expect 0 "$b" key add --new-password-file "$work/nightly"; contains out "added append-only key"

# Nights through the server's backup, with the nightly key.
expect 0 "$b" --password-file "$work/nightly" backup --from-database "$db" --tag abc
"$bin/dbadmin" exec "$db" DBSYS KESTA7946 "EXECUTE PROCEDURE sp_BackupDatabase('$work/img1', NULL)" >/dev/null
expect 0 "$b" --password-file "$work/nightly" backup "$work/img1" --tag abc; contains out "stored"
expect 0 "$b" list --json; contains out '"tag":"abc"'
first=$("$b" list --json | grep -o '"short_id":"[0-9a-f]*"' | head -1 | cut -d'"' -f4)
expect 0 "$b" diff "$first" latest
expect 0 "$b" verify --restore-test latest; contains out "integrity check passes"

# A restore into a folder is the image byte for byte; into a database, through the server's safe restore.
expect 0 "$b" restore latest "$work/restored"
diff -r "$work/img1" "$work/restored" >/dev/null || { echo "FAIL: the restored image differs"; failures=$((failures + 1)); }
expect 0 "$b" restore latest --into-database "$work/live/abc.ADD"
expect 0 "$bin/dbadmin" check "$work/live/abc.ADD" DBSYS KESTA7946
expect 3 "$b" restore ffffffff "$work/x"

# The nightly key cannot forget, prune or remove keys; the admin key can.
expect 1 "$b" --password-file "$work/nightly" forget --keep-last 1; contains err "admin password"
expect 1 "$b" --password-file "$work/nightly" prune; contains err "append-only"
expect 1 "$b" --append-only prune; contains err "append-only"
expect 1 "$b" forget; contains err "no keep policy"
expect 0 "$b" forget --keep-last 1 --prune; contains out "removed "
expect 0 "$b" key export; contains out "^encryption [0-9a-f]"; contains err "WARNING"
"$b" key export > "$work/master" 2>/dev/null
expect 0 "$b" --key-file "$work/master" list
own=$("$b" key list | grep '^\*' | cut -c3-10)
expect 1 "$b" key remove "$own"

# A fresh lock of another run: exit 8, naming who holds it.
lock="$work/repo/locks/$(printf 'a%.0s' {1..64})"
printf 'backupctl lock\nversion 1\nexclusive 1\nhost otherhost\nuser op\npid 42\ncommand prune\nstarted %s\nheartbeat %s\n' \
  "$(date +%s)" "$(date +%s)" > "$lock"
expect 8 "$b" backup "$work/img1" --tag abc; contains err "locked exclusively by prune on host otherhost"
expect 0 "$b" unlock; contains out "removed 0"
expect 0 "$b" unlock --remove-all; contains out "removed 1"

# A flipped byte in a pack: check --read-data names it and exits 5.
expect 0 "$b" check --read-data; contains out "no problems"
pack=$(find "$work/repo/data" -type f | head -1)
printf '\xff' | dd of="$pack" bs=1 seek=100 conv=notrunc status=none
expect 0 "$b" check
expect 5 "$b" check --read-data; contains err "$(basename "$pack") is damaged"
sed -i 's/^version 1$/version 9/' "$work/repo/config"
expect 1 "$b" list; contains err "newer than this program reads"
[ $failures -eq 0 ] && echo "backupctl ok"
exit $((failures > 0))
