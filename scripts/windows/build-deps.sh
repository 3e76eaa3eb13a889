#!/usr/bin/env bash
# Builds the libraries the Windows edition needs and Debian does not ship for Windows, from Debian's own source
# packages, with Debian's mingw-w64 compilers, into one prefix:
#
#   ${NORDVELLA_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nordvella}/windows-deps-<hash>
#
# <hash> covers this script, its patches, the toolchain file, the Debian source versions and the versions of the
# compilers and host tools. The prefix appears only when every library has built (the stamp file is written last);
# a second run with it present prints its path and stops.
#
#   scripts/windows/build-deps.sh                 build if needed, print the prefix
#   scripts/windows/build-deps.sh --print-prefix  print the finished prefix, or fail if there is none (no build)
#   scripts/windows/build-deps.sh --without-vips  leave out the libvips chain (GLib, libffi, pcre2, expat, libvips)
#
# Environment: NORDVELLA_DEPS_JOBS (default 2), NORDVELLA_DEPS_NICE (default 19).
#
# What is built (static unless said otherwise):
#   zlib         Debian's libz-mingw-w64-dev, copied in (its static library and headers)
#   SQLite       amalgamation made on the build host, compiled for Windows
#   libjpeg-turbo, libpng, curl (Schannel), fmt, spdlog, nlohmann-json, GoogleTest
#   Qt 6 base    shared: Core, Gui, Widgets, the windows platform plugin, the windowsvista style
#   libvips      shared, with GLib (shared), libffi, pcre2, expat and a pass-through libintl
#
# Everything below is inside one brace group so that bash has read the whole file before it runs any of it (the
# file may be edited while a long build is going on).
{
set -euo pipefail

SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_DIR="$(cd "$SCRIPT_DIR/../.." && pwd)"
TOOLCHAIN="$REPO_DIR/cmake/toolchains/mingw-w64-x86_64.cmake"
PATCH_DIR="$SCRIPT_DIR/patches"
CACHE_ROOT="${NORDVELLA_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nordvella}"
JOBS="${NORDVELLA_DEPS_JOBS:-2}"
NICE="${NORDVELLA_DEPS_NICE:-19}"
TRIPLE=x86_64-w64-mingw32
MINGW_ROOT=/usr/$TRIPLE

BASE_SOURCES=(qt6-base fmtlib spdlog nlohmann-json3 sqlite3 curl libjpeg-turbo libpng1.6 googletest)
VIPS_SOURCES=(libffi pcre2 expat glib2.0 vips)
PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  libz-mingw-w64-dev nasm tcl dpkg-dev cmake ninja-build meson pkg-config ccache make
  qt6-base-dev-tools qt6-base-dev)
# The cross Qt uses the build host's Qt tools (moc, rcc, uic, ...): they must be the same Qt version.
HOST_QT_PACKAGE=qt6-base-dev-tools

log() { printf '[windows-deps] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

with_vips=1
mode=build
for arg in "$@"; do
  case "$arg" in
    --print-prefix) mode=print ;;
    --without-vips) with_vips=0 ;;
    -h | --help) sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $arg" ;;
  esac
done
SOURCES=("${BASE_SOURCES[@]}")
((with_vips)) && SOURCES+=("${VIPS_SOURCES[@]}")

# --- Packages and the deb-src entry ------------------------------------------------------------------------------

missing_packages() {
  local p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed || printf '%s\n' "$p"
  done
}

DEB_SRC_FILE=/etc/apt/sources.list.d/nordvella-deb-src.sources

# Adds a deb-src entry for bookworm main with the same host and keyring as the binary entry that serves bookworm.
ensure_deb_src() {
  [[ -f $DEB_SRC_FILE ]] && return 0
  local uri="" keyring="" f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    # deb822 stanzas: the first one of Types deb whose Suites include bookworm.
    read -r uri keyring < <(awk '
      function flush() { if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && uri != "" && !done) {
                           print uri, (key == "" ? "-" : key); done = 1 }
                         types = suites = uri = key = "" }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      /^URIs:/ { uri = $2 }
      /^Signed-By:/ { key = $2 }
      END { flush() }' "$f") || true
    [[ -n $uri ]] && break
  done
  if [[ -z $uri ]]; then
    # One-line format.
    read -r uri keyring < <(grep -hE '^deb( \[[^]]*\])? [^ ]+ bookworm ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
      2>/dev/null | head -n1 | sed -E 's/^deb (\[([^]]*)\] )?([^ ]+).*/\3 \2/; s/signed-by=([^ ]+).*/\1/') || true
    [[ $keyring == */* ]] || keyring=-
  fi
  [[ -n $uri ]] || die "no binary apt entry for bookworm found in /etc/apt to copy for deb-src"
  log "adding $DEB_SRC_FILE (deb-src $uri bookworm main)"
  {
    printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\n' "$uri"
    [[ $keyring != - ]] && printf 'Signed-By: %s\n' "$keyring"
  } >"$DEB_SRC_FILE"
  apt-get update -qq
}

# Prints "package=version" for each source package; cached against the apt lists so that a warm run stays fast.
source_versions() {
  local key cache="$CACHE_ROOT/.source-versions"
  key="$(stat -c '%n %s %Y' /var/lib/apt/lists/*Sources* 2>/dev/null | sha256sum | cut -c1-16) ${SOURCES[*]}"
  if [[ -f $cache && "$(head -n1 "$cache")" == "$key" ]]; then
    tail -n +2 "$cache"
    return
  fi
  local out
  out="$(apt-cache showsrc --only-source "${SOURCES[@]}" 2>/dev/null |
    awk '/^Package:/ { p = $2 } /^Version:/ { if (!(p in v)) { v[p] = $2; order[n++] = p } }
         END { for (i = 0; i < n; i++) print order[i] "=" v[order[i]] }' | sort)"
  local s
  for s in "${SOURCES[@]}"; do
    grep -q "^$s=" <<<"$out" || die "source package $s not found (is the deb-src entry in place? apt-get update?)"
  done
  mkdir -p "$CACHE_ROOT"
  printf '%s\n%s\n' "$key" "$out" >"$cache.$$" && mv "$cache.$$" "$cache"
  printf '%s\n' "$out"
}

tool_versions() {
  dpkg-query -W -f='${Package}=${Version}\n' gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
    mingw-w64-x86-64-dev libz-mingw-w64-dev "$HOST_QT_PACKAGE" nasm meson cmake 2>/dev/null | sort
}

# --- The key -----------------------------------------------------------------------------------------------------

VERSIONS=""
compute_key() {
  VERSIONS="$(source_versions)"
  KEY="$( {
    sha256sum "${BASH_SOURCE[0]}" "$TOOLCHAIN" | cut -d' ' -f1
    (cd "$SCRIPT_DIR" && find patches -type f 2>/dev/null | LC_ALL=C sort | xargs -r sha256sum)
    printf '%s\n' "$VERSIONS"
    tool_versions
    printf 'vips=%s\n' "$with_vips"
  } | sha256sum | cut -c1-16)"
  PREFIX="$CACHE_ROOT/windows-deps-$KEY"
  STAMP="$PREFIX/.nordvella-deps-complete"
}

if [[ $mode == print ]]; then
  [[ -f $DEB_SRC_FILE ]] || die "no deb-src entry yet: run scripts/windows/build-deps.sh"
  compute_key
  [[ -f $STAMP ]] || die "not built: run scripts/windows/build-deps.sh ($PREFIX)"
  printf '%s\n' "$PREFIX"
  exit 0
fi

if [[ -n "$(missing_packages)" ]]; then
  (($(id -u) == 0)) || die "missing packages (install them as root): $(missing_packages | tr '\n' ' ')"
  log "installing: $(missing_packages | tr '\n' ' ')"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $(missing_packages) >/dev/null
fi
if [[ ! -f $DEB_SRC_FILE ]]; then
  (($(id -u) == 0)) || die "the deb-src entry is missing; run this script once as root"
  ensure_deb_src
fi
compute_key
if [[ -f $STAMP ]]; then
  log "ready (built before)"
  printf '%s\n' "$PREFIX"
  exit 0
fi

# --- The build ---------------------------------------------------------------------------------------------------
#
# Everything happens in one work folder; each step leaves a stamp keyed by a chain of hashes (its own code, the
# steps before it, the versions), so a run that stopped half-way goes on where it stopped, and a change to one step
# rebuilds that step and those after it. ccache (a folder of its own in the cache) makes a cold rebuild cheap.

WORK="$CACHE_ROOT/windows-deps.work"
STAGE="$WORK/prefix"
SRC="$WORK/src"
BLD="$WORK/build"
DL="$CACHE_ROOT/debian-sources"
mkdir -p "$WORK"
exec 9>"$WORK/.lock"
flock -n 9 || die "another build of the Windows libraries is running ($WORK)"
# Stamps without the stage they describe mean nothing.
[[ -d $STAGE ]] || rm -f "$WORK"/.done-*
mkdir -p "$SRC" "$BLD" "$DL" "$STAGE"

renice -n "$NICE" -p $$ >/dev/null 2>&1 || true
export CCACHE_DIR="$CACHE_ROOT/ccache-windows" CCACHE_BASEDIR="$WORK" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=3G
export PKG_CONFIG_LIBDIR="$STAGE/lib/pkgconfig:$STAGE/share/pkgconfig"
unset PKG_CONFIG_PATH
CC_W="$TRIPLE-gcc-posix"
CXX_W="$TRIPLE-g++-posix"

# Unpacks Debian's source package (Debian's patches applied) into $SRC/<name>, then the project's own patches from
# patches/<name>/ in order. A tree unpacked before from the same source and patches is kept (with its time stamps),
# so an interrupted build goes on where it stopped.
unpack() {
  local name=$1 version dsc dir mark
  version="$(grep "^$name=" <<<"$VERSIONS" | cut -d= -f2-)"
  dsc="$DL/${name}_${version#*:}.dsc"
  if [[ ! -f $dsc ]]; then
    (cd "$DL" && apt-get source --download-only -qq "$name=$version" >/dev/null)
  fi
  dir="$SRC/$name"
  mark="$(basename "$dsc") $(cat "$PATCH_DIR/$name"/*.patch 2>/dev/null | sha256sum | cut -c1-16)"
  if [[ -f $dir/.nordvella-unpacked && "$(cat "$dir/.nordvella-unpacked")" == "$mark" ]]; then
    printf '%s\n' "$dir"
    return
  fi
  rm -rf "$dir"
  dpkg-source -x "$dsc" "$dir" >"$BLD/$name.unpack.log" 2>&1 ||
    { tail -n 20 "$BLD/$name.unpack.log" >&2; die "$name: unpacking the Debian source failed"; }
  if [[ -d $PATCH_DIR/$name ]]; then
    local p
    for p in "$PATCH_DIR/$name"/*.patch; do
      patch -d "$dir" -p1 --quiet --forward <"$p"
    done
  fi
  printf '%s\n' "$mark" >"$dir/.nordvella-unpacked"
  printf '%s\n' "$dir"
}

cmake_build() {
  local name=$1 src=$2
  shift 2
  local b="$BLD/$name"
  # A build tree left by an interrupted run is reconfigured and continued.
  [[ -f $b/build.ninja ]] || rm -rf "$b"
  cmake -G Ninja -S "$src" -B "$b" -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DNORDVELLA_WINDOWS_DEPS_BUILDING=ON -DNORDVELLA_WINDOWS_DEPS="$STAGE" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$STAGE" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >"$b.configure.log" 2>&1 ||
    { tail -n 40 "$b.configure.log" >&2; die "$name: configure failed (log: $b.configure.log)"; }
  cmake --build "$b" -j "$JOBS" >"$b.build.log" 2>&1 ||
    { grep -m 20 -E 'error|Error' "$b.build.log" >&2 || tail -n 30 "$b.build.log" >&2; die "$name: build failed (log: $b.build.log)"; }
  cmake --install "$b" >"$b.install.log" 2>&1 || { tail -n 20 "$b.install.log" >&2; die "$name: install failed"; }
}

meson_cross_file() {
  cat >"$WORK/meson-cross.ini" <<EOF
[binaries]
c = ['ccache', '$CC_W']
cpp = ['ccache', '$CXX_W']
ar = '$TRIPLE-gcc-ar-posix'
strip = '$TRIPLE-strip'
windres = '$TRIPLE-windres'
pkgconfig = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'

[properties]
needs_exe_wrapper = true
EOF
}

meson_build() {
  local name=$1 src=$2
  shift 2
  local b="$BLD/$name"
  rm -rf "$b"
  meson_cross_file
  meson setup "$b" "$src" --cross-file "$WORK/meson-cross.ini" --prefix "$STAGE" --libdir lib --buildtype release \
    --wrap-mode nodownload "$@" >"$b.configure.log" 2>&1 ||
    { tail -n 40 "$b.configure.log" >&2; die "$name: configure failed (log: $b.configure.log)"; }
  ninja -C "$b" -j "$JOBS" >"$b.build.log" 2>&1 ||
    { grep -m 20 -E 'error|Error' "$b.build.log" >&2 || tail -n 30 "$b.build.log" >&2; die "$name: build failed (log: $b.build.log)"; }
  meson install -C "$b" --no-rebuild >"$b.install.log" 2>&1 || { tail -n 20 "$b.install.log" >&2; die "$name: install failed"; }
}

# --- The steps (one function each; a step's stamp covers its own text) -------------------------------------------

step_zlib() {
  mkdir -p "$STAGE/lib/pkgconfig" "$STAGE/include"
  cp "$MINGW_ROOT/lib/libz.a" "$STAGE/lib/"
  cp "$MINGW_ROOT/include/zlib.h" "$MINGW_ROOT/include/zconf.h" "$STAGE/include/"
  local v
  v="$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$MINGW_ROOT/include/zlib.h")"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: zlib\nDescription: zlib compression library\nVersion: %s\nLibs: -L${libdir} -lz\nCflags: -I${includedir}\n' \
    "$STAGE" "$v" >"$STAGE/lib/pkgconfig/zlib.pc"
}

step_sqlite3() {
  local src b
  src="$(unpack sqlite3)"
  b="$BLD/sqlite3"
  rm -rf "$b" && mkdir -p "$b"
  # The amalgamation is generated with host tools (tclsh among them); only sqlite3.c is compiled for Windows.
  (cd "$b" && "$src/configure" --disable-tcl >"$b.configure.log" 2>&1 && make sqlite3.c >"$b.build.log" 2>&1) ||
    die "sqlite3: making the amalgamation failed (logs in $BLD)"
  ccache "$CC_W" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_SECURE_DELETE \
    -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ENABLE_MATH_FUNCTIONS \
    -c "$b/sqlite3.c" -o "$b/sqlite3.o"
  rm -f "$STAGE/lib/libsqlite3.a"
  "$TRIPLE-gcc-ar-posix" rcs "$STAGE/lib/libsqlite3.a" "$b/sqlite3.o"
  cp "$b/sqlite3.h" "$src/src/sqlite3ext.h" "$STAGE/include/" 2>/dev/null || cp "$b/sqlite3.h" "$b/sqlite3ext.h" "$STAGE/include/"
  local v
  v="$(sed -n 's/^#define SQLITE_VERSION  *"\(.*\)"/\1/p' "$b/sqlite3.h")"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: SQLite\nDescription: SQL database engine\nVersion: %s\nLibs: -L${libdir} -lsqlite3\nCflags: -I${includedir}\n' \
    "$STAGE" "$v" >"$STAGE/lib/pkgconfig/sqlite3.pc"
}

step_libjpeg_turbo() {
  cmake_build libjpeg-turbo "$(unpack libjpeg-turbo)" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=ON \
    -DREQUIRE_SIMD=ON -DWITH_TURBOJPEG=OFF -DCMAKE_ASM_NASM_COMPILER=nasm
}

step_libpng() {
  cmake_build libpng1.6 "$(unpack libpng1.6)" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY="$STAGE/lib/libz.a" -DZLIB_INCLUDE_DIR="$STAGE/include"
}

step_curl() {
  # Schannel for TLS; no CA paths from the build host (the program names its CA file itself).
  cmake_build curl "$(unpack curl)" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON \
    -DZLIB_LIBRARY="$STAGE/lib/libz.a" -DZLIB_INCLUDE_DIR="$STAGE/include" \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNICODE=ON
}

step_fmtlib() {
  cmake_build fmtlib "$(unpack fmtlib)" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

step_spdlog() {
  cmake_build spdlog "$(unpack spdlog)" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON -DSPDLOG_BUILD_SHARED=OFF
}

step_nlohmann_json() {
  cmake_build nlohmann-json3 "$(unpack nlohmann-json3)" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

step_googletest() {
  cmake_build googletest "$(unpack googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF
}

step_qt6_base() {
  # Shared, Release; only Core, Gui, Widgets and the Windows plugins. Debian's +dfsg source has no wintab, hence no
  # tablet events; the one patch keeps the DirectWrite font database out when Direct2D is off.
  cmake_build qt6-base "$(unpack qt6-base)" -DBUILD_SHARED_LIBS=ON \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF -DFEATURE_network=OFF -DFEATURE_sql=OFF \
    -DFEATURE_dbus=OFF -DFEATURE_testlib=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_icu=OFF -DFEATURE_direct2d=OFF -DFEATURE_tabletevent=OFF -DFEATURE_accessibility=ON \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_doubleconversion=OFF
  local f
  for f in bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll plugins/platforms/qwindows.dll \
    plugins/styles/qwindowsvistastyle.dll; do
    [[ -f $STAGE/$f ]] || die "qt6-base: $f was not installed"
  done
}

# GLib wants a libintl; Debian has no gettext for mingw, and the program has no use for GLib's translations.
step_libintl() {
  local b="$BLD/libintl"
  rm -rf "$b" && mkdir -p "$b"
  cat >"$STAGE/include/libintl.h" <<'EOF'
/* Pass-through libintl: messages stay untranslated. */
#ifndef NORDVELLA_LIBINTL_H
#define NORDVELLA_LIBINTL_H
#ifdef __cplusplus
extern "C" {
#endif
char *gettext(const char *msgid);
char *dgettext(const char *domain, const char *msgid);
char *dcgettext(const char *domain, const char *msgid, int category);
char *ngettext(const char *msgid, const char *msgid_plural, unsigned long n);
char *dngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n);
char *dcngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n, int category);
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dirname);
char *bind_textdomain_codeset(const char *domain, const char *codeset);
#ifdef __cplusplus
}
#endif
#endif
EOF
  cat >"$b/libintl.c" <<'EOF'
#include <libintl.h>
char *gettext(const char *msgid) { return (char *)msgid; }
char *dgettext(const char *domain, const char *msgid) { (void)domain; return (char *)msgid; }
char *dcgettext(const char *domain, const char *msgid, int category) { (void)domain; (void)category; return (char *)msgid; }
char *ngettext(const char *msgid, const char *msgid_plural, unsigned long n) { return (char *)(n == 1 ? msgid : msgid_plural); }
char *dngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n) { (void)domain; return ngettext(msgid, msgid_plural, n); }
char *dcngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n, int category) { (void)domain; (void)category; return ngettext(msgid, msgid_plural, n); }
char *textdomain(const char *domain) { return (char *)(domain ? domain : "messages"); }
char *bindtextdomain(const char *domain, const char *dirname) { (void)domain; return (char *)dirname; }
char *bind_textdomain_codeset(const char *domain, const char *codeset) { (void)domain; return (char *)codeset; }
EOF
  "$CC_W" -O2 -I"$STAGE/include" -c "$b/libintl.c" -o "$b/libintl.o"
  rm -f "$STAGE/lib/libintl.a"
  "$TRIPLE-gcc-ar-posix" rcs "$STAGE/lib/libintl.a" "$b/libintl.o"
}

step_libffi() {
  local src b
  src="$(unpack libffi)"
  b="$BLD/libffi"
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && CC="ccache $CC_W" "$src/configure" --host=$TRIPLE --prefix="$STAGE" --disable-shared --enable-static \
    --disable-docs --disable-multi-os-directory >"$b.configure.log" 2>&1) ||
    { tail -n 30 "$b.configure.log" >&2; die "libffi: configure failed"; }
  make -C "$b" -j "$JOBS" >"$b.build.log" 2>&1 || { tail -n 30 "$b.build.log" >&2; die "libffi: build failed"; }
  make -C "$b" install >"$b.install.log" 2>&1 || { tail -n 30 "$b.install.log" >&2; die "libffi: install failed"; }
}

step_pcre2() {
  cmake_build pcre2 "$(unpack pcre2)" -DBUILD_SHARED_LIBS=OFF -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF \
    -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=OFF -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_BUILD_PCRE2GREP=OFF
}

step_expat() {
  # Debian's patches break the DTD build; nothing here needs DTDs.
  cmake_build expat "$(unpack expat)/expat" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF -DEXPAT_DTD=OFF -DEXPAT_NS=ON
}

step_glib() {
  local src
  src="$(unpack glib2.0)"
  meson_build glib2.0 "$src" -Ddefault_library=shared -Dnls=disabled -Dman=false -Dgtk_doc=false -Dtests=false \
    -Dinstalled_tests=false -Dlibmount=disabled -Dselinux=disabled -Dxattr=false -Dlibelf=disabled \
    -Dglib_debug=disabled -Dsysprof=disabled -Dc_args="-DPCRE2_STATIC -DXML_STATIC -DFFI_STATIC_BUILD -Wno-format-nonliteral"
}

step_vips() {
  local src
  src="$(unpack vips)"
  meson_build vips "$src" -Ddefault_library=shared -Dauto_features=disabled -Djpeg=enabled -Dpng=enabled \
    -Dzlib=enabled -Dmodules=disabled -Dintrospection=false -Dexamples=false -Dcplusplus=false \
    -Dc_args="-DXML_STATIC"
}

# --- Run the steps -----------------------------------------------------------------------------------------------

STEPS=(zlib qt6_base sqlite3 libjpeg_turbo libpng curl fmtlib spdlog nlohmann_json googletest)
((with_vips)) && STEPS+=(libintl libffi pcre2 expat glib vips)

TIMES=()
chain="$( {
  sha256sum "$TOOLCHAIN" | cut -d' ' -f1
  declare -f unpack cmake_build meson_cross_file meson_build
  printf '%s\n' "$VERSIONS"
  tool_versions
} | sha256sum | cut -c1-16)"
total_start=$SECONDS
log "building into $WORK (nice $NICE, -j$JOBS); logs in $BLD"
for step in "${STEPS[@]}"; do
  patches=""
  case $step in qt6_base) patches="$(cat "$PATCH_DIR"/qt6-base/*.patch 2>/dev/null || true)" ;; esac
  chain="$( {
    printf '%s\n' "$chain"
    declare -f "step_$step"
    printf '%s\n' "$patches"
  } | sha256sum | cut -c1-16)"
  stamp="$WORK/.done-$step"
  if [[ -f $stamp && "$(cat "$stamp")" == "$chain" ]]; then
    log "$step: built before in this work folder"
    TIMES+=("$step: built before")
    continue
  fi
  rm -f "$stamp"
  log "$step: building"
  start=$SECONDS
  "step_$step"
  secs=$((SECONDS - start))
  printf '%s\n' "$chain" >"$stamp"
  log "$step: done in $((secs / 60)) min $((secs % 60)) s"
  TIMES+=("$step: $((secs / 60)) min $((secs % 60)) s")
done

# --- Put the prefix in place -------------------------------------------------------------------------------------

# The libraries were installed under $STAGE, which stays in the work folder with the steps' stamps (a later change
# to this script that leaves the steps alone then costs only this copy). The copy is made beside its final place,
# the text files that name the stage (pkg-config, CMake, libtool, qmake) are pointed at the final place, it is renamed
# into place in one step, and the stamp is written last.
tmp="$PREFIX.partial.$$"
rm -rf "$tmp"
cp -a "$STAGE" "$tmp"
grep -rlIF -- "$STAGE" "$tmp" | while IFS= read -r f; do
  sed -i "s|$STAGE|$PREFIX|g" "$f"
done
mkdir -p "$tmp/share/nordvella-deps"
{
  printf 'Built %s from:\n%s\nwith:\n%s\nvips=%s\n\nBuild times:\n' "$(date -u +%FT%TZ)" "$VERSIONS" "$(tool_versions)" "$with_vips"
  printf '%s\n' "${TIMES[@]}"
} >"$tmp/share/nordvella-deps/manifest.txt"
rm -rf "$PREFIX"
mv "$tmp" "$PREFIX"
date -u +%FT%TZ >"$STAMP"
total=$((SECONDS - total_start))
# Sources and build trees are large (Qt's build tree is over a gigabyte); ccache keeps what a rebuild needs.
rm -rf "$SRC" "$BLD"
log "build times:"
printf '  %s\n' "${TIMES[@]}" >&2
log "all built in $((total / 60)) min $((total % 60)) s; $(du -sh "$PREFIX" | cut -f1) in $PREFIX"
printf '%s\n' "$PREFIX"
exit 0
}
