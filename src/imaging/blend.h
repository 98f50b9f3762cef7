// Per-pixel kernels of the compositor: the blend functions selected by Layer.LayerComposite, the
// "over" and "atop" merges of one source row into a destination row, and the parsed form of an
// adjustment blob. Private to src/imaging; composite.cpp and filter.cpp are the only users.
//
// The general formula computes in IEEE doubles on straight colour with the grouping written in its
// comment, and writes back with one rounding (ties to even). The short cuts inside the row loops
// are exact rewrites of it for particular inputs (alpha 0, alpha 255, empty or opaque
// destination), some in integers; the comment at each one says why it gives the same bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "runtime/simd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Eight- and sixteen-pixel forms of the row loops for processors with AVX2 and AVX-512, chosen at
// run time; the build itself targets SSE2 only.
#if defined(CLIP_SIMD_X86)
// GCC 12 warns inside its own AVX-512 intrinsics (an operand it leaves undefined on purpose)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace clip {
namespace blend {

/// Byte k / 255 as a double, the same value as the division (a table, not a reciprocal).
struct UnitTable {
    double v[256];
    UnitTable() { for (int k = 0; k < 256; ++k) v[k] = k / 255.0; }
};
inline const UnitTable& unit() { static const UnitTable t; return t; }

/* Write back x * 255: 0 when the product is 0 or less, 255 when it is 255 or more, otherwise
** rounded to the nearest integer, ties to even. Adding and subtracting 1.5 * 2^52 rounds a value
** below 2^51 to an integer in the current (default: nearest-even) rounding mode. */
inline uint8_t toByte(double x) {
    const double v = x * 255.0;
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    const double r = (v + 6755399441055744.0) - 6755399441055744.0;
    return static_cast<uint8_t>(r);
}

/// The same rounding for a value already on the 0..255 scale.
inline uint8_t roundByte(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>((v + 6755399441055744.0) - 6755399441055744.0);
}

constexpr double kEps = 1e-9;

inline double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// ---- separable modes: a = backdrop channel, b = source channel ----

inline double colorBurn(double a, double b) {
    if (b <= 0.0) return 0.0;
    return 1.0 - std::min((1.0 - a) / std::max(b, kEps), 1.0);
}
inline double colorDodge(double a, double b) {
    if (b >= 1.0) return 1.0;
    return std::min(a / std::max(1.0 - b, kEps), 1.0);
}
inline double softLightD(double a) {
    if (a <= 0.25) return ((16.0 * a - 12.0) * a + 4.0) * a;
    return std::sqrt(std::max(a, 0.0));
}

/* One channel of a separable mode, clamped to 0..1. Codes without a formula here (normal and the
** non-separable ones) never reach this function. */
inline double separable(int code, double a, double b) {
    double r;
    switch (code) {
    case 1: r = std::min(a, b); break;
    case 2: r = a * b; break;
    case 3: r = colorBurn(a, b); break;
    case 4: r = a + b - 1.0; break;
    case 5: r = a - b; break;
    case 7: r = std::max(a, b); break;
    case 8: r = (a + b) - a * b; break;
    case 9: case 10: r = colorDodge(a, b); break;
    case 11: case 12: r = a + b; break;
    case 14: r = a <= 0.5 ? 2.0 * b * a : 1.0 - 2.0 * (1.0 - b) * (1.0 - a); break;
    case 15:
        r = b <= 0.5 ? a - (1.0 - 2.0 * b) * a * (1.0 - a) : a + (2.0 * b - 1.0) * (softLightD(a) - a);
        break;
    case 16: r = b <= 0.5 ? 2.0 * a * b : 1.0 - 2.0 * (1.0 - a) * (1.0 - b); break;
    case 17: r = b <= 0.5 ? colorBurn(a, 2.0 * b) : colorDodge(a, 2.0 * (b - 0.5)); break;
    case 18: r = 2.0 * b + a - 1.0; break;
    case 19: r = b <= 0.5 ? std::min(a, 2.0 * b) : std::max(a, 2.0 * b - 1.0); break;
    case 20: r = a + b >= 1.0 ? 1.0 : 0.0; break;
    case 21: r = std::fabs(a - b); break;
    case 22: r = a + b - 2.0 * a * b; break;
    case 36: r = a / std::max(b, kEps); break;
    default: r = b; break;
    }
    return clamp01(r);
}

// ---- non-separable modes on (red, green, blue) ----

inline double lum(const double* c) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; }
inline double maxOf(const double* c) { return std::max(std::max(c[0], c[1]), c[2]); }
inline double minOf(const double* c) { return std::min(std::min(c[0], c[1]), c[2]); }

inline void clipColor(double* c) {
    const double l = lum(c), lo = minOf(c), hi = maxOf(c);
    if (lo < 0.0) {
        const double k = std::max(l - lo, kEps);
        for (int i = 0; i < 3; ++i) c[i] = l + (c[i] - l) * l / k;
    }
    if (hi > 1.0) {
        const double k = std::max(hi - l, kEps);
        for (int i = 0; i < 3; ++i) c[i] = l + (c[i] - l) * (1.0 - l) / k;
    }
    for (int i = 0; i < 3; ++i) c[i] = clamp01(c[i]);
}
inline void setLum(double* c, double l) {
    const double d = l - lum(c);
    for (int i = 0; i < 3; ++i) c[i] = c[i] + d;
    clipColor(c);
}
inline void setSat(double* c, double s) {
    const double mx = maxOf(c), mn = minOf(c);
    if (mx > mn) {
        for (int i = 0; i < 3; ++i) c[i] = s * (c[i] - mn) / (mx - mn);
    } else {
        c[0] = c[1] = c[2] = 0.0;
    }
}

/* blend(code, Cb, Cs) -> B for every code. Unknown codes (27..35, above 36, negative) are normal:
** B = Cs, not clamped. */
inline void blendColor(int code, const double* cb, const double* cs, double* out) {
    switch (code) {
    case 6: {
        const double* p = lum(cb) <= lum(cs) ? cb : cs;
        out[0] = p[0]; out[1] = p[1]; out[2] = p[2];
        return;
    }
    case 13: {
        const double* p = lum(cs) <= lum(cb) ? cb : cs;
        out[0] = p[0]; out[1] = p[1]; out[2] = p[2];
        return;
    }
    case 23: {
        out[0] = cs[0]; out[1] = cs[1]; out[2] = cs[2];
        setSat(out, maxOf(cb) - minOf(cb));
        setLum(out, lum(cb));
        return;
    }
    case 24: {
        out[0] = cb[0]; out[1] = cb[1]; out[2] = cb[2];
        setSat(out, maxOf(cs) - minOf(cs));
        setLum(out, lum(cb));
        return;
    }
    case 25:
        out[0] = cs[0]; out[1] = cs[1]; out[2] = cs[2];
        setLum(out, lum(cb));
        return;
    case 26:
        out[0] = cb[0]; out[1] = cb[1]; out[2] = cb[2];
        setLum(out, lum(cs));
        return;
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 10: case 11: case 12:
    case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 36:
        for (int i = 0; i < 3; ++i) out[i] = separable(code, cb[i], cs[i]);
        return;
    default:
        out[0] = cs[0]; out[1] = cs[1]; out[2] = cs[2];
        return;
    }
}

/// Codes whose blend function is B = Cs: normal and every code without a formula.
constexpr bool isNormal(int code) {
    return !((code >= 1 && code <= 26) || code == 36);
}
/// Codes 10 and 12 blend the premultiplied source Sa * Cs.
constexpr bool isPremultiplied(int code) { return code == 10 || code == 12; }

/* The general merge of source pixel s into destination pixel d (both R, G, B, A bytes):
**   Sa = s.a/255, Da = d.a/255, Cb = d.rgb/255, Cs = s.rgb/255, Ao = (1 - Sa)*Da + Sa
**   codes 10, 12: B = blend(Cb, Sa*Cs), C = (Sa*(1 - Da)*Cs + Da*B) / max(Ao, 1e-9)
**   others:       B = blend(Cb, Cs),    C = ((1 - Sa)*Da*Cb + ((1 - Da)*Sa*Cs + Sa*Da*B)) / max(Ao, 1e-9)
**   C = 0 when Ao is not above 0; every value written back with toByte.
** A source alpha of 0 leaves d as it is, except for codes 10 and 12. */
inline void overPixel(int code, uint8_t* d, const uint8_t* s) {
    const double* u = unit().v;
    const double Sa = u[s[3]];
    const bool pre = isPremultiplied(code);
    if (!(Sa > 0.0) && !pre) return;
    const double Da = u[d[3]];
    const double cb[3] = {u[d[0]], u[d[1]], u[d[2]]};
    const double cs[3] = {u[s[0]], u[s[1]], u[s[2]]};
    const double Ao = (1.0 - Sa) * Da + Sa;
    const double den = std::max(Ao, kEps);
    double c[3], b[3];
    if (pre) {
        const double ps[3] = {Sa * cs[0], Sa * cs[1], Sa * cs[2]};
        blendColor(code, cb, ps, b);
        for (int i = 0; i < 3; ++i) c[i] = (Sa * (1.0 - Da) * cs[i] + Da * b[i]) / den;
    } else {
        blendColor(code, cb, cs, b);
        for (int i = 0; i < 3; ++i)
            c[i] = ((1.0 - Sa) * Da * cb[i] + ((1.0 - Da) * Sa * cs[i] + Sa * Da * b[i])) / den;
    }
    if (!(Ao > 0.0)) c[0] = c[1] = c[2] = 0.0;
    d[0] = toByte(c[0]);
    d[1] = toByte(c[1]);
    d[2] = toByte(c[2]);
    d[3] = toByte(Ao);
}

/* Codes whose B, for byte inputs, is exactly nb / 65025 with an integer nb (normal: 255*cs,
** multiply: cb*cs, screen: 255*cb + 255*cs - cb*cs, overlay: 2*cb*cs or 65025 - 2*(255-cb)*(255-cs)).
** For them 255 * ((1 - Sa)*Cb + Sa*B) is N / 65025 with N = (255 - sa)*cb*255 + sa*nb, a ratio
** with an odd denominator: never halfway between two integers, and at least 1/130050 away from
** halfway, far beyond the error of the double computation. So toByte of the double result equals
** the integer (2N + 65025) / 130050. tests/test_composite.py checks this on every (sa, cb, cs). */
constexpr bool hasIntegerForm(int code) { return isNormal(code) || code == 2 || code == 8 || code == 14; }

template <int Code>
inline uint32_t integerBlend(uint32_t cb, uint32_t cs) {
    if (Code == 2) return cb * cs;
    if (Code == 8) return 255 * cb + 255 * cs - cb * cs;
    if (Code == 14) return cb <= 127 ? 2 * cb * cs : 65025 - 2 * (255 - cb) * (255 - cs);
    return 255 * cs;
}
inline uint8_t integerMix(uint32_t sa, uint32_t cb, uint32_t nb) {
    const uint32_t n = (255 - sa) * cb * 255 + sa * nb;   // at most 255^3
    return static_cast<uint8_t>((2 * n + 65025) / 130050);
}

/* C = (1 - Sa)*Cb + Sa*B for one pixel of source s over colour d (codes 10, 12: C = B with
** B = blend(Cb, Sa*Cs)): the merge over an opaque pixel, and the colour of a clipped layer atop its
** group. Only the colour bytes of d change. */
template <int Code>
inline void mixOpaque(uint8_t* d, const uint8_t* s) {
    if (hasIntegerForm(Code)) {
        const uint32_t sa = s[3];
        d[0] = integerMix(sa, d[0], integerBlend<Code>(d[0], s[0]));
        d[1] = integerMix(sa, d[1], integerBlend<Code>(d[1], s[1]));
        d[2] = integerMix(sa, d[2], integerBlend<Code>(d[2], s[2]));
        return;
    }
    const double* u = unit().v;
    const double Sa = u[s[3]];
    const double cb[3] = {u[d[0]], u[d[1]], u[d[2]]};
    double cs[3] = {u[s[0]], u[s[1]], u[s[2]]};
    double b[3];
    if (isPremultiplied(Code)) {
        for (int k = 0; k < 3; ++k) cs[k] = Sa * cs[k];
        blendColor(Code, cb, cs, b);
        d[0] = toByte(b[0]); d[1] = toByte(b[1]); d[2] = toByte(b[2]);
        return;
    }
    blendColor(Code, cb, cs, b);
    const double k = 1.0 - Sa;
    d[0] = toByte(k * cb[0] + Sa * b[0]);
    d[1] = toByte(k * cb[1] + Sa * b[1]);
    d[2] = toByte(k * cb[2] + Sa * b[2]);
}

/* Merge a row of n source pixels into a row of n destination pixels with code `Code`. The result
** of every pixel is that of overPixel; the branches are exact rewrites of it:
** - s.a = 0 (codes other than 10, 12): overPixel returns before touching d.
** - d.a = 0, s.a > 0: Ao = Sa, C = (Sa*Cs)/Sa, which is Cs within a few ulps, so each byte
**   rounds back to s's own byte: d becomes s.
** - codes 10, 12 with s.a = 0: over d.a = 0 everything is 0; over d.a > 0, B = Cb (dodge and add
**   of 0) and C = (Da*Cb)/Da rounds back to d: d is unchanged.
** - normal, s.a = 255: Ao = 1 and C = (1 - Da)*Cs + Da*Cs, which rounds back to s: d becomes s.
** - d.a = 255: Da = 1 makes (1 - Da) = 0 and the products by Da exact, and (1 - Sa) + Sa is 1 for
**   every byte Sa, so C = (1 - Sa)*Cb + Sa*B (codes 10, 12: C = B) with no division, alpha 255
**   (mixOpaque).
** tests/test_composite.py checks each rewrite against the general formula on every input. */
template <int Code>
inline void overOne(uint8_t* d, const uint8_t* s) {
    const uint8_t sa = s[3];
    if (sa == 0) {
        if (isPremultiplied(Code) && d[3] == 0) std::memset(d, 0, 4);
        return;
    }
    const uint8_t da = d[3];
    if (da == 0 || (isNormal(Code) && sa == 255)) {
        std::memcpy(d, s, 4);
        return;
    }
    if (da == 255) {
        mixOpaque<Code>(d, s);
        return;
    }
    overPixel(Code, d, s);
}

/// Pixels with alpha 0 at the start of the n R, G, B, A pixels at p (n when all are).
inline size_t leadingTransparent(const uint8_t* p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i + 16));
        const __m128i any = _mm_and_si128(_mm_or_si128(a, b), alpha);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xffff) break;
    }
#endif
    while (i < n && p[4 * i + 3] == 0) ++i;
    return i;
}

/// Pixels with alpha 0 at the end of the n R, G, B, A pixels at p (n when all are).
inline size_t trailingTransparent(const uint8_t* p, size_t n) {
    size_t k = n;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    for (; k >= 8; k -= 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * (k - 8)));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * (k - 4)));
        const __m128i any = _mm_and_si128(_mm_or_si128(a, b), alpha);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xffff) break;
    }
#endif
    while (k > 0 && p[4 * (k - 1) + 3] == 0) --k;
    return n - k;
}

/// True when both pixels at p have alpha 0.
inline bool twoTransparent(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return (v & 0xff000000ff000000ull) == 0;
}

/* Normal code, four pixels at a time where each of them is transparent (kept), copied (source
** alpha 255 or destination alpha 0) or merged over an opaque destination. The last case is
** C = (1 - Sa)*Cb + Sa*Cs, whose byte is round(m / 255) with m = (255 - sa)*cb + sa*cs (a ratio
** never halfway between integers, see hasIntegerForm); for 0 <= m <= 65025 that is
** ((m + 128) + ((m + 128) >> 8)) >> 8, computed here on 16-bit lanes. Groups with any other pixel
** go through overOne. Returns the number of pixels done. */
inline size_t overNormalFour(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    const __m128i k255 = _mm_set1_epi16(255), k128 = _mm_set1_epi16(128);
    for (; i + 4 <= n; i += 4) {
        uint8_t* dp = d + 4 * i;
        const uint8_t* sp = s + 4 * i;
        const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp));
        const __m128i sa = _mm_and_si128(sv, alpha);
        const __m128i keep = _mm_cmpeq_epi32(sa, zero);
        if (_mm_movemask_epi8(keep) == 0xffff) continue;
        const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dp));
        const __m128i da = _mm_and_si128(dv, alpha);
        const __m128i copy =
            _mm_andnot_si128(keep, _mm_or_si128(_mm_cmpeq_epi32(sa, alpha), _mm_cmpeq_epi32(da, zero)));
        const __m128i mix = _mm_andnot_si128(_mm_or_si128(keep, copy), _mm_cmpeq_epi32(da, alpha));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(keep, copy), mix)) != 0xffff) {
            for (int k = 0; k < 4; ++k) overOne<0>(dp + 4 * k, sp + 4 * k);
            continue;
        }
        __m128i out = dv;
        if (_mm_movemask_epi8(mix) != 0) {
            __m128i a = _mm_srli_epi32(sv, 24);                 // alpha in every byte of its pixel
            a = _mm_or_si128(a, _mm_slli_epi32(a, 8));
            a = _mm_or_si128(a, _mm_slli_epi32(a, 16));
            const __m128i alo = _mm_unpacklo_epi8(a, zero), ahi = _mm_unpackhi_epi8(a, zero);
            const __m128i mlo = _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(k255, alo), _mm_unpacklo_epi8(dv, zero)),
                                              _mm_mullo_epi16(alo, _mm_unpacklo_epi8(sv, zero)));
            const __m128i mhi = _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(k255, ahi), _mm_unpackhi_epi8(dv, zero)),
                                              _mm_mullo_epi16(ahi, _mm_unpackhi_epi8(sv, zero)));
            const __m128i tlo = _mm_add_epi16(mlo, k128), thi = _mm_add_epi16(mhi, k128);
            const __m128i rlo = _mm_srli_epi16(_mm_add_epi16(tlo, _mm_srli_epi16(tlo, 8)), 8);
            const __m128i rhi = _mm_srli_epi16(_mm_add_epi16(thi, _mm_srli_epi16(thi, 8)), 8);
            const __m128i mixed = _mm_or_si128(_mm_packus_epi16(rlo, rhi), alpha);
            out = _mm_or_si128(_mm_and_si128(mix, mixed), _mm_andnot_si128(mix, out));
        }
        out = _mm_or_si128(_mm_and_si128(copy, sv), _mm_andnot_si128(copy, out));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dp), out);
    }
#endif
    (void)d; (void)s; (void)n;
    return i;
}

/* Multiply (code 2) and screen (code 8), four pixels at a time where each of them is transparent
** (kept), over a transparent destination (copied) or opaque over opaque. The last case is
** mixOpaque with sa = 255: the byte round(nb / 255), which is round(cb cs / 255) for multiply and
** cb + cs - round(cb cs / 255) for screen (cb cs / 255 is never halfway between integers, so the
** whole part cb + cs comes out of the rounding unchanged); round(x / 255) for 0 <= x <= 65025 is
** ((x + 128) + ((x + 128) >> 8)) >> 8, on 16-bit lanes here. Groups with any other pixel go
** through overOne. Returns the number of pixels done. */
template <int Code>
inline size_t overProductFour(uint8_t* d, const uint8_t* s, size_t n) {
    static_assert(Code == 2 || Code == 8, "multiply and screen only");
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    const __m128i k128 = _mm_set1_epi16(128);
    auto product = [&](__m128i cb, __m128i cs) {   // 16-bit lanes of bytes: the merged byte
        const __m128i t = _mm_add_epi16(_mm_mullo_epi16(cb, cs), k128);
        const __m128i r = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
        return Code == 2 ? r : _mm_sub_epi16(_mm_add_epi16(cb, cs), r);
    };
    for (; i + 4 <= n; i += 4) {
        uint8_t* dp = d + 4 * i;
        const uint8_t* sp = s + 4 * i;
        const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp));
        const __m128i sa = _mm_and_si128(sv, alpha);
        const __m128i keep = _mm_cmpeq_epi32(sa, zero);
        if (_mm_movemask_epi8(keep) == 0xffff) continue;
        const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dp));
        const __m128i da = _mm_and_si128(dv, alpha);
        const __m128i copy = _mm_andnot_si128(keep, _mm_cmpeq_epi32(da, zero));
        const __m128i mix = _mm_and_si128(_mm_cmpeq_epi32(sa, alpha), _mm_cmpeq_epi32(da, alpha));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(keep, copy), mix)) != 0xffff) {
            for (int k = 0; k < 4; ++k) overOne<Code>(dp + 4 * k, sp + 4 * k);
            continue;
        }
        __m128i out = dv;
        if (_mm_movemask_epi8(mix) != 0) {
            const __m128i lo = product(_mm_unpacklo_epi8(dv, zero), _mm_unpacklo_epi8(sv, zero));
            const __m128i hi = product(_mm_unpackhi_epi8(dv, zero), _mm_unpackhi_epi8(sv, zero));
            const __m128i mixed = _mm_or_si128(_mm_packus_epi16(lo, hi), alpha);
            out = _mm_or_si128(_mm_and_si128(mix, mixed), _mm_andnot_si128(mix, out));
        }
        out = _mm_or_si128(_mm_and_si128(copy, sv), _mm_andnot_si128(copy, out));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dp), out);
    }
#endif
    (void)d; (void)s; (void)n;
    return i;
}

#if defined(CLIP_SIMD_X86)
/// overOne on eight pixels, for the groups the eight-pixel loops leave (compiled for SSE2 only).
template <int Code>
__attribute__((noinline)) void overEight(uint8_t* d, const uint8_t* s) {
    for (int k = 0; k < 8; ++k) overOne<Code>(d + 4 * k, s + 4 * k);
}

/* round(x / 255) on 16-bit lanes for 0 <= x <= 65025, given t = x + 128: (t + (t >> 8)) >> 8,
** which for every such t (128 <= t <= 65153) equals (t * 257) >> 16, the high half of one
** unsigned multiply (tests/test_composite.py checks the identity on the whole range). */
__attribute__((target("avx2"))) inline __m256i rounded(__m256i t) {
    return _mm256_mulhi_epu16(t, _mm256_set1_epi16(257));
}

/* Byte shuffles of the vector loops (the same on each 128-bit lane): colour entries B, G, R, A'
** to R, G, B with the alpha byte cleared (CLIP_TO_RGB); a pixel's alpha byte to the four 16-bit
** lanes of its channels, for the lane's first two pixels (CLIP_ALPHA_LO) and last two
** (CLIP_ALPHA_HI), as the unpacking of the channels lays them out. */
constexpr char kZ = -128;   // a shuffle index with the top bit set writes 0
#define CLIP_TO_RGB 2, 1, 0, kZ, 6, 5, 4, kZ, 10, 9, 8, kZ, 14, 13, 12, kZ
#define CLIP_ALPHA_LO 3, kZ, 3, kZ, 3, kZ, 3, kZ, 7, kZ, 7, kZ, 7, kZ, 7, kZ
#define CLIP_ALPHA_HI 11, kZ, 11, kZ, 11, kZ, 11, kZ, 15, kZ, 15, kZ, 15, kZ, 15, kZ

/* overNormalFour and overProductFour eight pixels at a time, on 256-bit lanes: the same integer
** arithmetic on every pixel (the 16-bit unpacking and packing stay inside each 128-bit half),
** so the same bytes. The source is n R, G, B, A pixels at s, or with `Planar` the pixels the
** planes of a block decode to: colour entries B, G, R, A' at s (A' not used) and alpha bytes at
** `alpha`. Returns the number of pixels done (a multiple of 8). */
template <int Code, bool Planar>
__attribute__((target("avx2"))) size_t overEightWide(uint8_t* d, const uint8_t* s, const uint8_t* alpha, size_t n) {
    static_assert(isNormal(Code) || Code == 2 || Code == 8, "normal, multiply and screen only");
    size_t i = 0;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i alphaBits = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    const __m256i k255 = _mm256_set1_epi16(255), k128 = _mm256_set1_epi16(128);
    const __m256i toRgb = _mm256_setr_epi8(CLIP_TO_RGB, CLIP_TO_RGB);
    const __m256i alphaLo = _mm256_setr_epi8(CLIP_ALPHA_LO, CLIP_ALPHA_LO);
    const __m256i alphaHi = _mm256_setr_epi8(CLIP_ALPHA_HI, CLIP_ALPHA_HI);
    for (; i + 8 <= n; i += 8) {
        uint8_t* dp = d + 4 * i;
        const uint8_t* sp = s + 4 * i;
        __m256i sv;
        if (Planar) {
            const __m128i a8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(alpha + i));
            if ((_mm_movemask_epi8(_mm_cmpeq_epi8(a8, _mm_setzero_si128())) & 0xff) == 0xff) continue;
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sp));
            sv = _mm256_or_si256(_mm256_shuffle_epi8(c, toRgb), _mm256_slli_epi32(_mm256_cvtepu8_epi32(a8), 24));
        } else {
            sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sp));
        }
        const __m256i sa = _mm256_and_si256(sv, alphaBits);
        const __m256i keep = _mm256_cmpeq_epi32(sa, zero);
        if (_mm256_movemask_epi8(keep) == -1) continue;
        const __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dp));
        const __m256i da = _mm256_and_si256(dv, alphaBits);
        __m256i copy, mix;
        if (isNormal(Code)) {
            copy = _mm256_andnot_si256(keep, _mm256_or_si256(_mm256_cmpeq_epi32(sa, alphaBits), _mm256_cmpeq_epi32(da, zero)));
            mix = _mm256_andnot_si256(_mm256_or_si256(keep, copy), _mm256_cmpeq_epi32(da, alphaBits));
        } else {
            copy = _mm256_andnot_si256(keep, _mm256_cmpeq_epi32(da, zero));
            mix = _mm256_and_si256(_mm256_cmpeq_epi32(sa, alphaBits), _mm256_cmpeq_epi32(da, alphaBits));
        }
        if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(keep, copy), mix)) != -1) {
            if (Planar) {
                alignas(32) uint8_t px[32];
                _mm256_store_si256(reinterpret_cast<__m256i*>(px), sv);
                overEight<Code>(dp, px);
            } else {
                overEight<Code>(dp, sp);
            }
            continue;
        }
        __m256i out = dv;
        if (_mm256_movemask_epi8(mix) != 0) {
            __m256i lo, hi;
            const __m256i dlo = _mm256_unpacklo_epi8(dv, zero), dhi = _mm256_unpackhi_epi8(dv, zero);
            const __m256i slo = _mm256_unpacklo_epi8(sv, zero), shi = _mm256_unpackhi_epi8(sv, zero);
            if (isNormal(Code)) {
                const __m256i alo = _mm256_shuffle_epi8(sv, alphaLo), ahi = _mm256_shuffle_epi8(sv, alphaHi);
                lo = rounded(_mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(k255, alo), dlo),
                                                               _mm256_mullo_epi16(alo, slo)), k128));
                hi = rounded(_mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(k255, ahi), dhi),
                                                               _mm256_mullo_epi16(ahi, shi)), k128));
            } else {
                lo = rounded(_mm256_add_epi16(_mm256_mullo_epi16(dlo, slo), k128));
                hi = rounded(_mm256_add_epi16(_mm256_mullo_epi16(dhi, shi), k128));
                if (Code == 8) {
                    lo = _mm256_sub_epi16(_mm256_add_epi16(dlo, slo), lo);
                    hi = _mm256_sub_epi16(_mm256_add_epi16(dhi, shi), hi);
                }
            }
            const __m256i mixed = _mm256_or_si256(_mm256_packus_epi16(lo, hi), alphaBits);
            out = _mm256_or_si256(_mm256_and_si256(mix, mixed), _mm256_andnot_si256(mix, out));
        }
        out = _mm256_or_si256(_mm256_and_si256(copy, sv), _mm256_andnot_si256(copy, out));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dp), out);
    }
    return i;
}

/// rounded on 512-bit lanes.
__attribute__((target("avx512f,avx512bw"))) inline __m512i rounded512(__m512i t) {
    return _mm512_mulhi_epu16(t, _mm512_set1_epi16(257));
}

/* One group of overSixteenWide: the pixels at dp (and s or the planes at sp, ap), sixteen of
** them with `Full`, else the first `left` (< 16), through masked loads and stores: the missing
** lanes load as transparent, which leaves them out of every class but `keep`, and are neither
** read nor written in memory. */
template <int Code, bool Planar, bool Full>
__attribute__((target("avx512f,avx512bw"))) inline void sixteenPixels(uint8_t* dp, const uint8_t* sp, const uint8_t* ap,
                                                                      size_t left) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i alphaBits = _mm512_set1_epi32(static_cast<int>(0xff000000u));
    const __m512i k255 = _mm512_set1_epi16(255), k128 = _mm512_set1_epi16(128);
    alignas(64) static constexpr char kShuffles[3][64] = {
        {CLIP_TO_RGB, CLIP_TO_RGB, CLIP_TO_RGB, CLIP_TO_RGB},
        {CLIP_ALPHA_LO, CLIP_ALPHA_LO, CLIP_ALPHA_LO, CLIP_ALPHA_LO},
        {CLIP_ALPHA_HI, CLIP_ALPHA_HI, CLIP_ALPHA_HI, CLIP_ALPHA_HI}};
    const __mmask16 lanes = Full ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
    __m512i sv;
    if (Planar) {
        const __m128i a16 = Full ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(ap))
                                 : _mm512_castsi512_si128(_mm512_maskz_loadu_epi8(__mmask64(lanes), ap));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(a16, _mm_setzero_si128())) == 0xffff) return;
        const __m512i c = Full ? _mm512_loadu_si512(sp) : _mm512_maskz_loadu_epi32(lanes, sp);
        sv = _mm512_or_si512(_mm512_shuffle_epi8(c, _mm512_load_si512(kShuffles[0])),
                             _mm512_slli_epi32(_mm512_cvtepu8_epi32(a16), 24));
    } else {
        sv = Full ? _mm512_loadu_si512(sp) : _mm512_maskz_loadu_epi32(lanes, sp);
    }
    const __m512i sa = _mm512_and_si512(sv, alphaBits);
    const __mmask16 keep = _mm512_cmpeq_epi32_mask(sa, zero);
    if (keep == 0xffff) return;
    const __m512i dv = Full ? _mm512_loadu_si512(dp) : _mm512_maskz_loadu_epi32(lanes, dp);
    const __m512i da = _mm512_and_si512(dv, alphaBits);
    const __mmask16 saFull = _mm512_cmpeq_epi32_mask(sa, alphaBits);
    const __mmask16 daZero = _mm512_cmpeq_epi32_mask(da, zero), daFull = _mm512_cmpeq_epi32_mask(da, alphaBits);
    __mmask16 copy, mix;
    if (isNormal(Code)) {
        copy = static_cast<__mmask16>(~keep & (saFull | daZero));
        mix = static_cast<__mmask16>(~(keep | copy) & daFull);
    } else {
        copy = static_cast<__mmask16>(~keep & daZero);
        mix = static_cast<__mmask16>(saFull & daFull);
    }
    if (static_cast<__mmask16>(keep | copy | mix) != 0xffff) {
        alignas(64) uint8_t px[64];
        _mm512_store_si512(px, sv);
        if (Full) {
            overEight<Code>(dp, px);
            overEight<Code>(dp + 32, px + 32);
        } else {
            for (size_t k = 0; k < left; ++k) overOne<Code>(dp + 4 * k, px + 4 * k);
        }
        return;
    }
    __m512i out = dv;
    if (mix) {
        __m512i lo, hi;
        const __m512i dlo = _mm512_unpacklo_epi8(dv, zero), dhi = _mm512_unpackhi_epi8(dv, zero);
        const __m512i slo = _mm512_unpacklo_epi8(sv, zero), shi = _mm512_unpackhi_epi8(sv, zero);
        if (isNormal(Code)) {
            const __m512i alo = _mm512_shuffle_epi8(sv, _mm512_load_si512(kShuffles[1]));
            const __m512i ahi = _mm512_shuffle_epi8(sv, _mm512_load_si512(kShuffles[2]));
            lo = rounded512(_mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(_mm512_sub_epi16(k255, alo), dlo),
                                                              _mm512_mullo_epi16(alo, slo)), k128));
            hi = rounded512(_mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(_mm512_sub_epi16(k255, ahi), dhi),
                                                              _mm512_mullo_epi16(ahi, shi)), k128));
        } else {
            lo = rounded512(_mm512_add_epi16(_mm512_mullo_epi16(dlo, slo), k128));
            hi = rounded512(_mm512_add_epi16(_mm512_mullo_epi16(dhi, shi), k128));
            if (Code == 8) {
                lo = _mm512_sub_epi16(_mm512_add_epi16(dlo, slo), lo);
                hi = _mm512_sub_epi16(_mm512_add_epi16(dhi, shi), hi);
            }
        }
        const __m512i mixed = _mm512_or_si512(_mm512_packus_epi16(lo, hi), alphaBits);
        out = _mm512_mask_mov_epi32(out, mix, mixed);
    }
    out = _mm512_mask_mov_epi32(out, copy, sv);
    if (Full) _mm512_storeu_si512(dp, out);
    else _mm512_mask_storeu_epi32(dp, lanes, out);
}

/* overEightWide sixteen pixels at a time on 512-bit lanes (AVX-512 F and BW), the pixel classes
** as bit masks: the same integer arithmetic on every pixel, so the same bytes. The last group of
** fewer than sixteen pixels goes through masked loads and stores (sixteenPixels). Returns n:
** every pixel is done. */
template <int Code, bool Planar>
__attribute__((target("avx512f,avx512bw"))) size_t overSixteenWide(uint8_t* d, const uint8_t* s, const uint8_t* alpha,
                                                                   size_t n) {
    static_assert(isNormal(Code) || Code == 2 || Code == 8, "normal, multiply and screen only");
    size_t i = 0;
    for (; i + 16 <= n; i += 16) sixteenPixels<Code, Planar, true>(d + 4 * i, s + 4 * i, Planar ? alpha + i : nullptr, 16);
    if (i < n) sixteenPixels<Code, Planar, false>(d + 4 * i, s + 4 * i, Planar ? alpha + i : nullptr, n - i);
    return n;
}

/* The zero bytes at the start of the n bytes at p (n when all are), 64 at a time (AVX-512 BW); the
** last, partial step is a masked load, which reads nothing past p + n. */
__attribute__((target("avx512f,avx512bw"))) inline size_t leadingZeros64(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i += 64) {
        const size_t len = std::min<size_t>(64, n - i);
        const __m512i v = _mm512_maskz_loadu_epi8(len == 64 ? ~__mmask64(0) : (__mmask64(1) << len) - 1, p + i);
        const uint64_t set = _mm512_test_epi8_mask(v, v);   // bit j: byte i + j is not zero
        if (set) return i + size_t(__builtin_ctzll(set));
    }
    return n;
}

/// The same for the zero bytes at the end.
__attribute__((target("avx512f,avx512bw"))) inline size_t trailingZeros64(const uint8_t* p, size_t n) {
    for (size_t k = n; k > 0;) {
        const size_t len = std::min<size_t>(64, k), base = k - len;
        const __m512i v = _mm512_maskz_loadu_epi8(len == 64 ? ~__mmask64(0) : (__mmask64(1) << len) - 1, p + base);
        const uint64_t set = _mm512_test_epi8_mask(v, v);
        if (set) return n - (base + 64 - size_t(__builtin_clzll(set)));
        k = base;
    }
    return n;
}

/* overSixteenWide<Code, true> over the rows of a block at once (one call instead of a few per
** row): in each of `rows` rows, the span from the first to the last pixel whose alpha byte is not
** 0 is merged (a row without one is skipped), found with the 64-byte zero scans. Row r's destination
** is d + r dStride, its colour entries colour + r cStride and its alpha bytes alpha + r aStride,
** n pixels each. OUT: [first, last) the rows that held such a pixel (first >= last: none). */
template <int Code>
__attribute__((target("avx512f,avx512bw"))) void overRowsPlanarWide(uint8_t* d, size_t dStride, const uint8_t* colour,
                                                                    size_t cStride, const uint8_t* alpha,
                                                                    size_t aStride, size_t n, size_t rows,
                                                                    size_t& first, size_t& last) {
    first = rows;
    last = 0;
    for (size_t r = 0; r < rows; ++r, d += dStride, colour += cStride, alpha += aStride) {
        const size_t lead = leadingZeros64(alpha, n);
        if (lead == n) continue;
        const size_t end = n - trailingZeros64(alpha + lead, n - lead);
        overSixteenWide<Code, true>(d + 4 * lead, colour + 4 * lead, alpha + lead, end - lead);
        first = std::min(first, r);
        last = r + 1;
    }
}

#undef CLIP_TO_RGB
#undef CLIP_ALPHA_LO
#undef CLIP_ALPHA_HI

/// swapRedBlue eight pixels at a time; returns the number of pixels done.
__attribute__((target("avx2"))) inline size_t swapRedBlueWide(uint8_t* p, size_t n) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,
                                           2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i* q = reinterpret_cast<__m256i*>(p + 4 * i);
        _mm256_storeu_si256(q, _mm256_shuffle_epi8(_mm256_loadu_si256(q), order));
    }
    return i;
}
#endif

/* The vector loops of Code over the row, as many pixels as they take: sixteen at a time where the
** processor has AVX-512 (that loop also takes the last, partial group: the whole row), else eight
** at a time where it has AVX2, then four at a time. */
template <int Code>
inline size_t overRowWide(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = 0;
    if constexpr (isNormal(Code) || Code == 2 || Code == 8) {
#if defined(CLIP_SIMD_X86)
        if (haveAvx512()) i = overSixteenWide<Code, false>(d, s, nullptr, n);
        if (haveAvx2()) i += overEightWide<Code, false>(d + 4 * i, s + 4 * i, nullptr, n - i);
#endif
        if constexpr (isNormal(Code)) i += overNormalFour(d + 4 * i, s + 4 * i, n - i);
        else i += overProductFour<Code>(d + 4 * i, s + 4 * i, n - i);
    }
    (void)d; (void)s; (void)n;
    return i;
}

/* Merge a row of n source pixels into a row of n destination pixels with code `Code`. The result
** of every pixel is that of overPixel; the branches (overOne) are exact rewrites of it:
** - s.a = 0 (codes other than 10, 12): overPixel returns before touching d.
** - d.a = 0, s.a > 0: Ao = Sa, C = (Sa*Cs)/Sa, which is Cs within a few ulps, so each byte
**   rounds back to s's own byte: d becomes s.
** - codes 10, 12 with s.a = 0: over d.a = 0 everything is 0; over d.a > 0, B = Cb (dodge and add
**   of 0) and C = (Da*Cb)/Da rounds back to d: d is unchanged.
** - normal, s.a = 255: Ao = 1 and C = (1 - Da)*Cs + Da*Cs, which rounds back to s: d becomes s.
** - d.a = 255: Da = 1 makes (1 - Da) = 0 and the products by Da exact, and (1 - Sa) + Sa is 1 for
**   every byte Sa, so C = (1 - Sa)*Cb + Sa*B (codes 10, 12: C = B) with no division, alpha 255
**   (mixOpaque).
** tests/test_composite.py checks each rewrite against the general formula on every input. */
template <int Code>
void overRowT(uint8_t* d, const uint8_t* s, size_t n) {
    size_t i = overRowWide<Code>(d, s, n);
    for (; i < n; ++i) {
        if (!isPremultiplied(Code) && (i & 1) == 0 && i + 2 <= n && twoTransparent(s + 4 * i)) {
            ++i;
            continue;
        }
        overOne<Code>(d + 4 * i, s + 4 * i);
    }
}

/* overRowT for a source given as the planes of a block: colour entries B, G, R, A' at `colour`
** (A' not used) and alpha bytes at `alpha`, n pixels, which decode to the R, G, B, A pixels
** (entry R, G, B, alpha byte). The same bytes as decoding them into a row and overRowT; the
** eight-pixel loop (AVX2) reads the planes itself, the rest goes through `scratch` (at least
** 4 n bytes). */
template <int Code>
void overRowPlanarT(uint8_t* d, const uint8_t* colour, const uint8_t* alpha, size_t n, uint8_t* scratch) {
    size_t i = 0;
#if defined(CLIP_SIMD_X86)
    if constexpr (isNormal(Code) || Code == 2 || Code == 8) {
        if (haveAvx512()) i = overSixteenWide<Code, true>(d, colour, alpha, n);
        if (haveAvx2()) i += overEightWide<Code, true>(d + 4 * i, colour + 4 * i, alpha + i, n - i);
    }
#endif
    if (i == n) return;
    for (size_t k = i; k < n; ++k) {
        uint8_t* px = scratch + 4 * k;
        px[0] = colour[4 * k + 2];
        px[1] = colour[4 * k + 1];
        px[2] = colour[4 * k];
        px[3] = alpha[k];
    }
    overRowT<Code>(d + 4 * i, scratch + 4 * i, n - i);
}

/// R, G, B, A pixels become B, G, R, A in place (and back), n pixels at p.
inline void swapRedBlue(uint8_t* p, size_t n) {
    size_t i = 0;
#if defined(CLIP_SIMD_X86)
    if (haveAvx2()) {
        i = swapRedBlueWide(p, n);
        p += 4 * i;
    }
#endif
#if defined(__SSE2__)
    const __m128i keep = _mm_set1_epi32(static_cast<int>(0xff00ff00u)), low = _mm_set1_epi32(0xff);
    for (; i + 4 <= n; i += 4, p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i r = _mm_or_si128(_mm_and_si128(v, keep),
                                       _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, low), 16),
                                                    _mm_and_si128(_mm_srli_epi32(v, 16), low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), r);
    }
#endif
    for (; i < n; ++i, p += 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        v = (v & 0xff00ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu);
        std::memcpy(p, &v, 4);
    }
}

/// n R, G, B, A pixels at src written as B, G, R, A at dst (or the other way round); no overlap.
inline void swapRedBlueCopy(uint8_t* dst, const uint8_t* src, size_t n) {
    std::memcpy(dst, src, n * 4);
    swapRedBlue(dst, n);
}


/* Source-atop of a clipped layer onto its group: only where the group pixel has alpha, keeping
** that alpha; the colour is the merge as if the group pixel were opaque (mixOpaque). A source
** alpha of 0 leaves the pixel as it is. */
template <int Code>
void atopRowT(uint8_t* d, const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i, d += 4, s += 4) {
        if (s[3] == 0 || d[3] == 0) continue;
        if (isNormal(Code) && s[3] == 255) {
            std::memcpy(d, s, 3);
            continue;
        }
        mixOpaque<Code>(d, s);
    }
}

using RowFn = void (*)(uint8_t*, const uint8_t*, size_t);

template <size_t... K>
constexpr std::array<RowFn, sizeof...(K)> overTable(std::index_sequence<K...>) {
    return {{&overRowT<static_cast<int>(K)>...}};
}
template <size_t... K>
constexpr std::array<RowFn, sizeof...(K)> atopTable(std::index_sequence<K...>) {
    return {{&atopRowT<static_cast<int>(K)>...}};
}

using PlanarFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*, size_t, uint8_t*);
template <size_t... K>
constexpr std::array<PlanarFn, sizeof...(K)> planarTable(std::index_sequence<K...>) {
    return {{&overRowPlanarT<static_cast<int>(K)>...}};
}

/// Codes 0..36 each get their own loop; every other code is normal.
inline void overRow(int code, uint8_t* d, const uint8_t* s, size_t n) {
    static constexpr auto table = overTable(std::make_index_sequence<37>());
    table[(code >= 0 && code <= 36) ? code : 0](d, s, n);
}
inline void overRowPlanar(int code, uint8_t* d, const uint8_t* colour, const uint8_t* alpha, size_t n,
                          uint8_t* scratch) {
    static constexpr auto table = planarTable(std::make_index_sequence<37>());
    table[(code >= 0 && code <= 36) ? code : 0](d, colour, alpha, n, scratch);
}
/* overRowsPlanarWide for `code` where the processor has AVX-512 and the code has a sixteen-pixel
** loop (normal, multiply, screen); false, with nothing done, elsewhere. */
inline bool overRowsPlanar(int code, uint8_t* d, size_t dStride, const uint8_t* colour, size_t cStride,
                           const uint8_t* alpha, size_t aStride, size_t n, size_t rows, size_t& first, size_t& last) {
#if defined(CLIP_SIMD_X86)
    if (!haveAvx512()) return false;
    if (isNormal(code)) overRowsPlanarWide<0>(d, dStride, colour, cStride, alpha, aStride, n, rows, first, last);
    else if (code == 2) overRowsPlanarWide<2>(d, dStride, colour, cStride, alpha, aStride, n, rows, first, last);
    else if (code == 8) overRowsPlanarWide<8>(d, dStride, colour, cStride, alpha, aStride, n, rows, first, last);
    else return false;
    return true;
#else
    (void)code; (void)d; (void)dStride; (void)colour; (void)cStride; (void)alpha; (void)aStride; (void)n;
    (void)rows; (void)first; (void)last;
    return false;
#endif
}
inline void atopRow(int code, uint8_t* d, const uint8_t* s, size_t n) {
    static constexpr auto table = atopTable(std::make_index_sequence<37>());
    table[(code >= 0 && code <= 36) ? code : 0](d, s, n);
}

}  // namespace blend

/* A parsed adjustment blob (Layer.FilterLayerInfo). Per-channel kinds are a 256-entry table;
** the hue/saturation/lightness kind works on whole pixels; the gradient map maps a pixel's
** luminance to a colour through a table. Parsing never reads outside the blob. */
class Adjustment {
public:
    /// Steps of the gradient map's luminance table over 0..255.
    static constexpr int kMapSteps = 2040;

    /* Parse `size` bytes at `blob`. False for an unknown type or a payload too short for its
    ** type: such a blob changes nothing. */
    bool parse(const uint8_t* blob, int32_t size);
    /* Adjust the colour bytes of one R, G, B, A pixel in place; alpha is never changed. */
    void apply(uint8_t* px) const {
        if (kind_ == Kind::Hsl) { applyHsl(px); return; }
        if (kind_ == Kind::Map) { applyMap(px); return; }
        px[0] = lut_[px[0]]; px[1] = lut_[px[1]]; px[2] = lut_[px[2]];
    }
    void applyHsl(uint8_t* px) const;
    /* Gradient map: luminance Y = 0.299 R + 0.587 G + 0.114 B (0..255, in doubles), the table
    ** entry at the nearest step, k = (int)(Y * 8 + 0.5) (kMapSteps / 255 is 8). Exactly,
    ** 8 Y + 0.5 is (n + 500) / 1000 with n = 2392 R + 4696 G + 912 B; n is a multiple of 8, so
    ** n + 500 never is a multiple of 1000 and the ratio lies at least 0.001 from a whole number,
    ** far beyond the error of the double sum: the truncation is (n + 500) / 1000 in integers. */
    void applyMap(uint8_t* px) const {
        const uint32_t n = 2392u * px[0] + 4696u * px[1] + 912u * px[2];
        const size_t k = (n + 500u) / 1000u;   // at most kMapSteps
        std::memcpy(px, &map_[k * 3], 3);
    }

    /// True when apply works on whole pixels in doubles (hue/saturation/lightness): worth a ColourMemo.
    bool costly() const { return kind_ == Kind::Hsl; }

private:
    enum class Kind { Lut, Hsl, Map };
    bool parseGradientMap(const uint8_t* blob, size_t size);
    Kind kind_ = Kind::Lut;
    double degrees_ = 0.0;     ///< hue turn, degrees
    double saturation_ = 0.0;  ///< word 1 / 100
    double lightness_ = 0.0;   ///< word 2 / 100
    uint8_t lut_[256] = {};
    std::array<uint8_t, 3 * (kMapSteps + 1)> map_{};   ///< gradient map: R, G, B per luminance step
};

/* The adjusted colours of the R, G, B triples met last, direct-mapped on a hash of the triple:
** the adjustment's result depends on the triple alone, so a remembered one is the same bytes. */
class ColourMemo {
public:
    ColourMemo() { std::fill(std::begin(key_), std::end(key_), kNone); }
    /// adj.apply(px), from memory when this triple was adjusted last in its slot.
    void apply(const Adjustment& adj, uint8_t* px) {
        const uint32_t k = uint32_t(px[0]) | (uint32_t(px[1]) << 8) | (uint32_t(px[2]) << 16);
        const size_t slot = (k * 2654435761u) >> (32 - kBits);
        if (key_[slot] != k) {
            uint8_t a[4] = {px[0], px[1], px[2], px[3]};
            adj.apply(a);
            key_[slot] = k;
            std::memcpy(value_[slot], a, 3);
        }
        std::memcpy(px, value_[slot], 3);
    }

private:
    static constexpr int kBits = 12;
    static constexpr uint32_t kNone = 0xffffffffu;   ///< never a triple (those fit in 24 bits)
    uint32_t key_[size_t(1) << kBits];
    uint8_t value_[size_t(1) << kBits][3] = {};
};

}  // namespace clip
