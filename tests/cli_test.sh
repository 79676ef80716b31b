#!/usr/bin/env bash
# The command-line conventions of zipctl, dbadmin and dbserverd: help, version, usage errors, exit codes, passwords.
set -uo pipefail
bin="$1"
unset ZIPCTL_PASSWORD
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
# expect STATUS COMMAND...: the command exits with STATUS; its stdout and stderr are kept in $work/out, err.
expect() {
  local want=$1; shift
  "$@" >"$work/out" 2>"$work/err"; local got=$?
  if [ "$got" -ne "$want" ]; then echo "FAIL: exit $got, not $want: $*"; cat "$work/err"; failures=$((failures + 1)); fi
}
contains() { grep -q -- "$2" "$work/$1" || { echo "FAIL: $1 lacks '$2'"; failures=$((failures + 1)); }; }

for tool in zipctl dbadmin dbserverd; do
  expect 0 "$bin/$tool" --help; contains out "usage: $tool"; contains out "exit status"
  expect 0 "$bin/$tool" --version; contains out "^$tool [0-9]"
  expect 2 "$bin/$tool" bogus; contains err "^$tool: unknown command 'bogus'; try $tool --help"
done
expect 0 "$bin/zipctl" unzip --help; contains out "usage: zipctl \[OPTIONS\] unzip ZIPFILE FOLDER"
expect 0 "$bin/dbadmin" exec -h; contains out "sp_RestoreDatabase"
expect 2 "$bin/zipctl" --colour test x.zip; contains err "unknown option '--colour'"
expect 2 "$bin/zipctl" test a.zip extra; contains err "unexpected argument 'extra'"
expect 2 "$bin/dbadmin" check only-one; contains err "check needs CONNECT_PATH USER PASSWORD"
expect 2 "$bin/dbserverd" init --config "$work/s.conf"; contains err "needs at least one --root"
expect 2 "$bin/dbserverd" user add --config "$work/s.conf" a --colour x; contains err "unknown option '--colour'"
expect 3 "$bin/dbserverd" --config "$work/none.conf"; contains err "none.conf"
expect 3 "$bin/dbserverd" init --config "$work/s.conf" --listen 127.0.0.1:1 --root "A=$work/missing"; contains err "is not a folder"

"$bin/dbadmin" demo "$work/ws" >/dev/null
db="$work/ws/COMPANY/abc/abc.ADD"
expect 0 "$bin/zipctl" --quiet zip "$work/a.zip" "$work/ws/COMPANY/abc"
expect 7 "$bin/zipctl" zip "$work/a.zip" "$work/ws/COMPANY/abc"; contains err "a.zip exists; add --force"
expect 0 "$bin/zipctl" --force zip "$work/a.zip" "$work/ws/COMPANY/abc"
expect 3 "$bin/zipctl" test "$work/missing.zip"
expect 4 "$bin/zipctl" --password wrong test "$work/a.zip"
echo wrong > "$work/pw"; expect 4 "$bin/zipctl" --password-file "$work/pw" test "$work/a.zip"
echo KESTA7946 > "$work/pw"; expect 0 "$bin/zipctl" --password-file "$work/pw" test "$work/a.zip"
ZIPCTL_PASSWORD=wrong expect 4 "$bin/zipctl" test "$work/a.zip"
head -c 2000 "$work/a.zip" > "$work/cut.zip"; expect 5 "$bin/zipctl" test "$work/cut.zip"
expect 3 "$bin/zipctl" --password-file "$work/no-such-file" test "$work/a.zip"
contains err "cannot read the password file $work/no-such-file: No such file or directory"

# unzip replaces nothing without --force, and names the first file it would have replaced.
expect 0 "$bin/zipctl" --quiet unzip "$work/a.zip" "$work/restored"
first=$("$bin/zipctl" list "$work/a.zip" | head -1 | cut -d' ' -f1)
echo "the operator's copy" > "$work/restored/$first"
expect 7 "$bin/zipctl" --quiet unzip "$work/a.zip" "$work/restored"; contains err "$work/restored/$first already exists"
contains err "Add --force"
grep -q "the operator's copy" "$work/restored/$first" || { echo "FAIL: unzip replaced a file without --force"; failures=$((failures + 1)); }
expect 0 "$bin/zipctl" --quiet --force unzip "$work/a.zip" "$work/restored"

# A zip made with another password: without one given, zipctl says it needs its password and how to give it.
expect 0 "$bin/zipctl" --quiet --password other zip "$work/other.zip" "$work/ws/COMPANY/abc"
expect 4 "$bin/zipctl" test "$work/other.zip"; contains err "other.zip needs its password"; contains err "--password-file"
expect 4 "$bin/zipctl" --password wrong test "$work/other.zip"; contains err "The password is wrong"

# A split zip, the limit of open files and too little memory, each in its own words and exit status.
head -c 300000 /dev/urandom > "$work/noise.bin"
(cd "$work" && zip -q -s 64k split.zip noise.bin)
expect 5 "$bin/zipctl" test "$work/split.zip"; contains err "split zip file"
# Room for two more open files than are open (the loader needs one at a time): an extraction needs more.
expect 1 sh -c 'ulimit -n $(($(ls /proc/self/fd | wc -l) + 1)); exec "$0" --quiet unzip "$1" "$2"' \
  "$bin/zipctl" "$work/a.zip" "$work/fd"
contains err "Too many files are open"
# Too little memory; a sanitizer's own allocator needs more address space than any limit leaves.
if [ "${2:-}" != sanitized ]; then
  least=1000 most=4000000 # KiB of address space: the least zipctl starts in, by halving
  while [ $((most - least)) -gt 2000 ]; do
    mid=$(((least + most) / 2))
    if sh -c 'ulimit -v "$1"; exec "$0" --version' "$bin/zipctl" "$mid" >/dev/null 2>&1; then most=$mid; else least=$mid; fi
  done
  mkdir -p "$work/big"; head -c 60000000 /dev/zero > "$work/big/zeros.tbl"
  expect 1 sh -c 'ulimit -v "$1"; exec "$0" --quiet zip "$2" "$3"' "$bin/zipctl" $((most + 40000)) "$work/big.zip" "$work/big"
  contains err "not enough memory"
fi
expect 3 "$bin/dbadmin" check "$work/none.add" DBSYS KESTA7946
expect 4 "$bin/dbadmin" check "$db" DBSYS wrong; contains err "^dbadmin: Login refused"
# dbadmin's password from a file, the PASSWORD argument left out; "-" asks on a terminal, and there is none.
echo KESTA7946 > "$work/dbpw"; expect 0 "$bin/dbadmin" --password-file "$work/dbpw" check "$db" DBSYS
echo wrong > "$work/dbpw"; expect 4 "$bin/dbadmin" --password-file "$work/dbpw" check "$db" DBSYS
expect 3 "$bin/dbadmin" --password-file "$work/none" check "$db" DBSYS; contains err "cannot read the password file $work/none"
expect 2 "$bin/dbadmin" --password-file "$work/dbpw" verify-image "$db"; contains err "verify-image takes no password"
setsid "$bin/dbadmin" check "$db" DBSYS - </dev/null >"$work/out" 2>"$work/err"; [ $? -eq 1 ] && grep -q "no terminal" "$work/err" ||
  { echo "FAIL: a prompt without a terminal"; failures=$((failures + 1)); }
expect 0 "$bin/dbadmin" exec "$db" DBSYS KESTA7946 "EXECUTE PROCEDURE sp_BackupDatabase('$work/img', NULL)"
printf 'x' | dd of="$work/img/CUSTOMER.tbl" bs=1 seek=5000 conv=notrunc status=none
expect 5 "$bin/dbadmin" verify-image "$work/img/abc.ADD"
# The Backup and Restore commands without the window, on the demo workspace.
bt="$bin/backuptool"
if [ -x "$bt" ]; then
  ws="$work/ws"
  expect 0 "$bt" --workspace "$ws" --quiet --backup 'COMPANY\abc\abc.ADD' 'BACKUP_DBNAME\' 'C:\TEMP\ABC.ZIP'
  contains err "Add operation completed"; contains err "Backup database completed"
  expect 0 "$bt" --workspace "$ws" --quiet --backup 'COMPANY\abc\abc.ADD' 'BACKUP_DBNAME\' 'C:\TEMP\ABC.ZIP'
  contains err "Zip file already exists,Do you wish to overwrite it? (answered Yes, its default"
  echo Qvort5807 > "$work/code"
  echo wrong > "$work/badcode"
  expect 1 "$bt" --workspace "$ws" --access-code-file "$work/badcode" --restore 'C:\TEMP\ABC.ZIP' 'BACKUP_DBNAME\' abc 'COMPANY\abc\abc.ADD'
  contains err "Invalid Password!"
  expect 0 "$bt" --workspace "$ws" --quiet --access-code-file "$work/code" --restore 'C:\TEMP\ABC.ZIP' 'BACKUP_DBNAME\' abc 'COMPANY\abc\abc.ADD'
  contains err "Restore database completed"
  # Another company's image over a live database: No unless --yes.
  expect 0 "$bt" --workspace "$ws" --quiet --yes --backup 'COMPANY\BETA\BETA.ADD' 'BACKUP_DBNAME\' 'C:\TEMP\BETA.ZIP'
  expect 1 "$bt" --workspace "$ws" --quiet --access-code-file "$work/code" --restore 'C:\TEMP\BETA.ZIP' 'BACKUP_DBNAME\' BETA 'COMPANY\abc\abc.ADD'
  contains err "answered No"
  expect 0 "$bt" --workspace "$ws" --quiet --yes --access-code-file "$work/code" --restore 'C:\TEMP\BETA.ZIP' 'BACKUP_DBNAME\' BETA 'COMPANY\abc\abc.ADD'
  expect 3 "$bt" --workspace "$ws" --quiet --backup 'COMPANY\none\none.ADD' 'BACKUP_DBNAME\' 'C:\TEMP\N.ZIP'
  expect 2 "$bt" --backup only-one
fi
# For scripts: --quiet says nothing but errors; --json one result object on stdout, failures included.
expect 0 "$bin/zipctl" --quiet test "$work/a.zip"; [ -s "$work/out" ] && { echo "FAIL: --quiet printed"; failures=$((failures + 1)); }
expect 0 "$bin/zipctl" --json list "$work/a.zip"
contains out '^{"program":"zipctl","command":"list","zip":".*","result":0,"items":\[{"name":"abc.ADD",.*"ok":true,"exit":0}$'
expect 3 "$bin/zipctl" --json test "$work/missing.zip"
contains out '"ok":false,"exit":3,"error":"result 9: The zip file does not exist: cannot open .*missing.zip: No such file or directory.*"}$'
expect 4 "$bin/dbadmin" --json check "$db" DBSYS wrong; contains out '"command":"check","ok":false,"exit":4,"error":"Login refused'
echo KESTA7946 > "$work/dbpw"
expect 0 "$bin/dbadmin" --json --password-file "$work/dbpw" dump "$db" DBSYS; contains out '"dump":"TABLE CUSTOMER\\n'
expect 0 "$bin/dbadmin" --quiet check "$db" DBSYS KESTA7946; [ -s "$work/out" ] && { echo "FAIL: --quiet printed"; failures=$((failures + 1)); }
expect 2 "$bin/dbadmin" --json bogus; contains out '"ok":false,"exit":2,"error":"unknown command'
[ $failures -eq 0 ] && echo "command-line conventions ok"
exit $((failures > 0))
