#include "channel/poly1305forms.h"

#if TARVIK_POLY1305_AVX2

#include <immintrin.h>

#include <cstring>

#define TARVIK_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace {

using Limbs = Poly1305Limb26::Limbs;

constexpr size_t kLanes = 4;
// Below this many blocks the powers of r cost more than the lanes save.
constexpr size_t kMinBlocks = 4 * kLanes;
constexpr uint64_t kMask26 = (uint64_t(1) << 26) - 1;
constexpr uint64_t kFullBlockBit = uint64_t(1) << 24;  // 2^128 in the top limb

// Five 26-bit limbs, each vector holding one limb of four numbers, one per 64-bit lane.
struct Vec5 {
    __m256i l0, l1, l2, l3, l4;
};

// A multiplier with its limbs 1 to 4 times 5, for the products that wrap past 2^130.
struct Multiplier {
    __m256i r0, r1, r2, r3, r4, s1, s2, s3, s4;
};

TARVIK_AVX2 __m256i mul(__m256i a, __m256i b) {
    return _mm256_mul_epu32(a, b);  // low 32 bits of each lane, 64-bit product
}

TARVIK_AVX2 __m256i add(__m256i a, __m256i b) {
    return _mm256_add_epi64(a, b);
}

// d += h * r per lane, the unreduced limb sums. Inputs below 2^27.01 against multipliers below
// 2^28.4: two such products summed per limb stay below 2^59. One limb of h at a time, so that
// few products are live at once and the sums stay in registers.
TARVIK_AVX2 void multiplyAdd(Vec5& d, const Vec5& h, const Multiplier& r) {
    d.l0 = add(d.l0, mul(h.l0, r.r0));
    d.l1 = add(d.l1, mul(h.l0, r.r1));
    d.l2 = add(d.l2, mul(h.l0, r.r2));
    d.l3 = add(d.l3, mul(h.l0, r.r3));
    d.l4 = add(d.l4, mul(h.l0, r.r4));
    d.l0 = add(d.l0, mul(h.l1, r.s4));
    d.l1 = add(d.l1, mul(h.l1, r.r0));
    d.l2 = add(d.l2, mul(h.l1, r.r1));
    d.l3 = add(d.l3, mul(h.l1, r.r2));
    d.l4 = add(d.l4, mul(h.l1, r.r3));
    d.l0 = add(d.l0, mul(h.l2, r.s3));
    d.l1 = add(d.l1, mul(h.l2, r.s4));
    d.l2 = add(d.l2, mul(h.l2, r.r0));
    d.l3 = add(d.l3, mul(h.l2, r.r1));
    d.l4 = add(d.l4, mul(h.l2, r.r2));
    d.l0 = add(d.l0, mul(h.l3, r.s2));
    d.l1 = add(d.l1, mul(h.l3, r.s3));
    d.l2 = add(d.l2, mul(h.l3, r.s4));
    d.l3 = add(d.l3, mul(h.l3, r.r0));
    d.l4 = add(d.l4, mul(h.l3, r.r1));
    d.l0 = add(d.l0, mul(h.l4, r.s1));
    d.l1 = add(d.l1, mul(h.l4, r.s2));
    d.l2 = add(d.l2, mul(h.l4, r.s3));
    d.l3 = add(d.l3, mul(h.l4, r.s4));
    d.l4 = add(d.l4, mul(h.l4, r.r0));
}

TARVIK_AVX2 Vec5 zero() {
    const __m256i z = _mm256_setzero_si256();
    return {z, z, z, z, z};
}

TARVIK_AVX2 __m256i times5(__m256i x) {
    return add(x, _mm256_slli_epi64(x, 2));
}

// Carries in two interleaved chains (0-1-2-3-4 and 3-4-0-1) so that they overlap; every limb
// ends below 2^26 + 2^12 from sums below 2^60.
TARVIK_AVX2 Vec5 carried(Vec5 d) {
    const __m256i mask = _mm256_set1_epi64x(kMask26);
    __m256i c = _mm256_srli_epi64(d.l0, 26);
    d.l0 = _mm256_and_si256(d.l0, mask);
    d.l1 = add(d.l1, c);
    c = _mm256_srli_epi64(d.l3, 26);
    d.l3 = _mm256_and_si256(d.l3, mask);
    d.l4 = add(d.l4, c);

    c = _mm256_srli_epi64(d.l1, 26);
    d.l1 = _mm256_and_si256(d.l1, mask);
    d.l2 = add(d.l2, c);
    c = _mm256_srli_epi64(d.l4, 26);
    d.l4 = _mm256_and_si256(d.l4, mask);
    d.l0 = add(d.l0, times5(c));

    c = _mm256_srli_epi64(d.l2, 26);
    d.l2 = _mm256_and_si256(d.l2, mask);
    d.l3 = add(d.l3, c);
    c = _mm256_srli_epi64(d.l0, 26);
    d.l0 = _mm256_and_si256(d.l0, mask);
    d.l1 = add(d.l1, c);

    c = _mm256_srli_epi64(d.l3, 26);
    d.l3 = _mm256_and_si256(d.l3, mask);
    d.l4 = add(d.l4, c);
    return d;
}

// Four blocks, two in a and two in b, split into limbs. The unpacks leave the blocks in lanes 0,
// 2, 1, 3 order.
TARVIK_AVX2 Vec5 splitBlocks(__m256i a, __m256i b, __m256i topBit) {
    const __m256i lo = _mm256_unpacklo_epi64(a, b);
    const __m256i hi = _mm256_unpackhi_epi64(a, b);
    const __m256i mask = _mm256_set1_epi64x(kMask26);
    return {_mm256_and_si256(lo, mask), _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask),
            _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)),
                             mask),
            _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask),
            _mm256_or_si256(_mm256_srli_epi64(hi, 40), topBit)};
}

TARVIK_AVX2 __m256i load256(const uint8_t* m) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
}

// One block in the upper half, zero below.
TARVIK_AVX2 __m256i loadUpper128(const uint8_t* m) {
    return _mm256_inserti128_si256(_mm256_setzero_si256(),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(m)), 1);
}

TARVIK_AVX2 Vec5 loadBlocks(const uint8_t* m, __m256i topBit) {
    return splitBlocks(load256(m), load256(m + 32), topBit);
}

TARVIK_AVX2 Multiplier multiplier(const Vec5& v) {
    return {v.l0, v.l1, v.l2, v.l3, v.l4, times5(v.l1), times5(v.l2), times5(v.l3), times5(v.l4)};
}

// a * b mod p per lane, limbs below 2^26 + 2^12.
TARVIK_AVX2 Vec5 product(const Vec5& a, const Vec5& b) {
    Vec5 d = zero();
    multiplyAdd(d, a, multiplier(b));
    return carried(d);
}

template <int control>
TARVIK_AVX2 Vec5 permuted(const Vec5& v) {
    return {_mm256_permute4x64_epi64(v.l0, control), _mm256_permute4x64_epi64(v.l1, control),
            _mm256_permute4x64_epi64(v.l2, control), _mm256_permute4x64_epi64(v.l3, control),
            _mm256_permute4x64_epi64(v.l4, control)};
}

// a with the lanes that mask (two bits per lane) selects taken from b.
template <int mask>
TARVIK_AVX2 Vec5 blended(const Vec5& a, const Vec5& b) {
    return {_mm256_blend_epi32(a.l0, b.l0, mask), _mm256_blend_epi32(a.l1, b.l1, mask),
            _mm256_blend_epi32(a.l2, b.l2, mask), _mm256_blend_epi32(a.l3, b.l3, mask),
            _mm256_blend_epi32(a.l4, b.l4, mask)};
}

TARVIK_AVX2 Vec5 broadcast(const Limbs& r) {
    return {_mm256_set1_epi64x(r.l[0]), _mm256_set1_epi64x(r.l[1]), _mm256_set1_epi64x(r.l[2]),
            _mm256_set1_epi64x(r.l[3]), _mm256_set1_epi64x(r.l[4])};
}

// The powers of r the loop and the lanes' meeting need, computed in the lanes: three products
// deep instead of four scalar ones.
struct Powers {
    Multiplier times4, times8, meeting;
};

TARVIK_AVX2 Powers powers(const Limbs& r) {
    constexpr int kLane1 = 0x0c, kLane3 = 0xc0;
    const Vec5 r1 = broadcast(r);
    const Vec5 r2 = product(r1, r1);
    const Vec5 r4r3 = product(r2, blended<kLane1 | kLane3>(r2, r1));  // r^4, r^3, r^4, r^3
    const Vec5 r4 = permuted<0x00>(r4r3);
    // Lanes hold blocks in 0, 2, 1, 3 order: r^4, r^2, r^3, r.
    const Vec5 meeting = blended<kLane3>(blended<kLane1>(permuted<0x54>(r4r3), r2), r1);
    return {multiplier(r4), multiplier(product(r4, r4)), multiplier(meeting)};
}

TARVIK_AVX2 uint64_t laneSum(__m256i v) {
    const __m128i x = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint64_t(_mm_cvtsi128_si64(_mm_add_epi64(x, _mm_unpackhi_epi64(x, x))));
}

// The message as groups of four blocks, one per lane. Zero blocks without the 2^128 bit go in
// front so that the blocks fill whole groups (from h = 0 they leave h at 0), and a short last
// block is padded in the last group, so that every block goes through the lanes.
class Groups {
  public:
    TARVIK_AVX2 Groups(const uint8_t* m, size_t length)
        : m_(m),
          rest_(length % kPoly1305BlockSize),
          lead_((kLanes - (length + kPoly1305BlockSize - 1) / kPoly1305BlockSize % kLanes) %
                kLanes),
          count_((length + kPoly1305BlockSize - 1) / kPoly1305BlockSize / kLanes +
                 (lead_ > 0 ? 1 : 0)) {
        if (rest_ > 0) {
            const size_t lastBytes = kGroupBytes - kPoly1305BlockSize + rest_;
            std::memcpy(last_, m + length - lastBytes, lastBytes);
            last_[lastBytes] = 1;
        }
    }

    size_t count() const { return count_; }

    // Group g split into limbs; lanes hold its blocks in 0, 2, 1, 3 order.
    TARVIK_AVX2 Vec5 load(size_t g) const {
        const __m256i full = _mm256_set1_epi64x(kFullBlockBit);
        if (g == 0)
            return first();
        if (g + 1 == count_ && rest_ > 0)
            return loadBlocks(last_,
                              _mm256_set_epi64x(0, kFullBlockBit, kFullBlockBit, kFullBlockBit));
        return loadBlocks(m_ + (g * kLanes - lead_) * kPoly1305BlockSize, full);
    }

  private:
    static constexpr size_t kGroupBytes = kLanes * kPoly1305BlockSize;

    // Straight from the message, so that the loads that start the lanes' chains wait for no
    // store.
    TARVIK_AVX2 Vec5 first() const {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i t = _mm256_set1_epi64x(kFullBlockBit);
        switch (lead_) {
            case 0:
                return splitBlocks(load256(m_), load256(m_ + 32), t);
            case 1:  // lanes 0, 2, 1, 3: the zero block is in lane 0
                return splitBlocks(loadUpper128(m_), load256(m_ + 16),
                                   _mm256_blend_epi32(t, zero, 0x03));
            case 2:
                return splitBlocks(zero, load256(m_), _mm256_blend_epi32(t, zero, 0x33));
            default:
                return splitBlocks(zero, loadUpper128(m_), _mm256_blend_epi32(t, zero, 0x3f));
        }
    }

    const uint8_t* m_;
    size_t rest_;   // bytes of a short last block, 0 when there is none
    size_t lead_;   // zero blocks in front
    size_t count_;  // groups
    alignas(32) uint8_t last_[kGroupBytes] = {};
};

}  // namespace

// Lane j absorbs blocks j, j+4, j+8, ... of the groups as h_j = h_j r^4 + m, two steps per pass
// as h_j r^8 + m r^4 + m' with one carry. The lanes then meet as h_0 r^4 + h_1 r^3 + h_2 r^2 +
// h_3 r, which is the one-block-at-a-time sum.
__attribute__((target("avx2"))) void Poly1305Avx2::message(const uint8_t* m, size_t length) {
    if (length < kMinBlocks * kPoly1305BlockSize) {
        poly1305_absorb(static_cast<Poly1305Limb26&>(*this), m, length);
        return;
    }
    const Powers p = powers(r_);
    const Groups groups(m, length);
    Vec5 h = groups.load(0);
    size_t g = 1;
    for (; g + 2 <= groups.count(); g += 2) {
        Vec5 d = groups.load(g + 1);
        multiplyAdd(d, h, p.times8);
        multiplyAdd(d, groups.load(g), p.times4);
        h = carried(d);
    }
    if (g < groups.count()) {
        Vec5 d = groups.load(g);
        multiplyAdd(d, h, p.times4);
        h = carried(d);
    }
    Vec5 d = zero();
    multiplyAdd(d, h, p.meeting);
    const uint64_t sums[5] = {laneSum(d.l0), laneSum(d.l1), laneSum(d.l2), laneSum(d.l3),
                              laneSum(d.l4)};
    carryInto(sums);
}

#endif
