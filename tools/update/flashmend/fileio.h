// Whole reads and writes of plain files, going on after short transfers and interruptions.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Bytes read, fewer only at the end of the file; -1 on error.
ssize_t readFull(int fd, uint8_t* bytes, size_t count);
// 0 when all bytes were written, -1 on error.
int writeFull(int fd, const uint8_t* bytes, size_t count);
