// A document as a layered PSD or PSB file, following Adobe's Photoshop File Formats
// Specification: 8-bit RGB, a resolution resource, one record per layer (trimmed bounds, PackBits
// channels, Unicode name, opacity, visibility, clipping, blend key, user mask), folders as group
// and section-divider records, adjustment layers that have a Photoshop equivalent, and the
// compositor's canvas as the merged image. Records are written first with placeholders that are
// patched as each layer is drawn, so only one layer is held in memory at a time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "export/export_internal.h"
#include "imaging/layer_kinds.h"
#include "storage/block_decode.h"

namespace clip {
namespace exporter {

namespace {

constexpr int64_t kPassThrough = 30;
constexpr uint32_t kPsdMaxSide = 30000;
constexpr uint32_t kPsbMaxSide = 300000;

// Layer record flags: bit 1 hidden, bit 3 "bit 4 is meaningful", bit 4 pixel data irrelevant to
// the appearance (folders, dividers, adjustment layers).
constexpr uint8_t kHidden = 0x02, kFlagsModern = 0x08, kNoPixels = 0x10;

struct Record {
    enum class Kind { Pixels, Folder, Divider, Adjustment };
    Kind kind = Kind::Pixels;
    int32_t index = -1;              ///< in doc.layers; -1 for a divider
    std::string name;
    char key[5] = "norm";
    uint8_t opacity = 255;
    uint8_t clipping = 0;
    uint8_t flags = kFlagsModern;
    bool mask = false;               ///< a user mask is written
    bool masked_pixels = false;      ///< the mask is multiplied into the pixels instead
    std::vector<uint8_t> extra;      ///< additional layer information blocks
    uint64_t rect_at = 0;            ///< file offsets patched when the layer is drawn
    uint64_t channels_at = 0;
    uint64_t mask_rect_at = 0;
};

void be16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

/* One additional layer information block: signature, key, length (padded to 4 bytes), data. */
void taggedBlock(std::vector<uint8_t>& out, const char* key, const std::vector<uint8_t>& data) {
    const size_t padded = (data.size() + 3) & ~size_t(3);
    out.insert(out.end(), {'8', 'B', 'I', 'M'});
    out.insert(out.end(), key, key + 4);
    be32(out, uint32_t(padded));
    out.insert(out.end(), data.begin(), data.end());
    out.resize(out.size() + (padded - data.size()), 0);
}

/* UTF-8 to UTF-16 code units; malformed bytes become U+FFFD. */
std::vector<uint16_t> utf16(const std::string& text) {
    std::vector<uint16_t> out;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const uint8_t c = uint8_t(text[i]);
        uint32_t cp = 0xfffd;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < n) {
            cp = ((c & 0x1fu) << 6) | (uint8_t(text[i + 1]) & 0x3fu);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < n) {
            cp = ((c & 0x0fu) << 12) | ((uint8_t(text[i + 1]) & 0x3fu) << 6) | (uint8_t(text[i + 2]) & 0x3fu);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < n) {
            cp = ((c & 0x07u) << 18) | ((uint8_t(text[i + 1]) & 0x3fu) << 12) | ((uint8_t(text[i + 2]) & 0x3fu) << 6) |
                 (uint8_t(text[i + 3]) & 0x3fu);
            len = 4;
        }
        if (cp >= 0x10000 && cp <= 0x10ffff) {
            cp -= 0x10000;
            out.push_back(uint16_t(0xd800 + (cp >> 10)));
            out.push_back(uint16_t(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(cp > 0xffff ? uint16_t(0xfffd) : uint16_t(cp));
        }
        i += len;
    }
    return out;
}

/* 'luni': the name as a count of UTF-16 code units and the units, big-endian. */
std::vector<uint8_t> unicodeName(const std::string& name) {
    const std::vector<uint16_t> units = utf16(name);
    std::vector<uint8_t> data;
    be32(data, uint32_t(units.size()));
    for (uint16_t u : units) be16(data, u);
    return data;
}

/* 'lsct': section type (1 open folder, 3 bounding divider), then the folder's blend key. */
std::vector<uint8_t> sectionData(uint32_t type, const char* key) {
    std::vector<uint8_t> data;
    be32(data, type);
    data.insert(data.end(), {'8', 'B', 'I', 'M'});
    data.insert(data.end(), key, key + 4);
    return data;
}

/* The Pascal name: ASCII characters kept, any other character as '?', at most 255 bytes. */
std::string pascalName(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size() && out.size() < 255; ++i) {
        const uint8_t c = uint8_t(name[i]);
        if (c < 0x80) out.push_back(char(c));
        else if ((c & 0xc0) != 0x80) out.push_back('?');
    }
    return out;
}

uint8_t psdOpacity(int64_t raw) { return raw >= 255 ? 255 : raw <= 0 ? 0 : uint8_t(raw); }

/* PackBits one row: runs of three or more equal bytes as a repeat, the rest as literals. */
void packBits(const uint8_t* s, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < n) {
        size_t r = 1;
        while (i + r < n && r < 128 && s[i + r] == s[i]) ++r;
        if (r >= 3) {
            out.push_back(uint8_t(257 - r));
            out.push_back(s[i]);
            i += r;
            continue;
        }
        const size_t start = i;
        size_t len = 0;
        while (i < n && len < 128) {
            if (i + 2 < n && s[i] == s[i + 1] && s[i] == s[i + 2]) break;
            ++i;
            ++len;
        }
        out.push_back(uint8_t(len - 1));
        out.insert(out.end(), s + start, s + start + len);
    }
}

class PsdWriter {
public:
    PsdWriter(ClipFile& doc, OutputFile& out, bool psb, ExportReport& report)
        : doc_(doc), out_(out), psb_(psb), report_(report) {}

    void collect(const std::vector<int32_t>& children);
    bool writeHeader();
    bool writeLayers(bool& overflow);
    bool writeMerged();

private:
    void warn(std::string text) { report_.warnings.push_back(std::move(text)); }
    void blendWarning(const LayerInfo& layer, bool folder);
    bool adjustment(const LayerInfo& layer, Record& rec);
    bool writeRecord(Record& rec);
    bool writeChannel(const uint8_t* data, uint32_t w, uint32_t h, size_t step, uint64_t& length);
    bool fillRecord(Record& rec);
    bool patchRect(uint64_t at, Rect r);
    bool putLength(uint64_t v) { return psb_ ? out_.u64(v) : out_.u32(uint32_t(v)); }

    ClipFile& doc_;
    OutputFile& out_;
    bool psb_;
    ExportReport& report_;
    std::vector<Record> records_;
    std::vector<uint8_t> row_, packed_;
};

void PsdWriter::blendWarning(const LayerInfo& layer, bool folder) {
    bool exact = true;
    const char* key = psdBlendKey(layer.composite, folder, exact);
    if (exact) return;
    std::string nearest = "normal";
    for (int64_t code = 0; code <= 36; ++code) {
        bool e = false;
        if (std::strncmp(psdBlendKey(code, false, e), key, 4) == 0 && e) {
            nearest = blendCodeName(code);
            break;
        }
    }
    warn(quoted(layer) + ": blend mode " + blendCodeName(layer.composite) + " has no PSD equivalent, written as " +
         nearest);
}

// Adjustment layers with a Photoshop counterpart whose parameters mean the same: invert ('nvrt')
// and hue rotation (Hue/Saturation 'hue2' with only the master hue moved; both turn the hue on
// the RGB hexcone and keep the largest and smallest channel). Brightness offset, tone curve,
// threshold (Photoshop thresholds the luminance, not each channel), hue with saturation or
// lightness, gradient map and the rest are left out.
bool PsdWriter::adjustment(const LayerInfo& layer, Record& rec) {
    const std::vector<uint8_t> blob = adjustmentBlob(doc_, layer);
    const char* reason = "its parameters cannot be read";
    if (blob.size() >= 8) {
        const uint32_t type = (uint32_t(blob[0]) << 24) | (uint32_t(blob[1]) << 16) | (uint32_t(blob[2]) << 8) | blob[3];
        const uint32_t length = (uint32_t(blob[4]) << 24) | (uint32_t(blob[5]) << 16) | (uint32_t(blob[6]) << 8) | blob[7];
        // payload word k (signed, big-endian) when the payload and the blob hold it, else 0
        auto payloadWord = [&](size_t k) -> int32_t {
            const size_t at = 8 + 4 * k;
            if (length < 4 * (k + 1) || blob.size() < at + 4) return 0;
            return int32_t((uint32_t(blob[at]) << 24) | (uint32_t(blob[at + 1]) << 16) | (uint32_t(blob[at + 2]) << 8) |
                           blob[at + 3]);
        };
        const int32_t word = payloadWord(0);
        switch (type) {
        case 6:
            taggedBlock(rec.extra, "nvrt", {});
            return true;
        case 4: {
            if (length < 12) {
                reason = "a hue rotation without its angle";
                break;
            }
            if (payloadWord(1) != 0 || payloadWord(2) != 0) {
                reason = "saturation and lightness are drawn by fitted constants, not Photoshop's rule";
                break;
            }
            int32_t degrees = int32_t(std::fmod(double(word), 360.0));
            if (degrees > 180) degrees -= 360;
            if (degrees < -180) degrees += 360;
            std::vector<uint8_t> d;
            be16(d, 2);                         // version
            d.push_back(0);                     // not colorized
            d.push_back(0);
            for (int i = 0; i < 3; ++i) be16(d, 0);   // colorization hue, saturation, lightness
            be16(d, uint32_t(uint16_t(int16_t(degrees))));
            be16(d, 0);
            be16(d, 0);
            // the six colour ranges at Photoshop's defaults, unchanged
            static const int16_t kRanges[6][4] = {{315, 345, 15, 45},   {15, 45, 75, 105},    {75, 105, 135, 165},
                                                  {135, 165, 195, 225}, {195, 225, 255, 285}, {255, 285, 315, 345}};
            for (const auto& r : kRanges) {
                for (int16_t v : r) be16(d, uint32_t(uint16_t(v)));
                for (int i = 0; i < 3; ++i) be16(d, 0);
            }
            taggedBlock(rec.extra, "hue2", d);
            return true;
        }
        case 1: reason = "brightness offset has no exact Photoshop form"; break;
        case 3: reason = "tone curve (a Bezier curve) has no exact Photoshop form"; break;
        case 8: reason = "per-channel threshold has no exact Photoshop form"; break;
        case 9: reason = "gradient map is not written in Photoshop's form yet"; break;
        default:
            warn(quoted(layer) + ": adjustment type " + std::to_string(type) + " left out (not drawn by vellumio)");
            return false;
        }
    }
    warn(quoted(layer) + ": adjustment left out: " + reason);
    return false;
}

void PsdWriter::collect(const std::vector<int32_t>& children) {
    for (size_t i = 0; i < children.size(); ++i) {
        const int32_t index = children[i];
        if (index < 0 || size_t(index) >= doc_.layers.size()) continue;
        const LayerInfo& layer = doc_.layers[size_t(index)];
        const bool hidden = (layer.visibility & 1) == 0;
        Record rec;
        rec.index = index;
        rec.name = layer.name;
        rec.flags = uint8_t(kFlagsModern | (hidden ? kHidden : 0));
        if (layer.is_group) {
            const bool pass = layer.composite == kPassThrough;
            Record divider;
            divider.kind = Record::Kind::Divider;
            divider.name = "</Layer group>";
            divider.flags = kFlagsModern | kNoPixels | (hidden ? kHidden : 0);
            taggedBlock(divider.extra, "luni", unicodeName(divider.name));
            taggedBlock(divider.extra, "lsct", sectionData(3, "norm"));
            records_.push_back(std::move(divider));
            collect(layer.children);

            rec.kind = Record::Kind::Folder;
            rec.flags |= kNoPixels;
            if (hasLayerEffects(doc_, layer))
                warn(quoted(layer) + ": folder border effect left out (a folder record has no pixels to carry it)");
            bool exact = true;
            std::memcpy(rec.key, psdBlendKey(layer.composite, true, exact), 4);
            if (pass) {
                // the compositor draws a pass-through folder's children straight into its parent:
                // its opacity, mask and clipping play no part, so none is written
                if (layer.opacity < 256 || hasMaskSurface(doc_, layer))
                    warn(quoted(layer) + ": pass-through folder written without its opacity and mask (they are not drawn)");
            } else {
                blendWarning(layer, true);
                rec.opacity = psdOpacity(layer.opacity);
                rec.clipping = layer.clip != 0 && clipEffective(doc_, children, i) ? 1 : 0;
                rec.mask = hasMaskSurface(doc_, layer);
            }
            taggedBlock(rec.extra, "luni", unicodeName(layer.name));
            taggedBlock(rec.extra, "lsct", sectionData(1, rec.key));
            records_.push_back(std::move(rec));
            continue;
        }
        if (layer.is_filter) {
            rec.kind = Record::Kind::Adjustment;
            rec.flags |= kNoPixels;
            taggedBlock(rec.extra, "luni", unicodeName(layer.name));
            if (!adjustment(layer, rec)) continue;
            // Photoshop mixes an adjustment by its opacity and mask, and a clipped one acts on its
            // clipping group alone, as the compositor does
            rec.opacity = psdOpacity(layer.opacity);
            rec.clipping = layer.clip != 0 && clipEffective(doc_, children, i) ? 1 : 0;
            rec.mask = hasMaskSurface(doc_, layer);
            records_.push_back(std::move(rec));
            continue;
        }
        rec.kind = Record::Kind::Pixels;
        bool exact = true;
        std::memcpy(rec.key, psdBlendKey(layer.composite, false, exact), 4);
        blendWarning(layer, false);
        rec.opacity = psdOpacity(layer.opacity);
        rec.clipping = layer.clip != 0 && clipEffective(doc_, children, i) ? 1 : 0;
        // a border effect is drawn around the masked layer, so such a layer keeps its mask applied
        rec.masked_pixels = hasLayerEffects(doc_, layer);
        rec.mask = !rec.masked_pixels && hasMaskSurface(doc_, layer);
        taggedBlock(rec.extra, "luni", unicodeName(layer.name));
        records_.push_back(std::move(rec));
    }
}

bool PsdWriter::writeHeader() {
    // header: signature, version (1 PSD, 2 PSB), reserved, channels (RGB + merged alpha), size,
    // depth 8, colour mode 3 (RGB)
    out_.write("8BPS", 4);
    out_.u16(psb_ ? 2 : 1);
    out_.zeros(6);
    out_.u16(4);
    out_.u32(uint32_t(doc_.pixel_height));
    out_.u32(uint32_t(doc_.pixel_width));
    out_.u16(8);
    out_.u16(3);
    out_.u32(0);   // colour mode data
    // image resources: ResolutionInfo (0x03ED), pixels per inch as 16.16 fixed point
    double res = doc_.resolution;
    if (!(res > 0) || res > 30000) res = 72;
    const uint32_t fixed = uint32_t(std::lround(res * 65536.0));
    std::vector<uint8_t> r;
    r.insert(r.end(), {'8', 'B', 'I', 'M'});
    be16(r, 0x03ED);
    be16(r, 0);   // empty Pascal name, padded to 2 bytes
    be32(r, 16);
    be32(r, fixed);
    be16(r, 1);
    be16(r, 1);
    be32(r, fixed);
    be16(r, 1);
    be16(r, 1);
    out_.u32(uint32_t(r.size()));
    return out_.write(r.data(), r.size());
}

bool PsdWriter::writeRecord(Record& rec) {
    const uint16_t channels = rec.mask ? 5 : 4;
    rec.rect_at = out_.tell();
    out_.zeros(16);
    out_.u16(channels);
    rec.channels_at = out_.tell();
    static const int16_t kIds[5] = {-1, 0, 1, 2, -2};
    for (uint16_t c = 0; c < channels; ++c) {
        out_.u16(uint16_t(kIds[c]));
        putLength(2);
    }
    out_.write("8BIM", 4);
    out_.write(rec.key, 4);
    out_.u8(rec.opacity);
    out_.u8(rec.clipping);
    out_.u8(rec.flags);
    out_.u8(0);
    const std::string pascal = pascalName(rec.name);
    const size_t nameBytes = (1 + pascal.size() + 3) & ~size_t(3);
    const uint32_t maskBytes = rec.mask ? 20 : 0;
    out_.u32(uint32_t(4 + maskBytes + 4 + nameBytes + rec.extra.size()));
    // layer mask data: rectangle patched later, default colour 255 (the mask keeps everything
    // outside its rectangle), flags 0 (position absolute, enabled)
    out_.u32(maskBytes);
    if (rec.mask) {
        rec.mask_rect_at = out_.tell();
        out_.zeros(16);
        out_.u8(255);
        out_.u8(0);
        out_.zeros(2);
    }
    out_.u32(0);   // no blending ranges
    out_.u8(uint8_t(pascal.size()));
    out_.write(pascal.data(), pascal.size());
    out_.zeros(nameBytes - 1 - pascal.size());
    return out_.write(rec.extra.data(), rec.extra.size());
}

bool PsdWriter::patchRect(uint64_t at, Rect r) {
    uint8_t b[16];
    const int32_t v[4] = {r.y, r.x, r.y + r.height, r.x + r.width};   // top, left, bottom, right
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) b[i * 4 + k] = uint8_t(uint32_t(v[i]) >> (24 - 8 * k));
    return out_.patch(at, b, 16);
}

/* One channel of a layer: compression 1 (PackBits), the byte count of each row, the rows. An
** empty channel is compression 0 with no data. `step` is the distance between the channel's
** bytes (4 in interleaved R, G, B, A, 1 in a grey plane). OUT: `length`, bytes written. */
bool PsdWriter::writeChannel(const uint8_t* data, uint32_t w, uint32_t h, size_t step, uint64_t& length) {
    const uint64_t start = out_.tell();
    if (w == 0 || h == 0) {
        length = 2;
        return out_.u16(0);
    }
    out_.u16(1);
    const size_t countSize = psb_ ? 4 : 2;
    const uint64_t countsAt = out_.tell();
    out_.zeros(size_t(h) * countSize);
    std::vector<uint8_t> counts;
    counts.reserve(size_t(h) * countSize);
    row_.resize(w);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = data + size_t(y) * w * step;
        for (uint32_t x = 0; x < w; ++x) row_[x] = p[size_t(x) * step];
        packed_.clear();
        packBits(row_.data(), w, packed_);
        if (psb_) be32(counts, uint32_t(packed_.size()));
        else be16(counts, uint32_t(packed_.size()));
        if (!out_.write(packed_.data(), packed_.size())) return false;
    }
    if (!out_.patch(countsAt, counts.data(), counts.size())) return false;
    length = out_.tell() - start;
    return true;
}

bool PsdWriter::fillRecord(Record& rec) {
    const size_t lengthSize = psb_ ? 8 : 4;
    auto patchLength = [&](int channel, uint64_t length) {
        const uint64_t at = rec.channels_at + uint64_t(channel) * (2 + lengthSize) + 2;
        return psb_ ? out_.patchU64(at, length) : out_.patchU32(at, uint32_t(length));
    };
    uint64_t length = 0;
    if (rec.kind == Record::Kind::Pixels) {
        const LayerInfo& layer = doc_.layers[size_t(rec.index)];
        LayerPixels px;
        bool masked = rec.masked_pixels;
        if (!drawLayer(doc_, layer, masked, px)) {
            out_.error = "cannot draw " + quoted(layer) + " (out of memory)";
            return false;
        }
        if (!patchRect(rec.rect_at, px.rect)) return false;
        static const int kOffsets[4] = {3, 0, 1, 2};   // alpha, red, green, blue
        for (int c = 0; c < 4; ++c) {
            const uint8_t* base = px.image.pixels.empty() ? nullptr : px.image.pixels.data() + kOffsets[c];
            if (!writeChannel(base, px.image.width, px.image.height, 4, length) || !patchLength(c, length)) return false;
        }
    } else {
        for (int c = 0; c < 4; ++c)
            if (!writeChannel(nullptr, 0, 0, 4, length) || !patchLength(c, length)) return false;
    }
    if (rec.mask) {
        const LayerInfo& layer = doc_.layers[size_t(rec.index)];
        std::vector<uint8_t> grey;
        Rect r;
        drawMask(doc_, layer, grey, r);
        if (!patchRect(rec.mask_rect_at, r)) return false;
        if (!writeChannel(grey.empty() ? nullptr : grey.data(), uint32_t(std::max(0, r.width)),
                          uint32_t(std::max(0, r.height)), 1, length) ||
            !patchLength(4, length))
            return false;
    }
    return out_.error.empty();
}

bool PsdWriter::writeLayers(bool& overflow) {
    const uint64_t sectionAt = out_.tell();
    putLength(0);
    const uint64_t infoAt = out_.tell();
    putLength(0);
    // a negative count: the merged image's first alpha channel is the canvas transparency
    if (records_.size() > 0x7fff) {
        out_.error = "too many layers for the format (more than 32767 records)";
        return false;
    }
    out_.u16(uint16_t(-int32_t(records_.size())));
    for (Record& rec : records_)
        if (!writeRecord(rec)) return false;
    for (Record& rec : records_)
        if (!fillRecord(rec)) return false;
    // the layer information is padded to a multiple of 4 bytes
    const uint64_t infoBytes = out_.tell() - infoAt - (psb_ ? 8 : 4);
    out_.zeros(size_t((4 - infoBytes % 4) % 4));
    const uint64_t infoLength = out_.tell() - infoAt - (psb_ ? 8 : 4);
    out_.u32(0);   // global layer mask information: none
    const uint64_t sectionLength = out_.tell() - sectionAt - (psb_ ? 8 : 4);
    if (!psb_ && sectionLength > 0xffffffffu) {
        overflow = true;
        out_.error = "layer data passes PSD's 4 GiB section size";
        return false;
    }
    if (psb_) return out_.patchU64(sectionAt, sectionLength) && out_.patchU64(infoAt, infoLength);
    return out_.patchU32(sectionAt, uint32_t(sectionLength)) && out_.patchU32(infoAt, uint32_t(infoLength));
}

// The merged image: PackBits, every row's byte count for the four channels first, then red,
// green, blue and alpha. Photoshop stores the colour of a transparent canvas matted on white, and
// readers remove the white again; the same is done here.
bool PsdWriter::writeMerged() {
    Image canvas;
    if (!doc_.mergedImage(canvas) || canvas.width != doc_.pixel_width || canvas.height != doc_.pixel_height) {
        out_.error = "canvas too large to composite";
        return false;
    }
    uint8_t* p = canvas.pixels.data();
    const size_t n = size_t(canvas.width) * canvas.height;
    for (size_t i = 0; i < n; ++i, p += 4) {
        const uint32_t a = p[3];
        if (a == 255) continue;
        for (int c = 0; c < 3; ++c) p[c] = uint8_t((uint32_t(p[c]) * a + 255u * (255u - a) + 127u) / 255u);
    }
    out_.u16(1);
    const size_t countSize = psb_ ? 4 : 2;
    const uint64_t countsAt = out_.tell();
    const uint32_t w = canvas.width, h = canvas.height;
    out_.zeros(size_t(h) * 4 * countSize);
    std::vector<uint8_t> counts;
    counts.reserve(size_t(h) * 4 * countSize);
    row_.resize(w);
    for (int c = 0; c < 4; ++c) {
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* src = canvas.pixels.data() + size_t(y) * w * 4 + c;
            for (uint32_t x = 0; x < w; ++x) row_[x] = src[size_t(x) * 4];
            packed_.clear();
            packBits(row_.data(), w, packed_);
            if (psb_) be32(counts, uint32_t(packed_.size()));
            else be16(counts, uint32_t(packed_.size()));
            if (!out_.write(packed_.data(), packed_.size())) return false;
        }
    }
    return out_.patch(countsAt, counts.data(), counts.size());
}

}  // namespace

bool writePsd(ClipFile& doc, const std::string& path, bool psb, ExportReport& report, bool& overflow) {
    overflow = false;
    const uint32_t limit = psb ? kPsbMaxSide : kPsdMaxSide;
    if (doc.pixel_width > limit || doc.pixel_height > limit) {
        report.error = "canvas " + std::to_string(doc.pixel_width) + " x " + std::to_string(doc.pixel_height) +
                       " too large for " + (psb ? "PSB" : "PSD") + " (at most " + std::to_string(limit) +
                       " pixels a side)";
        return false;
    }
    if (storage::surfaceBytes(int64_t(doc.pixel_width), int64_t(doc.pixel_height)) == 0) {
        report.error = "canvas too large to composite";
        return false;
    }
    OutputFile out;
    if (!out.open(path)) {
        report.error = out.error;
        return false;
    }
    PsdWriter writer(doc, out, psb, report);
    writer.collect(doc.roots);
    bool ok = writer.writeHeader() && writer.writeLayers(overflow) && writer.writeMerged() && out.error.empty();
    // pixels read from a file that changed on disk under the export are not the document's
    const bool changed = doc.changedOnDisk();
    ok = ok && !changed && out.commit();
    if (!ok) {
        report.error = changed ? kChangedOnDisk : out.error.empty() ? "cannot write the file" : out.error;
        report.warnings.clear();
        out.abandon();
        return false;
    }
    return true;
}

}  // namespace exporter
}  // namespace clip
