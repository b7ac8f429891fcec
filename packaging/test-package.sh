#!/usr/bin/env bash
# Checks the two built packages (scripts/test runs it on what scripts/package made):
#   the validators: lintian (no errors or warnings), desktop-file-validate, appstreamcli;
#   the split: qxbooter-cli needs no GUI library, neither in its Depends nor in what apt would
#   install with it on an empty system, nor in what its programs link, and installs alone;
#   qxbooter depends on it; no file is in both;
#   the file association: with the package's MIME type and desktop entry, QX.hex opens with
#   the program;
#   the installed tree: both unpacked into a scratch root, the programs run from there (no
#   display needed for -v and --version), the man pages show the options and the exit codes,
#   and the installed qxbooter-cli programs the installed qxsim with the installed sample
#   firmware, whose memories must then hold exactly the samples;
#   the bench: the station's unit passes systemd-analyze verify, and its command line, with the
#   installed program and an example-like conf, programs a qxsim unit and reports it; the
#   completion files load in bash and zsh.
#
#   packaging/test-package.sh build-package/qxbooter-cli_3.0.0_amd64.deb \
#       build-package/qxbooter_3.0.0_amd64.deb
set -euo pipefail
source=$(realpath "$(dirname "$0")/..")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qxbooter-package.XXXXXX")
sim=
station=
cleanup() {
    [[ -z $sim ]] || kill "$sim" 2>/dev/null || true
    [[ -z $station ]] || kill -KILL "$station" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "package check: $*" >&2
    exit 1
}

# Told apart by their names, in whatever order they come.
cli=
gui=
for deb in "$@"; do
    case $(dpkg-deb -f "$deb" Package) in
    qxbooter-cli) cli=$(realpath "$deb") ;;
    qxbooter) gui=$(realpath "$deb") ;;
    *) fail "$deb is neither qxbooter-cli nor qxbooter" ;;
    esac
done
[[ -n $cli && -n $gui ]] || fail "give both packages, qxbooter-cli and qxbooter"

echo "-- lintian" >&2
lintianRoot=()
[[ $(id -u) -ne 0 ]] || ! lintian --help 2>&1 | grep -q -- --allow-root || lintianRoot=(--allow-root)
status=0
out=$(lintian "${lintianRoot[@]}" --fail-on error,warning "$cli" "$gui" 2>&1) || status=$?
grep -v '^running with root privileges' <<<"$out" >&2 || true
((status == 0)) || fail "lintian found errors or warnings"

echo "-- the two packages" >&2
version=$(dpkg-deb -f "$cli" Version)
[[ $(dpkg-deb -f "$gui" Version) == "$version" ]] || fail "the packages' versions differ"
# What a display needs: Qt's GUI modules and platform plugins, X, Wayland and OpenGL.
guiLibraries='^(libqt6(gui|widgets|opengl)6|qt6-qpa-plugins|libx11-6|libxcb1|libwayland-client0|libgl1|libegl1|libopengl0)$'
cliDepends=$(dpkg-deb -f "$cli" Depends)
echo "qxbooter-cli Depends: $cliDepends" >&2
names=$(tr ',|' '\n\n' <<<"$cliDepends" | sed 's/(.*//; s/:.*//; s/ //g' | grep . | sort -u)
bad=$(grep -E "$guiLibraries" <<<"$names" || true)
[[ -z $bad ]] || fail "qxbooter-cli depends on $(echo $bad)"
grep -q -E "(^|, )qxbooter-cli \(= $version\)(,|$)" <<<"$(dpkg-deb -f "$gui" Depends)" ||
    fail "qxbooter does not depend on qxbooter-cli $version: $(dpkg-deb -f "$gui" Depends)"
# ... nor among what apt would install for it on a system that has nothing yet (apt only
# simulates, against an empty package status), where apt knows the archive. That is also the
# check that it installs alone.
if apt-cache show libc6 >/dev/null 2>&1; then
    : >"$scratch/status"
    simulate() {
        apt-get install --simulate --no-install-recommends -o Dir::State::status="$scratch/status" \
            "$@" >"$scratch/apt.out" 2>&1 || fail "$* does not install: $(tail -n 5 "$scratch/apt.out")"
        sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$scratch/apt.out"
    }
    installed=$(simulate "$cli")
    bad=$(grep -E "$guiLibraries" <<<"$installed" || true)
    [[ -z $bad ]] || fail "installing qxbooter-cli installs $(echo $bad)"
    echo "qxbooter-cli alone on an empty system: $(wc -l <<<"$installed") packages, none for a display;" \
        "with qxbooter: $(simulate "$cli" "$gui" | wc -l)" >&2
else
    echo "apt knows no archive here (no apt-get update): what it would install is not checked" >&2
fi
# No file in both: dpkg would refuse to install the second.
listFiles() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $NF}' | sort; }
both=$(comm -12 <(listFiles "$cli") <(listFiles "$gui"))
[[ -z $both ]] || fail "files in both packages: $both"
for file in ./usr/bin/qxbooter-cli ./usr/bin/qxsim ./usr/share/man/man1/qxsim.1.gz \
    ./usr/share/doc/qxbooter-cli/examples/QX.hex ./usr/share/doc/qxbooter-cli/examples/QX.eep \
    ./usr/share/doc/qxbooter-cli/qxbooter-record.schema.json; do
    listFiles "$cli" | grep -q -x -F "$file" || fail "qxbooter-cli lacks $file"
done
unit=./usr/lib/systemd/system/qxbooter-station@.service
for file in $unit ./usr/share/doc/qxbooter-cli/examples/station.conf \
    ./usr/share/doc/qxbooter-cli/examples/70-qxbooter.rules \
    ./usr/share/bash-completion/completions/qxbooter-cli \
    ./usr/share/bash-completion/completions/qxbooter ./usr/share/zsh/vendor-completions/_qxbooter; do
    listFiles "$cli" | grep -q -x -F "$file" || fail "qxbooter-cli lacks $file"
done
for file in ./usr/bin/qxbooter ./usr/share/applications/qxbooter.desktop; do
    listFiles "$gui" | grep -q -x -F "$file" || fail "qxbooter lacks $file"
done

root=$scratch/root
dpkg -x "$cli" "$root"
# The command line's programs link no GUI library.
for program in qxbooter-cli qxsim; do
    needed=$(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    ! grep -q -E '^libQt6(Gui|Widgets|OpenGL)|^libX|^libGL|^libEGL|^libwayland' <<<"$needed" ||
        fail "$program links $(echo $needed)"
done
dpkg -x "$gui" "$root"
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

echo "-- the icons" >&2
for size in 16 32 48 64 128 256; do
    icon=$root/usr/share/icons/hicolor/${size}x$size/apps/qxbooter.png
    [[ -f $icon ]] || fail "no ${size}x$size icon"
    file -b "$icon" | grep -q "^PNG image data, $size x $size," || fail "$icon is $(file -b "$icon")"
done

echo "-- the installed programs" >&2
for program in qxbooter qxbooter-cli qxsim; do
    for option in -v --version; do
        # The desktop program answers before it looks for a display.
        out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/$program" $option) ||
            fail "$program $option failed"
        [[ $out == "$program "* && $version == "${out#"$program "}"* ]] ||
            fail "$program $option says '$out'; the package is version $version"
    done
done

page=$(MANWIDTH=100 man -l "$root/usr/share/man/man1/qxbooter-cli.1.gz" 2>&1)
for text in "--port" "--search-timeout" "EXIT STATUS" "Instrument not found" "dialout" \
    "qxbooter-record.schema.json"; do
    grep -q -F -- "$text" <<<"$page" || fail "man qxbooter-cli lacks '$text'"
done
for program in qxbooter qxsim; do
    MANWIDTH=100 man -l "$root/usr/share/man/man1/$program.1.gz" 2>&1 | grep -q 'EXIT STATUS' ||
        fail "man $program lacks its exit status"
done
page=$(MANWIDTH=100 man -l "$root/usr/share/man/man1/qxsim.1.gz" 2>&1)
grep -q -F /usr/share/doc/qxbooter-cli/examples <<<"$page" || fail "man qxsim lacks the examples"
# The benchmark is the source tree's, not the package's.
! grep -q -i bench <<<"$page" || fail "man qxsim speaks of a benchmark the package lacks"

# A download between the installed programs, as the man page of qxsim shows it: from the
# installed examples, which are the samples, under their default names.
examples=$root/usr/share/doc/qxbooter-cli/examples
for file in QX.hex QX.eep qx.c; do
    cmp "$examples/$file" "$source/samples/$file" || fail "the installed $file is not the sample"
done
work=$scratch/work
mkdir "$work"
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
result=$(cd "$examples" && timeout 60 "$bin/qxbooter-cli" -p "$device" -y 2>"$work/cli.err") ||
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
echo "-- the bench: the station's service, the completion" >&2
# The unit as installed, with its man page where the package puts it; not enabled by anything.
MANPATH=$root/usr/share/man systemd-analyze verify "$root/${unit#./}" ||
    fail "systemd-analyze verify fails on the station's unit"
grep -q '^ExecStart=/bin/sh -c .* /usr/bin/qxbooter-cli --watch ' "$root/${unit#./}" ||
    fail "the station's unit does not run /usr/bin/qxbooter-cli --watch"
# Its command line as systemd runs it (a dollar is "$$" in a unit), with the installed program:
# a unit on a qxsim slot is programmed, reported and told as one line; a stop ends it with 0.
script=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)'\$/\1/p" "$root/${unit#./}")
script=${script//'$$'/'$'}
script=${script//\/usr\/bin\/qxbooter-cli/$bin/qxbooter-cli}
"$bin/qxsim" --exit-after-download >station-sim.out 2>station-sim.err &
sim=$!
for _ in $(seq 100); do
    [[ -s station-sim.out ]] && break
    sleep 0.05
done
device=$(head -n 1 station-sim.out)
[[ $device == /dev/* ]] || fail "qxsim printed no terminal"
env QX_PORTS="$device" QX_FIRMWARE="$examples" QX_REPORT="$work/station.jsonl" QX_OPTIONS= \
    /bin/sh -c "$script" >station.out 2>station.err &
station=$!
for _ in $(seq 600); do
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$sim" 2>/dev/null && fail "the station did not program qxsim: $(cat station.err)"
wait "$sim" || fail "qxsim under the station ended with $?: $(cat station-sim.err)"
sim=
for _ in $(seq 100); do
    grep -q -F "$device: " station.err && break
    sleep 0.1
done
kill -TERM "$station"
status=0
wait "$station" || status=$?
station=
((status == 0)) || fail "the station ended with $status: $(cat station.err)"
grep -q "^$device: Version 3\.0 Programmed in [0-9.]* s\$" station.err ||
    fail "the station did not tell the unit's line: $(cat station.err)"
[[ $(wc -l <station.jsonl) -eq 1 ]] && grep -q '"ok":true' station.jsonl ||
    fail "the station's report is not one programmed unit: $(cat station.jsonl)"
completions=$root/usr/share/bash-completion/completions
[[ $(bash -c "source '$completions/qxbooter-cli'; complete -p qxbooter-cli qxbooter") == \
    $'complete -F _qxbooter_cli qxbooter-cli\ncomplete -F _qxbooter qxbooter' ]] ||
    fail "the bash completion does not load"
[[ $(zsh -f -c "fpath=($root/usr/share/zsh/vendor-completions \$fpath); autoload -U compinit;
    compinit -u -d $scratch/zcompdump; print -r -- \$_comps[qxbooter-cli] \$_comps[qxbooter]") == \
    "_qxbooter _qxbooter" ]] || fail "the zsh completion does not load"
echo "package check: $(basename "$cli") and $(basename "$gui") passed" >&2
