#!/usr/bin/env python3
"""Writes the third-party notices of the Windows programs, which link Qt and its bundled
libraries in statically: for each library its version, licence and licence text as the Qt source
tree records them (qt_attribution.json), then where the sources and our patches are and how to
relink, then the LGPL-3 and the GPL-3 it adds to.

    notices.py QTBASE_SOURCE QTBASE_VERSION SERIALPORT_VERSION OUT
"""
import json
import os
import sys

# What qtbase compiles into the programs from src/3rdparty (the rest is left out by the
# configure line or by the platform).
BUNDLED = ["freetype", "harfbuzz-ng", "pcre2", "zlib", "libpng", "double-conversion", "tinycbor",
           "md4c", "easing", "sha3", "blake2", "md4", "md5", "rfc6234", "icc"]
# Licence texts a LicenseFile only points to.
EXTRA = {"freetype": ["docs/FTL.TXT"]}
LICENCES = "/usr/share/common-licenses"


def attributions(folder):
    with open(os.path.join(folder, "qt_attribution.json"), encoding="utf-8") as f:
        data = json.loads(f.read(), strict=False)  # some hold raw tabs in their copyright lines
    return data if isinstance(data, list) else [data]


def main(qtbase, qtbaseVersion, serialportVersion, out):
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    # The patches of the libraries shipped (the wine-input-poll one is for a test build only).
    patches = sorted(p for p in os.listdir(os.path.join(top, "cmake", "qt-windows"))
                     if p.endswith(".patch") and "wine-input-poll" not in p)
    lines = [
        "QX Booter for Windows: third-party notices",
        "",
        "qxbooter.exe and qxbooter-cli.exe contain, linked in statically, the libraries below.",
        "QX Booter itself is under the MIT licence (LICENSE.txt).",
        "",
        "Qt " + qtbaseVersion.split("+")[0] + " (Qt Core, Qt Gui, Qt Widgets, the Windows platform plugin)",
        "and Qt SerialPort " + serialportVersion + ", copyright The Qt Company Ltd. and other contributors,",
        "are used under the GNU Lesser General Public License version 3 (LGPL-3.0-only), whose",
        "text is at the end of this file together with the GNU General Public License version 3",
        "that it supplements.",
        "",
        "Where the sources are",
        "- Qt Base: Debian's source package qt6-base, version " + qtbaseVersion + " (apt-get source",
        "  qt6-base=" + qtbaseVersion + "), which holds the libraries listed below in src/3rdparty.",
        "- Qt SerialPort: qtserialport-everywhere-src " + serialportVersion + ", as Debian's source package",
        "  qt6-serialport or the Qt Project's archive.",
        "- The changes we make to Qt Base and Qt SerialPort before building them, each saying",
        "  why, are in QX Booter's source, folder cmake/qt-windows:",
    ] + ["    " + p for p in patches] + [
        "- QX Booter's own source, with the script that builds Qt and these programs",
        "  (scripts/build-windows, its configure line included), is published with each release.",
        "",
        "How to relink with a Qt of your own",
        "Change Qt's sources as you wish and run scripts/build-windows of QX Booter's source on a",
        "Linux machine with mingw-w64: it builds Qt with the same configure line into its cache",
        "(~/.cache/qxbooter/qt-windows-*), then the programs, and links them to that Qt. To use a",
        "Qt built otherwise, configure QX Booter with that Qt's bin/qt-cmake and the toolchain",
        "file cmake/mingw-w64.cmake (as scripts/build-windows does) and build the targets",
        "qxbooter and qxbooter-cli.",
        "",
    ]
    for name in BUNDLED:
        folder = os.path.join(qtbase, "src", "3rdparty", name)
        for index, entry in enumerate(attributions(folder)):
            title = entry.get("Name", name)
            version = entry.get("Version")
            lines += ["=" * 78, title + (" " + version if version else ""),
                      "Licence: " + entry.get("License", "see below")]
            if entry.get("Copyright"):
                lines += ["Copyright:"] + ["  " + c.strip() for c in entry["Copyright"].splitlines()]
            files = entry.get("LicenseFile") or []
            files = [files] if isinstance(files, str) else list(files)
            if index == 0:
                files += EXTRA.get(name, [])
            for licence in files:
                with open(os.path.join(folder, licence), encoding="utf-8", errors="replace") as f:
                    lines += ["", f.read().rstrip()]
            lines.append("")
    for title, file in (("GNU Lesser General Public License version 3", "LGPL-3"),
                        ("GNU General Public License version 3", "GPL-3")):
        with open(os.path.join(LICENCES, file), encoding="utf-8") as f:
            lines += ["=" * 78, title, "", f.read().rstrip(), ""]
    with open(out, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip())
    main(*sys.argv[1:])
