// tpmrand [COUNT]: writes COUNT random bytes of the TPM to standard output.
// The library header uses size_t without including its definition.
#include <cstddef>

#include <tss/tspi.h>

// After the library header, whose types it uses.
#include <trousers/trousers.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace {

constexpr uint32_t kDefaultCount = 32;

enum ExitStatus {
    kOk = 0,
    kContextCreateFailed = 1,
    kConnectFailed = 2,
    kTpmObjectFailed = 3,
    kGetRandomFailed = 4,
    kBadCountOrOutput = 5,
};

// A decimal byte count that fits 32 bits; nothing for any other text.
std::optional<uint32_t> parse_count(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

bool failed(const char* step, TSS_RESULT result) {
    if (result == TSS_SUCCESS)
        return false;
    fprintf(stderr, "%s: %s\n", step, Trspi_Error_String(result));
    return true;
}

bool write_all(const BYTE* data, uint32_t size) {
    while (size > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            perror("write");
            return false;
        }
        data += written;
        size -= static_cast<uint32_t>(written);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away is output not written (status 5), not a silent death.
    signal(SIGPIPE, SIG_IGN);
    uint32_t count = kDefaultCount;
    if (argc > 1) {
        const std::optional<uint32_t> parsed = parse_count(argv[1]);
        if (!parsed) {
            fprintf(stderr, "Not a byte count (decimal, 32 bits): %s\n", argv[1]);
            return kBadCountOrOutput;
        }
        count = *parsed;
    }
    TSS_HCONTEXT context = 0;
    if (failed("Tspi_Context_Create", Tspi_Context_Create(&context)))
        return kContextCreateFailed;
    if (failed("Tspi_Context_Connect", Tspi_Context_Connect(context, nullptr)))
        return kConnectFailed;
    TSS_HTPM tpm = 0;
    if (failed("Tspi_Context_GetTpmObject", Tspi_Context_GetTpmObject(context, &tpm)))
        return kTpmObjectFailed;
    BYTE* random = nullptr;
    if (failed("Tspi_TPM_GetRandom", Tspi_TPM_GetRandom(tpm, count, &random)))
        return kGetRandomFailed;
    const bool written = write_all(random, count);
    failed("Tspi_Context_FreeMemory", Tspi_Context_FreeMemory(context, random));
    failed("Tspi_Context_Close", Tspi_Context_Close(context));
    return written ? kOk : kBadCountOrOutput;
}
