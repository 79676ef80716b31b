#!/usr/bin/env bash
# The remote server on loopback against the local server: a backup of the benchmark database (as in
# bench/dbserver.sh) made locally, through dbserverd into a folder of the server, and through dbserverd into
# a folder of the client (the image streamed back); then 50 sessions at once running small calls, with the
# server's peak memory. Prints figures; it is not a test.
# Usage: bench/remote.sh [rows] [sessions]   (needs a built tree: ./setup.sh)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$here/build/bin"
rows="${1:-420000}"
sessions="${2:-50}"
work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
mkdir -p srv/COMPANY srv/BACKUP desk

db=srv/COMPANY/bench/bench.add
"$bin/dbadmin" create-dictionary $db pw
for table in LEDGER JOURNAL; do
  "$bin/dbadmin" create-table $db DBSYS pw $table "ID:INTEGER,ACCOUNT:CHAR(12),TEXT:CHAR(60),AMOUNT:INTEGER,REF:TEXT" PRIMARY:ID:unique BY_ACCOUNT:ACCOUNT
  sqlite3 srv/COMPANY/bench/$table.tbl "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
    INSERT INTO $table SELECT i, printf('%012d', abs(random()) % 50000), printf('%-60s', 'Invoice ' || i || ' for customer ' || (i % 977)),
    abs(random()) % 1000000, hex(randomblob(8)) FROM n;"
done
"$bin/dbadmin" create-dictionary srv/COMPANY/small/small.add pw
"$bin/dbadmin" create-table srv/COMPANY/small/small.add DBSYS pw CUSTOMER "ID:INTEGER,NAME:CHAR(20)" PRIMARY:ID:unique
printf '1,Alpha\n2,Beta\n3,Gamma\n' > rows.csv
"$bin/dbadmin" load srv/COMPANY/small/small.add DBSYS pw CUSTOMER rows.csv
sync
size=$(du -cb srv/COMPANY/bench/* | tail -1 | cut -f1)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fingerprint=$("$bin/dbserverd" init --config cfg/dbserverd.conf --listen 127.0.0.1:$port \
  --root COMPANY=srv/COMPANY --root BACKUP=srv/BACKUP)
echo bench-secret > account.pw
"$bin/dbserverd" user add --config cfg/dbserverd.conf bench --password-file account.pw >/dev/null
"$bin/dbserverd" --config cfg/dbserverd.conf 2>server.log &
server=$!
for _ in $(seq 100); do grep -q listening server.log 2>/dev/null && break; sleep 0.05; done
export BACKUPTOOL_SERVERS="$work/servers.ini"
"$bin/dbadmin" server-add //127.0.0.1:$port --account bench --password-file account.pw --trust "$fingerprint" >/dev/null
remote="\\\\127.0.0.1:$port\\COMPANY"

# Each run starts with the earlier runs' writes on the disk, so that none pays for another's flush.
seconds() { local start end; sync; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); echo "$end - $start" | bc; }
median() { printf "%s\n" "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
backup() { "$bin/dbadmin" exec "$1" DBSYS pw "EXECUTE PROCEDURE sp_BackupDatabase('$2', NULL )"; }

local_times=(); server_times=(); client_times=()
for run in 1 2 3 4 5; do
  rm -rf img srv/BACKUP/img desk/img
  local_times+=("$(seconds backup $db img)")
  server_times+=("$(seconds backup "$remote\\bench\\bench.add" "\\\\127.0.0.1:$port\\BACKUP\\img")")
  client_times+=("$(seconds backup "$remote\\bench\\bench.add" desk/img)")
done
"$bin/dbadmin" verify-image desk/img/bench.add >/dev/null
l=$(median "${local_times[@]}"); s=$(median "${server_times[@]}"); c=$(median "${client_times[@]}")
printf 'database: %d bytes in %d files; median of 5 runs; load average %s\n' "$size" "$(ls srv/COMPANY/bench | wc -l)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %8s %10s\n' backup seconds "x local"
printf '%-44s %8.2f %10.2f\n' "local server, into a local folder" "$l" 1
printf '%-44s %8.2f %10.2f\n' "dbserverd on loopback, into a server folder" "$s" "$(echo "$s / $l" | bc -l)"
printf '%-44s %8.2f %10.2f\n' "dbserverd on loopback, into a client folder" "$c" "$(echo "$c / $l" | bc -l)"

# Many sessions at once: each client logs in, opens the small company and reads its table, again and again.
before=$(grep VmRSS /proc/$server/status | awk '{print $2}')
start=$(date +%s.%N)
for s in $(seq "$sessions"); do
  (for _ in $(seq 10); do "$bin/dbadmin" dump "$remote\\small\\small.add" DBSYS pw >/dev/null || echo failed; done) > "load.$s" &
done
wait $(jobs -p | grep -v "^$server\$") 2>/dev/null || true
end=$(date +%s.%N)
failed=$(cat load.* | grep -c failed || true)
peak=$(grep VmHWM /proc/$server/status | awk '{print $2}')
printf '\n%d sessions at once, 10 calls each: %d calls in %.2f s, %d failed\n' "$sessions" $((sessions * 10)) \
  "$(echo "$end - $start" | bc)" "$failed"
printf 'server memory: %d KiB before the load, peak %d KiB\n' "$before" "$peak"
"$bin/dbadmin" server-status //127.0.0.1:$port | sed -n 3,4p
