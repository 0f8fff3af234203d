// The MTD driver through the kernel's character-device ioctls.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mtdbackend.h"

namespace mtd {

std::string root() {
    return "";
}

int open(const std::string& path, int flags) {
    // The leading :: is required: inside this namespace a plain open would pick mtd::open and call
    // itself.
    return ::open(path.c_str(), flags);
}

int close(int fd) {
    return ::close(fd);
}

int getInfo(int fd, Info& info) {
    mtd_info_user user{};
    if (ioctl(fd, MEMGETINFO, &user) < 0)
        return -1;
    // The values stand in the field order of Info and must follow it if that changes. On failure
    // info is left as it was.
    info = Info{user.type, user.flags, user.size, user.erasesize, user.writesize, user.oobsize};
    return 0;
}

int getOobLayout(int fd, OobLayout& layout) {
    nand_oobinfo oob{};
    if (ioctl(fd, MEMGETOOBSEL, &oob) < 0)
        return -1;
    layout.autoPlacement = oob.useecc == MTD_NANDECC_AUTOPLACE;
    // Each oobfree element is an offset and length pair, here the first one.
    layout.firstFreeOffset = oob.oobfree[0][0];
    layout.firstFreeLength = oob.oobfree[0][1];
    return 0;
}

int isBadBlock(int fd, uint64_t offset) {
    loff_t position = static_cast<loff_t>(offset);
    int result = ioctl(fd, MEMGETBADBLOCK, &position);
    // Positive results become 1; 0 and -1 pass through, and errno stays set for the caller to tell
    // EOPNOTSUPP from real errors.
    return result > 0 ? 1 : result;
}

int markBadBlock(int fd, uint64_t offset) {
    loff_t position = static_cast<loff_t>(offset);
    return ioctl(fd, MEMSETBADBLOCK, &position);
}

int erase(int fd, uint64_t offset, uint32_t length) {
    // The 64-bit request carries the uint64_t offset without cutting it.
    erase_info_user64 request{};
    request.start = offset;
    request.length = length;
    return ioctl(fd, MEMERASE64, &request);
}

int writeOob(int fd, uint64_t offset, const uint8_t* bytes, uint32_t length) {
    mtd_oob_buf64 request{};
    request.start = offset;
    request.length = length;
    // The field is a 64-bit integer, so the pointer is passed as a number. The buffer must stay
    // valid until the call returns.
    request.usr_ptr = reinterpret_cast<uintptr_t>(bytes);
    return ioctl(fd, MEMWRITEOOB64, &request);
}

ssize_t read(int fd, uint64_t offset, uint8_t* bytes, size_t count) {
    // pread takes the offset with the call and leaves the descriptor's file position alone, so
    // reads and writes do not disturb each other. The count returned may be smaller than asked.
    return pread(fd, bytes, count, static_cast<off_t>(offset));
}

ssize_t write(int fd, uint64_t offset, const uint8_t* bytes, size_t count) {
    return pwrite(fd, bytes, count, static_cast<off_t>(offset));
}

int unmount(const std::string& mountPoint) {
    return umount(mountPoint.c_str());
}

int remountReadOnly(const std::string& device, const std::string& mountPoint) {
    return mount(device.c_str(), mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
}

}  // namespace mtd
