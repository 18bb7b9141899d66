# CMake toolchain for one macOS architecture, compiled with Zig's `zig c++` (clang with
# macOS's own headers and a libc++ that Zig builds per target), so the macOS binary builds
# from the same CMakeLists.txt, sources and warning flags as the native one.
# scripts/macos-build.sh configures one build tree per architecture and merges the slices:
#   cmake -S . -B build/macos/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#     -DKELVORA_ZIG=tools/.../zig -DKELVORA_MACOS_ARCH=aarch64 -DKELVORA_MACOS_MIN=11.7 \
#     -DKELVORA_TESTS=OFF
# KELVORA_MACOS_ARCH is Zig's name of the architecture (aarch64 or x86_64);
# KELVORA_MACOS_MIN the oldest macOS the binary runs on.
foreach(setting KELVORA_ZIG KELVORA_MACOS_ARCH KELVORA_MACOS_MIN)
  if(NOT ${setting})
    message(FATAL_ERROR "zig-macos.cmake needs -D${setting}=...")
  endif()
endforeach()
# CMake reads this file again for each check it compiles; these settings go with it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVORA_ZIG KELVORA_MACOS_ARCH
     KELVORA_MACOS_MIN)

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${KELVORA_MACOS_ARCH})
# The target carries the minimum version, which Zig writes into every slice.
set(CMAKE_CXX_COMPILER ${KELVORA_ZIG} c++ -target ${KELVORA_MACOS_ARCH}-macos.${KELVORA_MACOS_MIN})
# LLVM's archiver (Debian's llvm-14) writes the Mach-O archive format for Mach-O members.
find_program(CMAKE_AR llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB llvm-ranlib-14 REQUIRED)

# Nothing from this Linux machine: no programs, libraries or headers found on it.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
