#!/usr/bin/env bash
# Checks the Debian package built from a build tree: unpacks it into a temporary root with
# dpkg -x, checks where its files lie and its declared dependencies, runs tandrevel-cli from there,
# and validates the desktop entry, the AppStream metadata and the user unit.
#
#   packaging/check-package.sh BUILD_DIR [PACKAGE.deb]
# Without a package, one is made from BUILD_DIR with cpack into a temporary folder.
set -euo pipefail
build=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Nothing here may touch the real user's folders.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"

failures=0
fail() {
    echo "check-package: $*" >&2
    failures=$((failures + 1))
}

if [ $# -ge 2 ]; then
    deb=$(readlink -f "$2")
else
    (cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log") ||
        { cat "$work/cpack.log" >&2; exit 1; }
    deb=$(ls "$work"/out/tandrevel_*.deb)
fi
echo "check-package: $(basename "$deb")"

version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-deb -f "$deb" Package)" = tandrevel ] || fail "the package is not named tandrevel"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6core6 libqt6widgets6 libcurl4 libssh2-1 libsqlite3-0 libpcre2 libacl1 qt6-qpa-plugins libqt6svg6; do
    case "$depends" in *"$library"*) ;; *) fail "Depends lacks $library: $depends" ;; esac
done

root=$work/root
dpkg -x "$deb" "$root"
libdir=$(cd "$root/usr/lib" && ls -d */tandrevel 2>/dev/null | head -1 || true)
[ -n "$libdir" ] || libdir=tandrevel
for path in usr/bin/tandrevel usr/bin/tandrevel-cli "usr/lib/$libdir/tandrevel" \
    "usr/lib/$libdir/tandrevel-cli" "usr/lib/$libdir/Languages/tdv-de.lng" \
    "usr/lib/$libdir/README.md" usr/share/man/man1/tandrevel-cli.1 \
    usr/share/bash-completion/completions/tandrevel-cli usr/share/applications/tandrevel.desktop \
    usr/share/icons/hicolor/scalable/apps/tandrevel.svg \
    usr/share/metainfo/org.example.tandrevel.metainfo.xml \
    usr/lib/systemd/user/tandrevel-daemon.service; do
    [ -e "$root/$path" ] || fail "missing /$path"
done
for program in tandrevel tandrevel-cli; do
    [ -x "$root/usr/bin/$program" ] || fail "/usr/bin/$program does not lead to a program"
done
if find "$root" -path "*/include/*" -o -name "*_tests" -o -name "*.a" | grep -q .; then
    fail "the package holds build or test files: $(find "$root" -path "*/include/*" -o -name "*_tests" -o -name "*.a" | head -3)"
fi

printed=$("$root/usr/bin/tandrevel-cli" --version 2>&1) || fail "tandrevel-cli --version failed: $printed"
case "$printed" in *"$version"*) ;; *) fail "tandrevel-cli --version says '$printed', the package is $version" ;; esac

desktop-file-validate "$root/usr/share/applications/tandrevel.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/org.example.tandrevel.metainfo.xml" ||
    fail "appstreamcli validate"
grep -q '^ExecStart=/usr/bin/tandrevel-cli daemon$' "$root/usr/lib/systemd/user/tandrevel-daemon.service" ||
    fail "the user unit does not start /usr/bin/tandrevel-cli daemon"
# systemd-analyze checks that the program and the man page exist on this machine; a copy of the
# unit that starts the unpacked program, with the unpacked man pages, lets it check the package.
mkdir -p "$work/unit"
sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$root/usr/lib/systemd/user/tandrevel-daemon.service" \
    >"$work/unit/tandrevel-daemon.service"
if ! verify=$(MANPATH="$root/usr/share/man" systemd-analyze --user verify "$work/unit/tandrevel-daemon.service" 2>&1) ||
    [ -n "$verify" ]; then
    fail "systemd-analyze verify: $verify"
fi

if [ "$failures" -ne 0 ]; then
    echo "check-package: $failures failures" >&2
    exit 1
fi
echo "check-package: $(basename "$deb") passed: files in place, tandrevel-cli $version runs, entry, metadata and unit valid"
