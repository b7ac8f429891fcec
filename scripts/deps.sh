# Sourced by the scripts: installs the Debian packages that are missing, and only those.
qx_need() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building and testing needs (libudev-dev: the port list's notices of devices added or
# removed; the package's dependency scan picks up the runtime library; python3-jsonschema: the
# record's lines checked against their JSON Schema; systemd for systemd-analyze, which checks the
# station's unit; bash-completion and zsh, which load the completion files).
QX_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-serialport-dev libgtest-dev
    libudev-dev qt6-qpa-plugins fonts-dejavu-core python3-jsonschema systemd bash-completion zsh)

# What scripts/bench needs besides: perf, to count the system calls of an idle search.
QX_BENCH_PACKAGES=(linux-perf)

# What the demo needs besides, where there is no display: a virtual X server to run in.
QX_DEMO_PACKAGES=(xvfb xauth)

# What scripts/package needs besides: man pages from --help, CPack's dependency scan
# (dpkg-shlibdeps, file) and the checks scripts/test runs on the package (the file association
# with the MIME database's tools and gio; the station's unit with systemd-analyze).
QX_PACKAGE_PACKAGES=(help2man dpkg-dev file lintian desktop-file-utils appstream shared-mime-info
    libglib2.0-bin systemd)

# What scripts/test-windows needs: the mingw-w64 cross compiler, Wine to run its programs (with
# fonts-wine, the fonts Windows has, so that its windows look as there, and fontconfig's fc-scan
# to name them), GoogleTest's sources (/usr/src/googletest) to build with that compiler, and a
# virtual X server for the windows of the full programs; for the deliverable zip and NSIS's
# makensis, and icoutils' wrestool to check the programs' resources.
QX_WINDOWS_PACKAGES=(cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 fonts-wine fontconfig
    googletest xvfb zip nsis icoutils)

# What scripts/build-windows needs besides to build Qt for Windows from Debian's source: the
# source tools (apt-get source, dpkg-source), Qt's host tools (moc, rcc, uic), its host CMake
# packages (Qt6HostInfo, in qt6-base-dev) and its scripts.
QX_WINDOWS_QT_PACKAGES=(dpkg-dev gcc qt6-base-dev qt6-base-dev-tools perl python3 xz-utils patch)
