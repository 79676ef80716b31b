#!/usr/bin/env bash
# Builds the .deb with CPack and lists it: the programs, the man pages, the units and computed dependencies.
set -euo pipefail
build="$1"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/*.deb)
dpkg-deb -c "$deb" > "$out/contents"
for f in ./usr/bin/backuptool ./usr/bin/dbadmin ./usr/bin/zipctl ./usr/share/man/man1/zipctl.1.gz \
         ./usr/lib/systemd/system/backuptool-auto-backup.timer ./usr/share/applications/backuptool.desktop \
         ./usr/bin/dbserverd ./usr/lib/systemd/system/dbserverd.service ./usr/share/man/man1/dbserverd.1.gz; do
  grep -q " $f\$" "$out/contents" || { echo "missing from the package: $f"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libzip libqt6widgets6 libsqlite3 libisal libqt6svg6; do
  [[ "$depends" == *"$lib"* ]] || { echo "Depends lacks $lib: $depends"; exit 1; }
done
# What a Debian reviewer looks at: stripped programs, gzipped man pages, copyright and changelog, a real
# maintainer and description; lintian finds nothing to complain of.
for f in ./usr/share/man/man1/backuptool.1.gz ./usr/share/doc/backuptool/copyright ./usr/share/doc/backuptool/changelog.gz \
         ./usr/lib/systemd/system/backuptool-notify@.service; do
  grep -q " $f\$" "$out/contents" || { echo "missing from the package: $f"; exit 1; }
done
if command -v lintian >/dev/null; then
  complaints=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -E '^[EW]: ' || true)
  [ -z "$complaints" ] || { echo "lintian:"; echo "$complaints"; exit 1; }
fi
echo "$(basename "$deb"): $(wc -l < "$out/contents") entries; Depends: $depends"
