#include "channel/poly1305forms.h"

#if TARVIK_POLY1305_NEON

#include <arm_neon.h>

#include <cstring>

#define TARVIK_NEON __attribute__((target("fpu=neon"), always_inline)) inline

namespace {

using Limbs = Poly1305Limb26::Limbs;

constexpr size_t kLanes = 2;
// Below this many blocks the powers of r cost more than the lanes save.
constexpr size_t kMinBlocks = 4 * kLanes;
constexpr uint32_t kMask26 = (uint32_t(1) << 26) - 1;
constexpr uint32_t kFullBlockBit = uint32_t(1) << 24;  // 2^128 in the top limb

// Five 26-bit limbs of two numbers, one per 32-bit lane.
struct Vec5 {
    uint32x2_t l0, l1, l2, l3, l4;
};

// Five limb sums of two numbers, one per 64-bit lane.
struct Sums5 {
    uint64x2_t l0, l1, l2, l3, l4;
};

// A multiplier with its limbs 1 to 4 times 5, for the products that wrap past 2^130.
struct Multiplier {
    uint32x2_t r0, r1, r2, r3, r4, s1, s2, s3, s4;
};

// d += h * r per lane, the unreduced limb sums. Inputs below 2^27.01 against multipliers below
// 2^28.4: two such products summed per limb stay below 2^59.
TARVIK_NEON void multiplyAdd(Sums5& d, const Vec5& h, const Multiplier& r) {
    d.l0 = vmlal_u32(d.l0, h.l0, r.r0);
    d.l0 = vmlal_u32(d.l0, h.l1, r.s4);
    d.l0 = vmlal_u32(d.l0, h.l2, r.s3);
    d.l0 = vmlal_u32(d.l0, h.l3, r.s2);
    d.l0 = vmlal_u32(d.l0, h.l4, r.s1);
    d.l1 = vmlal_u32(d.l1, h.l0, r.r1);
    d.l1 = vmlal_u32(d.l1, h.l1, r.r0);
    d.l1 = vmlal_u32(d.l1, h.l2, r.s4);
    d.l1 = vmlal_u32(d.l1, h.l3, r.s3);
    d.l1 = vmlal_u32(d.l1, h.l4, r.s2);
    d.l2 = vmlal_u32(d.l2, h.l0, r.r2);
    d.l2 = vmlal_u32(d.l2, h.l1, r.r1);
    d.l2 = vmlal_u32(d.l2, h.l2, r.r0);
    d.l2 = vmlal_u32(d.l2, h.l3, r.s4);
    d.l2 = vmlal_u32(d.l2, h.l4, r.s3);
    d.l3 = vmlal_u32(d.l3, h.l0, r.r3);
    d.l3 = vmlal_u32(d.l3, h.l1, r.r2);
    d.l3 = vmlal_u32(d.l3, h.l2, r.r1);
    d.l3 = vmlal_u32(d.l3, h.l3, r.r0);
    d.l3 = vmlal_u32(d.l3, h.l4, r.s4);
    d.l4 = vmlal_u32(d.l4, h.l0, r.r4);
    d.l4 = vmlal_u32(d.l4, h.l1, r.r3);
    d.l4 = vmlal_u32(d.l4, h.l2, r.r2);
    d.l4 = vmlal_u32(d.l4, h.l3, r.r1);
    d.l4 = vmlal_u32(d.l4, h.l4, r.r0);
}

TARVIK_NEON Sums5 widened(const Vec5& v) {
    return {vmovl_u32(v.l0), vmovl_u32(v.l1), vmovl_u32(v.l2), vmovl_u32(v.l3), vmovl_u32(v.l4)};
}

// Carries in two interleaved chains (0-1-2-3-4 and 3-4-0-1) so that they overlap; every limb
// ends below 2^26 + 2^12 from sums below 2^60.
TARVIK_NEON Vec5 carried(Sums5 d) {
    const uint64x2_t mask = vdupq_n_u64(kMask26);
    uint64x2_t c = vshrq_n_u64(d.l0, 26);
    d.l0 = vandq_u64(d.l0, mask);
    d.l1 = vaddq_u64(d.l1, c);
    c = vshrq_n_u64(d.l3, 26);
    d.l3 = vandq_u64(d.l3, mask);
    d.l4 = vaddq_u64(d.l4, c);

    c = vshrq_n_u64(d.l1, 26);
    d.l1 = vandq_u64(d.l1, mask);
    d.l2 = vaddq_u64(d.l2, c);
    c = vshrq_n_u64(d.l4, 26);
    d.l4 = vandq_u64(d.l4, mask);
    d.l0 = vaddq_u64(d.l0, vaddq_u64(c, vshlq_n_u64(c, 2)));  // times 5

    c = vshrq_n_u64(d.l2, 26);
    d.l2 = vandq_u64(d.l2, mask);
    d.l3 = vaddq_u64(d.l3, c);
    c = vshrq_n_u64(d.l0, 26);
    d.l0 = vandq_u64(d.l0, mask);
    d.l1 = vaddq_u64(d.l1, c);

    c = vshrq_n_u64(d.l3, 26);
    d.l3 = vandq_u64(d.l3, mask);
    d.l4 = vaddq_u64(d.l4, c);
    return {vmovn_u64(d.l0), vmovn_u64(d.l1), vmovn_u64(d.l2), vmovn_u64(d.l3), vmovn_u64(d.l4)};
}

// Two blocks, a in lane 0 and b in lane 1, split into limbs.
TARVIK_NEON Vec5 splitBlocks(uint64x2_t a, uint64x2_t b, uint32x2_t topBit) {
    const uint64x2_t lo = vcombine_u64(vget_low_u64(a), vget_low_u64(b));
    const uint64x2_t hi = vcombine_u64(vget_high_u64(a), vget_high_u64(b));
    const uint32x2_t mask = vdup_n_u32(kMask26);
    return {vand_u32(vmovn_u64(lo), mask), vand_u32(vshrn_n_u64(lo, 26), mask),
            vand_u32(vmovn_u64(vorrq_u64(vshrq_n_u64(lo, 52), vshlq_n_u64(hi, 12))), mask),
            vand_u32(vshrn_n_u64(hi, 14), mask), vorr_u32(vmovn_u64(vshrq_n_u64(hi, 40)), topBit)};
}

TARVIK_NEON uint64x2_t loadBlock(const uint8_t* m) {
    return vreinterpretq_u64_u8(vld1q_u8(m));
}

TARVIK_NEON uint32x2_t pair(uint32_t lane0, uint32_t lane1) {
    return vset_lane_u32(lane1, vdup_n_u32(lane0), 1);
}

TARVIK_NEON Multiplier multiplier(const Limbs& lane0, const Limbs& lane1) {
    uint32x2_t v[5];
    for (int i = 0; i < 5; ++i)
        v[i] = pair(lane0.l[i], lane1.l[i]);
    const uint32x2_t five = vdup_n_u32(5);
    return {v[0],
            v[1],
            v[2],
            v[3],
            v[4],
            vmul_u32(v[1], five),
            vmul_u32(v[2], five),
            vmul_u32(v[3], five),
            vmul_u32(v[4], five)};
}

TARVIK_NEON uint64_t laneSum(uint64x2_t v) {
    return vgetq_lane_u64(v, 0) + vgetq_lane_u64(v, 1);
}

// The message as groups of two blocks, one per lane. A zero block without the 2^128 bit goes in
// front when the count is odd (from h = 0 it leaves h at 0), and a short last block is padded in
// the last group, so that every block goes through the lanes.
class Groups {
  public:
    TARVIK_NEON Groups(const uint8_t* m, size_t length)
        : m_(m),
          rest_(length % kPoly1305BlockSize),
          lead_((length + kPoly1305BlockSize - 1) / kPoly1305BlockSize % kLanes),
          count_(((length + kPoly1305BlockSize - 1) / kPoly1305BlockSize + lead_) / kLanes) {
        if (rest_ > 0) {
            const size_t lastBytes = kGroupBytes - kPoly1305BlockSize + rest_;
            std::memcpy(last_, m + length - lastBytes, lastBytes);
            last_[lastBytes] = 1;
        }
    }

    size_t count() const { return count_; }

    TARVIK_NEON Vec5 load(size_t g) const {
        const uint32x2_t full = vdup_n_u32(kFullBlockBit);
        if (g == 0 && lead_ > 0)
            return splitBlocks(vdupq_n_u64(0), loadBlock(m_), pair(0, kFullBlockBit));
        if (g + 1 == count_ && rest_ > 0)
            return splitBlocks(loadBlock(last_), loadBlock(last_ + kPoly1305BlockSize),
                               pair(kFullBlockBit, 0));
        const uint8_t* group = m_ + (g * kLanes - lead_) * kPoly1305BlockSize;
        return splitBlocks(loadBlock(group), loadBlock(group + kPoly1305BlockSize), full);
    }

  private:
    static constexpr size_t kGroupBytes = kLanes * kPoly1305BlockSize;

    const uint8_t* m_;
    size_t rest_;   // bytes of a short last block, 0 when there is none
    size_t lead_;   // zero blocks in front
    size_t count_;  // groups
    uint8_t last_[kGroupBytes] = {};
};

}  // namespace

// Lane j absorbs blocks j, j+2, j+4, ... of the groups as h_j = h_j r^2 + m, two steps per pass
// as h_j r^4 + m r^2 + m' with one carry. The lanes then meet as h_0 r^2 + h_1 r, which is the
// one-block-at-a-time sum.
__attribute__((target("fpu=neon"))) void Poly1305Neon::message(const uint8_t* m, size_t length) {
    if (length < kMinBlocks * kPoly1305BlockSize) {
        poly1305_absorb(static_cast<Poly1305Limb26&>(*this), m, length);
        return;
    }
    const Limbs& r1 = r_;
    const Limbs r2 = multiply(r1, r1);
    const Limbs r4 = multiply(r2, r2);
    const Multiplier times2 = multiplier(r2, r2);
    const Multiplier times4 = multiplier(r4, r4);
    const Groups groups(m, length);
    Vec5 h = groups.load(0);
    size_t g = 1;
    for (; g + 2 <= groups.count(); g += 2) {
        Sums5 d = widened(groups.load(g + 1));
        multiplyAdd(d, h, times4);
        multiplyAdd(d, groups.load(g), times2);
        h = carried(d);
    }
    if (g < groups.count()) {
        Sums5 d = widened(groups.load(g));
        multiplyAdd(d, h, times2);
        h = carried(d);
    }
    const uint64x2_t zero = vdupq_n_u64(0);
    Sums5 d = {zero, zero, zero, zero, zero};
    multiplyAdd(d, h, multiplier(r2, r1));
    const uint64_t sums[5] = {laneSum(d.l0), laneSum(d.l1), laneSum(d.l2), laneSum(d.l3),
                              laneSum(d.l4)};
    carryInto(sums);
}

#endif
