#!/usr/bin/env bash
# The operator's side-by-side run, every row in one go: zipctl against 7-Zip (7z a -mx=5 -mem=AES256, 7z x,
# 7z t), and the server's backup and restore against cp -r + sync, on data made here: a five-table image of
# about 120 MB of realistic rows made through the server, and one table of about 1.5 GB.
# Each figure is the median of three runs, ours and the peer's alternating, with the spread (min-max).
# Usage: bench/compare.sh [SET_MB [TABLE_MB]]   (needs a built tree: ./setup.sh)
#   bench/compare.sh 30 200 is a quick run on smaller data.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$here/build/bin"
set_mb="${1:-120}"
table_mb="${2:-1500}"
work="$(mktemp -d "${BENCH_DIR:-/var/tmp}/compare.XXXXXX")"
[ -n "${BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
cd "$work"
pw=KESTA7946

# ---- the data: a company database through the server, its backup image, and one large table
make_database() { # FOLDER ROWS TABLES...
  local d=$1 rows=$2; shift 2
  "$bin/dbadmin" create-dictionary "$d/bench.add" pw >/dev/null
  local t
  for t in "$@"; do
    case $t in
      CUSTOMER) "$bin/dbadmin" create-table "$d/bench.add" DBSYS pw CUSTOMER \
        "ID:INTEGER,NAME:CHAR(40),STREET:CHAR(40),CITY:CHAR(24),PHONE:CHAR(16),BALANCE:INTEGER,SINCE:DATE" PRIMARY:ID:unique BY_NAME:NAME
        fill "$d" CUSTOMER "SELECT i, printf('%-40s', 'Customer ' || (abs(random()) % 90000) || ' Oy'),
          printf('%-40s', (abs(random()) % 200) || ' Main Street'), printf('%-24s', 'City ' || (abs(random()) % 300)),
          printf('+358 %09d', abs(random()) % 1000000000), abs(random()) % 10000000, date('2000-01-01', '+' || (i % 9000) || ' days')";;
      INVOICE) "$bin/dbadmin" create-table "$d/bench.add" DBSYS pw INVOICE \
        "ID:INTEGER,CUSTOMER:INTEGER,DATE:DATE,DUE:DATE,AMOUNT:INTEGER,VAT:INTEGER,TEXT:CHAR(60),PAID:INTEGER" PRIMARY:ID:unique BY_CUSTOMER:CUSTOMER
        fill "$d" INVOICE "SELECT i, abs(random()) % $rows, date('2015-01-01', '+' || (i % 3000) || ' days'),
          date('2015-01-31', '+' || (i % 3000) || ' days'), abs(random()) % 1000000, abs(random()) % 240000,
          printf('%-60s', 'Invoice ' || i || ' for order ' || (abs(random()) % 100000)), i % 2";;
      LEDGER) "$bin/dbadmin" create-table "$d/bench.add" DBSYS pw LEDGER \
        "ID:INTEGER,ACCOUNT:CHAR(12),DATE:DATE,AMOUNT:INTEGER,TEXT:CHAR(60),REF:CHAR(16)" PRIMARY:ID:unique BY_ACCOUNT:ACCOUNT
        fill "$d" LEDGER "SELECT i, printf('%012d', abs(random()) % 5000), date('2015-01-01', '+' || (i % 3000) || ' days'),
          abs(random()) % 1000000 - 500000, printf('%-60s', 'Entry ' || i || ' voucher ' || (abs(random()) % 100000)), hex(randomblob(8))";;
      STOCK) "$bin/dbadmin" create-table "$d/bench.add" DBSYS pw STOCK \
        "ID:INTEGER,CODE:CHAR(16),NAME:CHAR(40),QUANTITY:INTEGER,PRICE:INTEGER,SHELF:CHAR(8)" PRIMARY:ID:unique BY_CODE:CODE
        fill "$d" STOCK "SELECT i, printf('ITEM-%010d', i), printf('%-40s', 'Article ' || (abs(random()) % 50000) || ' size ' || (i % 40)),
          abs(random()) % 10000, abs(random()) % 100000, printf('%s-%03d', char(65 + i % 26), i % 1000)";;
      JOURNAL) "$bin/dbadmin" create-table "$d/bench.add" DBSYS pw JOURNAL \
        "ID:INTEGER,VOUCHER:INTEGER,DATE:DATE,DEBIT:CHAR(12),CREDIT:CHAR(12),AMOUNT:INTEGER,MEMO:CHAR(50)" PRIMARY:ID:unique BY_VOUCHER:VOUCHER
        fill "$d" JOURNAL "SELECT i, i / 3, date('2015-01-01', '+' || (i % 3000) || ' days'), printf('%012d', abs(random()) % 3000),
          printf('%012d', abs(random()) % 3000), abs(random()) % 1000000, printf('%-50s', 'Journal line ' || (i % 3) || ' of voucher ' || (i / 3))";;
    esac
  done
}
fill() { sqlite3 "$1/$2.tbl" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows) INSERT INTO $2 $3 FROM n;"; }
# The server's procedures: a backup of the database into FOLDER, and a restore of the image into live/.
backup() { echo "EXECUTE PROCEDURE sp_BackupDatabase('$work/$1', NULL)"; }
restore_cmd=("$bin/dbadmin" exec "$work/set/bench.add" DBSYS pw
             "EXECUTE PROCEDURE sp_RestoreDatabase('$work/set/bench.add','pw','$work/live/bench.add', NULL)")

echo "making the data: a five-table database of about $set_mb MB and one table of about $table_mb MB ..." >&2
make_database db $((set_mb * 1300)) CUSTOMER INVOICE LEDGER STOCK JOURNAL
"$bin/dbadmin" exec db/bench.add DBSYS pw "$(backup set)" >/dev/null
mkdir big
make_database big $((table_mb * 6300)) LEDGER
mkdir table && mv big/LEDGER.tbl table/ && rm -rf big
# The table's first 60 MiB: the same rows as a file the zip deflates whole, for the CPU per MB on both paths.
mkdir head && head -c $((60 << 20)) table/LEDGER.tbl > head/LEDGER.tbl
sync
mb() { du -sb "$1" | awk '{printf "%.0f", $1 / 1000000}'; }
printf 'data: the image %s (%s MB in %d files), the table %s (%s MB)\n\n' set "$(mb set)" "$(ls set | wc -l)" \
  table/LEDGER.tbl "$(mb table)"

# ---- measuring: run NAME PREPARE COMMAND... appends "wall cpu peak-KiB" to $work/runs/NAME
mkdir runs
run() {
  local name=$1 prepare=$2; shift 2
  eval "$prepare" >/dev/null 2>&1 || true
  /usr/bin/time -o "$work/t" -f '%e %U %S %M' "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/t" >> "runs/$name"
}
# Ours and the peer's, alternating, three times each.
pair() { # OURS PEER PREPARE_OURS PREPARE_PEER -- OUR COMMAND -- PEER COMMAND
  local ours=$1 peer=$2 p_ours=$3 p_peer=$4; shift 4
  local a=() b=() in_b=false x
  shift # --
  for x in "$@"; do
    if [ "$x" = "--" ]; then in_b=true; continue; fi
    if $in_b; then b+=("$x"); else a+=("$x"); fi
  done
  for _ in 1 2 3; do run "$ours" "$p_ours" "${a[@]}"; run "$peer" "$p_peer" "${b[@]}"; done
}
col() { awk -v c="$2" '{print $c}' "runs/$1" | sort -n; }
median() { col "$1" "${2:-1}" | sed -n 2p; }
spread() { printf '%s-%s' "$(col "$1" 1 | head -1)" "$(col "$1" 1 | tail -1)"; }
peak() { col "$1" 3 | tail -1 | awk '{printf "%.0f", $1 / 1024}'; }

zipctl=("$bin/zipctl" --quiet --password "$pw")
for data in set table; do
  pair "zip_$data" "7z_zip_$data" "rm -f ours.$data.zip" "rm -f 7z.$data.zip" -- \
    "${zipctl[@]}" zip "ours.$data.zip" "$data" -- 7z a -tzip -mx=5 -mem=AES256 "-p$pw" "7z.$data.zip" "./$data/."
  pair "test_$data" "7z_test_$data" true true -- "${zipctl[@]}" test "ours.$data.zip" -- 7z t "-p$pw" "7z.$data.zip"
  pair "unzip_$data" "7z_unzip_$data" "rm -rf x; mkdir x" "rm -rf x; mkdir x" -- \
    "${zipctl[@]}" unzip "ours.$data.zip" x -- 7z x -y "-p$pw" -ox "7z.$data.zip"
done
rm -rf x
for _ in 1 2 3; do run zip_head "rm -f ours.head.zip" "${zipctl[@]}" zip ours.head.zip head; done
pair backup cp_backup "rm -rf img" "rm -rf img" -- "$bin/dbadmin" exec db/bench.add DBSYS pw "$(backup img)" -- \
  sh -c "mkdir img && cp -r db/. img/ && sync"
pair restore_empty cp_restore_empty "rm -rf live" "rm -rf live" -- "${restore_cmd[@]}" -- \
  sh -c "mkdir live && cp -r set/. live/ && sync"
pair restore_live cp_restore_live '[ -d live ] || "${restore_cmd[@]}"' "" -- "${restore_cmd[@]}" -- \
  sh -c "cp -r set/. live/ && sync"

# ---- the table
ratio() { echo "$1 / $2" | bc -l; }
row() { # WHAT OURS PEER: ours and the peer's median seconds (spread), and how many times faster ours is
  printf '%-34s %7.2f s (%s) %8.2f s (%s) %7.2fx\n' "$1" "$(median "$2")" "$(spread "$2")" "$(median "$3")" \
    "$(spread "$3")" "$(ratio "$(median "$3")" "$(median "$2")")"
}
printf '%-34s %-22s %-24s %s\n' work "ours: median (min-max)" "peer: median (min-max)" "peer/ours"
for data in set table; do
  label=$([ $data = set ] && echo "the $(mb set) MB set" || echo "the $(mb table) MB table")
  row "zip, $label (7z a -mx=5)" "zip_$data" "7z_zip_$data"
  row "unzip, $label (7z x)" "unzip_$data" "7z_unzip_$data"
  row "test, $label (7z t)" "test_$data" "7z_test_$data"
done
cp_row() { # WHAT OURS PEER: ours against cp + sync, as a multiple of the peer's time
  printf '%-34s %7.2f s (%s) %8.2f s (%s) %7.2fx cp+sync\n' "$1" "$(median "$2")" "$(spread "$2")" \
    "$(median "$3")" "$(spread "$3")" "$(ratio "$(median "$2")" "$(median "$3")")"
}
cp_row "backup (cp -r + sync)" backup cp_backup
cp_row "restore, empty folder (cp + sync)" restore_empty cp_restore_empty
cp_row "restore, over live (cp + sync)" restore_live cp_restore_live

echo
for data in set table; do
  s_ours=$(stat -c %s "ours.$data.zip"); s_7z=$(stat -c %s "7z.$data.zip")
  printf 'zip size, %-6s ours %12d bytes, 7-Zip %12d bytes: %+.2f%%\n' "$data:" "$s_ours" "$s_7z" \
    "$(echo "100 * ($s_ours - $s_7z) / $s_7z" | bc -l)"
done
cpu_mb() { echo "$(median "$1" 2) / $(du -sb "$2" | cut -f1) * 1000000 * 1000" | bc -l; }
below=$(cpu_mb zip_head head); above=$(cpu_mb zip_table table)
printf 'zip CPU per MB of the same rows: deflated whole (the first 60 MiB) %.2f ms, in chunks (the table) %.2f ms (chunks/whole %.2f); the set %.2f ms\n' \
  "$below" "$above" "$(ratio "$above" "$below")" "$(cpu_mb zip_set set)"
printf 'peak memory (MiB, mapped pages included): zip %s / %s, unzip %s / %s, test %s / %s (set / table);\n' \
  "$(peak zip_set)" "$(peak zip_table)" "$(peak unzip_set)" "$(peak unzip_table)" "$(peak test_set)" "$(peak test_table)"
printf '  backup %s, restore %s, over live %s; 7-Zip zip %s / %s\n' "$(peak backup)" "$(peak restore_empty)" \
  "$(peak restore_live)" "$(peak 7z_zip_set)" "$(peak 7z_zip_table)"
printf 'CPU seconds (median): zip %s / %s, 7-Zip %s / %s; unzip %s / %s, 7-Zip %s / %s\n' \
  "$(median zip_set 2)" "$(median zip_table 2)" "$(median 7z_zip_set 2)" "$(median 7z_zip_table 2)" \
  "$(median unzip_set 2)" "$(median unzip_table 2)" "$(median 7z_unzip_set 2)" "$(median 7z_unzip_table 2)"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
