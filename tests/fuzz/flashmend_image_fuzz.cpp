// Image blocks and kernel text files as flashmend reads them: the JFFS2 erase-block checks and
// the readers of "/proc/mtd", "/proc/mounts", "/proc/cmdline" and "/proc/cpuinfo" must not crash
// on any bytes, and keep their results within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jffs2.h"
#include "procfiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t norMarker[kJffs2NodeHeaderBytes];
    MtdPartInitJFFS2Node(norMarker, kJffs2CleanMarker, kJffs2NodeHeaderBytes);
    const uint8_t nandMarker[kJffs2NodeHeaderBytes] = {0x85, 0x19, 0x03, 0x20, 0x08};
    Jffs2BlockCheck nor = checkJffs2Block(false, norMarker, data, size);
    Jffs2BlockCheck nand = checkJffs2Block(true, nandMarker, data, size);
    if ((nor.cleanMarkerAtStart || nand.cleanMarkerAtStart) && size < 4)
        std::abort();

    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto entry = parseProcMtdLine(text); entry && entry->name.size() > 199)
        std::abort();
    partKindOf(text);
    if (auto mount = parseMountLine(text); mount && mount->mountPoint.size() > size)
        std::abort();
    if (rootDeviceFromCmdline(text).size() > 31)
        std::abort();
    if (platformIdFromCpuinfo(text) < -1)
        std::abort();
    return 0;
}
