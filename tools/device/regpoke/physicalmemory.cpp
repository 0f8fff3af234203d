/*
 * Gives access to single 32-bit words of a memory device. The first map call opens the device, and
 * the descriptor then serves later calls until the PhysicalMemory object goes. Each call maps one
 * page and hands it to a MappedWord, which unmaps it when destroyed.
 */
#include "physicalmemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t kPageBytes = 4096;
constexpr const char* kDefaultDevice = "/dev/mem";

}  // namespace

MappedWord::MappedWord(void* page, uint32_t offset)
    : page_(page), word_(reinterpret_cast<volatile uint32_t*>(static_cast<char*>(page) + offset)) {}

MappedWord::~MappedWord() {
    munmap(page_, kPageBytes);
}

PhysicalMemory::PhysicalMemory(bool writable) : writable_(writable) {}

PhysicalMemory::~PhysicalMemory() {
    if (fd_ >= 0)
        close(fd_);
}

std::string PhysicalMemory::devicePath() {
    const char* configured = std::getenv("REGPOKE_MEM");
    return configured != nullptr && *configured != '\0' ? configured : kDefaultDevice;
}

bool PhysicalMemory::open() {
    if (fd_ >= 0)
        return true;
    // The open mode must agree with the page protection that map asks for, so both follow
    // writable_.
    fd_ = ::open(devicePath().c_str(), (writable_ ? O_RDWR : O_RDONLY) | O_SYNC);
    if (fd_ < 0) {
        perror("open(\"/dev/mem\")");
        return false;
    }
    return true;
}

std::unique_ptr<MappedWord> PhysicalMemory::map(uint32_t address) {
    if (!open())
        return nullptr;
    // A file in place of the device must hold the word: touching a page past its end kills
    // the process.
    struct stat file {};
    // The sum is made in 64 bits because 0xFFFFFFFC + 4 would wrap to 0 in 32 bits and pass.
    if (fstat(fd_, &file) == 0 && S_ISREG(file.st_mode) &&
        static_cast<uint64_t>(file.st_size) < static_cast<uint64_t>(address) + sizeof(uint32_t)) {
        fprintf(stderr, "Address 0x%08x is past the end of %s\n", address, devicePath().c_str());
        return nullptr;
    }
    const int protection = writable_ ? PROT_READ | PROT_WRITE : PROT_READ;
    // mmap needs a page-aligned offset: 0x020C8160 is split into page 0x020C8000 and offset 0x160.
    const uint32_t offset = address & (kPageBytes - 1);
    void* page = mmap(nullptr, kPageBytes, protection, MAP_SHARED, fd_, address - offset);
    if (page == MAP_FAILED) {
        perror("mmap()");
        return nullptr;
    }
    return std::make_unique<MappedWord>(page, offset);
}
