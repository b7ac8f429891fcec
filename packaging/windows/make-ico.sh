#!/usr/bin/env bash
# Writes qxbooter.ico beside this script from the icon's PNG sizes (16 to 256), for the Windows
# programs' resources. The result is committed; run this again only after packaging/make-icon.py
# has changed the drawing. Needs icotool (Debian: icoutils).
set -euo pipefail
cd "$(dirname "$0")/.."
# 16 to 128 as bitmaps, which every shell draws; 256 as PNG, as Explorer expects it.
icotool -c -o windows/qxbooter.ico icons/qxbooter-16.png qxbooter.png icons/qxbooter-48.png \
    icons/qxbooter-64.png icons/qxbooter-128.png -r icons/qxbooter-256.png
