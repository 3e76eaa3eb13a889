# Cross-compiling for 64-bit Windows with Debian's mingw-w64 compilers (GCC, posix thread model).
#
# The libraries Debian does not ship for Windows (Qt, curl, SQLite, ...) live in one prefix built by
# scripts/windows/build-deps.sh. Its location comes from NORDVELLA_WINDOWS_DEPS (cache variable or environment);
# when neither is set, the script is asked where its finished prefix is. The dependency build itself passes
# NORDVELLA_WINDOWS_DEPS_BUILDING=ON so that it never asks for itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORDVELLA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORDVELLA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORDVELLA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NORDVELLA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${NORDVELLA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${NORDVELLA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Tests built for Windows run under Wine.
find_program(NORDVELLA_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NORDVELLA_WINE64 AND NOT NORDVELLA_WINDOWS_DEPS_BUILDING)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORDVELLA_WINE64})
endif()

# Try-compiles see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORDVELLA_WINDOWS_DEPS NORDVELLA_WINDOWS_DEPS_BUILDING)

if(NOT NORDVELLA_WINDOWS_DEPS AND DEFINED ENV{NORDVELLA_WINDOWS_DEPS})
  set(NORDVELLA_WINDOWS_DEPS "$ENV{NORDVELLA_WINDOWS_DEPS}")
endif()
if(NOT NORDVELLA_WINDOWS_DEPS AND NOT NORDVELLA_WINDOWS_DEPS_BUILDING)
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows/build-deps.sh --print-prefix
    OUTPUT_VARIABLE _nordvella_deps OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _nordvella_deps_rc
    TIMEOUT 60)
  if(_nordvella_deps_rc EQUAL 0 AND IS_DIRECTORY "${_nordvella_deps}")
    set(NORDVELLA_WINDOWS_DEPS "${_nordvella_deps}")
  else()
    message(FATAL_ERROR "The Windows libraries are not built yet: run scripts/windows/build-deps.sh")
  endif()
endif()
if(NORDVELLA_WINDOWS_DEPS)
  set(NORDVELLA_WINDOWS_DEPS "${NORDVELLA_WINDOWS_DEPS}" CACHE PATH "Prefix of the libraries built for Windows")
endif()

# Libraries, headers and packages come only from the prefix and the mingw-w64 sysroot; programs from the build host.
set(CMAKE_FIND_ROOT_PATH ${NORDVELLA_WINDOWS_DEPS} /usr/${NORDVELLA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib is Debian's libz-mingw-w64-dev: take its static library, not the import library of zlib1.dll (which Windows
# does not have).
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config answers for Windows, not for the build host.
set(_nordvella_pc_dirs /usr/${NORDVELLA_MINGW_TRIPLE}/lib/pkgconfig)
if(NORDVELLA_WINDOWS_DEPS)
  list(PREPEND _nordvella_pc_dirs ${NORDVELLA_WINDOWS_DEPS}/lib/pkgconfig ${NORDVELLA_WINDOWS_DEPS}/share/pkgconfig)
endif()
list(JOIN _nordvella_pc_dirs ":" _nordvella_pc_path)
set(ENV{PKG_CONFIG_LIBDIR} "${_nordvella_pc_path}")
unset(ENV{PKG_CONFIG_PATH})
