/*
 * Computes and compares Poly1305 tags, picking the implementation at run time. Each form is the
 * same template wrapped around a different arithmetic class, listed in one table with the result
 * of its CPU check. The choice made from that table serves both the tag calls and the reported
 * name, so the two agree.
 */
#include "channel/poly1305.h"

#include "channel/poly1305forms.h"

#if TARVIK_POLY1305_NEON
#include <sys/auxv.h>
#endif

namespace {

template <class Form>
void authenticate(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                  const uint8_t key[kPoly1305KeySize]) {
    Form poly(key);
    // A form with its own message() takes the whole input at once; the others are fed through
    // poly1305_absorb.
    if constexpr (requires { poly.message(message, length); })
        poly.message(message, length);
    else
        poly1305_absorb(poly, message, length);
    poly.finish(tag);
}

#if TARVIK_POLY1305_AVX2
bool cpuHasAvx2() {
    __builtin_cpu_init();                   // the first call may come from a static constructor
    return __builtin_cpu_supports("avx2");  // also checks that the kernel saves the registers
}
#endif

#if TARVIK_POLY1305_NEON
bool cpuHasNeon() {
    return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
}
#endif

std::span<const Poly1305Form> forms() {
    // Static because the returned span only points at these entries; the CPU checks run once, when
    // the table is first built.
    static const Poly1305Form table[] = {
        {"26-bit limbs", authenticate<Poly1305Limb26>, true},
#if TARVIK_POLY1305_LIMB44
        {"44-bit limbs", authenticate<Poly1305Limb44>, true},
#endif
#if TARVIK_POLY1305_AVX2
        {"avx2", authenticate<Poly1305Avx2>, cpuHasAvx2()},
#endif
#if TARVIK_POLY1305_NEON
        {"neon", authenticate<Poly1305Neon>, cpuHasNeon()},
#endif
    };
    return table;
}

// The last form in the table that runs: they are listed slowest first.
const Poly1305Form& chosen() {
    static const Poly1305Form& form = []() -> const Poly1305Form& {
        const std::span<const Poly1305Form> all = forms();
        // Stops before index 0, the portable form, which needs no check: with three entries it
        // tries 2, then 1, then falls through.
        for (size_t i = all.size(); i-- > 1;)
            if (all[i].runs)
                return all[i];
        return all[0];
    }();
    return form;
}

}  // namespace

void poly1305_auth(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                   const uint8_t key[kPoly1305KeySize]) {
    // Resolved on the first call and kept; threads arriving meanwhile wait for the initialiser to
    // finish.
    static const Poly1305Auth auth = chosen().auth;
    auth(tag, message, length, key);
}

std::span<const Poly1305Form> poly1305_forms() {
    return forms();
}

const char* poly1305_form() {
    return chosen().name;
}

bool poly1305_verify(const uint8_t a[kPoly1305TagSize], const uint8_t b[kPoly1305TagSize]) {
    uint32_t difference = 0;
    for (size_t i = 0; i < kPoly1305TagSize; ++i)
        difference |= uint32_t(a[i] ^ b[i]);
    return difference == 0;
}
