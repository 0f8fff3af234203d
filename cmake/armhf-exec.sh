#!/bin/sh
# The emulator that ctest and test discovery start armhf programs through: QEMU PROGRAM ARGS...
# Where the kernel already hands ARM executables to qemu (inside scripts/armhf-ctest, or on a host
# that registered it), the program is started directly and so runs under its own process name,
# as on the unit; elsewhere qemu runs it.
qemu=$1
shift
if grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-arm 2>/dev/null; then
    exec "$@"
fi
exec "$qemu" "$@"
