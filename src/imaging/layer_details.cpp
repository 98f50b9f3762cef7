// Names of layer kinds and blend modes, the parameters of adjustment layers (FilterLayerInfo,
// big-endian) and the text of text layers (TextLayerString, TextLayerStringArray and the
// little-endian tag records of TextLayerAttributes).
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "clip/layer_details.h"
#include "imaging/layer_kinds.h"
#include "reader/reader_sql.h"

namespace clip {

namespace {

/// A column of one Layer row as bytes; false when absent, NULL or empty.
bool layerBytes(ClipFile& doc, int64_t mainId, const char* column, std::vector<uint8_t>& out) {
    out.clear();
    // The column name becomes part of the SQL text, so a database without that column must be
    // turned away before the statement is prepared.
    if (!doc.hasColumn("Layer", column)) return false;
    reader::Statement st(doc.db, std::string("SELECT ") + reader::quoted(column) + " FROM Layer WHERE MainId=?");
    if (!st.ok()) return false;
    sqlite3_bind_int64(st.p, 1, mainId);
    if (sqlite3_step(st.p) != SQLITE_ROW || sqlite3_column_type(st.p, 0) == SQLITE_NULL) return false;
    const void* data = sqlite3_column_blob(st.p, 0);
    const int n = sqlite3_column_bytes(st.p, 0);
    if (!data || n <= 0) return false;
    try {
        // SQLite owns the blob's memory and may release it once the statement is finalised, so the
        // bytes are copied while `st` is alive.
        out.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
    } catch (const std::bad_alloc&) {
        // Running out of memory looks the same to callers as an absent column.
        return false;
    }
    return true;
}

// The caller must guarantee four readable bytes at `p`. Assembling them one by one works on any
// host byte order and at unaligned offsets.
uint32_t u32le(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

/// Line breaks as the application stores them ("\r\n", or a lone "\r") become "\n".
std::string normaliseBreaks(const uint8_t* p, size_t n) {
    std::string out;
    // The result can only be as long as the input or shorter, so one reservation is enough.
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '\r') {
            out.push_back('\n');
            // Skipping the "\n" of a pair keeps it from counting twice: "a\r\n\rb" becomes
            // "a\n\nb".
            if (i + 1 < n && p[i + 1] == '\n') ++i;
        } else {
            out.push_back(char(p[i]));
        }
    }
    return out;
}

}  // namespace

const char* layerKindName(LayerKind kind) {
    switch (kind) {
    case LayerKind::Raster: return "raster";
    case LayerKind::Paper: return "paper";
    case LayerKind::Fill: return "fill";
    case LayerKind::Gradient: return "gradient";
    case LayerKind::ImageMaterial: return "image_material";
    case LayerKind::Vector: return "vector";
    case LayerKind::Text: return "text";
    case LayerKind::Balloon: return "balloon";
    case LayerKind::Folder: return "folder";
    case LayerKind::Adjustment: return "adjustment";
    case LayerKind::Unknown: break;
    }
    return "unknown";
}

std::string blendModeName(int64_t code, bool folder) {
    // The position in the table is the stored code, 0 for "normal" up to 26 for "luminosity", so
    // inserting or reordering a name changes what later codes mean.
    static const char* const kNames[] = {
        "normal", "darken", "multiply", "color burn", "linear burn", "subtract", "darker color",
        "lighten", "screen", "color dodge", "glow dodge", "add", "add (glow)", "lighter color",
        "overlay", "soft light", "hard light", "vivid light", "linear light", "pin light", "hard mix",
        "difference", "exclusion", "hue", "saturation", "color", "luminosity",
    };
    // Code 30 on a layer that is not a folder falls past the table and gives the empty string, as
    // other unlisted codes do.
    if (code == 30 && folder) return "pass through";
    if (code == 36) return "divide";
    if (code >= 0 && code < int64_t(sizeof kNames / sizeof kNames[0])) return kNames[code];
    return std::string();
}

const char* adjustmentName(uint32_t type) {
    switch (type) {
    case 1: return "brightness";
    case 3: return "tone_curve";
    case 4: return "hue_saturation_luminosity";
    case 6: return "invert";
    case 8: return "threshold";
    case 9: return "gradient_map";
    default: return "unknown";
    }
}

bool layerAdjustment(ClipFile& doc, const LayerInfo& layer, AdjustmentInfo& out) {
    out = AdjustmentInfo();
    if (!layer.is_filter) return false;
    std::vector<uint8_t> blob;
    // The header is two 32-bit words, type and payload length. Requiring 8 bytes here also keeps
    // `blob.size() - 8` below from wrapping.
    if (!layerBytes(doc, layer.main_id, "FilterLayerInfo", blob) || blob.size() < 8) return false;
    const kinds::BeBytes b{blob.data(), blob.size()};
    uint32_t type = 0, length = 0;
    b.u32(0, type);
    b.u32(4, length);
    // Type and size are filled in before the payload is looked at, so a true result carries them
    // even when the parameters cannot be read.
    out.type = type;
    out.size = uint32_t(blob.size());
    // the payload as the compositor reads it: L bytes after the header, within the blob
    const size_t payload = std::min<size_t>(length, blob.size() - 8);
    auto word = [&](size_t k, int32_t& v) { return 4 * k + 4 <= payload && b.i32(8 + 4 * k, v); };
    int32_t w0 = 0, w1 = 0, w2 = 0;
    switch (type) {
    case 1:
        if (!word(0, w0)) return true;
        out.values = {{"brightness", double(w0)}};
        break;
    case 3: {
        uint32_t n = 0;
        if (payload < 2) return true;
        n = (uint32_t(blob[8]) << 8) | blob[9];
        // A curve needs at least two points and 2 + 4n bytes, so three points need a payload of
        // 14. The loop below indexes the blob unchecked and relies on this test.
        if (n < 2 || 4 * uint64_t(n) + 2 > payload) return true;
        for (uint32_t i = 0; i < n; ++i) {
            const size_t at = 10 + 4 * size_t(i);
            const uint32_t x = (uint32_t(blob[at]) << 8) | blob[at + 1];
            const uint32_t y = (uint32_t(blob[at + 2]) << 8) | blob[at + 3];
            out.points.emplace_back(double(x) / 65535.0 * 255.0, double(y) / 65535.0 * 255.0);
        }
        break;
    }
    case 4:
        if (!word(0, w0) || !word(1, w1) || !word(2, w2)) return true;
        out.values = {{"hue", double(w0)}, {"saturation", double(w1)}, {"lightness", double(w2)}};
        break;
    // Inversion has no parameters, so it counts as decoded with no values.
    case 6:
        break;
    case 8:
        if (!word(0, w0)) return true;
        out.values = {{"threshold", double(w0)}};
        break;
    default:
        return true;   // gradient maps and other types: named, parameters not decoded
    }
    // Reached only through a `break`; the early returns above leave the flag as the reset set it.
    out.decoded = true;
    return true;
}

int64_t offscreenLayerId(ClipFile& doc, int64_t offscreen) {
    return reader::lookupInt(doc.db, "SELECT LayerId FROM Offscreen WHERE MainId=?", offscreen);
}

bool layerText(ClipFile& doc, const LayerInfo& layer, TextInfo& out) {
    out = TextInfo();
    if (!layer.is_text) return false;
    std::vector<uint8_t> bytes;
    if (!layerBytes(doc, layer.main_id, "TextLayerString", bytes)) return false;
    out.text = normaliseBreaks(bytes.data(), bytes.size());

    // TextLayerStringArray: strings back to back, each a little-endian u32 byte count + bytes
    if (layerBytes(doc, layer.main_id, "TextLayerStringArray", bytes)) {
        std::vector<std::string> strings;
        size_t at = 0;
        bool whole = true;
        while (at < bytes.size()) {
            if (bytes.size() - at < 4) { whole = false; break; }
            const uint32_t n = u32le(bytes.data() + at);
            at += 4;
            // Comparing with the bytes that remain, instead of adding `n` to `at`, cannot overflow
            // on a huge count.
            if (n > bytes.size() - at) { whole = false; break; }
            strings.push_back(normaliseBreaks(bytes.data() + at, n));
            at += n;
        }
        // One broken entry discards the whole array, and the full text then stands in as the
        // single string.
        if (whole && !strings.empty()) out.strings = std::move(strings);
    }
    if (out.strings.empty()) out.strings.push_back(out.text);

    // TextLayerAttributes: (u32 tag, u32 length, length bytes) records; read only when the walk
    // ends exactly at the blob's end
    if (!layerBytes(doc, layer.main_id, "TextLayerAttributes", bytes)) return true;
    struct Record { uint32_t tag; size_t at; uint32_t n; };
    std::vector<Record> records;
    size_t at = 0;
    while (bytes.size() - at >= 8) {
        const uint32_t tag = u32le(bytes.data() + at), n = u32le(bytes.data() + at + 4);
        // This check keeps `at` within the blob, so the unsigned subtraction in the loop condition
        // cannot wrap.
        if (n > bytes.size() - at - 8) return true;
        records.push_back(Record{tag, at + 8, n});
        at += 8 + size_t(n);
    }
    // One to seven stray bytes at the end reject all records; the text and strings already found
    // are still returned.
    if (at != bytes.size()) return true;
    for (const Record& r : records) {
        const uint8_t* p = bytes.data() + r.at;
        // The first usable record of each tag wins. One with an unexpected length is passed over,
        // so a later one can still supply the value.
        if (r.tag == 0x1F && !out.has_font && r.n > 0) {
            out.font.assign(reinterpret_cast<const char*>(p), r.n);
            out.has_font = true;
        } else if (r.tag == 0x20 && !out.has_size && r.n == 4) {
            // The size is stored in hundredths: 1250 gives 12.5.
            out.size = double(u32le(p)) / 100.0;
            out.has_size = true;
        } else if (r.tag == 0x22 && !out.has_color && r.n == 12) {
            // three little-endian words, each a 16-bit channel repeated: the 8-bit value is its top byte
            for (int c = 0; c < 3; ++c) out.color[c] = uint8_t(u32le(p + 4 * c) >> 8);
            out.has_color = true;
        }
    }
    return true;
}

}  // namespace clip
