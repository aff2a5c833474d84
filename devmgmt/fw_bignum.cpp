// Big numbers of 16-bit limbs (see fw_bignum.h). Multiplication is the
// schoolbook method with 32-bit partial products; reduction is long
// division (Knuth, algorithm D) by a divisor shifted until its top bit is
// set. Work arrays hold limbs least-significant first.
#include "devmgmt/fw_bignum.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <mbedtls/platform_util.h>

namespace {

// A limb buffer that is wiped when it goes away.
struct Limbs {
    std::vector<uint16_t> v;
    explicit Limbs(size_t n) : v(n, 0) {}
    ~Limbs()
    {
        if (!v.empty())
            mbedtls_platform_zeroize(v.data(), v.size() * sizeof(uint16_t));
    }
    Limbs(const Limbs &) = delete;
    Limbs &operator=(const Limbs &) = delete;
    uint16_t &operator[](size_t i) { return v[i]; }
    uint16_t operator[](size_t i) const { return v[i]; }
    size_t size() const { return v.size(); }
    uint16_t *data() { return v.data(); }
};

size_t top(const uint16_t *a, size_t n)
{
    while (n > 1 && a[n - 1] == 0)
        n--;
    return n;
}

bignum *make(const uint16_t *a, size_t n)
{
    n = top(a, n);
    bignum *r = bn_new(static_cast<uint16_t>(n));
    std::memcpy(r->limb, a, n * sizeof(uint16_t));
    return r;
}

int leading_zeros16(uint16_t x)
{
    int s = 0;
    while (s < 16 && !(x & (0x8000u >> s)))
        s++;
    return s;
}

// out[0..an+bn) = a * b.
void mul(const uint16_t *a, size_t an, const uint16_t *b, size_t bn, uint16_t *out)
{
    std::memset(out, 0, (an + bn) * sizeof(uint16_t));
    for (size_t i = 0; i < an; i++) {
        uint32_t carry = 0;
        for (size_t j = 0; j < bn; j++) {
            uint32_t t = uint32_t(a[i]) * b[j] + out[i + j] + carry;
            out[i + j] = uint16_t(t);
            carry = t >> 16;
        }
        out[i + bn] = uint16_t(carry);
    }
}

// u[0..un] (u[un] an extra limb that must be 0) is replaced by u mod v; v
// has n >= 1 limbs and its top bit set; un >= n.
void reduce(uint16_t *u, size_t un, const uint16_t *v, size_t n)
{
    const uint32_t b = 0x10000;
    for (size_t jj = un - n + 1; jj-- > 0;) {
        // The estimate from the top two limbs over the divisor's top limb.
        uint32_t num = (uint32_t(u[jj + n]) << 16) | u[jj + n - 1];
        uint32_t qhat = num / v[n - 1];
        uint32_t rhat = num % v[n - 1];
        while (qhat >= b || (n >= 2 && uint64_t(qhat) * v[n - 2] > (uint64_t(rhat) << 16) + u[jj + n - 2])) {
            qhat--;
            rhat += v[n - 1];
            if (rhat >= b)
                break;
        }
        // Multiply and subtract.
        int64_t borrow = 0;
        uint32_t carry = 0;
        for (size_t i = 0; i < n; i++) {
            uint32_t p = qhat * v[i] + carry;
            carry = p >> 16;
            int64_t t = int64_t(u[i + jj]) - (p & 0xFFFF) - borrow;
            u[i + jj] = uint16_t(t);
            borrow = t < 0 ? 1 : 0;
        }
        int64_t t = int64_t(u[jj + n]) - carry - borrow;
        u[jj + n] = uint16_t(t);
        if (t < 0) {
            // One too many: add the divisor back once.
            uint32_t c = 0;
            for (size_t i = 0; i < n; i++) {
                uint32_t s = uint32_t(u[i + jj]) + v[i] + c;
                u[i + jj] = uint16_t(s);
                c = s >> 16;
            }
            u[jj + n] = uint16_t(u[jj + n] + c);
        }
    }
}

// dst[0..n] = src[0..n) << s (s < 16); dst has n + 1 limbs.
void shl(const uint16_t *src, size_t n, int s, uint16_t *dst)
{
    uint16_t carry = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t t = (uint32_t(src[i]) << s) | carry;
        dst[i] = uint16_t(t);
        carry = s ? uint16_t(uint32_t(src[i]) >> (16 - s)) : 0;
    }
    dst[n] = carry;
}

void shr(uint16_t *a, size_t n, int s)
{
    if (!s)
        return;
    for (size_t i = 0; i < n; i++) {
        uint16_t hi = i + 1 < n ? a[i + 1] : 0;
        a[i] = uint16_t((a[i] >> s) | (uint32_t(hi) << (16 - s)));
    }
}

// x[0..n) = x * y mod v, through the 2n + 1-limb work array w.
void mulmod(uint16_t *x, const uint16_t *y, const uint16_t *v, size_t n, Limbs &w)
{
    mul(x, n, y, n, w.data());
    w[2 * n] = 0;
    reduce(w.data(), 2 * n, v, n);
    std::memcpy(x, w.data(), n * sizeof(uint16_t));
}

bool is_zero(const bignum *a)
{
    return top(a->limb, a->n) == 1 && a->limb[0] == 0;
}

} // namespace

extern "C" bignum *bn_new(uint16_t n)
{
    if (n == 0)
        n = 1;
    auto *r = static_cast<bignum *>(std::calloc(1, sizeof(bignum)));
    uint16_t *l = static_cast<uint16_t *>(std::calloc(n, sizeof(uint16_t)));
    if (!r || !l)
        std::abort();
    r->n = n;
    r->limb = l;
    return r;
}

extern "C" bignum *bn_from_u32(uint32_t v)
{
    uint16_t l[2] = {uint16_t(v), uint16_t(v >> 16)};
    return make(l, 2);
}

extern "C" bignum *bn_from_be_bytes(const uint8_t *p, size_t len)
{
    size_t n = (len + 1) / 2;
    if (n > BN_MAX_LIMBS)
        return nullptr;
    Limbs l(n ? n : 1);
    for (size_t i = 0; i < len; i++)
        l[i / 2] = uint16_t(l[i / 2] | uint16_t(p[len - 1 - i]) << (8 * (i % 2)));
    return make(l.data(), l.size());
}

extern "C" void bn_free(bignum *a)
{
    if (!a)
        return;
    mbedtls_platform_zeroize(a->limb, a->n * sizeof(uint16_t));
    std::free(a->limb);
    std::free(a);
}

extern "C" size_t bn_bit_length(const bignum *a)
{
    size_t n = top(a->limb, a->n);
    if (a->limb[n - 1] == 0)
        return 0;
    return 16 * n - size_t(leading_zeros16(a->limb[n - 1]));
}

extern "C" uint8_t bn_byte(const bignum *a, size_t i)
{
    if (i / 2 >= a->n)
        return 0;
    return uint8_t(a->limb[i / 2] >> (8 * (i % 2)));
}

extern "C" bignum *bn_mul(const bignum *a, const bignum *b)
{
    size_t an = top(a->limb, a->n), bn = top(b->limb, b->n);
    if (an + bn > BN_MAX_LIMBS)
        return nullptr;
    Limbs out(an + bn);
    mul(a->limb, an, b->limb, bn, out.data());
    return make(out.data(), out.size());
}

extern "C" bignum *bn_mod(const bignum *a, const bignum *m)
{
    if (is_zero(m))
        return nullptr;
    size_t n = top(m->limb, m->n), an = top(a->limb, a->n);
    int s = leading_zeros16(m->limb[n - 1]);
    Limbs v(n + 1);
    shl(m->limb, n, s, v.data());
    size_t un = an + 1 > n ? an + 1 : n;   // room for the shifted dividend
    Limbs u(un + 1);
    shl(a->limb, an, s, u.data());
    reduce(u.data(), un, v.data(), n);
    shr(u.data(), n, s);
    return make(u.data(), n);
}

extern "C" bignum *mod_exp(const bignum *base, const bignum *exponent, const bignum *modulus)
{
    if (is_zero(modulus))
        return nullptr;
    size_t n = top(modulus->limb, modulus->n);
    // The modulus shifted until its top bit is set: congruence modulo the
    // shifted value keeps it modulo the modulus, and the estimate of each
    // quotient limb is then at most two too high.
    int s = leading_zeros16(modulus->limb[n - 1]);
    Limbs v(n + 1);
    shl(modulus->limb, n, s, v.data());
    // The base right-aligned in n limbs; a base longer than the modulus is
    // reduced first.
    Limbs b(n);
    size_t bn = top(base->limb, base->n);
    if (bn > n) {
        Limbs u(bn + 1);
        std::memcpy(u.data(), base->limb, bn * sizeof(uint16_t));
        reduce(u.data(), bn, v.data(), n);
        std::memcpy(b.data(), u.data(), n * sizeof(uint16_t));
    } else {
        std::memcpy(b.data(), base->limb, bn * sizeof(uint16_t));
    }
    Limbs r(n);
    r[0] = 1;
    Limbs w(2 * n + 1);
    size_t bits = bn_bit_length(exponent);
    for (size_t i = bits; i-- > 0;) {
        mulmod(r.data(), r.data(), v.data(), n, w);
        if ((exponent->limb[i / 16] >> (i % 16)) & 1)
            mulmod(r.data(), b.data(), v.data(), n, w);
    }
    // r is below the shifted modulus: (r << s) mod (m << s) is (r mod m) << s.
    Limbs t(n + 2);
    shl(r.data(), n, s, t.data());
    t[n + 1] = 0;
    reduce(t.data(), n + 1, v.data(), n);
    shr(t.data(), n, s);
    return make(t.data(), n);
}
