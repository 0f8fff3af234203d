/*
 * Holds the data between the tool's steps in one open descriptor. The writing methods place the
 * file position themselves and let writeAll finish partial writes, while content reads by offset
 * and leaves the position alone. On standard output replace and append just write on, and content,
 * padTo and writeAt fail.
 */
#include "datafile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr mode_t kOutputMode = 0644;

}  // namespace

DataFile::~DataFile() {
    if (fd_ >= 0 && !standardOutput_)
        close(fd_);
}

bool DataFile::open(const std::string& outputPath) {
    if (outputPath == "-") {
        standardOutput_ = true;
        fd_ = STDOUT_FILENO;
        return true;
    }
    if (!outputPath.empty()) {
        // Without O_TRUNC an existing file keeps its content until replace, so it can be appended
        // to or read back.
        fd_ = ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kOutputMode);
        if (fd_ < 0)
            fprintf(stderr, "Could not open output file %s\n", outputPath.c_str());
        return fd_ >= 0;
    }
    char pattern[] = "/tmp/eepromXXXXXX";
    fd_ = mkostemp(pattern, O_CLOEXEC);
    if (fd_ < 0) {
        fprintf(stderr, "Could not open temp file %s\n", pattern);
        return false;
    }
    // The name goes at once; the file itself lives until the descriptor is closed, so no temporary
    // file stays behind.
    unlink(pattern);
    return true;
}

std::optional<std::string> DataFile::content() const {
    if (standardOutput_)
        return std::nullopt;
    std::string data;
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t count = pread(fd_, buffer, sizeof(buffer), offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            return data;
        data.append(buffer, static_cast<size_t>(count));
        offset += count;
    }
}

bool DataFile::writeAll(const std::string& data) {
    // Text still buffered by printf must go out before the direct write, or the output would
    // change order.
    if (standardOutput_)
        fflush(stdout);
    for (size_t done = 0; done < data.size();) {
        const ssize_t count = ::write(fd_, data.data() + done, data.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

bool DataFile::replace(const std::string& data) {
    // ftruncate leaves the position where it was; without the seek the next write would start
    // behind a gap of zero bytes.
    if (!standardOutput_ && (ftruncate(fd_, 0) < 0 || lseek(fd_, 0, SEEK_SET) < 0))
        return false;
    return writeAll(data);
}

bool DataFile::append(const std::string& data) {
    if (!standardOutput_ && lseek(fd_, 0, SEEK_END) < 0)
        return false;
    return writeAll(data);
}

bool DataFile::padTo(size_t size) {
    const std::optional<std::string> data = content();
    if (!data)
        return false;
    return data->size() >= size || append(std::string(size - data->size(), '\xFF'));
}

bool DataFile::writeAt(size_t offset, const std::string& data) {
    if (standardOutput_ || lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
        return false;
    return writeAll(data);
}
