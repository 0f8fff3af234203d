// The per-datagram hashes must not allocate. OpenSSL's allocations are counted through its
// memory hooks, which can only be installed before its first allocation, hence the static
// initialiser.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

#include "channel/packethash.h"
#include "channel/poly1305.h"

namespace {

std::atomic<int> allocations{0};

void* counting_malloc(size_t size, const char*, int) {
    ++allocations;
    return std::malloc(size);
}
void* counting_realloc(void* p, size_t size, const char*, int) {
    ++allocations;
    return std::realloc(p, size);
}
void counting_free(void* p, const char*, int) {
    std::free(p);
}

const bool hooksInstalled =
    CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) == 1;

TEST(PacketHash, NoModeAllocates) {
    ASSERT_TRUE(hooksInstalled);
    uint8_t datagram[1500] = {};
    uint8_t key[32] = {1, 2, 3};
    for (int mode = 0; mode <= kHashPoly1305; ++mode) {
        const PacketHashFunction hash = select_packet_hash(mode);
        hash(datagram, 8, key, 16);  // first use may set up the library once
        const int before = allocations;
        for (size_t length : {8, 64, 1492})
            hash(datagram, length, key, 16);
        EXPECT_EQ(allocations - before, 0) << "mode " << mode;
    }
    uint8_t out[32];
    const int before = allocations;
    sha256_two_parts(out, datagram, 64, key, 32);
    poly1305_auth(out, datagram, 1492, key);
    EXPECT_EQ(allocations - before, 0);
}

}  // namespace
