// The seam between the writer and the MTD driver. The program links exactly one implementation:
// mtdbackend_linux.cpp (the kernel's ioctls) or the file-backed simulator of the test build.
// Calls return -1 with errno set on failure, like the system calls they stand for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace mtd {

constexpr uint8_t kTypeNor = 3;
constexpr uint8_t kTypeNand = 4;

struct Info {
    uint8_t type = 0;
    uint32_t flags = 0;
    uint32_t size = 0;
    uint32_t eraseSize = 0;
    uint32_t writeSize = 0;
    uint32_t oobSize = 0;
};

// Spare-area placement as the driver reports it; only the first free region is used.
struct OobLayout {
    bool autoPlacement = false;
    uint32_t firstFreeOffset = 0;
    uint32_t firstFreeLength = 0;
};

// Directory that "/dev" and "/proc" are found under ("" on a real board).
std::string root();

int open(const std::string& path, int flags);
int close(int fd);
int getInfo(int fd, Info& info);
int getOobLayout(int fd, OobLayout& layout);
// 1 bad, 0 good, -1 with errno (EOPNOTSUPP on flash without bad blocks).
int isBadBlock(int fd, uint64_t offset);
int markBadBlock(int fd, uint64_t offset);
int erase(int fd, uint64_t offset, uint32_t length);
int writeOob(int fd, uint64_t offset, const uint8_t* bytes, uint32_t length);
ssize_t read(int fd, uint64_t offset, uint8_t* bytes, size_t count);
ssize_t write(int fd, uint64_t offset, const uint8_t* bytes, size_t count);

int unmount(const std::string& mountPoint);
int remountReadOnly(const std::string& device, const std::string& mountPoint);

}  // namespace mtd
