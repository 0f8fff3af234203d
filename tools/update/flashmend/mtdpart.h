// One file and the MTD partition it goes to, and the partition operations of the writer.
#pragma once

#include <cstdint>
#include <string>

#include "jffs2.h"
#include "mtdbackend.h"
#include "procfiles.h"

enum FileType : uint32_t {
    kFileUBoot = 0,
    kFileKernel = 1,
    kFileFpga = 2,
    kFileNvram = 3,
    kFileJffs2 = 4,
    kFileSquashfs = 5,
    kFileUbi = 6,
    kFileBootstream = 7,
    kFileUnknown = 8,
};

struct MtdPart {
    std::string file;      // as given on the command line
    std::string fileName;  // what is read: the file, or its temporary copy
    uint32_t number = 0;
    bool hasChecksum = false;
    bool eraseAll = false;
    uint32_t checksum = 0;
    bool checksumComputed = false;
    std::string deviceName;
    bool isNand = false;
    bool writeCleanMarkers = false;
    bool isJffs2 = false;
    uint64_t usableSize = 0;
    uint64_t fileSize = 0;
    uint32_t writeUnit = 0;
    mtd::Info info;
    uint32_t badBlocks = 0;
    PartKind kind = kKindUnknown;
    FileType fileType = kFileUnknown;
    FileType expectedFileType = kFileUnknown;
    int fd = -1;
    bool cleanMarkersInImage = false;
    bool mountsHandled = false;
    uint32_t cleanMarkerOffset = 0;
    uint32_t cleanMarkerLength = 0;
    uint8_t cleanMarker[kJffs2NodeHeaderBytes] = {};
};

constexpr size_t kMaxMtdParts = 64;

extern MtdPart axMtdParts[kMaxMtdParts];
extern size_t mtdPartCount;
// Device prefixes under the configured root, e.g. "/dev/mtd" and "/dev/mtdblock".
extern std::string szMtdPrefix;
extern std::string szMtdBlockPrefix;

const char* fileTypeName(FileType type);

void MtdPartOpen(MtdPart& part, bool readOnly);
void MtdPartClose(MtdPart& part);
bool MtdPartIsBadBlock(MtdPart& part, uint64_t offset);
void MtdPartDeterminePartType(MtdPart& part);
void MtdPartUseFile(MtdPart& part, const std::string& path);
void MtdPartErase(MtdPart& part);
void MtdPartWrite(MtdPart& part);
void MtdPartVerifyJFFS2Block(MtdPart& part, const uint8_t* bytes, size_t count);
// Geometry, bad blocks and clean-marker placement of an opened partition (main, step 4).
void MtdPartSetUp(MtdPart& part);

// At the start of an erase block that is bad: logs it, moves `offset` to the next block and
// returns true. `inRun` tells whether the block before was skipped too.
bool skipBadBlock(MtdPart& part, uint64_t& offset, bool& inRun, const char* spacing);
