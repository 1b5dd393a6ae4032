# Cross-builds the helper for macOS on Linux: clang with an Apple target, Apple's macOS SDK as the
# sysroot and lld's Mach-O linker. One architecture per build directory (clang off a Mac cannot
# join slices itself); scripts/macos-cross-build.sh builds both and joins them with llvm-lipo.
#
#   cmake -S . -B build/macos-arm64 -G Ninja --toolchain cmake/macos-toolchain.cmake \
#         -DNEARBY_MACOS_SDK=/path/to/MacOSX.sdk -DNEARBY_MACOS_ARCH=arm64
#
# NEARBY_MACOS_SDK may also come from the environment. The SDK is Apple's: it is read, never
# copied. The header-only dependencies (nlohmann-json with its CMake package, standalone Asio)
# come from the host, linked one by one into a staging folder of the build: the host's whole
# include folder must not be on the path, its C library headers would shadow the SDK's.

if(NOT NEARBY_MACOS_SDK AND DEFINED ENV{NEARBY_MACOS_SDK})
  set(NEARBY_MACOS_SDK "$ENV{NEARBY_MACOS_SDK}")
endif()
if(NOT NEARBY_MACOS_SDK OR NOT EXISTS "${NEARBY_MACOS_SDK}/SDKSettings.json")
  message(FATAL_ERROR "NEARBY_MACOS_SDK must name a macOS SDK (the folder holding SDKSettings.json)")
endif()
if(NOT NEARBY_MACOS_ARCH)
  set(NEARBY_MACOS_ARCH arm64)
endif()
if(NOT NEARBY_MACOS_ARCH MATCHES "^(arm64|x86_64)$")
  message(FATAL_ERROR "NEARBY_MACOS_ARCH is arm64 or x86_64, not ${NEARBY_MACOS_ARCH}")
endif()
if(NOT NEARBY_MACOS_STAGE)
  set(NEARBY_MACOS_STAGE "${CMAKE_BINARY_DIR}/macos-host-deps")
endif()
# The checks CMake compiles on the way see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NEARBY_MACOS_SDK NEARBY_MACOS_ARCH NEARBY_MACOS_STAGE)

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11
if(NEARBY_MACOS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
set(CMAKE_OSX_SYSROOT "${NEARBY_MACOS_SDK}" CACHE PATH "macOS SDK" FORCE)
set(CMAKE_OSX_ARCHITECTURES "${NEARBY_MACOS_ARCH}" CACHE STRING "Architecture of this build" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "11.0" CACHE STRING "Minimum macOS; matches Info.plist" FORCE)

find_program(NEARBY_MACOS_CLANG NAMES clang-14 clang REQUIRED)
find_program(NEARBY_MACOS_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(NEARBY_MACOS_LD64 NAMES ld64.lld-14 ld64.lld REQUIRED)
find_program(NEARBY_MACOS_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(NEARBY_MACOS_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
find_program(NEARBY_MACOS_INSTALL_NAME_TOOL NAMES llvm-install-name-tool-14 llvm-install-name-tool REQUIRED)
set(CMAKE_C_COMPILER "${NEARBY_MACOS_CLANG}")
set(CMAKE_CXX_COMPILER "${NEARBY_MACOS_CLANGXX}")
set(CMAKE_OBJCXX_COMPILER "${NEARBY_MACOS_CLANGXX}")
set(CMAKE_AR "${NEARBY_MACOS_AR}" CACHE FILEPATH "Archiver" FORCE)
set(CMAKE_RANLIB "${NEARBY_MACOS_RANLIB}" CACHE FILEPATH "Archive indexer" FORCE)
set(CMAKE_INSTALL_NAME_TOOL "${NEARBY_MACOS_INSTALL_NAME_TOOL}" CACHE FILEPATH "install_name_tool" FORCE)
set(nearby_macos_target "${NEARBY_MACOS_ARCH}-apple-macos11.0")
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_COMPILER_TARGET "${nearby_macos_target}")
endforeach()
# The SDK's libc++, and lld's Mach-O linker in place of Apple's ld64. With -fuse-ld=lld clang
# looks for "ld64.lld" (and then passes the arguments lld wants); Debian names it ld64.lld-14,
# so the staging folder's bin holds that name.
file(MAKE_DIRECTORY "${NEARBY_MACOS_STAGE}/bin")
file(CREATE_LINK "${NEARBY_MACOS_LD64}" "${NEARBY_MACOS_STAGE}/bin/ld64.lld" SYMBOLIC)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_OBJCXX_FLAGS_INIT "-stdlib=libc++")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-stdlib=libc++ -fuse-ld=lld -B${NEARBY_MACOS_STAGE}/bin")
endforeach()

# Only the host's header-only dependencies, one link each.
file(MAKE_DIRECTORY "${NEARBY_MACOS_STAGE}/include" "${NEARBY_MACOS_STAGE}/share/cmake/nlohmann_json")
foreach(header nlohmann asio asio.hpp)
  if(NOT EXISTS "/usr/include/${header}")
    message(FATAL_ERROR "/usr/include/${header} is missing (Debian: nlohmann-json3-dev, libasio-dev)")
  endif()
  file(CREATE_LINK "/usr/include/${header}" "${NEARBY_MACOS_STAGE}/include/${header}" SYMBOLIC)
endforeach()
# The package's files are linked, not its folder: CMake finds the include folder relative to
# where it found the package, which is then the staging folder.
file(GLOB nearby_json_package "/usr/share/cmake/nlohmann_json/*.cmake")
if(NOT nearby_json_package)
  message(FATAL_ERROR "nlohmann-json's CMake package is missing (Debian: nlohmann-json3-dev)")
endif()
foreach(file ${nearby_json_package})
  get_filename_component(name "${file}" NAME)
  file(CREATE_LINK "${file}" "${NEARBY_MACOS_STAGE}/share/cmake/nlohmann_json/${name}" SYMBOLIC)
endforeach()

set(CMAKE_FIND_ROOT_PATH "${NEARBY_MACOS_SDK}" "${NEARBY_MACOS_STAGE}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_FRAMEWORK LAST)
