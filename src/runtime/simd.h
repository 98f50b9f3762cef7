// Which vector instruction sets the hot loops may use. The build targets SSE2 only; the loops
// with AVX2 and AVX-512 forms (the compositor's row merges in blend.h and its zero scans) ask
// here at run time, once, and every form writes the same bytes.
#pragma once

#include <cstdlib>
#include <cstring>

// AVX2 and AVX-512 forms are compiled (with per-function target attributes) on x86 with GCC or
// Clang; elsewhere every query below answers false.
#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define CLIP_SIMD_X86 1
#endif

namespace clip {

/* The widest vector loops the hot loops may choose: 2 (AVX-512), 1 (AVX2) or 0 (SSE2 only).
** The environment variable VELLUMIO_SIMD lowers it, "avx2" or "sse2" (read once, at first use),
** so that the narrower loops can be run and compared on a processor that has the wider ones; any
** other value leaves the processor's choice. */
inline int vectorWidthLimit() {
    static const int limit = [] {
        const char* v = std::getenv("VELLUMIO_SIMD");
        if (v && std::strcmp(v, "sse2") == 0) return 0;
        if (v && std::strcmp(v, "avx2") == 0) return 1;
        return 2;
    }();
    return limit;
}

/// True when the processor runs AVX2 instructions and the limit allows them (asked once).
inline bool haveAvx2() {
#if defined(CLIP_SIMD_X86)
    static const bool yes = vectorWidthLimit() >= 1 && __builtin_cpu_supports("avx2") != 0;
    return yes;
#else
    return false;
#endif
}

/// True when the processor runs AVX-512 F and BW instructions and the limit allows them (asked once).
inline bool haveAvx512() {
#if defined(CLIP_SIMD_X86)
    static const bool yes = vectorWidthLimit() >= 2 && __builtin_cpu_supports("avx512f") != 0 &&
                            __builtin_cpu_supports("avx512bw") != 0;
    return yes;
#else
    return false;
#endif
}

}  // namespace clip
