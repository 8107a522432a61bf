#!/usr/bin/env bash
# Builds the .deb with CPack, unpacks it with dpkg -x, and checks what a user would get.
set -uo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A package folder of its own, so a parallel cpack run cannot meet this one.
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack did not make the package"; }
deb=$(ls "$work"/package/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no .deb in $work/package"

fields=$(dpkg-deb -f "$deb" Package Version Depends)
echo "$fields"
grep -q "^Package: velloro-host" <<<"$fields" || fail "package name"
grep -q "^Version: $version" <<<"$fields" || fail "package version"
# dpkg-shlibdeps found the libraries the programs link.
for lib in libssl3 libavcodec libxcb1 libc6 xdg-utils sensible-utils qt6-wayland; do
  grep -q "$lib" <<<"$fields" || fail "Depends lacks $lib"
done

root=$work/root
dpkg -x "$deb" "$root" || fail "dpkg -x"
for path in usr/bin/velloro-host usr/bin/velloro usr/share/applications/app.velloro.host.desktop \
  usr/share/icons/hicolor/48x48/apps/app.velloro.host.png \
  usr/share/icons/hicolor/scalable/apps/app.velloro.host.svg \
  usr/lib/systemd/user/velloro-host.service usr/share/man/man1/velloro-host.1.gz \
  usr/share/man/man1/velloro.1.gz usr/share/bash-completion/completions/velloro \
  usr/share/doc/velloro-host/copyright usr/share/doc/velloro-host/changelog.gz; do
  [ -e "$root/$path" ] || fail "missing /$path"
done

"$root/usr/bin/velloro-host" --help | grep -q -- "--headless" || fail "velloro-host --help"
[ "$("$root/usr/bin/velloro-host" --version)" = "velloro-host $version" ] || fail "velloro-host --version"
"$root/usr/bin/velloro" --help | grep -q "send-files" || fail "velloro --help"
[ "$("$root/usr/bin/velloro" --version)" = "velloro $version" ] || fail "velloro --version"
for page in velloro-host velloro; do
  file=$root/usr/share/man/man1/$page.1.gz
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES EXAMPLES "SEE ALSO"; do
    zcat "$file" | grep -q "^\.SH \"\?$section\"\?$" || fail "$page(1) has no $section"
  done
  # As lintian reads them: any warning of groff's is a fault of the page.
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page(1): $warnings"
done
zcat "$root/usr/share/man/man1/velloro-host.1.gz" | grep -q "defaults.json" || fail "velloro-host(1) FILES"

# The keys the terminal takes: --help, the man page and the README list the same ones.
here=$(cd "$(dirname "$0")" && pwd)
help_keys=$("$root/usr/bin/velloro-host" --help | sed -n 's/^  \([a-z]\)\( N\)\? .*/\1/p' | sort | tr -d '\n')
readme_keys=$(sed -n 's/^| `\([a-z]\)\( N\)\?` |.*/\1/p' "$here/../../../README.md" | sort | tr -d '\n')
[ -n "$help_keys" ] && [ "$help_keys" = "$readme_keys" ] ||
  fail "keys in --help ($help_keys) and README ($readme_keys) differ"

if command -v lintian >/dev/null; then
  # Root is fine here: the package is only read.
  tags=$(lintian --allow-root --tag-display-limit 0 "$deb" 2>&1 | grep -v "^running with root")
  [ -z "$tags" ] || fail "lintian: $tags"
fi

desktop-file-validate "$root/usr/share/applications/app.velloro.host.desktop" || fail "desktop entry"
unit=$root/usr/lib/systemd/user/velloro-host.service
grep -q "^ExecStart=/usr/bin/velloro-host --login$" "$unit" || fail "unit ExecStart: $(grep ExecStart "$unit")"
for line in PartOf=graphical-session.target After=graphical-session.target \
  WantedBy=graphical-session.target; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # Checked where it was unpacked: the unit names /usr/bin, which is not installed here.
  sed "s|/usr/bin/velloro-host|$root/usr/bin/velloro-host|" "$unit" >"$work/velloro-host.service"
  mkdir -m 700 "$work/run"
  XDG_RUNTIME_DIR=$work/run systemd-analyze verify --man=no --user "$work/velloro-host.service" ||
    fail "systemd-analyze verify"
fi
bash -n "$root/usr/share/bash-completion/completions/velloro" || fail "completion syntax"
