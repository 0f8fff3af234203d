/*
 * Tests the small helpers for URLs, paths, files, clocks, random strings and certificates. The
 * helpers are independent of each other, but the file tests use write_file(), read_file() and
 * file_exists() to check one another. Some tests change process-wide state, such as the file size
 * limit and a signal handler, and must put it back before they report results.
 */
#include "base/utilities.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <thread>

namespace {

TEST(UrlDecode, Cases) {
    // Decoding is one pass, and an invalid escape stays as it is. In "%%41" the first percent sign
    // is kept and scanning goes on at the next one, giving "%A". A plus becomes a space inside
    // "a+b", but an input that is just "+" is kept.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"+", "+"},       {"", ""},     {"a+b", "a b"}, {"%4", "%4"},         {"%41%zz", "A%zz"},
        {"%4a%4A", "JJ"}, {"x%", "x%"}, {"%%41", "%A"}, {"%2F..%2f", "/../"}, {"abc", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_decode(c.in), c.out) << c.in;
    // The expected string needs an explicit length, since a plain literal would end at its NUL.
    EXPECT_EQ(url_decode("%00z"), std::string("\0z", 2));
}

TEST(ResolvePath, Cases) {
    // Relative names are placed under the executable's directory, absolute ones ignore the base,
    // and an empty name stays empty so that it does not turn into a directory path.
    const std::string dir = executable_directory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(resolve_path("cert.pem", ""), dir + "cert.pem");
    EXPECT_EQ(resolve_path("cert.pem", "keys"), dir + "keys/cert.pem");
    EXPECT_EQ(resolve_path("/etc/x", "keys"), "/etc/x");
    EXPECT_EQ(resolve_path("", "keys"), "");
}

TEST(Files, WriteReadExists) {
    const std::string path = ::testing::TempDir() + "utilities-" + std::to_string(getpid());
    EXPECT_FALSE(file_exists(path));
    // A missing file reads as "", the same as an empty one; file_exists() is needed to tell them
    // apart.
    EXPECT_EQ(read_file(path), "");
    const std::string bytes("a\0b\nc", 5);
    ASSERT_TRUE(write_file(path, bytes));
    EXPECT_TRUE(file_exists(path));
    EXPECT_EQ(read_file(path), bytes);
    // The shorter text must replace the old content completely, with no tail of the five bytes
    // left.
    ASSERT_TRUE(write_file(path, "x"));
    EXPECT_EQ(read_file(path), "x");
    unlink(path.c_str());
    EXPECT_FALSE(write_file("/dev/null/f", "x"));
    EXPECT_EQ(read_file("/"), "");  // opens, but every read fails
    // Files in /proc report a size of 0, so reading has to go on to the end and cannot rely on the
    // reported size.
    EXPECT_NE(read_file("/proc/self/status").find("Pid:"), std::string::npos);
}

// A write that fails part-way (here at the file size limit) leaves the old file whole and no
// temporary file behind; the private variant is 0600 also over a stale temporary file.
TEST(Files, FailedWriteKeepsTheOldFile) {
    const std::string path = ::testing::TempDir() + "utilities-keep-" + std::to_string(getpid());
    ASSERT_TRUE(write_file(path, "old"));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Two bytes of the eight in "new text" fit before the limit stops the write. Only the soft
    // limit is lowered, which allows raising it again without privileges.
    const rlimit small{2, saved.rlim_max};
    // By default SIGXFSZ ends the process. Ignoring it turns the overrun into a write error that
    // the code can handle.
    auto* const previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = write_file(path, "new text");
    const bool privately = write_private_file(path, "new text");
    // The limit applies to the whole process, so it is lifted before any check can write a report;
    // the results wait in the two booleans.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_FALSE(privately);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_FALSE(file_exists(path + ".tmp"));

    ASSERT_TRUE(write_file(path + ".tmp", "stale"));
    // chmod sets the wide mode regardless of the umask. A private write that only reopened this
    // file would keep 0666.
    ASSERT_EQ(chmod((path + ".tmp").c_str(), 0666), 0);
    ASSERT_TRUE(write_private_file(path, "secret"));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path), "secret");
    EXPECT_FALSE(file_exists(path + ".tmp"));
    unlink(path.c_str());
}

TEST(Clock, MillisecondsAndMicrosecondsAgree) {
    // Read before the microsecond clock, so the unsigned difference below cannot go negative and
    // wrap to a huge value.
    const uint32_t ms = monotonic_ms();
    int64_t us = 0;
    ASSERT_TRUE(stamp_monotonic_us(us));
    // Same clock: the reads differ by the time between them, which a loaded machine may stretch.
    EXPECT_LE(static_cast<uint32_t>(us / 1000) - ms, 1000u);
    EXPECT_LE(us, monotonic_us());
    // Differences survive the 32-bit wrap when taken unsigned.
    const uint32_t before = 0xFFFFFFF0u, after = 0x10u;
    EXPECT_EQ(after - before, 0x20u);
}

TEST(RandomString, AlphabetLengthAndThreads) {
    EXPECT_EQ(random_string(0), "");
    const std::string s = random_string(4000);
    ASSERT_EQ(s.size(), 4000u);
    std::set<char> seen(s.begin(), s.end());
    for (char c : seen)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
    // The chance that a given symbol is missing is (61/62)^4000, so with a uniform generator a
    // miss among the 62 is about 4 in 10^27.
    EXPECT_EQ(seen.size(), 62u);  // 4000 draws from 62 symbols hit them all

    // Generators kept per thread but started from one seed would return the same string in both
    // threads.
    std::string a, b;
    std::thread ta([&] { a = random_string(32); });
    std::thread tb([&] { b = random_string(32); });
    ta.join();
    tb.join();
    EXPECT_NE(a, b);
}

std::unique_ptr<X509, decltype(&X509_free)> make_certificate(const char* common_name,
                                                             size_t name_length) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The name belongs to the certificate, so the entries are added in place and the name is not
    // freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
    // The organization entry above comes first, so the common name has to be found by its type and
    // not by position. The explicit length allows a NUL inside it.
    if (common_name)
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name),
                                   static_cast<int>(name_length), -1, 0);
    return cert;
}

TEST(CertificateCommonName, Cases) {
    EXPECT_EQ(certificate_common_name(make_certificate("unit-7", 6).get()), "unit-7");
    EXPECT_EQ(certificate_common_name(make_certificate(nullptr, 0).get()), "");
    // A name with an embedded NUL is refused as a whole; cutting it to "ab" would present a
    // different name as the certificate's own.
    EXPECT_EQ(certificate_common_name(make_certificate("ab\0cd", 5).get()), "");
    EXPECT_EQ(certificate_common_name(nullptr), "");
}

}  // namespace
