// A stand-in for the TSS library: the calls tpmrand makes, each made to fail on request.
// TSPISTUB_FAIL names the failing call (create, connect, tpm, random, free, close);
// TSPISTUB_LOG names a file that gets one line per call made.
// The library header uses size_t without including its definition.
#include <cstddef>

#include <tss/tspi.h>

// After the library header, whose types it uses.
#include <trousers/trousers.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr TSS_RESULT kStandInFailure = TSS_E_COMM_FAILURE;
constexpr TSS_HCONTEXT kContext = 0x1234;
constexpr TSS_HTPM kTpm = 0x5678;

TSS_RESULT call(const char* name) {
    if (const char* log = getenv("TSPISTUB_LOG")) {
        if (FILE* file = fopen(log, "a")) {
            fprintf(file, "%s\n", name);
            fclose(file);
        }
    }
    const char* failing = getenv("TSPISTUB_FAIL");
    return failing != nullptr && strcmp(failing, name) == 0 ? kStandInFailure : TSS_SUCCESS;
}

}  // namespace

extern "C" {

char* Trspi_Error_String(TSS_RESULT result) {
    static char text[64];
    snprintf(text, sizeof(text), "stand-in failure 0x%x", result);
    return text;
}

TSS_RESULT Tspi_Context_Create(TSS_HCONTEXT* context) {
    *context = kContext;
    return call("create");
}

TSS_RESULT Tspi_Context_Connect(TSS_HCONTEXT context, TSS_UNICODE* destination) {
    return context == kContext && destination == nullptr ? call("connect") : kStandInFailure;
}

TSS_RESULT Tspi_Context_GetTpmObject(TSS_HCONTEXT context, TSS_HTPM* tpm) {
    *tpm = kTpm;
    return context == kContext ? call("tpm") : kStandInFailure;
}

// The bytes count up from 0, so a test sees which were written.
TSS_RESULT Tspi_TPM_GetRandom(TSS_HTPM tpm, UINT32 length, BYTE** data) {
    if (tpm != kTpm)
        return kStandInFailure;
    const TSS_RESULT result = call("random");
    if (result != TSS_SUCCESS)
        return result;
    *data = static_cast<BYTE*>(malloc(length == 0 ? 1 : length));
    for (UINT32 i = 0; i < length; ++i)
        (*data)[i] = static_cast<BYTE>(i);
    return TSS_SUCCESS;
}

TSS_RESULT Tspi_Context_FreeMemory(TSS_HCONTEXT, BYTE* memory) {
    free(memory);
    return call("free");
}

TSS_RESULT Tspi_Context_Close(TSS_HCONTEXT) {
    return call("close");
}
}
