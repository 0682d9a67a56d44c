#!/usr/bin/env bash
# Installs the Debian packages that `test_package.py --out-dir DIR` made, checks the installed
# programs, runs the package's autopkgtest suite (debian/tests/control: the end-to-end table and
# the replacement of outputs against /usr/bin/quorvel, the distributed suite against
# /usr/bin/quorvel-dask) on this machine, autopkgtest's null testbed, and removes the
# packages again. Changes the system: needs root or sudo, and refuses to run where quorvel is
# installed already.
#
# Usage: tests/package/install_and_test.sh DIR
set -euo pipefail
out_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
if installed quorvel; then
  echo "install_and_test: quorvel is installed already; remove it first (dpkg -r quorvel)" >&2
  exit 1
fi
scratch=$(mktemp -d -t quorvel-autopkgtest-XXXXXX)
# Whatever fails, the system is left without quorvel, as it was found.
trap 'rm -rf "$scratch"; if installed quorvel; then $sudo dpkg --purge quorvel-dask quorvel-dbgsym quorvel; fi' EXIT

version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
architecture=$(dpkg --print-architecture)
echo "== install quorvel $version ($architecture) and its debug symbols"
$sudo dpkg -i "$out_dir/quorvel_${version}_$architecture.deb" \
              "$out_dir/quorvel-dbgsym_${version}_$architecture.deb"
[ "$(command -v quorvel)" = /usr/bin/quorvel ]
[ "$(printf ' four  five\tsix \n' | quorvel)" = "$(printf 'four\nfive\nsix')" ]
[ "$(man -w quorvel)" = /usr/share/man/man1/quorvel.1.gz ]
build_id=$(readelf -n /usr/bin/quorvel | sed -n 's/.*Build ID: //p')
[ -f "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ]

echo "== install quorvel-dask $version (all)"
# Its dependencies (python3-distributed, python3-tqdm) come from Debian's archive, installed by
# scripts/install-deps.
$sudo dpkg -i "$out_dir/quorvel-dask_${version}_all.deb"
[ "$(command -v quorvel-dask)" = /usr/bin/quorvel-dask ]
quorvel-dask --help | grep -q _SUCCESS
[ "$(man -w quorvel-dask)" = /usr/share/man/man1/quorvel-dask.1.gz ]

echo "== autopkgtest (null testbed) against the installed program"
# The tests run in a copy of the sources: the files that git knows or would add.
/usr/bin/python3 "$source_dir/tests/package/debian_build.py" copy-sources "$source_dir" "$scratch/sources"
autopkgtest --no-built-binaries "$scratch/sources/" -- null

echo "== remove"
$sudo dpkg --purge quorvel-dask quorvel-dbgsym quorvel
if installed quorvel || installed quorvel-dask || [ -e /usr/bin/quorvel-dask ] || \
   [ -e /usr/lib/python3/dist-packages/quorvel_dask ] || \
   [ -e /usr/bin/quorvel ] || [ -e /usr/share/doc/quorvel ] || \
   [ -e "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ]; then
  echo "install_and_test: quorvel is not removed completely" >&2
  exit 1
fi
echo "installed, tested and removed quorvel and quorvel-dask $version"
