#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the
# benchmarks need, on Debian 12 (bookworm) for x86-64. Does nothing when
# everything is already present.
set -euo pipefail

DEV=(
  zlib1g-dev libminizip-dev libtiff-dev libjpeg-dev libpng-dev
  libmp3lame-dev libmp3lame0 libfreetype-dev libsqlite3-dev
  unixodbc-dev unixodbc libsqliteodbc libcurl4-openssl-dev nettle-dev
  libcups2-dev libpoppler-private-dev libespeak-ng-dev espeak-ng-data
  libgtest-dev libgmock-dev libbenchmark-dev libgmime-3.0-dev libglib2.0-dev
)
# g++-multilib only serves the header check of the host records' 32-bit
# layout (compiled with -fsyntax-only; nothing 32-bit is linked or run).
TOOLCHAIN=(
  g++ g++-multilib clang-14 libclang-rt-14-dev cmake make pkgconf
)
TOOLS=(
  libtiff-tools poppler-utils qpdf pngcheck sfftobmp sox libsox-fmt-all lame mpg123
  ghostscript lighttpd cups-ipp-utils cups-client dbus-daemon fonts-dejavu-core fonts-liberation2
  espeak-ng python3 python3-aiosmtpd file binutils unzip curl sqlite3
  e2fsprogs  # chattr: a database file that root cannot write, in the fault tests
  faketime   # a queue worker whose clock is ahead of the others, in the queue tests
  util-linux  # flock: the CGI front-end scripts remove an upload when its run has ended
  python3-pil  # Pillow: photos with an EXIF orientation, and its upright reading of pictures, in the tests
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${DEV[@]}" "${TOOLCHAIN[@]}" "${TOOLS[@]}"; do
  # dpkg-query answers "install ok installed" only for a fully installed package
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qx "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
