#!/bin/bash
# Builds a real OpenSSL FIPS provider (fips.so plus its fipsmodule.cnf) for the
# fips-check tests, from the Debian source package of the installed OpenSSL.
#
#   build-fips-provider.sh <output directory>
#
# Idempotent: a finished build leaves <output directory>/stamp and is reused
# as long as the installed libssl3 version is unchanged. The Debian archive
# keeps only the current releases of a suite, so when the source of the
# installed version is gone the closest other release of the same upstream
# series (3.0.x) is used; the FIPS provider interface is stable within it and
# the module only checks its own integrity when it is loaded.
#
# As root it adds deb-src entries when none exist, refreshes the package
# index and installs dpkg-dev when missing; otherwise these must be in place.
# Environment:
#   FIPS_BUILD_JOBS           parallel make jobs (default: nproc)
#   FIPS_OPENSSL_SRC_VERSION  use this Debian source version of openssl
set -euo pipefail

fail() {
    echo "FIPS provider build FAILED: $*" >&2
    exit 1
}

trap 'fail "unexpected error in line $LINENO${log:+ (see $log)}"' ERR

[ $# -eq 1 ] || fail "usage: $0 <output directory>"
out=$1
log=
mkdir -p "$out"
out=$(cd "$out" && pwd)
log=$out/build.log

# One build at a time for a given output directory.
exec 9>"$out/.lock"
flock 9

installed=$(dpkg-query -W -f='${Version}' libssl3 2>/dev/null) ||
    fail "cannot read the version of the installed libssl3 package"
upstream=${installed#*:}
upstream=${upstream%%-*}
series=$(echo "$upstream" | cut -d. -f1,2)
stamp_want="libssl3=$installed script=$(sha256sum "$0" | cut -c1-16)"

if [ -f "$out/stamp" ] && [ -f "$out/provider/fips.so" ] &&
    [ -f "$out/provider/fipsmodule.cnf" ] &&
    [ "$(head -n1 "$out/stamp")" = "$stamp_want" ]; then
    echo "FIPS provider already built: $(tail -n1 "$out/stamp")"
    exit 0
fi
rm -f "$out/stamp"
: >"$log"
start=$(date +%s)

source_versions() {
    { apt-cache showsrc openssl 2>/dev/null || true; } | awk '/^Package: openssl$/ {p=1} /^Package:/ && $2!="openssl" {p=0} p && /^Version:/ {print $2}' | sort -u
}

if [ "$(id -u)" -eq 0 ]; then
    # Add deb-src twins of the binary entries unless some exist, and refresh
    # the index so that the versions below are the ones the archive serves.
    if ! grep -rqsE '^(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d; then
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
                >/etc/apt/sources.list.d/fips-check-deb-src.sources
        elif [ -f /etc/apt/sources.list ]; then
            grep -E '^deb[[:space:]]' /etc/apt/sources.list | sed -e 's/^deb/deb-src/' \
                >/etc/apt/sources.list.d/fips-check-deb-src.list
        else
            fail "no Debian package source is configured (/etc/apt/sources.list.d/debian.sources)"
        fi
        echo "Added deb-src entries for the openssl source package"
    fi
    apt-get update >>"$log" 2>&1 || fail "apt-get update failed (see $log)"
fi
versions=$(source_versions)
[ -n "$versions" ] || fail "the package archive offers no source of openssl; as root this" \
    "script adds deb-src entries and runs apt-get update (see $log)"

pick=${FIPS_OPENSSL_SRC_VERSION:-}
if [ -z "$pick" ]; then
    if echo "$versions" | grep -qxF "$installed"; then
        pick=$installed
    else
        # Closest newer release of the same series, else the newest older one.
        newer= older=
        for v in $versions; do
            u=${v#*:}
            u=${u%%-*}
            case "$u" in "$series".*) ;; *) continue ;; esac
            if dpkg --compare-versions "$v" gt "$installed"; then
                if [ -z "$newer" ] || dpkg --compare-versions "$v" lt "$newer"; then newer=$v; fi
            else
                if [ -z "$older" ] || dpkg --compare-versions "$v" gt "$older"; then older=$v; fi
            fi
        done
        pick=${newer:-$older}
        [ -n "$pick" ] || fail "no openssl source of the $series series in the archive (offered: $(echo $versions))"
        echo "NOTE: the source of the installed openssl $installed is no longer in the archive;" \
            "using $pick of the same series"
    fi
fi
echo "Building the FIPS provider from the Debian source of openssl $pick"

if ! command -v dpkg-source >/dev/null; then
    [ "$(id -u)" -eq 0 ] || fail "dpkg-source is missing (package dpkg-dev); install it or run as root"
    apt-get install -y --no-install-recommends dpkg-dev >>"$log" 2>&1 ||
        fail "cannot install dpkg-dev (see $log)"
fi
for tool in perl make cc; do
    command -v $tool >/dev/null || fail "$tool is missing"
done

dl=$out/download
mkdir -p "$dl"
upick=${pick#*:}
dsc=$dl/openssl_${upick}.dsc
if [ ! -f "$dsc" ]; then
    (cd "$dl" && apt-get source --download-only "openssl=$pick") >>"$log" 2>&1 ||
        fail "cannot download the source of openssl $pick (see $log)"
fi

src=$out/openssl-src
rm -rf "$src"
# apt has checked the files against the signed archive index already.
dpkg-source --no-check --no-copy -x "$dsc" "$src" >>"$log" 2>&1 ||
    fail "cannot unpack $dsc (see $log)"

jobs=${FIPS_BUILD_JOBS:-$(nproc)}
(
    cd "$src"
    ./config enable-fips no-tests
    make -j"$jobs" build_generated
    make -j"$jobs" providers/fips.so
) >>"$log" 2>&1 || {
    tail -n 30 "$log" >&2
    fail "compiling providers/fips.so failed (see $log)"
}

mkdir -p "$out/provider"
install -m 0755 "$src/providers/fips.so" "$out/provider/fips.so"
# Install with the system's openssl program, i.e. the libcrypto that the
# tests load the module into.
/usr/bin/openssl fipsinstall -module "$out/provider/fips.so" \
    -out "$out/provider/fipsmodule.cnf" >>"$log" 2>&1 || {
    tail -n 30 "$log" >&2
    fail "openssl fipsinstall refused the module (see $log)"
}
rm -rf "$src"

end=$(date +%s)
printf '%s\nsource=%s seconds=%s\n' "$stamp_want" "$pick" $((end - start)) >"$out/stamp"
echo "FIPS provider ready in $out/provider ($((end - start)) s)"
