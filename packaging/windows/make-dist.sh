#!/usr/bin/env bash
# Makes the Windows deliverable from the programs scripts/build-windows built: in DIST,
# qxbooter-VERSION-windows-x64.zip (a folder of that name) and qxbooter-VERSION-setup-x64.exe
# (an NSIS installer, installer.nsi), each holding the stripped qxbooter.exe and qxbooter-cli.exe,
# README.txt, LICENSE.txt and THIRD-PARTY-NOTICES.txt. VERSION is the CMake project's.
#
#   make-dist.sh PROGRAMS QTBASE_SOURCE QTBASE_VERSION SERIALPORT_VERSION DIST
set -euo pipefail
(($# == 5)) || { sed -n '2,7p' "$0" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
programs=$1 qtbase=$2 qtbaseVersion=$3 serialPortVersion=$4 dist=$5

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$programs/CMakeCache.txt")
[[ -n $version ]] || { echo "no project version in $programs/CMakeCache.txt" >&2; exit 1; }
[[ -f $qtbase/src/3rdparty/freetype/qt_attribution.json ]] ||
    { echo "Qt's source is not in $qtbase: the notices come from it" >&2; exit 1; }
name=qxbooter-$version-windows-x64
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
work=$(mktemp -d "$dist/.stage.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/$name
mkdir "$stage"

# Only these two: qxsim and the demo are not for Windows users.
for program in qxbooter qxbooter-cli; do
    x86_64-w64-mingw32-strip -o "$stage/$program.exe" "$programs/$program.exe"
done
crlf() { sed 's/\r*$/\r/'; }  # Notepad's line ends
sed "s/@QX_VERSION@/$version/g" "$here/README.txt.in" | crlf >"$stage/README.txt"
crlf <"$top/LICENSE" >"$stage/LICENSE.txt"
python3 "$here/notices.py" "$qtbase" "$qtbaseVersion" "$serialPortVersion" \
    "$stage/THIRD-PARTY-NOTICES.txt"

# Each written beside its final name and then moved there: a failed run leaves the last good one.
(cd "$work" && zip -q -X -r "$work/$name.zip" "$name")
makensis -V2 -NOCD -DVERSION="$version" -DSTAGE="$stage" -DICON="$here/qxbooter.ico" \
    -DOUTFILE="$work/qxbooter-$version-setup-x64.exe" "$here/installer.nsi"
mv -f "$work/$name.zip" "$work/qxbooter-$version-setup-x64.exe" "$dist/"
ls -l "$dist/$name.zip" "$dist/qxbooter-$version-setup-x64.exe"
