// Fill layers (Layer.GradationFillInfo). The blob holds a stop table ("GradationData"), the
// gradient's geometry ("GradationSetting") and "GradationSettingAdd0001", whose flag selects a
// single colour over the whole canvas. Only that single-colour form is drawn here; a layer with a
// real gradient keeps its stored pixels, since no document yet shows how the application shapes one.
#include "imaging/layer_kinds.h"

namespace clip {
namespace kinds {

bool parseFillSetting(const uint8_t* data, size_t size, FillSetting& out) {
    if (!data) return false;
    // "GradationSettingAdd0001": u32 section size, u32 flag, then R, G, B colour words
    const size_t at = findName(data, size, "GradationSettingAdd0001");
    if (at == SIZE_MAX) return false;
    const BeBytes b{data, size};
    uint32_t sectionSize = 0, flag = 0, r = 0, g = 0, bl = 0;
    if (!b.u32(at, sectionSize) || !b.u32(at + 4, flag) || !b.u32(at + 8, r) || !b.u32(at + 12, g) ||
        !b.u32(at + 16, bl))
        return false;
    FillSetting f;
    f.solid = flag == 1;
    f.rgb[0] = uint8_t(r >> 24);
    f.rgb[1] = uint8_t(g >> 24);
    f.rgb[2] = uint8_t(bl >> 24);
    out = f;
    return true;
}

/* With the single-colour flag set, the whole canvas in that colour, opaque; the compositor then
** applies the layer's mask and opacity as for any layer. */
bool renderFill(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y) {
    std::vector<uint8_t> blob;
    if (!layerBlob(doc, layer.main_id, "GradationFillInfo", blob)) return false;
    FillSetting f;
    if (!parseFillSetting(blob.data(), blob.size(), f) || !f.solid) return false;
    if (doc.pixel_width == 0 || doc.pixel_height == 0 || doc.pixel_width > kMaxSide || doc.pixel_height > kMaxSide)
        return drawsNothing(out, x, y);
    if (!allocImage(out, uint32_t(doc.pixel_width), uint32_t(doc.pixel_height))) return drawsNothing(out, x, y);
    uint8_t* p = out.pixels.data();
    const size_t n = size_t(out.width) * out.height;
    for (size_t i = 0; i < n; ++i, p += 4) {
        p[0] = f.rgb[0];
        p[1] = f.rgb[1];
        p[2] = f.rgb[2];
        p[3] = 255;
    }
    x = 0;
    y = 0;
    return true;
}

}  // namespace kinds
}  // namespace clip
