#!/usr/bin/env bash
# Usage: tests/package/run.sh <repo-root>
# The Debian package as a user gets it: builds it (scripts/package), installs
# it with apt-get, checks what it installed (files, dependencies found by
# dpkg-shlibdeps), validates the installed desktop entry and AppStream
# metadata, runs lintian on the .deb (errors fail, warnings are listed), and
# starts the installed tws-sim and tapewell-gui under Xvfb to check that the
# window comes up connected, with the WM_CLASS the desktop entry names
# (window.sh). The package is removed again at the end, whatever failed.
# Needs root or sudo (apt-get). Logs go to <repo-root>/build/package-logs.
set -euo pipefail
# No run reads or writes the user's settings file: a settings folder of its own.
dg_config_home="$(mktemp -d)"
export XDG_CONFIG_HOME="$dg_config_home"
trap 'rm -rf "$dg_config_home"' EXIT
root="$(cd "${1:?usage: $0 <repo-root>}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
cd "$root"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

failures=()
# fail CHECK MESSAGE: records a failed check and goes on with the others.
fail() { echo "package: FAIL ($1): $2"; failures+=("$1"); }

logs="$root/build/package-logs"
mkdir -p "$logs"
# scripts/package names the package on its last line; the rest (the build,
# CPack) stays on the screen for when it fails.
scripts/package 2>&1 | tee "$logs/package.log"
deb="$(tail -n 1 "$logs/package.log")"
echo "package: built $deb"

remove_package() {
  echo "package: removing depthglass"
  $SUDO apt-get remove -y -qq depthglass >/dev/null || echo "package: FAIL: apt-get remove depthglass"
}
trap 'remove_package; rm -rf "$dg_config_home"' EXIT
# --reinstall: a copy left behind by an interrupted run must not stand in for
# the package just built.
$SUDO apt-get install -y -qq --reinstall "$root/$deb" >/dev/null ||
  { echo "package: FAIL (install): apt-get install $deb"; exit 1; }

# --- what it installed ---------------------------------------------------------
desktop=/usr/share/applications/com.corvanta.tapewell.desktop
metainfo=/usr/share/metainfo/com.corvanta.tapewell.metainfo.xml
expected=(
  /usr/bin/tapewell-gui /usr/bin/tapewell-cli /usr/bin/tws-sim
  "$desktop" "$metainfo"
  /usr/share/icons/hicolor/32x32/apps/com.corvanta.tapewell.png
  /usr/share/icons/hicolor/128x128/apps/com.corvanta.tapewell.png
  /usr/share/icons/hicolor/256x256/apps/com.corvanta.tapewell.png
  /usr/share/man/man1/tapewell-gui.1.gz /usr/share/man/man1/tapewell-cli.1.gz
  /usr/share/man/man1/tws-sim.1.gz
  /usr/share/doc/depthglass/copyright /usr/share/doc/depthglass/changelog.gz
)
for path in "${expected[@]}"; do
  dpkg -S "$path" >/dev/null 2>&1 || fail "files" "$path is not installed by the package"
done
for program in tapewell-gui tapewell-cli tws-sim; do
  [ "$(man -w "$program" 2>/dev/null)" = "/usr/share/man/man1/$program.1.gz" ] ||
    fail "man" "man -w $program does not find the installed page"
done
# Only dpkg-shlibdeps would name these: the package lists no dependency by hand.
depends="$(dpkg-query -W -f='${Depends}' depthglass)"
for library in libgtk-3-0 libwebkit2gtk-4.1-0 libc6; do
  [[ "$depends" == *"$library"* ]] || fail "depends" "Depends lacks $library: $depends"
done

# --- validators ----------------------------------------------------------------
echo "package: desktop-file-validate"
desktop-file-validate "$desktop" || fail "desktop-file-validate" "the installed desktop entry is not valid"
echo "package: appstreamcli validate --no-net"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli" "the installed AppStream metadata is not valid"
echo "package: lintian (errors fail; warnings are listed)"
lintian --allow-root --fail-on error "$root/$deb" || fail "lintian" "lintian reports errors on $deb"

# --- the installed programs under a virtual display --------------------------------
wm_class="$(sed -n 's/^StartupWMClass=//p' "$desktop")"
[ -n "$wm_class" ] || fail "desktop" "the desktop entry has no StartupWMClass"
echo "package: the installed window under Xvfb (StartupWMClass=$wm_class)"
xvfb-run -a -s "-screen 0 1280x800x24" "$here/window.sh" "$logs" "$wm_class" ||
  fail "window" "the installed window check failed (logs in $logs)"

if [ ${#failures[@]} -ne 0 ]; then
  echo "package: failed checks: ${failures[*]}"
  exit 1
fi
echo "package: all checks passed"
