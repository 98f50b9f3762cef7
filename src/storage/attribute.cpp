// Decoding of the Offscreen.Attribute blob: a 16-byte header (not trusted) followed by the
// "Parameter", "InitColor" and "BlockSize" sections, walked by their fixed sizes. All integers
// are u32 big-endian; section names are 9 UTF-16BE characters.
#include <new>

#include "clip/format.h"

namespace clip {

namespace {

uint32_t u32be(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Section prefix: 4 uninterpreted bytes, then the name; only the low byte of each UTF-16BE
// character (bytes 5, 7, ..., 21 of the section) is compared.
bool nameIs(const uint8_t* section, const char* name) {
    for (int i = 0; i < 9; ++i)
        if (section[5 + 2 * i] != static_cast<uint8_t>(name[i])) return false;
    return true;
}

}  // namespace

bool parseAttribute(const uint8_t* data, int32_t length, OffscreenAttr& out) {
    if (!data || length < 16) return false;
    const uint64_t size = static_cast<uint64_t>(length);
    uint64_t pos = 16;  // sections start here whatever the header claims

    // Parameter, 102 bytes: geometry and plane layout (block height comes before block width)
    if (size - pos < 22 || !nameIs(data + pos, "Parameter")) return false;
    if (size - pos < 102) return false;
    {
        const uint8_t* s = data + pos;
        out.width = u32be(s + 22);
        out.height = u32be(s + 26);
        out.cols = u32be(s + 30);
        out.rows = u32be(s + 34);
        out.color_mode = u32be(s + 38);
        out.num_channels = u32be(s + 46);
        out.bit_depth = u32be(s + 50);
        out.plane_bytes = u32be(s + 54);
        out.param_word9 = u32be(s + 58);
        out.param_word10 = u32be(s + 62);
        out.block_height = u32be(s + 78);
        out.block_width = u32be(s + 82);
    }
    pos += 102;

    // InitColor, 42 + 4k bytes: flag at 26, colour 0xRRGGBBAA at 30, k at 34; the k entries
    // are not read (the next section's checks catch them running past the end)
    if (size - pos < 22 || !nameIs(data + pos, "InitColor")) return false;
    if (size - pos < 42) return false;
    {
        const uint8_t* s = data + pos;
        out.has_init_color = u32be(s + 26) != 0;
        out.init_color = u32be(s + 30);
        pos += 42 + 4 * static_cast<uint64_t>(u32be(s + 34));   // < 2^35: cannot wrap
    }

    // BlockSize, 34 + 4n bytes: n at 26, then n record sizes, row-major
    if (pos > size || size - pos < 22 || !nameIs(data + pos, "BlockSize")) return false;
    if (size - pos < 34) return false;
    const uint8_t* s = data + pos;
    const uint64_t count = u32be(s + 26);
    if (4 * count > size - pos - 34) return false;
    try {
        out.block_sizes.resize(static_cast<size_t>(count));
        out.block_offsets.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint64_t offset = 0;
    for (uint64_t k = 0; k < count; ++k) {
        const uint32_t bytes = u32be(s + 34 + 4 * k);
        out.block_sizes[k] = bytes;
        out.block_offsets[k] = offset;
        offset += bytes;
    }
    return true;
}

}  // namespace clip
