/*
 * Wraps POSIX file and clock calls, a per-thread random engine, a certificate lookup and URL
 * decoding into helpers that report failure by an empty string or false, not by exceptions of
 * their own. Both file writers share one replace routine and differ in the mode they pass.
 * Relative names resolve against the directory of the running program, not the working directory.
 * The clock helpers share one read of CLOCK_MONOTONIC, so their values suit differences, not
 * dates.
 */
#include "base/utilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <ctime>
#include <random>

namespace {

constexpr size_t kExeLinkBufferBytes = 1024;
constexpr size_t kReadChunkBytes = 65536;
constexpr char kRandomAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Leaves out the terminating zero: 10 digits and twice 26 letters make 62.
constexpr int kRandomAlphabetSize = sizeof kRandomAlphabet - 1;

bool read_monotonic(timespec& ts) {
    return clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
}

}  // namespace

std::string executable_directory() {
    char buffer[kExeLinkBufferBytes];
    // readlink adds no terminating zero, so the string below takes its length from the return
    // value.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0)
        return "";
    const std::string target(buffer, static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos)
        return "";
    // The slash is kept so that a name can be appended directly: "/opt/app/run" gives "/opt/app/".
    return target.substr(0, slash + 1);
}

bool file_exists(const std::string& path) {
    // F_OK asks for existence alone: a directory passes too, and so does a file this process may
    // not read.
    return access(path.c_str(), F_OK) == 0;
}

std::string resolve_path(const std::string& name, const std::string& base) {
    if (name.empty())
        return "";
    if (name[0] == '/')
        return name;
    // With the program in "/opt/app/", the name "a.txt" and base "web" give "/opt/app/web/a.txt".
    return executable_directory() + (base.empty() ? "" : base + "/") + name;
}

std::string read_file(const std::string& path) {
    // Plain reads: a stream would throw on a read error (a /proc file of a process that ended).
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text;
    char buffer[kReadChunkBytes];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // An error midway drops what was read, so a caller never takes a cut text for the
            // whole; it looks like an empty or missing file instead.
            if (n < 0)
                text.clear();
            break;
        }
    }
    close(fd);
    return text;
}

namespace {

// Written whole to a new file beside `path`, flushed and renamed over it, so that a crash or a
// full disk leaves the old file or the new one, never a truncated one. A temporary file left by
// an earlier crash is removed first; one that cannot be (a directory) fails the write.
bool replace_file(const std::string& path, const std::string& text, mode_t mode) {
    const std::string temporary = path + ".tmp";
    unlink(temporary.c_str());
    // O_EXCL makes the open fail if something took the name since the unlink, and a newly created
    // file is what lets `mode` take effect.
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Short writes move `done` on; a write of 0 bytes counts as failure, or the loop could
        // spin forever.
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    // The calls stand before `ok` so that they run after a failed write too; otherwise the
    // descriptor would leak.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && std::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

}  // namespace

bool write_file(const std::string& path, const std::string& text) {
    constexpr mode_t kEveryoneByUmask = 0666;
    return replace_file(path, text, kEveryoneByUmask);
}

bool write_private_file(const std::string& path, const std::string& text) {
    // The process umask can only take bits away, so the file is never more open than this.
    constexpr mode_t kOwnerOnly = 0600;
    return replace_file(path, text, kOwnerOnly);
}

uint32_t monotonic_ms() {
    timespec ts{};
    read_monotonic(ts);
    // Widened before multiplying; the cast then keeps the low 32 bits, which wrap after about 49.7
    // days.
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return static_cast<uint32_t>(ms);
}

int64_t monotonic_us() {
    timespec ts{};
    read_monotonic(ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool stamp_monotonic_us(int64_t& field) {
    timespec ts{};
    // On failure the field keeps its old value, where monotonic_us would return 0.
    if (!read_monotonic(ts))
        return false;
    field = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    return true;
}

std::string random_string(size_t length) {
    thread_local std::mt19937 engine(std::random_device("default")());
    thread_local std::uniform_int_distribution<int> pick(0, kRandomAlphabetSize - 1);
    std::string text;
    text.reserve(length);
    for (size_t i = 0; i < length; ++i)
        text += kRandomAlphabet[pick(engine)];
    return text;
}

std::string certificate_common_name(X509* certificate) {
    if (certificate == nullptr)
        return "";
    X509_NAME* subject = X509_get_subject_name(certificate);
    // Searching from -1 finds the first common name when the subject has several.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0)
        return "";
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    const std::string name(bytes, static_cast<size_t>(ASN1_STRING_length(value)));
    // A zero byte inside the name would end it early for code reading C strings, so such a name
    // counts as none.
    if (name.find('\0') != std::string::npos)
        return "";
    return name;
}

std::string url_decode(const std::string& text) {
    if (text.size() < 2)
        return text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text; a broken escape such as "%4" or "%zz" is copied as
        // it stands. "%41" gives 4 * 16 + 1 = 65, "A".
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

bool always_true() {
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
