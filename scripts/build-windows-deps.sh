#!/usr/bin/env bash
# Cross-builds the libraries the Windows executables link (OpenSSL, zlib, libzip, expat,
# pugixml, GoogleTest) from Debian's own source packages, once, into a cache folder keyed by
# the package versions and this script, and prints that folder. Later runs reuse it.
#   TARNWICK_WINDOWS_DEPS_CACHE  cache root (default ~/.cache/tarnwick-windows-deps)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE_ROOT=${TARNWICK_WINDOWS_DEPS_CACHE:-$HOME/.cache/tarnwick-windows-deps}
TRIPLE=x86_64-w64-mingw32
JOBS=${TARNWICK_JOBS:-2}
SOURCES=(openssl zlib libzip expat pugixml)

log() { echo "[windows-deps] $*" >&2; }

src_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1
}

versions=""
for s in "${SOURCES[@]}"; do
  v=$(src_version "$s")
  if [ -z "$v" ]; then
    echo "no source package for $s: scripts/install-deps.sh adds the deb-src entry for bookworm" >&2
    exit 1
  fi
  versions+="$s=$v;"
done
versions+="googletest=$(dpkg-query -W -f='${Version}' googletest);"
versions+="gcc=$($TRIPLE-g++-posix -dumpfullversion);"
# Bump RECIPE when the way the libraries are built changes.
RECIPE=1
key=$(echo "recipe=$RECIPE;$versions" | sha256sum | cut -c1-16)
DIR=$CACHE_ROOT/$key
PREFIX=$DIR/prefix
if [ -f "$DIR/done" ]; then
  echo "$PREFIX"
  exit 0
fi

log "building into $DIR ($versions)"
rm -rf "$DIR"
mkdir -p "$DIR/src" "$DIR/build" "$PREFIX/include" "$PREFIX/lib"
echo "$versions" > "$DIR/versions"
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake

cd "$DIR/src"
for s in "${SOURCES[@]}"; do
  apt-get source --download-only -qq "$s=$(src_version "$s")" >/dev/null
done
for dsc in *.dsc; do
  dpkg-source --no-check -x "$dsc" >/dev/null
done
srcdir() { find "$DIR/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1; }

cmake_dep() { # name source-dir cmake-args...
  local name=$1 dir=$2; shift 2
  log "$name"
  cmake -S "$dir" -B "$DIR/build/$name" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DTARNWICK_WINDOWS_DEPS="$PREFIX" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@" >"$DIR/build/$name.log" 2>&1
  cmake --build "$DIR/build/$name" -j"$JOBS" >>"$DIR/build/$name.log" 2>&1
  cmake --install "$DIR/build/$name" >>"$DIR/build/$name.log" 2>&1
}

# zlib: Debian's source drops the Windows makefiles; the library is a handful of C files.
log zlib
z=$(srcdir zlib)
mkdir -p "$DIR/build/zlib"
(
  cd "$DIR/build/zlib"
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
           inftrees trees uncompr zutil; do
    $TRIPLE-gcc-posix -O2 -c "$z/$c.c" -o "$c.o"
  done
  $TRIPLE-gcc-ar-posix rcs "$PREFIX/lib/libz.a" ./*.o
) >"$DIR/build/zlib.log" 2>&1
cp "$z/zlib.h" "$z/zconf.h" "$PREFIX/include/"

# Debian's fixes test "#if XML_DTD == 1", as its autotools build defines it; the CMake build
# defines it empty unless told the value.
e=$(srcdir expat)/expat
sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/; s/^#cmakedefine XML_NS$/#cmakedefine XML_NS 1/' "$e/expat_config.h.cmake"
cmake_dep expat "$e" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
  -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF
cmake_dep pugixml "$(srcdir pugixml)" -DPUGIXML_BUILD_TESTS=OFF
cmake_dep libzip "$(srcdir libzip)" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
  -DBUILD_DOC=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
  -DENABLE_ZSTD=OFF -DZLIB_LIBRARY="$PREFIX/lib/libz.a" -DZLIB_INCLUDE_DIR="$PREFIX/include"
cmake_dep googletest /usr/src/googletest -Dgtest_disable_pthreads=OFF

# OpenSSL: static libcrypto and libssl only.
log "openssl (the long one)"
o=$(srcdir openssl)
(
  cd "$o"
  ./Configure mingw64 no-shared no-tests no-docs no-apps no-module --prefix="$PREFIX" \
    --libdir=lib --cross-compile-prefix=$TRIPLE- >"$DIR/build/openssl.log" 2>&1
  make -j"$JOBS" build_libs >>"$DIR/build/openssl.log" 2>&1
  make install_dev >>"$DIR/build/openssl.log" 2>&1
)

# Header-only parts come from the Debian packages the Linux build uses; linking the folders
# (not /usr/include itself) keeps Linux system headers out of the cross build.
ln -sfn /usr/include/boost "$PREFIX/include/boost"
ln -sfn /usr/include/nlohmann "$PREFIX/include/nlohmann"

touch "$DIR/done"
log "done"
echo "$PREFIX"
