// Fuzz target: the format functions alone. The first byte selects the function (mod 8); the
// rest is its input. Besides "no crash", the documented contracts that are cheap to state are
// checked and trap when broken.
//   0 parseAttribute (+ planeBytesNeeded)      4 applyFilterBlob on a 16 x 16 image from the input
//   1 retargetAttribute to a size from the input 5 inflateExact; deflateZlib round trip
//   2 patchBlockSizes                            6 buildChunkPayload over a parsed attribute; mipLevels
//   3 decodePlanes; RGBA block round trip        7 encodePng
#include <cstdint>
#include <cstring>
#include <vector>

#include "clip/format.h"

namespace {

#define CHECK(cond) \
    do {            \
        if (!(cond)) __builtin_trap(); \
    } while (0)

uint32_t u16be(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t u32be(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

void attribute(const uint8_t* p, int32_t n) {
    clip::OffscreenAttr a;
    if (!clip::parseAttribute(p, n, a)) return;
    CHECK(a.block_offsets.size() == a.block_sizes.size());
    uint64_t sum = 0;
    for (size_t i = 0; i < a.block_sizes.size(); ++i) {
        CHECK(a.block_offsets[i] == sum);
        sum += a.block_sizes[i];
    }
    clip::planeBytesNeeded(a, a.block_width, a.block_height);
}

void retarget(const uint8_t* p, int32_t n) {
    if (n < 4) return;
    const uint32_t w = u16be(p), h = u16be(p + 2);
    std::vector<uint8_t> out{1, 2, 3};
    const bool ok = clip::retargetAttribute(p + 4, n - 4, w, h, nullptr, out);
    if (!ok) {
        CHECK(out.size() == 3 && out[0] == 1);   // untouched on failure
        return;
    }
    const uint64_t blocks = uint64_t((w + 255) / 256) * ((h + 255) / 256);
    CHECK(out.size() >= 16 + 38 + 34 && u32be(out.data()) == 16);
    CHECK(u32be(out.data() + 12) == 34 + 4 * blocks);
    // with explicit block sizes of the right count
    std::vector<uint32_t> sizes(blocks, 104);
    std::vector<uint8_t> again;
    CHECK(clip::retargetAttribute(p + 4, n - 4, w, h, &sizes, again) && again == out);
    sizes.push_back(104);
    CHECK(!clip::retargetAttribute(p + 4, n - 4, w, h, &sizes, again));
}

void patch(const uint8_t* p, int32_t n) {
    std::vector<uint8_t> blob(p, p + n);
    clip::OffscreenAttr a;
    if (clip::parseAttribute(p, n, a)) {
        std::vector<uint32_t> sizes(a.block_sizes.size(), 104);
        // patchBlockSizes finds the list by the first exact "BlockSize" name, parseAttribute by
        // walking the sections (comparing the low bytes of the names): when the first exact name
        // is the one of the section parseAttribute walked to, the patched blob parses with the
        // new sizes
        static const uint8_t kName[] = {0, 'B', 0, 'l', 0, 'o', 0, 'c', 0, 'k', 0, 'S', 0, 'i', 0, 'z', 0, 'e'};
        int64_t first = -1;
        for (int32_t i = 0; first < 0 && i + int32_t(sizeof kName) <= n; ++i)
            if (std::memcmp(p + i, kName, sizeof kName) == 0) first = i;
        const uint64_t section = 16 + 102 + 42 + 4 * uint64_t(u32be(p + 16 + 102 + 34));
        if (clip::patchBlockSizes(blob, sizes) && first >= 0 && uint64_t(first) == section + 4) {
            clip::OffscreenAttr b;
            CHECK(clip::parseAttribute(blob.data(), static_cast<int32_t>(blob.size()), b));
            CHECK(b.block_sizes == sizes);
        }
    }
    std::vector<uint8_t> other(p, p + n);
    const std::vector<uint8_t> before = other;
    std::vector<uint32_t> sizes(n > 0 ? p[0] : 0, 7);
    if (!clip::patchBlockSizes(other, sizes)) CHECK(other == before);   // unchanged on failure
}

void planes(const uint8_t* p, int32_t n) {
    if (n < 6) return;
    clip::OffscreenAttr a;
    a.num_channels = p[0] % 6;
    a.bit_depth = p[1];
    a.plane_bytes = u16be(p + 2);
    const uint32_t w = 1 + p[4], h = 1 + p[5];
    const uint8_t* planes = p + 6;
    const size_t size = static_cast<size_t>(n - 6);
    const uint32_t x0 = n > 6 ? p[6] % w : 0, y0 = n > 7 ? p[7] % h : 0;
    std::vector<uint8_t> dst(size_t(w) * h * 4, 0xA5);
    const uint64_t need = clip::planeBytesNeeded(a, w, h);
    const bool ok = clip::decodePlanes(a, planes, size, w, h, x0, y0, w, h, dst.data(), size_t(w) * 4);
    if (need == 0 || size < need) {
        CHECK(!ok);
        for (uint8_t v : dst) CHECK(v == 0xA5);   // writes nothing when too small
    }
    // RGBA planes: encode and decode are inverses for every pixel
    if (size >= size_t(w) * h * 4) {
        std::vector<uint8_t> enc, dec;
        clip::encodeRgbaBlock(planes, w, h, enc);
        CHECK(enc.size() == size_t(w) * (h + 64) * 4);
        clip::decodeRgbaBlock(enc.data(), w, h, dec);
        CHECK(dec.size() == size_t(w) * h * 4 && std::memcmp(dec.data(), planes, dec.size()) == 0);
    }
    if (size >= size_t(w) * (h + 64) * 4) {
        std::vector<uint8_t> dec;
        clip::decodeRgbaBlock(planes, w, h, dec);
        CHECK(dec.size() == size_t(w) * h * 4);
    }
}

void filter(const uint8_t* p, int32_t n) {
    // A tone curve costs 20001 x N curve evaluations (N bounded by the filter itself); past a few
    // points more of them only slow the fuzzer down without reaching new code.
    if (n >= 10 && u32be(p) == 3 && u16be(p + 8) > 8) return;
    clip::Image img;
    img.width = 16;
    img.height = 16;
    img.pixels.assign(16 * 16 * 4, 0x80);
    for (size_t i = 0; i < img.pixels.size() && i < size_t(n); ++i) img.pixels[i] ^= p[n - 1 - i];
    std::vector<uint8_t> alpha;
    for (size_t i = 3; i < img.pixels.size(); i += 4) alpha.push_back(img.pixels[i]);
    clip::applyFilterBlob(img, p, n);
    CHECK(img.pixels.size() == 16 * 16 * 4);
    for (size_t i = 3, k = 0; i < img.pixels.size(); i += 4, ++k) CHECK(img.pixels[i] == alpha[k]);   // alpha kept
}

void codec(const uint8_t* p, int32_t n) {
    if (n < 2) return;
    const size_t expected = u16be(p) * 4u;
    std::vector<uint8_t> dst(expected + 1);
    clip::inflateExact(p + 2, size_t(n - 2), dst.data(), expected);
    std::vector<uint8_t> z;
    if (clip::deflateZlib(p, size_t(n), z)) {
        std::vector<uint8_t> back(size_t(n) + 1);
        CHECK(clip::inflateExact(z.data(), z.size(), back.data(), size_t(n)));
        CHECK(std::memcmp(back.data(), p, size_t(n)) == 0);
        if (n > 0) CHECK(!clip::inflateExact(z.data(), z.size(), back.data(), size_t(n) + 1));
    }
}

void payload(const uint8_t* p, int32_t n) {
    if (n >= 8) {
        const uint32_t w = u32be(p), h = u32be(p + 4);
        const auto levels = clip::mipLevels(w, h);
        CHECK(levels.size() >= 2 && levels.size() <= 70);
        CHECK(levels[0].first == w && levels[0].second == h);
        for (size_t i = 1; i < levels.size(); ++i) {
            const auto prev = levels[i - 1], cur = levels[i];
            CHECK(cur.first == (prev.first < 2 ? 1 : prev.first / 2));
            CHECK(cur.second == (prev.second < 2 ? 1 : prev.second / 2));
        }
    }
    clip::OffscreenAttr a;
    if (!clip::parseAttribute(p, n, a)) return;
    // the payload costs a whole block per block of the grid: keep both small here (what a file
    // may claim for them is a separate matter, see the report of this target)
    if (a.width == 0 || a.height == 0 || uint64_t(a.width) * a.height > 300 * 300) return;
    if (uint64_t(a.block_width) * (uint64_t(a.block_height) + 64) * 4 > (4u << 20) || uint64_t(a.cols) * a.rows > 64) return;
    std::vector<uint8_t> px(size_t(a.width) * a.height * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i % 7 == 3) ? 0 : i * 13);
    std::vector<uint8_t> out;
    std::vector<uint32_t> sizes;
    if (clip::buildChunkPayload(px.data(), a.width, a.height, a, out, sizes)) {
        uint64_t sum = 0;
        for (uint32_t s : sizes) sum += s;
        CHECK(sum <= out.size());
    }
    std::vector<uint8_t> rec;
    clip::buildBlockRecord(3, nullptr, a.block_width, a.block_height, rec);
    CHECK(rec.size() == 104);
}

void png(const uint8_t* p, int32_t n) {
    if (n < 2) return;
    const uint32_t w = p[0] % 64, h = p[1] % 64;
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = p[i % size_t(n)];
    std::vector<uint8_t> out;
    const bool ok = clip::encodePng(px.data(), w, h, out);
    CHECK(ok == (w != 0 && h != 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t* p = data + 1;
    const int32_t n = static_cast<int32_t>(size - 1);
    switch (data[0] % 8) {
    case 0: attribute(p, n); break;
    case 1: retarget(p, n); break;
    case 2: patch(p, n); break;
    case 3: planes(p, n); break;
    case 4: filter(p, n); break;
    case 5: codec(p, n); break;
    case 6: payload(p, n); break;
    default: png(p, n); break;
    }
    return 0;
}
