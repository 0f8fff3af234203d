/*
 * Reads proc files below mtd::root() and leaves their parsing to procfiles. The root device and
 * the spare-area answer are kept after the first call, while get_platform_id reads its file anew.
 */
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "log.h"
#include "mtdbackend.h"
#include "procfiles.h"

namespace {

constexpr size_t kMaxCmdlineBytes = 1022;

}  // namespace

const std::string& GetRootDevice() {
    // The optional tells "not read yet" from an empty result, so a command line without a root
    // device is not read again.
    static std::optional<std::string> rootDevice;
    if (rootDevice)
        return *rootDevice;
    int fd = ::open((mtd::root() + "/proc/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        systemError("/proc/cmdline");
    char text[kMaxCmdlineBytes + 1];
    ssize_t got = ::read(fd, text, kMaxCmdlineBytes);
    if (got < 0)
        systemError("read");
    if (::close(fd) < 0)
        systemError("close");
    // The length comes from read(), so the buffer needs no terminating zero.
    rootDevice = rootDeviceFromCmdline(std::string_view(text, static_cast<size_t>(got)));
    return *rootDevice;
}

int32_t get_platform_id() {
    std::ifstream in(mtd::root() + "/proc/cpuinfo");
    if (!in)
        systemError("cannot access /proc/cpuinfo");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platformIdFromCpuinfo(text);
}

bool is_nand_oob_atomic() {
    static std::optional<bool> atomic;
    if (!atomic)
        atomic = isOobAtomicPlatform(get_platform_id());
    // An unreadable machine number arrives as -1 and gives false.
    return *atomic;
}
