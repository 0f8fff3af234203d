# Cross build for the unit's CPU: 32-bit ARM, hard-float ABI (Debian's arm-linux-gnueabihf), with
# the armhf development packages installed beside the native ones through dpkg multiarch
# (scripts/setup-armhf). Test binaries run through qemu-user: ctest and test discovery start them
# through CMAKE_CROSSCOMPILING_EMULATOR.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
#         -DCMAKE_BUILD_TYPE=Release -DTARVIK_SANITIZE=OFF

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TARVIK_TRIPLET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${TARVIK_TRIPLET})

set(CMAKE_C_COMPILER ${TARVIK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARVIK_TRIPLET}-g++)
# GCC notes every std::map iterator passed by value that GCC 6 passed differently; nothing here
# links code of that age.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Packages without a multiarch form are unpacked under this root by scripts/setup-armhf. The
# system itself stays the main root: multiarch keeps armhf libraries in /usr/lib/<triplet>, and the
# header-only packages serve both architectures.
set(TARVIK_ARMHF_EXTRA_ROOT /opt/tarvik/armhf)
set(CMAKE_FIND_ROOT_PATH ${TARVIK_ARMHF_EXTRA_ROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the armhf and architecture-independent module files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TARVIK_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The armhf dynamic loader and libraries live in the host's multiarch directories, which qemu finds
# without a separate sysroot. armhf-exec.sh starts a program directly where the kernel already
# runs ARM executables through qemu, else through qemu itself.
find_program(TARVIK_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/armhf-exec.sh ${TARVIK_QEMU_ARM})
