#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the
# benchmarks need. Does nothing when everything is already present.
set -euo pipefail

I386_DEV=(
  zlib1g-dev:i386 libminizip-dev:i386 libtiff-dev:i386 libjpeg-dev:i386
  libpng-dev:i386 libmp3lame-dev:i386 libmp3lame0:i386 libfreetype-dev:i386
  libsqlite3-dev:i386 unixodbc-dev:i386 unixodbc:i386 libsqliteodbc:i386
  libcurl4-openssl-dev:i386 nettle-dev:i386 libcups2-dev:i386
  libpoppler-cpp-dev:i386 libespeak-ng-dev:i386 espeak-ng-data:i386
  libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386
  libgmime-3.0-dev:i386 libglib2.0-dev:i386
)
TOOLCHAIN=(
  g++-multilib gcc-multilib lib32asan8 lib32ubsan1 clang-14 libclang-rt-14-dev
  cmake make pkgconf qemu-user-static
)
TOOLS=(
  libtiff-tools poppler-utils qpdf pngcheck sfftobmp sox libsox-fmt-all lame mpg123
  ghostscript lighttpd cups-ipp-utils cups-client fonts-dejavu-core fonts-liberation2
  espeak-ng python3 python3-aiosmtpd file binutils unzip
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi
for p in "${I386_DEV[@]}" "${TOOLCHAIN[@]}" "${TOOLS[@]}"; do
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

# Some kernels (sandboxes among them) cannot run 32-bit x86 programs. There
# the programs run under qemu's user-mode emulator, registered with binfmt_misc
# so that every 32-bit program (tests, the host, the CGI programs) starts as usual.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'int main(void){return 0;}' > "$probe/p.c"
gcc -m32 "$probe/p.c" -o "$probe/p" 2>/dev/null
if ! "$probe/p" 2>/dev/null; then
  bm=/proc/sys/fs/binfmt_misc
  [ -e "$bm/register" ] || $SUDO mount -t binfmt_misc binfmt_misc "$bm"
  if [ ! -e "$bm/qemu-i386" ]; then
    echo "install-deps: registering qemu-i386 for 32-bit programs"
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
      | $SUDO tee "$bm/register" >/dev/null
  fi
  "$probe/p" || { echo "install-deps: cannot run 32-bit programs" >&2; exit 1; }
fi
