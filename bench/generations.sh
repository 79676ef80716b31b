#!/usr/bin/env bash
# Seven nights of a ~115 MB company database with 1% of its rows changed each night, kept as generations by
# backupctl, restic and Borg side by side: each night's repository growth and backup time, the time to restore
# a generation beside zipctl's unzip (and the server's restore), and peak memory.
# Usage: bench/generations.sh [rows-per-table] [nights]   (needs a built tree: ./setup.sh; installs restic and
# borgbackup with apt-get)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$here/build/bin"
rows="${1:-180000}"
nights="${2:-7}"
for p in restic borgbackup sqlite3 time bc; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p" >/dev/null
done
work="$(mktemp -d "${BENCH_DIR:-/var/tmp}/generations.XXXXXX")"
[ -n "${BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
cd "$work"
echo bench-password > pw
export BACKUPCTL_PASSWORD_FILE="$work/pw" RESTIC_PASSWORD=bench-password BORG_PASSPHRASE=bench-password
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes

# The database: four tables of realistic rows, made through the server, filled with SQLite.
"$bin/dbadmin" create-dictionary db/bench.add pw >/dev/null
"$bin/dbadmin" create-table db/bench.add DBSYS pw CUSTOMER \
  "ID:INTEGER,NAME:CHAR(40),STREET:CHAR(40),CITY:CHAR(24),PHONE:CHAR(16),BALANCE:INTEGER,SINCE:DATE" PRIMARY:ID:unique BY_NAME:NAME
"$bin/dbadmin" create-table db/bench.add DBSYS pw INVOICE \
  "ID:INTEGER,CUSTOMER:INTEGER,DATE:DATE,DUE:DATE,AMOUNT:INTEGER,VAT:INTEGER,TEXT:CHAR(60),PAID:INTEGER" PRIMARY:ID:unique BY_CUSTOMER:CUSTOMER
"$bin/dbadmin" create-table db/bench.add DBSYS pw LEDGER \
  "ID:INTEGER,ACCOUNT:CHAR(12),DATE:DATE,AMOUNT:INTEGER,TEXT:CHAR(60),REF:CHAR(16)" PRIMARY:ID:unique BY_ACCOUNT:ACCOUNT
"$bin/dbadmin" create-table db/bench.add DBSYS pw STOCK \
  "ID:INTEGER,CODE:CHAR(16),NAME:CHAR(40),QUANTITY:INTEGER,PRICE:INTEGER,SHELF:CHAR(8)" PRIMARY:ID:unique BY_CODE:CODE
fill() { sqlite3 "db/$1.tbl" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows) INSERT INTO $1 $2 FROM n;"; }
fill CUSTOMER "SELECT i, printf('%-40s', 'Customer ' || (abs(random()) % 90000) || ' Oy'), printf('%-40s', (abs(random()) % 200) || ' Main Street'),
  printf('%-24s', 'City ' || (abs(random()) % 300)), printf('+358 %09d', abs(random()) % 1000000000), abs(random()) % 10000000, date('2000-01-01', '+' || (i % 9000) || ' days')"
fill INVOICE "SELECT i, abs(random()) % $rows, date('2015-01-01', '+' || (i % 3000) || ' days'), date('2015-01-31', '+' || (i % 3000) || ' days'),
  abs(random()) % 1000000, abs(random()) % 240000, printf('%-60s', 'Invoice ' || i || ' for order ' || (abs(random()) % 100000)), i % 2"
fill LEDGER "SELECT i, printf('%012d', abs(random()) % 5000), date('2015-01-01', '+' || (i % 3000) || ' days'), abs(random()) % 1000000 - 500000,
  printf('%-60s', 'Entry ' || i || ' voucher ' || (abs(random()) % 100000)), hex(randomblob(8))"
fill STOCK "SELECT i, printf('ITEM-%010d', i), printf('%-40s', 'Article ' || (abs(random()) % 50000) || ' size ' || (i % 40)), abs(random()) % 10000,
  abs(random()) % 100000, printf('%s-%03d', char(65 + i % 26), i % 1000)"

# One night: 1% of the rows of every table changed, spread over the table.
change() {
  local n=$((rows / 100)) t
  for t in CUSTOMER INVOICE LEDGER STOCK; do
    local set="BALANCE = abs(random()) % 10000000"
    case $t in
      INVOICE) set="PAID = 1, AMOUNT = AMOUNT + 1";; LEDGER) set="AMOUNT = abs(random()) % 1000000";;
      STOCK) set="QUANTITY = abs(random()) % 10000";;
    esac
    sqlite3 "db/$t.tbl" "UPDATE $t SET $set WHERE ID IN (SELECT abs(random()) % $rows + 1 FROM (WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < $n) SELECT j FROM k));"
  done
}
image() { rm -rf img; "$bin/dbadmin" exec db/bench.add DBSYS pw "EXECUTE PROCEDURE sp_BackupDatabase('$work/img', NULL)"; }
# seconds and peak memory (KiB) of a command: "SECONDS KIB"
measure() {
  /usr/bin/time -f '%e %M' -o "$work/t" "$@" >/dev/null 2>"$work/err" || { cat "$work/err"; exit 1; }
  cat "$work/t"
}
size() { du -sb "$1" | cut -f1; }
mb() { echo "scale=2; $1 / 1000000" | bc; }

"$bin/backupctl" -r ours init >/dev/null
restic -r theirs-restic init >/dev/null 2>&1
borg init -e repokey theirs-borg >/dev/null 2>&1

image
printf 'image: %s MB in %d files\n\n' "$(mb "$(size img)")" "$(ls img | wc -l)"
printf '%-6s %12s %12s %12s   %9s %9s %9s   %9s %9s %9s\n' night "ours MB" "restic MB" "borg MB" "ours s" "restic s" "borg s" "ours MiB" "restic MiB" "borg MiB"
peak_ours=0; first=0; prev_o=0; prev_r=0; prev_b=0
for night in $(seq 0 "$nights"); do
  if [ "$night" -gt 0 ]; then change; image; fi
  read -r to mo < <(measure "$bin/backupctl" -r ours backup img --tag bench)
  read -r tr mr < <(measure restic -r theirs-restic backup --quiet img)
  read -r tb mb_ < <(measure borg create theirs-borg::night$night img)
  so=$(size ours); sr=$(size theirs-restic); sb=$(size theirs-borg)
  [ "$night" -eq 0 ] && first=$so
  label=$([ "$night" -eq 0 ] && echo full || echo "+$night")
  printf '%-6s %12s %12s %12s   %9s %9s %9s   %9d %9d %9d\n' "$label" "$(mb $((so - prev_o)))" "$(mb $((sr - prev_r)))" "$(mb $((sb - prev_b)))" \
    "$to" "$tr" "$tb" $((mo / 1024)) $((mr / 1024)) $((mb_ / 1024))
  [ "$night" -gt 0 ] && { growth_o+=($((so - prev_o))); growth_r+=($((sr - prev_r))); growth_b+=($((sb - prev_b))); }
  prev_o=$so; prev_r=$sr; prev_b=$sb
  [ "$mo" -gt "$peak_ours" ] && peak_ours=$mo
done
avg() { local s=0 x; for x in "$@"; do s=$((s + x)); done; echo $((s / $#)); }
go=$(avg "${growth_o[@]}"); gr=$(avg "${growth_r[@]}"); gb=$(avg "${growth_b[@]}")

# Restores of the latest and the first generation beside the zip of the same image and the server's restore
# from it: the median of three runs each, wall seconds and CPU seconds (user + system).
"$bin/zipctl" --quiet --password bench-password zip img.zip img >/dev/null
first_id=$("$bin/backupctl" -r ours list --json | grep -o '"short_id":"[0-9a-f]*"' | head -1 | cut -d'"' -f4)
# timed COMMAND...: "WALL CPU KIB" of one run, after removing the restores' targets
timed() {
  rm -rf "$work/target" "$work/live"; sync
  /usr/bin/time -f '%e %U %S %M' -o "$work/t" "$@" >/dev/null 2>"$work/err" || { cat "$work/err"; exit 1; }
  read -r e u s m < "$work/t"; echo "$e $(echo "$u + $s" | bc) $m"
}
# median3 COMMAND...: timed's figures of the run with the median wall time of three
median3() {
  local runs=() i
  for i in 1 2 3; do runs+=("$(timed "$@")"); done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}
read -r t_ours c_ours m_ours < <(median3 "$bin/backupctl" -r ours restore latest "$work/target")
cmp -s img/LEDGER.tbl "$work/target/LEDGER.tbl" || { echo "restored file differs"; exit 1; }
read -r t_first c_first _ < <(median3 "$bin/backupctl" -r ours restore "$first_id" "$work/target")
read -r t_zip c_zip _ < <(median3 "$bin/zipctl" --quiet --password bench-password unzip img.zip "$work/target")
# The operator's restore, into the database: the zip extracted, then the server's restore from the extracted
# image (what the window does), against a generation restored through the server's restore the same way.
echo pw > dbpw
restore_zip="'$bin/zipctl' --quiet --password bench-password unzip img.zip '$work/target' && '$bin/dbadmin' exec '$work/target/bench.add' DBSYS pw \"EXECUTE PROCEDURE sp_RestoreDatabase('$work/target/bench.add','pw','$work/live/bench.add', NULL)\""
restore_ours="'$bin/backupctl' -r ours restore latest --into-database '$work/live/bench.add' --db-password-file dbpw"
# The two take turns, seven runs each, so that a change in the machine's load falls on both alike: timed's
# figures of each one's median run, ours first.
in_turn() {
  local a=() b=() i
  for i in 1 2 3 4 5 6 7; do a+=("$(timed sh -c "$1")"); b+=("$(timed sh -c "$2")"); done
  printf '%s\n' "${a[@]}" | sort -n | sed -n 4p; printf '%s\n' "${b[@]}" | sort -n | sed -n 4p
}
{ read -r t_dbours c_dbours _; read -r t_dbzip c_dbzip _; } < <(in_turn "$restore_ours" "$restore_zip")
read -r t_server c_server _ < <(median3 "$bin/dbadmin" exec img/bench.add DBSYS pw "EXECUTE PROCEDURE sp_RestoreDatabase('$work/img/bench.add','pw','$work/live/bench.add', NULL )")
read -r t_check _ < <(measure "$bin/backupctl" -r ours check --read-data)
[ "$m_ours" -gt "$peak_ours" ] && peak_ours=$m_ours

echo
printf 'one full compressed copy (night 0 in ours): %s MB; the zip of the image: %s MB\n' "$(mb "$first")" "$(mb "$(size img.zip)")"
printf 'average growth per night: ours %s MB (%.2f%% of a full copy), restic %s MB (%.0fx ours), borg %s MB (%.0fx ours)\n' \
  "$(mb "$go")" "$(echo "100 * $go / $first" | bc -l)" "$(mb "$gr")" "$(echo "$gr / $go" | bc -l)" "$(mb "$gb")" "$(echo "$gb / $go" | bc -l)"
printf '%-44s %8s %8s\n' restore "wall s" "CPU s"
printf '%-44s %8s %8s\n' "backupctl, latest generation, into a folder" "$t_ours" "$c_ours" \
  "backupctl, first generation, into a folder" "$t_first" "$c_first" \
  "zipctl unzip of the image's zip" "$t_zip" "$c_zip" \
  "backupctl, latest generation, into the database" "$t_dbours" "$c_dbours" \
  "zip extracted, then the server's restore" "$t_dbzip" "$c_dbzip" \
  "the server's restore alone, from the image" "$t_server" "$c_server"
printf 'latest generation against the zip: into a folder %.2fx wall (%.2fx CPU), into the database %.2fx wall (%.2fx CPU)\n' \
  "$(echo "$t_ours / $t_zip" | bc -l)" "$(echo "$c_ours / $c_zip" | bc -l)" \
  "$(echo "$t_dbours / $t_dbzip" | bc -l)" "$(echo "$c_dbours / $c_dbzip" | bc -l)"
printf 'check --read-data %ss; peak memory of ours: %d MiB\n' "$t_check" $((peak_ours / 1024))
