#!/usr/bin/env bash
# Checks a built package (scripts/test runs it on what scripts/package made):
#   the validators: lintian (no errors or warnings), desktop-file-validate, appstreamcli;
#   the file association: with the package's MIME type and desktop entry, QX.hex opens with
#   the program;
#   the installed tree: unpacked into a scratch root, its programs run from there (no display
#   needed for --version), the man page shows the options and the exit codes, and the
#   installed qxbooter-cli programs the installed qxsim with the sample firmware, whose
#   memories must then hold exactly the samples.
#
#   packaging/test-package.sh build-package/qxbooter_3.0.0_amd64.deb
set -euo pipefail
deb=$(realpath "$1")
source=$(realpath "$(dirname "$0")/..")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qxbooter-package.XXXXXX")
sim=
cleanup() {
    [[ -z $sim ]] || kill "$sim" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "package check: $*" >&2
    exit 1
}

echo "-- lintian" >&2
lintianRoot=()
[[ $(id -u) -ne 0 ]] || ! lintian --help 2>&1 | grep -q -- --allow-root || lintianRoot=(--allow-root)
status=0
out=$(lintian "${lintianRoot[@]}" --fail-on error,warning "$deb" 2>&1) || status=$?
grep -v '^running with root privileges' <<<"$out" >&2 || true
((status == 0)) || fail "lintian found errors or warnings"

root=$scratch/root
dpkg -x "$deb" "$root"
echo "-- desktop-file-validate, appstreamcli" >&2
desktop-file-validate "$root"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml >&2
appstreamcli validate-tree --no-net "$root" >&2

bin=$root/usr/bin
echo "-- the file association" >&2
# The system's MIME database and application list with the package's, built as the triggers of
# shared-mime-info and desktop-file-utils build them on installation.
share=$scratch/share
mkdir -p "$share/mime/packages" "$share/applications"
cp "$root"/usr/share/mime/packages/*.xml "$share/mime/packages/"
cp "$root"/usr/share/applications/*.desktop "$share/applications/"
XDG_DATA_DIRS=$share update-mime-database "$share/mime"  # on its path: no note
update-desktop-database "$share/applications"
desktop() {
    env LC_ALL=C PATH="$bin:$PATH" XDG_DATA_HOME="$scratch/home" XDG_DATA_DIRS="$share:/usr/share" \
        "$@"
}
type=$(desktop gio info -a standard::content-type "$source/samples/QX.hex" |
    sed -n 's/^ *standard::content-type: //p')
grep -q "^MimeType=\(.*;\)\?$type;" "$share/applications/qxbooter.desktop" ||
    fail "QX.hex is $type, which the desktop entry does not open"
opener=$(desktop gio mime "$type" | sed -n '1s/^Default application for .*: //p')
[[ $opener == qxbooter.desktop ]] || fail "QX.hex ($type) opens with '$opener'"
echo "QX.hex is $type and opens with $opener" >&2
grep -q '^Exec=qxbooter %f$' "$share/applications/qxbooter.desktop" ||
    fail "the desktop entry does not pass the file it opens"

echo "-- the installed programs" >&2
version=$(dpkg-deb -f "$deb" Version)
for program in qxbooter qxbooter-cli qxsim; do
    # The desktop program answers --version before it looks for a display.
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/$program" --version) ||
        fail "$program --version failed"
    [[ $out == "$program "* && $version == "${out#"$program "}"* ]] ||
        fail "$program --version says '$out'; the package is version $version"
done

page=$(MANWIDTH=100 man -l "$root/usr/share/man/man1/qxbooter-cli.1.gz" 2>&1)
for text in "--port" "--search-timeout" "EXIT STATUS" "Instrument not found" "dialout"; do
    grep -q -F -- "$text" <<<"$page" || fail "man qxbooter-cli lacks '$text'"
done
for program in qxbooter qxsim; do
    MANWIDTH=100 man -l "$root/usr/share/man/man1/$program.1.gz" 2>&1 | grep -q 'EXIT STATUS' ||
        fail "man $program lacks its exit status"
done

# A download between the installed programs, from a folder holding the sample firmware under
# its default names.
work=$scratch/work
mkdir "$work"
cp "$source/samples/QX.hex" "$source/samples/QX.eep" "$work/"
cd "$work"
"$bin/qxsim" --exit-after-download --flash-out flash.bin --eeprom-out eeprom.bin --format bin \
    >qxsim.out 2>qxsim.err &
sim=$!
for _ in $(seq 100); do
    [[ -s qxsim.out ]] && break
    kill -0 "$sim" 2>/dev/null || fail "qxsim did not start: $(cat qxsim.err)"
    sleep 0.05
done
device=$(head -n 1 qxsim.out)
[[ $device == /dev/* ]] || fail "qxsim printed no terminal"
result=$(timeout 60 "$bin/qxbooter-cli" -p "$device" -y 2>cli.err) ||
    fail "qxbooter-cli failed ($?): $(cat cli.err)"
[[ $result == "Version 3.0 Programmed" ]] || fail "qxbooter-cli said '$result'"
for _ in $(seq 100); do
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$sim" 2>/dev/null && fail "qxsim did not end after the download"
status=0
wait "$sim" || status=$?
sim=
((status == 0)) || fail "qxsim ended with status $status: $(cat qxsim.err)"

# The flash is the sample image; the EEPROM too, but for the marker word 1 the download puts
# in its bytes 2 and 3.
fixtures=$source/tests/download/fixtures
cmp flash.bin "$fixtures/QX.hex.bin" || fail "qxsim's flash differs from samples/QX.hex"
cp "$fixtures/QX.eep.bin" expected.eep.bin
printf '\001\000' | dd of=expected.eep.bin bs=1 seek=2 conv=notrunc status=none
cmp eeprom.bin expected.eep.bin || fail "qxsim's EEPROM differs from samples/QX.eep"
echo "package check: $(basename "$deb") passed" >&2
