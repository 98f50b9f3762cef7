// The layer border effect (Layer.LayerEffectInfo, section "EffectEdge"): the edge colour drawn
// around the layer's shape, under the layer. The rule is fitted on documents whose folders keep
// the application's own rendering: a soft dilation of the layer's alpha, radius 2.1 x width.
#include <algorithm>
#include <cmath>

#include "imaging/layer_kinds.h"

namespace clip {
namespace kinds {

namespace {

// Dilation radius in pixels for a border width. One width (1.0) is seen in real documents; radius
// 2.1 with the weight clamp(r + 0.5 - d) reproduces the application's rendering best there.
double edgeRadius(double width) { return 2.1 * width; }

struct Tap {
    int32_t dx, dy;
    double w;
};

}  // namespace

bool parseEdgeEffect(const uint8_t* data, size_t size, EdgeEffect& out) {
    if (!data) return false;
    // "EffectEdge": u32 on/off, f64 width, R, G, B colour words
    const size_t at = findName(data, size, "EffectEdge");
    if (at == SIZE_MAX) return false;
    const BeBytes b{data, size};
    uint32_t on = 0, r = 0, g = 0, bl = 0;
    double width = 0;
    if (!b.u32(at, on) || !b.f64(at + 4, width) || !b.u32(at + 12, r) || !b.u32(at + 16, g) || !b.u32(at + 20, bl))
        return false;
    if (!std::isfinite(width) || !(width > 0) || width > kMaxEdgeWidth) return false;
    EdgeEffect e;
    e.enabled = on == 1;
    e.width = width;
    e.rgb[0] = uint8_t(r >> 24);
    e.rgb[1] = uint8_t(g >> 24);
    e.rgb[2] = uint8_t(bl >> 24);
    out = e;
    return true;
}

int32_t effectMargin(ClipFile& doc, const LayerInfo& layer) {
    std::vector<uint8_t> blob;
    EdgeEffect e;
    if (!layerBlob(doc, layer.main_id, "LayerEffectInfo", blob) || !parseEdgeEffect(blob.data(), blob.size(), e) ||
        !e.enabled)
        return 0;
    return int32_t(std::ceil(edgeRadius(e.width) + 1));
}

}  // namespace kinds

bool hasLayerEffects(ClipFile& doc, const LayerInfo& layer) {
    return !layer.is_filter && kinds::effectMargin(doc, layer) > 0;
}

/* Edge alpha at a pixel: E = max over shape pixels q of alpha(q) * clamp(r + 0.5 - |p - q|, 0, 1);
** the layer goes over the edge colour with that alpha. Only pixels within r + 1 of a pixel with
** alpha are visited (a summed-area table of "has alpha" skips the rest), so the cost follows the
** length of the shape's outline times the kernel. */
bool applyLayerEffects(ClipFile& doc, const LayerInfo& layer, Image& img, int32_t /*x*/, int32_t /*y*/) {
    if (img.pixels.size() != size_t(img.width) * img.height * 4) return false;
    return applyLayerEffects(doc, layer, img.pixels.data(), img.width, img.height);
}

bool applyLayerEffects(ClipFile& doc, const LayerInfo& layer, uint8_t* rgba, uint32_t width, uint32_t height) {
    if (layer.is_filter || !rgba || width == 0 || height == 0) return false;
    std::vector<uint8_t> blob;
    kinds::EdgeEffect e;
    if (!kinds::layerBlob(doc, layer.main_id, "LayerEffectInfo", blob) ||
        !kinds::parseEdgeEffect(blob.data(), blob.size(), e) || !e.enabled)
        return false;

    const double r = kinds::edgeRadius(e.width);
    const int32_t n = int32_t(std::ceil(r + 0.5));
    std::vector<kinds::Tap> taps;
    for (int32_t dy = -n; dy <= n; ++dy)
        for (int32_t dx = -n; dx <= n; ++dx) {
            const double w = std::min(1.0, r + 0.5 - std::sqrt(double(dx) * dx + double(dy) * dy));
            if (w > 0) taps.push_back({dx, dy, w});
        }
    std::stable_sort(taps.begin(), taps.end(), [](const kinds::Tap& a, const kinds::Tap& b) { return a.w > b.w; });

    const int64_t W = width, H = height;
    std::vector<uint32_t> sat;   // (W + 1) x (H + 1) counts of pixels with alpha
    std::vector<uint8_t> alpha;
    std::vector<uint8_t> edge;
    try {
        sat.assign(size_t(W + 1) * size_t(H + 1), 0);
        alpha.resize(size_t(W) * size_t(H));
        edge.assign(size_t(W) * size_t(H), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int64_t yy = 0; yy < H; ++yy) {
        uint32_t run = 0;
        for (int64_t xx = 0; xx < W; ++xx) {
            const uint8_t a = rgba[(size_t(yy) * size_t(W) + size_t(xx)) * 4 + 3];
            alpha[size_t(yy) * size_t(W) + size_t(xx)] = a;
            run += a != 0;
            sat[size_t(yy + 1) * size_t(W + 1) + size_t(xx + 1)] = sat[size_t(yy) * size_t(W + 1) + size_t(xx + 1)] + run;
        }
    }
    auto count = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {   // [x0, x1) x [y0, y1), clamped
        x0 = std::max<int64_t>(0, x0), y0 = std::max<int64_t>(0, y0);
        x1 = std::min<int64_t>(W, x1), y1 = std::min<int64_t>(H, y1);
        if (x0 >= x1 || y0 >= y1) return uint32_t(0);
        const size_t s = size_t(W + 1);
        return sat[size_t(y1) * s + size_t(x1)] - sat[size_t(y0) * s + size_t(x1)] - sat[size_t(y1) * s + size_t(x0)] +
               sat[size_t(y0) * s + size_t(x0)];
    };
    if (count(0, 0, W, H) == 0) return false;

    bool any = false;
    for (int64_t yy = 0; yy < H; ++yy) {
        // skip rows with no alpha within reach
        if (count(0, yy - n, W, yy + n + 1) == 0) continue;
        for (int64_t xx = 0; xx < W; ++xx) {
            const uint8_t own = alpha[size_t(yy) * size_t(W) + size_t(xx)];
            if (own == 255) continue;
            if (count(xx - n, yy - n, xx + n + 1, yy + n + 1) == 0) continue;
            double best = 0;
            for (const kinds::Tap& t : taps) {
                if (t.w * 255 <= best) break;   // taps are sorted by weight: nothing left can win
                const int64_t qx = xx + t.dx, qy = yy + t.dy;
                if (qx < 0 || qy < 0 || qx >= W || qy >= H) continue;
                const double v = t.w * alpha[size_t(qy) * size_t(W) + size_t(qx)];
                if (v > best) best = v;
            }
            const double ev = best + 0.5;
            edge[size_t(yy) * size_t(W) + size_t(xx)] = uint8_t(ev >= 255 ? 255 : ev);
            any = any || best > 0;
        }
    }
    if (!any) return false;

    // the layer over the edge colour
    for (size_t i = 0, total = size_t(W) * size_t(H); i < total; ++i) {
        if (edge[i] == 0) continue;
        uint8_t* p = rgba + i * 4;
        const double la = p[3] / 255.0, ea = edge[i] / 255.0;
        const double ao = la + ea * (1 - la);
        if (!(ao > 0)) continue;
        for (int c = 0; c < 3; ++c) {
            const double v = (p[c] * la + e.rgb[c] * ea * (1 - la)) / ao;
            p[c] = uint8_t(v >= 255 ? 255 : (v <= 0 ? 0 : v + 0.5));
        }
        const double av = ao * 255;
        p[3] = uint8_t(av >= 255 ? 255 : av + 0.5);
    }
    return true;
}

}  // namespace clip
