#!/usr/bin/env bash
# Cross-builds the libraries the Windows executables link (OpenSSL, zlib, libzip, expat,
# pugixml, libxlsxwriter for the test fixtures, GoogleTest) from Debian's own source packages
# of the versions the Linux build uses. Each library is built once into its own cache folder,
# named by its version, and reused by later runs. Prints the install folders, ';'-separated.
#   TARNWICK_WINDOWS_DEPS_CACHE  cache root (default ~/.cache/tarnwick-windows-deps)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TRIPLE=x86_64-w64-mingw32
JOBS=${TARNWICK_JOBS:-2}
CACHE=${TARNWICK_WINDOWS_DEPS_CACHE:-$HOME/.cache/tarnwick-windows-deps}/$TRIPLE-gcc$($TRIPLE-g++-posix -dumpfullversion)
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake
# Bump when the way a library is built changes: every library is built again.
RECIPE=2

log() { echo "[windows-deps] $*" >&2; }

src_version() {
  local v
  v=$(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1)
  if [ -z "$v" ]; then
    echo "no source package for $1: scripts/install-deps.sh adds the deb-src entry for bookworm" >&2
    exit 1
  fi
  echo "$v"
}

# The folder of one library version; "done" marks a finished build.
lib_dir() { echo "$CACHE/$1-$(echo "$2" | tr ':~+' '___')-r$RECIPE"; }

# Unpacks a Debian source package (with Debian's patches applied) into $work/src.
unpack() { # package version work
  mkdir -p "$3/download"
  (cd "$3/download" && apt-get source --download-only -qq "$1=$2" >/dev/null 2>&1 \
     && dpkg-source --no-check -x ./*.dsc "$3/src" >/dev/null)
}

cmake_build() { # name source-dir prefix cmake-args...
  local name=$1 dir=$2 prefix=$3; shift 3
  cmake -S "$dir" -B "$prefix.work/build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$prefix.work/build" -j"$JOBS"
  cmake --install "$prefix.work/build"
}

PREFIXES=()
build() { # name version builder
  local name=$1 version=$2 prefix
  prefix=$(lib_dir "$name" "$version")
  PREFIXES+=("$prefix")
  [ -f "$prefix/done" ] && return 0
  log "$name $version -> $prefix"
  rm -rf "$prefix" "$prefix.work"
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix.work"
  if ! ("$3" "$name" "$version" "$prefix" >"$prefix.work/log" 2>&1); then
    log "building $name failed; last lines of $prefix.work/log:"
    tail -30 "$prefix.work/log" >&2
    exit 1
  fi
  rm -rf "$prefix.work"
  touch "$prefix/done"
}

build_zlib() { # Debian's source drops the Windows makefiles; the library is a handful of C files.
  unpack zlib "$2" "$3.work"
  local z=$3.work/src
  mkdir -p "$3.work/obj"
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
           inftrees trees uncompr zutil; do
    $TRIPLE-gcc-posix -O2 -c "$z/$c.c" -o "$3.work/obj/$c.o"
  done
  $TRIPLE-gcc-ar-posix rcs "$3/lib/libz.a" "$3.work"/obj/*.o
  cp "$z/zlib.h" "$z/zconf.h" "$3/include/"
}

build_expat() {
  unpack expat "$2" "$3.work"
  # Debian's fixes test "#if XML_DTD == 1", as its autotools build defines it; the CMake build
  # defines it empty unless given the value.
  sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/; s/^#cmakedefine XML_NS$/#cmakedefine XML_NS 1/' \
    "$3.work/src/expat/expat_config.h.cmake"
  cmake_build expat "$3.work/src/expat" "$3" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF
}

build_pugixml() {
  unpack pugixml "$2" "$3.work"
  cmake_build pugixml "$3.work/src" "$3" -DPUGIXML_BUILD_TESTS=OFF
}

build_libzip() {
  unpack libzip "$2" "$3.work"
  cmake_build libzip "$3.work/src" "$3" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF \
    -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DZLIB_LIBRARY="$ZLIB_PREFIX/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="$ZLIB_PREFIX/include"
}

build_libxlsxwriter() {
  unpack libxlsxwriter "$2" "$3.work"
  cmake_build libxlsxwriter "$3.work/src" "$3" -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF \
    -DUSE_STATIC_MSVC_RUNTIME=OFF -DZLIB_LIBRARY="$ZLIB_PREFIX/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="$ZLIB_PREFIX/include"
}

build_googletest() {
  cmake_build googletest /usr/src/googletest "$3" -Dgtest_disable_pthreads=OFF
}

build_openssl() { # static libcrypto and libssl only
  unpack openssl "$2" "$3.work"
  cd "$3.work/src"
  ./Configure mingw64 no-shared no-tests no-module --prefix="$3" --libdir=lib \
    --cross-compile-prefix=$TRIPLE-
  make -j"$JOBS" build_libs
  make install_dev
}

build zlib "$(src_version zlib)" build_zlib
ZLIB_PREFIX=${PREFIXES[0]}
build openssl "$(src_version openssl)" build_openssl
build expat "$(src_version expat)" build_expat
build pugixml "$(src_version pugixml)" build_pugixml
build libzip "$(src_version libzip)" build_libzip
build libxlsxwriter "$(src_version libxlsxwriter)" build_libxlsxwriter
build googletest "$(dpkg-query -W -f='${Version}' googletest)" build_googletest

# Header-only parts come from the Debian packages the Linux build uses; linking the folders
# (not /usr/include itself) keeps Linux system headers out of the cross build.
headers=$CACHE/debian-headers
mkdir -p "$headers/include"
ln -sfn /usr/include/boost "$headers/include/boost"
ln -sfn /usr/include/nlohmann "$headers/include/nlohmann"
PREFIXES+=("$headers")

(IFS=';'; echo "${PREFIXES[*]}")
