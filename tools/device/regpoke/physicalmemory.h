// 32-bit words of physical memory through a memory device ("/dev/mem" unless the REGPOKE_MEM
// environment variable names another file), one mapped page per access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// One word of a mapped page; the page is unmapped with it.
class MappedWord {
  public:
    MappedWord(void* page, uint32_t offset);
    ~MappedWord();
    MappedWord(const MappedWord&) = delete;
    MappedWord& operator=(const MappedWord&) = delete;

    uint32_t read() const { return *word_; }
    void write(uint32_t value) { *word_ = value; }
    uintptr_t virtualAddress() const { return reinterpret_cast<uintptr_t>(word_); }

  private:
    void* page_;
    volatile uint32_t* word_;
};

class PhysicalMemory {
  public:
    // Read-only unless `writable`: a dump never maps the device for writing.
    explicit PhysicalMemory(bool writable);
    ~PhysicalMemory();
    PhysicalMemory(const PhysicalMemory&) = delete;
    PhysicalMemory& operator=(const PhysicalMemory&) = delete;

    // The word at physical `address`; nullptr after perror of the failing call.
    std::unique_ptr<MappedWord> map(uint32_t address);

    static std::string devicePath();

  private:
    bool open();

    bool writable_;
    int fd_ = -1;
};
