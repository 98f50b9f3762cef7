// The zlib streams of block records and PNG data: one-shot inflate to an exact size and
// deflate at a chosen level (1..9). libdeflate is used when the build found it (the same
// streams to inflate, faster); zlib otherwise.
#include <zlib.h>

#include <climits>
#include <new>

#include "clip/format.h"

#ifdef CLIP_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace clip {

#ifdef CLIP_HAVE_LIBDEFLATE
namespace {
// One decompressor and one compressor per level per thread, made on first use and kept for the
// thread's life.
struct Deflaters {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    libdeflate_compressor* c[10] = {};
    libdeflate_compressor* compressor(int level) {
        if (!c[level]) c[level] = libdeflate_alloc_compressor(level);
        return c[level];
    }
    ~Deflaters() {
        if (d) libdeflate_free_decompressor(d);
        for (libdeflate_compressor* one : c)
            if (one) libdeflate_free_compressor(one);
    }
};
Deflaters& deflaters() {
    thread_local Deflaters instance;
    return instance;
}
}  // namespace
#endif

bool inflateExact(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t expected) {
#ifdef CLIP_HAVE_LIBDEFLATE
    libdeflate_decompressor* d = deflaters().d;
    if (d) {
        size_t actual = 0;
        libdeflate_result r = libdeflate_zlib_decompress(d, src, srcLen, dst, expected, &actual);
        return r == LIBDEFLATE_SUCCESS && actual == expected;
    }
#endif
    if (srcLen > ULONG_MAX || expected > ULONG_MAX) return false;
    uLongf outLen = static_cast<uLongf>(expected);
    int rc = uncompress(dst, &outLen, src, static_cast<uLong>(srcLen));
    return rc == Z_OK && outLen == expected;
}

bool deflateZlib(const uint8_t* src, size_t srcLen, std::vector<uint8_t>& out, int level) {
    level = level < 1 ? 1 : (level > 9 ? 9 : level);
    try {
#ifdef CLIP_HAVE_LIBDEFLATE
        libdeflate_compressor* c = deflaters().compressor(level);
        if (c) {
            out.resize(libdeflate_zlib_compress_bound(c, srcLen));
            size_t n = libdeflate_zlib_compress(c, src, srcLen, out.data(), out.size());
            if (n == 0) { out.clear(); return false; }
            out.resize(n);
            return true;
        }
#endif
        if (srcLen > ULONG_MAX) return false;
        uLongf bound = compressBound(static_cast<uLong>(srcLen));
        out.resize(bound);
        int rc = compress2(out.data(), &bound, src, static_cast<uLong>(srcLen), level);
        if (rc != Z_OK) { out.clear(); return false; }
        out.resize(bound);
        return true;
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
}

const char* codecName() {
#ifdef CLIP_HAVE_LIBDEFLATE
    return "libdeflate";
#else
    return "zlib";
#endif
}

}  // namespace clip
