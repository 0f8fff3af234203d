// A file-backed MTD driver for the test build of flashmend, behind the same calls as the kernel's.
//
// Device N under the root named by FLASHMEND_ROOT is three files:
//   dev/mtdN           the flash contents (its size is the partition size)
//   dev/mtdN.oob       the spare areas, oobsize bytes per page (NAND)
//   dev/mtdN.geometry  one setting per line:
//     type nand|nor, erasesize N, writesize N, oobsize N, oobsel auto OFFSET LENGTH | oobsel place,
//     bad OFFSET (a bad block; marking appends such a line),
//     fail read|write|erase OFFSET COUNT (the next COUNT such calls touching OFFSET fail with EIO),
//     stuck OFFSET (programming never sets bit 0 of that byte: read-back sees the damage).
// Like flash, an erase sets bytes to 0xFF and programming can only clear bits. Handles opened
// read-only refuse to erase, write or mark. Mount calls are recorded in sim/calls; the files
// sim/umount-fails and sim/remount-busy make them fail.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "mtdbackend.h"

namespace mtd {

namespace {

// kFailKinds is no kind itself; it sizes the failures array in SimDevice.
enum FailKind { kFailRead, kFailWrite, kFailErase, kFailKinds };

struct Failure {
    uint64_t offset;
    uint32_t remaining;
};

// The state of one open handle, filled from the geometry file by open(). Two handles on the same
// path have separate copies: a block marked bad through one is not seen by the other, and
// reopening restores the failure counts from the file.
struct SimDevice {
    std::string path;
    bool readOnly = false;
    bool hasGeometry = false;
    Info info;
    OobLayout layout;
    // Holds block start offsets, because lookups go through blockOf(). With 0x20000-byte blocks an
    // entry of 0x20800 would match nothing.
    std::set<uint64_t> bad;
    std::vector<Failure> failures[kFailKinds];
    // Offsets into the flash contents; programming the spare area does not consult them.
    std::set<uint64_t> stuck;
};

// Keyed by the host's file descriptor, which is also the handle given to callers.
std::map<int, SimDevice> devices;

bool isNand(const SimDevice& device) {
    return device.info.type == kTypeNand;
}

void loadGeometry(SimDevice& device) {
    std::ifstream in(device.path + ".geometry");
    // Without a geometry file hasGeometry stays false, and find() then refuses the handle with
    // ENOTTY.
    if (!in)
        return;
    device.hasGeometry = true;
    device.info.type = kTypeNor;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so 010 is 8. Text that is
        // no number gives 0.
        auto number = [](const std::string& text) {
            return std::strtoull(text.c_str(), nullptr, 0);
        };
        if (key == "type")
            device.info.type = value == "nand" ? kTypeNand : kTypeNor;
        else if (key == "erasesize")
            device.info.eraseSize = static_cast<uint32_t>(number(value));
        else if (key == "writesize")
            device.info.writeSize = static_cast<uint32_t>(number(value));
        else if (key == "oobsize")
            device.info.oobSize = static_cast<uint32_t>(number(value));
        else if (key == "bad")
            device.bad.insert(number(value));
        else if (key == "stuck")
            device.stuck.insert(number(value));
        else if (key == "oobsel" && value == "auto") {
            // Only "oobsel auto" carries an offset and a length; another oobsel value leaves the
            // layout at its default.
            std::string offset, length;
            words >> offset >> length;
            device.layout = {true, static_cast<uint32_t>(number(offset)),
                             static_cast<uint32_t>(number(length))};
        } else if (key == "fail") {
            std::string offset, count;
            words >> offset >> count;
            // Any word other than read or write counts as erase.
            int kind = value == "read" ? kFailRead : value == "write" ? kFailWrite : kFailErase;
            device.failures[kind].push_back({number(offset), static_cast<uint32_t>(number(count))});
        }
    }
}

// The pointer leads into the map and is valid until close() removes the handle. EBADF means an
// unknown handle, ENOTTY an open file that is not a simulated flash device.
SimDevice* find(int fd) {
    auto it = devices.find(fd);
    if (it == devices.end() || !it->second.hasGeometry) {
        errno = it == devices.end() ? EBADF : ENOTTY;
        return nullptr;
    }
    return &it->second;
}

int fail(int error) {
    errno = error;
    return -1;
}

bool injectedFailure(SimDevice& device, FailKind kind, uint64_t offset, uint64_t count) {
    for (Failure& failure : device.failures[kind]) {
        // An entry matches when its offset lies inside the range of the call, and each match uses
        // up one count. With "fail write 2048 1", a 4096-byte write at 0 fails once and its
        // repetition gets through.
        if (failure.remaining > 0 && failure.offset >= offset && failure.offset < offset + count) {
            failure.remaining--;
            return true;
        }
    }
    return false;
}

// Rounds down to the start of the erase block: with 0x20000-byte blocks, 0x21000 becomes 0x20000.
// The erase size must not be zero.
uint64_t blockOf(const SimDevice& device, uint64_t offset) {
    return offset - offset % device.info.eraseSize;
}

// Common refusals of a call that changes the flash in [offset, offset + count).
int checkChange(SimDevice& device, uint64_t offset, uint64_t count, FailKind kind) {
    if (device.readOnly)
        return fail(EBADF);
    if (offset + count > device.info.size || count == 0)
        return fail(EINVAL);
    if (isNand(device) && device.bad.count(blockOf(device, offset)) != 0)
        return fail(EIO);
    // Comes last, so that a call already refused for another reason does not use up an injected
    // failure.
    if (injectedFailure(device, kind, offset, count))
        return fail(EIO);
    return 0;
}

// Programs bytes at `offset` of `file`: flash can only clear bits.
int program(const std::string& file, uint64_t offset, const uint8_t* bytes, size_t count,
            const std::set<uint64_t>& stuck) {
    // Opened by path, independently of the caller's handle; checkChange() is what enforces
    // read-only handles, so it has to run first.
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::vector<uint8_t> cells(count);
    // A short read, as at the end of the file, clears ok, and then nothing is written.
    bool ok =
        pread(fd, cells.data(), count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
    for (size_t i = 0; ok && i < count; ++i) {
        // The AND keeps cleared bits cleared: a cell of 0xF0 programmed with 0x3C ends as 0x30.
        // Only an erase brings bits back to 1.
        cells[i] &= bytes[i];
        // The call still reports success, so only reading the byte back reveals the damage.
        if (stuck.count(offset + i) != 0)
            cells[i] &= 0xFE;
    }
    ok = ok &&
         pwrite(fd, cells.data(), count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
    ::close(fd);
    return ok ? 0 : fail(EIO);
}

// Overwrites without looking at the old contents, unlike program(), since an erase is what may set
// bits.
int fillErased(const std::string& file, uint64_t offset, size_t count) {
    std::vector<uint8_t> erased(count, 0xFF);
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool ok =
        pwrite(fd, erased.data(), count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
    ::close(fd);
    return ok ? 0 : fail(EIO);
}

void recordCall(const std::string& line) {
    std::ofstream calls(root() + "/sim/calls", std::ios::app);
    calls << line << "\n";
}

bool simFlag(const std::string& name) {
    // Only the existence of the file counts, not what it holds.
    return ::access((root() + "/sim/" + name).c_str(), F_OK) == 0;
}

}  // namespace

// Without a root of its own the simulator would work on the host's "/dev" files.
std::string root() {
    const char* configured = std::getenv("FLASHMEND_ROOT");
    if (configured == nullptr || configured[0] == '\0') {
        std::fputs("*** Error: FLASHMEND_ROOT must name the simulated board's root\n", stderr);
        std::exit(1);
    }
    return configured;
}

int open(const std::string& path, int flags) {
    // Only the access mode and O_CLOEXEC are passed on, so flags such as O_CREAT or O_TRUNC cannot
    // create or empty the simulated flash.
    int fd = ::open(path.c_str(), flags & (O_ACCMODE | O_CLOEXEC));
    if (fd < 0)
        return -1;
    SimDevice device;
    device.path = path;
    device.readOnly = (flags & O_ACCMODE) == O_RDONLY;
    loadGeometry(device);
    // This moves the file position, which does no harm because reads and writes give their own
    // offsets.
    off_t size = lseek(fd, 0, SEEK_END);
    device.info.size = static_cast<uint32_t>(size < 0 ? 0 : size);
    devices[fd] = device;
    return fd;
}

int close(int fd) {
    // Forgotten before the descriptor is closed, as the host may hand out the same number again.
    devices.erase(fd);
    return ::close(fd);
}

int getInfo(int fd, Info& info) {
    SimDevice* device = find(fd);
    if (device == nullptr)
        return -1;
    info = device->info;
    return 0;
}

int getOobLayout(int fd, OobLayout& layout) {
    SimDevice* device = find(fd);
    if (device == nullptr)
        return -1;
    if (!isNand(*device))
        return fail(EOPNOTSUPP);
    layout = device->layout;
    return 0;
}

int isBadBlock(int fd, uint64_t offset) {
    SimDevice* device = find(fd);
    if (device == nullptr)
        return -1;
    if (!isNand(*device))
        return fail(EOPNOTSUPP);
    if (offset >= device->info.size)
        return fail(EINVAL);
    return device->bad.count(blockOf(*device, offset)) != 0 ? 1 : 0;
}

int markBadBlock(int fd, uint64_t offset) {
    SimDevice* device = find(fd);
    if (device == nullptr)
        return -1;
    if (!isNand(*device))
        return fail(EOPNOTSUPP);
    if (device->readOnly)
        return fail(EPERM);
    if (offset >= device->info.size)
        return fail(EINVAL);
    // Stored as the block start, so any offset within the block marks all of it.
    uint64_t block = blockOf(*device, offset);
    device->bad.insert(block);
    // Appended to the file so that later opens find the block bad too. Marking twice adds a second
    // line, which the set absorbs on loading.
    std::ofstream geometry(device->path + ".geometry", std::ios::app);
    geometry << "bad " << block << "\n";
    return 0;
}

int erase(int fd, uint64_t offset, uint32_t length) {
    SimDevice* device = find(fd);
    if (device == nullptr)
        return -1;
    if (offset % device->info.eraseSize != 0 || length % device->info.eraseSize != 0)
        return fail(EINVAL);
    if (checkChange(*device, offset, length, kFailErase) < 0)
        return -1;
    if (fillErased(device->path, offset, length) < 0)
        return -1;
    if (!isNand(*device))
        return 0;
    // On NAND the spare areas of the erased pages are reset as well. With 2048-byte pages and 64
    // spare bytes, erasing 0x20000 bytes at 0x20000 covers 64 pages from page 64, which is 4096
    // bytes at 4096 in the .oob file.
    uint64_t pages = length / device->info.writeSize;
    uint64_t firstPage = offset / device->info.writeSize;
    return fillErased(device->path + ".oob", firstPage * device->info.oobSize,
                      static_cast<size_t>(pages * device->info.oobSize));
}

int writeOob(int fd, uint64_t offset, const uint8_t* bytes, uint32_t length) {
    SimDevice* device = find(fd);
    if (device == nullptr)
        return -1;
    if (!isNand(*device))
        return fail(EOPNOTSUPP);
    // The offset combines the page address with a position in its spare area. With 2048-byte pages
    // and 64 spare bytes, 4100 is page 2, position 4, and lands at 2 * 64 + 4 = 132 in the .oob
    // file.
    uint64_t page = offset / device->info.writeSize;
    uint64_t inSpare = offset % device->info.writeSize;
    if (inSpare + length > device->info.oobSize)
        return fail(EINVAL);
    // Checked as one byte at the page start, so an injected write failure hits a spare write only
    // if its offset is exactly that page start.
    if (checkChange(*device, page * device->info.writeSize, 1, kFailWrite) < 0)
        return -1;
    return program(device->path + ".oob", page * device->info.oobSize + inSpare, bytes, length, {});
}

ssize_t read(int fd, uint64_t offset, uint8_t* bytes, size_t count) {
    SimDevice* device = find(fd);
    if (device == nullptr)
        return -1;
    // Bad blocks are not refused here; only an injected failure or the host's own read error stops
    // a read. Past the end of the contents the count comes back short.
    if (injectedFailure(*device, kFailRead, offset, count))
        return fail(EIO);
    return pread(fd, bytes, count, static_cast<off_t>(offset));
}

ssize_t write(int fd, uint64_t offset, const uint8_t* bytes, size_t count) {
    SimDevice* device = find(fd);
    if (device == nullptr)
        return -1;
    uint32_t page = device->info.writeSize;
    // NAND takes whole pages at page boundaries, while NOR may be written at any offset and
    // length.
    if (isNand(*device) && (offset % page != 0 || count % page != 0))
        return fail(EINVAL);
    if (checkChange(*device, offset, count, kFailWrite) < 0)
        return -1;
    if (program(device->path, offset, bytes, count, device->stuck) < 0)
        return -1;
    return static_cast<ssize_t>(count);
}

int unmount(const std::string& mountPoint) {
    // Recorded before the outcome is decided, so refused calls appear in sim/calls too.
    recordCall("umount " + mountPoint);
    return simFlag("umount-fails") ? fail(EBUSY) : 0;
}

int remountReadOnly(const std::string& device, const std::string& mountPoint) {
    recordCall("remount " + device + " " + mountPoint);
    return simFlag("remount-busy") ? fail(EBUSY) : 0;
}

}  // namespace mtd
