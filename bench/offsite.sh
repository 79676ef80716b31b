#!/usr/bin/env bash
# The copy rate of pack-sized files to each off-site target on 127.0.0.1 (sftp to sshd, WebDAV to rclone's
# server, S3 to the test S3 server): our transports (bench/offsite_copy) beside `rclone copy` of the same
# files to the same server, 4 transfers at a time for both. Then a real repository (backupctl's backup of
# those files) copied off-site: `backupctl copy` beside `rclone copy` of the repository's folder. Each figure
# is the median of three runs, ours and rclone's alternating, each after a sync. Not a test.
# Usage: bench/offsite.sh [FILES [MIB]]   (default 64 files of 16 MiB; needs ./setup.sh and a built tree)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
copy="$here/build/bin/offsite_copy"
backupctl="$here/build/bin/backupctl"
files=${1:-64}; mib=${2:-16}
work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.1; done; echo "no server on $1" >&2; exit 1; }

mkdir -p "$work/src"
for i in $(seq -w 1 "$files"); do head -c "$((mib << 20))" /dev/urandom > "$work/src/pack$i"; done
printf 'files: %d of %d MiB\n' "$files" "$mib"

# sshd with its own keys and config
ssh_port=$(port); mkdir -p "$work/ssh/files"
for k in host user; do ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/$k"; done
cp "$work/ssh/user.pub" "$work/ssh/authorized_keys"
echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1,2 "$work/ssh/host.pub")" > "$work/ssh/known_hosts"
cat > "$work/ssh/config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/ssh/host
AuthorizedKeysFile $work/ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $work/ssh/pid
Subsystem sftp internal-sftp
CONF
[ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd
/usr/sbin/sshd -D -e -f "$work/ssh/config" 2>"$work/ssh/log" & pids+=($!)
# rclone's WebDAV server
dav_port=$(port); mkdir -p "$work/dav"
rclone serve webdav "$work/dav" --addr "127.0.0.1:$dav_port" --user bench --pass benchpw --config /dev/null 2>"$work/dav.log" & pids+=($!)
# the S3 server
s3_port=$(port); mkdir -p "$work/s3"
node --openssl-legacy-provider "$here/tests/servers/node_modules/s3rver/bin/s3rver.js" -d "$work/s3" -a 127.0.0.1 \
  -p "$s3_port" --silent --configure-bucket bench >"$work/s3.log" 2>&1 & pids+=($!)
for p in "$ssh_port" "$dav_port" "$s3_port"; do wait_port "$p"; done

user=$(id -un)
( umask 077
  printf 'key_file = %s\nknown_hosts = %s\n' "$work/ssh/user" "$work/ssh/known_hosts" > "$work/sftp.cred"
  printf 'user = bench\npassword = benchpw\n' > "$work/dav.cred"
  printf 'endpoint = http://127.0.0.1:%s\naccess_key_id = S3RVER\nsecret_access_key = S3RVER\n' "$s3_port" > "$work/s3.cred" )
davpass=$(rclone obscure benchpw)

# timed COMMAND...: its seconds, after a sync that drains what earlier runs left the disk to write.
timed() {
  sync
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
# compare TARGET MIB OURS THEIRS: three runs of each, alternating, each into a fresh place on the server (the
# run's number is the functions' argument); the median's seconds and MiB/s, with the spread of the seconds.
compare() {
  local target=$1 mebibytes=$2 ours=() theirs=() run
  for run in 1 2 3; do
    ours+=("$(timed "$3" "$run")")
    theirs+=("$(timed "$4" "$run")")
    rm -rf "$work/ssh/files/"* "$work/dav/"* # room for the next run; the S3 server keeps its objects
  done
  summary() {
    local sorted
    sorted=$(printf '%s\n' "$@" | sort -g)
    printf '%7.2f %6.1f (%.2f-%.2f)' "$(sed -n 2p <<<"$sorted")" "$(echo "$mebibytes / $(sed -n 2p <<<"$sorted")" | bc -l)" \
      "$(head -1 <<<"$sorted")" "$(tail -1 <<<"$sorted")"
  }
  printf '%-8s %s   %s\n' "$target" "$(summary "${ours[@]}")" "$(summary "${theirs[@]}")"
}
rclone_copy() { # FROM REMOTE
  # (a CA bundle named in the environment breaks rclone's S3 client over plain http)
  env -u AWS_CA_BUNDLE rclone copy "$1" "$2" --transfers 4 --config /dev/null -q
}
rclone_sftp=":sftp,host=127.0.0.1,port=$ssh_port,user=$user,key_file=$work/ssh/user,known_hosts_file=$work/ssh/known_hosts:$work/ssh/files"
rclone_dav=":webdav,url='http://127.0.0.1:$dav_port',user=bench,pass=$davpass:"
rclone_s3=":s3,provider=Other,endpoint='http://127.0.0.1:$s3_port',access_key_id=S3RVER,secret_access_key=S3RVER:bench"
sftp_url="sftp://$user@127.0.0.1:$ssh_port$work/ssh/files"
dav_url="http://127.0.0.1:$dav_port"

ours_sftp() { "$copy" "$sftp_url/ours$1" "$work/src" --credentials-file "$work/sftp.cred"; }
ours_dav() { "$copy" "$dav_url/ours$1" "$work/src" --credentials-file "$work/dav.cred"; }
ours_s3() { "$copy" "s3://bench/ours$1" "$work/src" --credentials-file "$work/s3.cred"; }
rclone_sftp_files() { rclone_copy "$work/src" "$rclone_sftp/rclone$1"; }
rclone_dav_files() { rclone_copy "$work/src" "${rclone_dav}rclone$1"; }
rclone_s3_files() { rclone_copy "$work/src" "$rclone_s3/rclone$1"; }

header='ours: s  MiB/s (min-max s)'
printf '\nmedians of 3 alternating runs\n%-8s %-29s %s\n' target "$header" "rclone copy: s  MiB/s (min-max s)"
compare sftp "$((files * mib))" ours_sftp rclone_sftp_files
compare webdav "$((files * mib))" ours_dav rclone_dav_files
compare s3 "$((files * mib))" ours_s3 rclone_s3_files

# A real repository: the same files backed up by backupctl (packs of 16 MiB, index, snapshot, key, config).
BACKUPCTL_PASSWORD=bench "$backupctl" -r "$work/repo" init >/dev/null
BACKUPCTL_PASSWORD=bench "$backupctl" -r "$work/repo" backup "$work/src" --tag bench >/dev/null
repo_mib=$(du -sm "$work/repo" | cut -f1)
# backupctl copy of the repository to a fresh target, without a journal from an earlier run.
backupctl_copy() { # URL CREDENTIALS
  XDG_CACHE_HOME="$(mktemp -d -p "$work")" BACKUPCTL_PASSWORD=bench "$backupctl" -r "$work/repo" copy --to "$1" \
    --quiet --credentials-file "$2"
}
repo_sftp() { backupctl_copy "$sftp_url/repo-ours$1" "$work/sftp.cred"; }
repo_dav() { backupctl_copy "$dav_url/repo-ours$1" "$work/dav.cred"; }
repo_s3() { backupctl_copy "s3://bench/repo-ours$1" "$work/s3.cred"; }
rclone_sftp_repo() { rclone_copy "$work/repo" "$rclone_sftp/repo-rclone$1"; }
rclone_dav_repo() { rclone_copy "$work/repo" "${rclone_dav}repo-rclone$1"; }
rclone_s3_repo() { rclone_copy "$work/repo" "$rclone_s3/repo-rclone$1"; }

printf '\nrepository: %d objects, %d MiB\n' "$(find "$work/repo" -type f | wc -l)" "$repo_mib"
printf '%-8s %-29s %s\n' target "backupctl copy: s  MiB/s (min-max s)" "rclone copy: s  MiB/s (min-max s)"
compare sftp "$repo_mib" repo_sftp rclone_sftp_repo
compare webdav "$repo_mib" repo_dav rclone_dav_repo
compare s3 "$repo_mib" repo_s3 rclone_s3_repo
