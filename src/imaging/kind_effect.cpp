// Layer effects (Layer.LayerEffectInfo): the tone effect ("EffectTone"), which turns the layer
// into black dots of a screen, and the border ("EffectEdge"), the edge colour drawn around the
// layer's shape, under the layer. Both rules are fitted on documents whose folders keep the
// application's own rendering (toneThreshold and edgeProfile in layer_kinds.h).
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imaging/layer_kinds.h"

namespace clip {
namespace kinds {

bool parseToneEffect(const uint8_t* data, size_t size, ToneEffect& out) {
    if (!data) return false;
    // "EffectTone": u32 on/off, f64 resolution, u32, u32, u32, f64 frequency, u32, u32, u32 angle
    const size_t at = findName(data, size, "EffectTone");
    if (at == SIZE_MAX) return false;
    const BeBytes b{data, size};
    uint32_t on = 0, angle = 0;
    double resolution = 0, frequency = 0;
    if (!b.u32(at, on) || !b.f64(at + 4, resolution) || !b.f64(at + 24, frequency) || !b.u32(at + 40, angle))
        return false;
    ToneEffect t;
    t.enabled = on == 1;
    t.resolution = std::isfinite(resolution) ? resolution : 0;
    t.frequency = std::isfinite(frequency) ? frequency : 0;
    t.angle = angle;
    out = t;
    return true;
}

uint8_t toneThreshold(int64_t x, int64_t y) {
    // black below the value, by (y mod 8, x mod 8) on the canvas; fitted on 45-degree screens of
    // 39.9 to 85 lines per inch at 72 dpi, which the application draws alike
    static const uint8_t table[8][8] = {
        {20, 114, 216, 52, 20, 156, 216, 62},   {206, 114, 12, 114, 195, 93, 12, 114},
        {225, 75, 4, 156, 211, 65, 4, 167},     {47, 114, 191, 93, 30, 114, 183, 93},
        {20, 152, 216, 69, 20, 156, 216, 55},   {198, 105, 12, 114, 203, 105, 12, 114},
        {240, 73, 4, 170, 216, 74, 4, 165},     {38, 114, 178, 83, 46, 114, 187, 93},
    };
    return table[size_t(y & 7)][size_t(x & 7)];
}

void drawTone(uint8_t* rgba, uint32_t width, uint32_t row0, uint32_t row1, int64_t ox, int64_t oy) {
    for (uint32_t y = row0; y < row1; ++y) {
        uint8_t* p = rgba + size_t(y) * size_t(width) * 4;
        for (uint32_t x = 0; x < width; ++x, p += 4) {
            if (p[3] == 0) continue;
            const uint32_t lum = (299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u;
            const uint8_t v = lum < toneThreshold(ox + int64_t(x), oy + int64_t(y)) ? 0 : 255;
            p[0] = p[1] = p[2] = v;
        }
    }
}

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
    // without an enabled effect (remembered per layer) there is no enabled border
    if (!layer.is_filter && !hasLayerEffects(doc, layer)) return 0;
    std::vector<uint8_t> blob;
    EdgeEffect e;
    if (!layerBlob(doc, layer.main_id, "LayerEffectInfo", blob) || !parseEdgeEffect(blob.data(), blob.size(), e) ||
        !e.enabled)
        return 0;
    const EdgeProfile prof = edgeProfile(e.width);
    return int32_t(std::ceil(prof.radius + prof.soft / 2)) + 1;
}

}  // namespace kinds

bool hasLayerEffects(ClipFile& doc, const LayerInfo& layer) {
    if (layer.is_filter) return false;
    // asked for every layer of every composite: remembered per layer until the next load
    const auto cached = doc.effect_cache.find(layer.main_id);
    if (cached != doc.effect_cache.end()) return cached->second;
    std::vector<uint8_t> blob;
    kinds::EdgeEffect e;
    kinds::ToneEffect t;
    const bool found = kinds::layerBlob(doc, layer.main_id, "LayerEffectInfo", blob) &&
                       ((kinds::parseEdgeEffect(blob.data(), blob.size(), e) && e.enabled) ||
                        (!layer.is_group && kinds::parseToneEffect(blob.data(), blob.size(), t) && t.enabled));
    doc.effect_cache.emplace(layer.main_id, found);
    return found;
}

bool applyLayerEffects(ClipFile& doc, const LayerInfo& layer, Image& img, int32_t x, int32_t y) {
    if (img.pixels.size() != size_t(img.width) * img.height * 4) return false;
    return applyLayerEffects(doc, layer, img.pixels.data(), img.width, img.height, x, y);
}

bool applyLayerEffects(ClipFile& doc, const LayerInfo& layer, uint8_t* rgba, uint32_t width, uint32_t height, int32_t x,
                       int32_t y) {
    if (layer.is_filter || !rgba || width == 0 || height == 0) return false;
    // a layer (not a folder) without an enabled tone or border effect, remembered per layer
    if (!layer.is_group && !hasLayerEffects(doc, layer)) return false;
    std::vector<uint8_t> blob;
    if (!kinds::layerBlob(doc, layer.main_id, "LayerEffectInfo", blob)) return false;
    bool changed = false;
    kinds::ToneEffect t;
    if (kinds::parseToneEffect(blob.data(), blob.size(), t) && t.enabled) {
        kinds::drawTone(rgba, width, 0, height, x, y);
        changed = true;
    }
    kinds::EdgeEffect e;
    if (kinds::parseEdgeEffect(blob.data(), blob.size(), e) && e.enabled)
        changed = kinds::drawBorder(e, rgba, width, height, 0, height) || changed;
    return changed;
}

bool applyFolderEffects(ClipFile& doc, const LayerInfo& folder, Image& canvas, int32_t box[4]) {
    if (folder.is_filter || canvas.width == 0 || canvas.height == 0 ||
        canvas.pixels.size() != size_t(canvas.width) * canvas.height * 4 || box[0] >= box[2] || box[1] >= box[3])
        return false;
    std::vector<uint8_t> blob;
    kinds::EdgeEffect e;
    if (!kinds::layerBlob(doc, folder.main_id, "LayerEffectInfo", blob) ||
        !kinds::parseEdgeEffect(blob.data(), blob.size(), e) || !e.enabled)
        return false;
    const kinds::EdgeProfile prof = kinds::edgeProfile(e.width);
    const int64_t m = int64_t(std::ceil(prof.radius + prof.soft / 2)) + 1;
    const int64_t x0 = std::max<int64_t>(0, int64_t(box[0]) - m), y0 = std::max<int64_t>(0, int64_t(box[1]) - m);
    const int64_t x1 = std::min<int64_t>(canvas.width, int64_t(box[2]) + m);
    const int64_t y1 = std::min<int64_t>(canvas.height, int64_t(box[3]) + m);
    if (x0 >= x1 || y0 >= y1) return false;
    if (!kinds::drawBorder(e, canvas.pixels.data(), canvas.width, canvas.height, uint32_t(y0), uint32_t(y1)))
        return false;
    box[0] = int32_t(x0), box[1] = int32_t(y0), box[2] = int32_t(x1), box[3] = int32_t(y1);
    return true;
}

namespace kinds {

namespace {

struct Tap {
    int32_t dx, dy;
    double w;
};

/* The layer pixel p over the edge colour at edge alpha `edge` (1..255), in place. */
inline void underEdge(const EdgeEffect& e, uint8_t* p, uint8_t edge) {
    const double la = p[3] / 255.0, ea = edge / 255.0;
    const double ao = la + ea * (1 - la);
    if (!(ao > 0)) return;
    for (int c = 0; c < 3; ++c) {
        const double v = (p[c] * la + e.rgb[c] * ea * (1 - la)) / ao;
        p[c] = uint8_t(v >= 255 ? 255 : (v <= 0 ? 0 : v + 0.5));
    }
    const double av = ao * 255;
    p[3] = uint8_t(av >= 255 ? 255 : av + 0.5);
}

/* The edge byte of a best tap value: best * 255 rounded half up, at most 255. */
inline uint8_t edgeByte(double best) {
    const double ev = best * 255 + 0.5;
    return uint8_t(ev >= 255 ? 255 : ev);
}

/* The alpha bytes of n R, G, B, A pixels, packed: out[x] = px[4 x + 3]. */
inline void alphaRow(const uint8_t* px, size_t n, uint8_t* out) {
    size_t x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= n; x += 16) {
        const __m128i* q = reinterpret_cast<const __m128i*>(px + 4 * x);
        const __m128i a = _mm_srli_epi32(_mm_loadu_si128(q), 24), b = _mm_srli_epi32(_mm_loadu_si128(q + 1), 24);
        const __m128i c = _mm_srli_epi32(_mm_loadu_si128(q + 2), 24), d = _mm_srli_epi32(_mm_loadu_si128(q + 3), 24);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    }
#endif
    for (; x < n; ++x) out[x] = px[4 * x + 3];
}

/* Columns [first, last) of a row of n bytes between its first and last byte above 0; first = n
** when there is none. Reads eight bytes at a time. */
inline void nonZeroSpan(const uint8_t* row, size_t n, size_t& first, size_t& last) {
    auto zero8 = [row](size_t x) {
        uint64_t v;
        std::memcpy(&v, row + x, 8);
        return v == 0;
    };
    first = 0;
    while (first + 8 <= n && zero8(first)) first += 8;
    while (first < n && row[first] == 0) ++first;
    last = n;
    if (first == n) return;
    while (last >= first + 8 && zero8(last - 8)) last -= 8;
    while (row[last - 1] == 0) --last;
}

/* The border when every pixel with alpha counts fully (g = 1 for alpha above 0, 0 otherwise; the
** profiles of widths 2 and up). Then E(p) is the largest weight of a tap reaching a pixel with
** alpha, and since a tap's weight only falls with its squared length d2, that is the weight at
** the smallest d2 from p to such a pixel within the tap square. It is found in two separable
** passes: v, the distance down each column to the nearest pixel with alpha (capped at n + 1,
** which no tap reaches), then along each row min over |dx| <= n of dx^2 + v(x + dx)^2, in 16-bit
** lanes that vectorise. Same bytes as the tap search, at a cost per pixel of about 2n + 1
** operations on 16-bit values, only within reach of the shape's box. */
bool distanceBorder(const EdgeEffect& e, uint8_t* rgba, int64_t W, int64_t H, int64_t y0, int64_t y1, int32_t n,
                    const std::vector<uint8_t>& byD2) {
    // the alpha bytes of the rows that reach the band, and the box of those above 0: only pixels
    // within n of it can get weight
    const int64_t a0 = std::max<int64_t>(0, y0 - n), a1 = std::min<int64_t>(H, y1 + n);
    const size_t w = size_t(W);
    std::vector<uint8_t> alpha;
    try {
        alpha.resize(w * size_t(a1 - a0));
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto alphaOf = [&](int64_t yy) { return alpha.data() + size_t(yy - a0) * w; };
    int64_t bx0 = W, bx1 = 0, by0 = H, by1 = 0;
    for (int64_t yy = a0; yy < a1; ++yy) {
        alphaRow(rgba + size_t(yy) * w * 4, w, alphaOf(yy));
        size_t first = 0, last = 0;
        nonZeroSpan(alphaOf(yy), w, first, last);
        if (first == w) continue;
        bx0 = std::min(bx0, int64_t(first)), bx1 = std::max(bx1, int64_t(last));
        by0 = std::min(by0, yy), by1 = std::max(by1, yy + 1);
    }
    if (bx0 >= bx1) return false;
    const int64_t cx0 = std::max<int64_t>(0, bx0 - n), cx1 = std::min<int64_t>(W, bx1 + n);
    const int64_t ry0 = std::max(y0, by0 - n), ry1 = std::min(y1, by1 + n);   // band rows within reach
    if (ry0 >= ry1) return false;
    const size_t cw = size_t(cx1 - cx0);

    const uint8_t cap = uint8_t(n + 1);
    const size_t pad = size_t(n);
    std::vector<uint8_t> vd, run;   // vertical distances of rows [ry0, ry1); the running one
    std::vector<uint16_t> v2, d2;   // a row's squared vertical distances (padded by n each side); the result
    std::vector<uint8_t> rowAny;
    try {
        vd.resize(cw * size_t(ry1 - ry0));
        run.assign(cw, cap);
        v2.assign(cw + 2 * pad, uint16_t(cap * cap));
        d2.resize(cw);
        rowAny.assign(size_t(ry1 - ry0), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto step = [&](int64_t yy) {   // run: 0 on a pixel with alpha, else one more, at most cap
        const uint8_t* a = alphaOf(yy) + cx0;
        uint8_t* r = run.data();
        size_t x = 0;
#if defined(__SSE2__)
        // sixteen at a time; run never exceeds cap, so one more, at most cap, is min(run + 1, cap)
        const __m128i capv = _mm_set1_epi8(static_cast<char>(cap)), one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
        for (; x + 16 <= cw; x += 16) {
            const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
            const __m128i next = _mm_min_epu8(_mm_adds_epu8(cur, one), capv);
            const __m128i clear = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)), zero);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(r + x), _mm_and_si128(clear, next));
        }
#endif
        for (; x < cw; ++x) {
            const uint8_t next = uint8_t(r[x] + (r[x] < cap ? 1 : 0));
            r[x] = a[x] != 0 ? 0 : next;
        }
    };
    // down each column: distance to the nearest row with alpha above, then below (rows outside
    // [by0, by1) hold none)
    for (int64_t yy = by0; yy < ry1; ++yy) {
        step(yy);
        if (yy >= ry0) std::memcpy(vd.data() + size_t(yy - ry0) * cw, run.data(), cw);
    }
    for (int64_t yy = ry0, end = std::min(by0, ry1); yy < end; ++yy)   // rows the first pass did not reach
        std::memset(vd.data() + size_t(yy - ry0) * cw, cap, cw);
    std::fill(run.begin(), run.end(), cap);
    for (int64_t yy = std::max(by1, ry1) - 1; yy >= ry0; --yy) {
        if (yy < by1) step(yy);
        if (yy < ry1) {
            uint8_t* v = vd.data() + size_t(yy - ry0) * cw;
            uint8_t near = cap;
            size_t x = 0;
#if defined(__SSE2__)
            __m128i nearv = _mm_set1_epi8(static_cast<char>(cap));
            for (; x + 16 <= cw; x += 16) {
                const __m128i m = _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.data() + x)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), m);
                nearv = _mm_min_epu8(nearv, m);
            }
            alignas(16) uint8_t lanes[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), nearv);
            for (const uint8_t l : lanes) near = std::min(near, l);
#endif
            for (; x < cw; ++x) {
                const uint8_t m = std::min(v[x], run[x]);
                v[x] = m;
                near = std::min(near, m);
            }
            rowAny[size_t(yy - ry0)] = near < cap;
        }
    }

    const uint16_t reach = uint16_t(byD2.size());   // squared distances from here on weigh nothing
    bool any = false;
    for (int64_t yy = ry0; yy < ry1; ++yy) {
        if (!rowAny[size_t(yy - ry0)]) continue;
        const uint8_t* v = vd.data() + size_t(yy - ry0) * cw;
        // only columns within n of a column with a vertical distance in reach can get weight
        size_t lo = 0, hi = cw;
        while (v[lo] >= cap) ++lo;
        while (v[hi - 1] >= cap) --hi;
        lo = lo >= pad ? lo - pad : 0;
        hi = std::min(cw, hi + pad);
        const size_t m = hi - lo;
        uint16_t* sq = v2.data() + pad;   // sq[x] for x in [lo - n, hi + n) stays inside the padding
        for (size_t x = lo; x < hi; ++x) sq[x] = uint16_t(v[x] * v[x]);
        uint16_t* out = d2.data() + lo;
        std::fill(out, out + m, uint16_t(0xffff));
        for (int32_t dx = -n; dx <= n; ++dx) {
            const uint16_t c = uint16_t(dx * dx);
            const uint16_t* src = sq + lo + dx;
            size_t x = 0;
#if defined(__SSE2__)
            // eight at a time: the sum wraps as in 16 bits; min(t, o) = t - max(t - o, 0) unsigned
            const __m128i cc = _mm_set1_epi16(static_cast<short>(c));
            for (; x + 8 <= m; x += 8) {
                const __m128i t = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)), cc);
                const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + x));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_sub_epi16(t, _mm_subs_epu16(t, o)));
            }
#endif
            for (; x < m; ++x) {
                const uint16_t t = uint16_t(src[x] + c);
                out[x] = t < out[x] ? t : out[x];
            }
        }
        for (size_t x = lo; x < hi; ++x) sq[x] = uint16_t(cap * cap);   // the padding invariant for the next row
        uint8_t* row = rgba + (size_t(yy) * size_t(W) + size_t(cx0) + lo) * 4;
        const uint8_t* a = alphaOf(yy) + cx0 + lo;
        for (size_t x = 0; x < m; ++x) {
            if (out[x] >= reach || a[x] == 255) continue;
            const uint8_t edge = byD2[out[x]];
            if (edge == 0) continue;
            underEdge(e, row + x * 4, edge);
            any = true;
        }
    }
    return any;
}

}  // namespace

/* E(p) as edgeProfile describes. When every pixel with alpha counts fully, an exact distance
** transform (distanceBorder); otherwise taps are visited by falling weight, so a pixel stops at
** the first tap that cannot be beaten, and a summed-area table of "has alpha" skips pixels with no
** shape within reach, so the cost follows the shape's outline (and its partly transparent
** pixels). */
bool drawBorder(const EdgeEffect& e, uint8_t* rgba, uint32_t width, uint32_t height, uint32_t row0, uint32_t row1) {
    if (!rgba || width == 0 || row1 > height || row0 >= row1) return false;
    const EdgeProfile prof = edgeProfile(e.width);
    const double r = prof.radius, soft = prof.soft;
    const int32_t n = int32_t(std::ceil(r + soft / 2));
    const double full = prof.full * 255.0;
    const int64_t W = width, H = height, y0 = row0, y1 = row1;

    // a tap's weight by its squared length (the taps are the offsets with weight above 0)
    auto weight = [&](int64_t d2) { return std::min(1.0, (r - std::sqrt(double(d2))) / soft + 0.5); };
    if (float(std::min(1.0, 1 / full)) == 1.0f) {
        // alpha 1 already counts fully: g is 0 or 1. Edge bytes by squared distance, up to the
        // first one no tap reaches (every offset with weight is inside the tap square).
        std::vector<uint8_t> byD2;
        for (int64_t d2 = 0; d2 <= int64_t(n) * n && weight(d2) > 0; ++d2) byD2.push_back(edgeByte(weight(d2)));
        return distanceBorder(e, rgba, W, H, y0, y1, n, byD2);
    }

    std::vector<Tap> taps;
    for (int32_t dy = -n; dy <= n; ++dy)
        for (int32_t dx = -n; dx <= n; ++dx) {
            const double w = std::min(1.0, (r - std::sqrt(double(dx) * dx + double(dy) * dy)) / soft + 0.5);
            if (w > 0) taps.push_back({dx, dy, w});
        }
    std::stable_sort(taps.begin(), taps.end(), [](const Tap& a, const Tap& b) { return a.w > b.w; });

    // rows [a0, a1) can reach the band
    const int64_t a0 = std::max<int64_t>(0, y0 - n), a1 = std::min<int64_t>(H, y1 + n);
    std::vector<uint32_t> sat;   // (W + 1) x (a1 - a0 + 1) counts of pixels with alpha
    std::vector<float> g;        // g(alpha) of rows [a0, a1)
    std::vector<uint8_t> edge;
    try {
        sat.assign(size_t(W + 1) * size_t(a1 - a0 + 1), 0);
        g.resize(size_t(W) * size_t(a1 - a0));
        edge.assign(size_t(W) * size_t(y1 - y0), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int64_t yy = a0; yy < a1; ++yy) {
        uint32_t run = 0;
        const size_t r0 = size_t(yy - a0);
        for (int64_t xx = 0; xx < W; ++xx) {
            const uint8_t a = rgba[(size_t(yy) * size_t(W) + size_t(xx)) * 4 + 3];
            g[r0 * size_t(W) + size_t(xx)] = float(std::min(1.0, a / full));
            run += a != 0;
            sat[(r0 + 1) * size_t(W + 1) + size_t(xx + 1)] = sat[r0 * size_t(W + 1) + size_t(xx + 1)] + run;
        }
    }
    auto count = [&](int64_t x0, int64_t yA, int64_t x1, int64_t yB) {   // [x0, x1) x [yA, yB), clamped
        x0 = std::max<int64_t>(0, x0), yA = std::max<int64_t>(a0, yA);
        x1 = std::min<int64_t>(W, x1), yB = std::min<int64_t>(a1, yB);
        if (x0 >= x1 || yA >= yB) return uint32_t(0);
        const size_t s = size_t(W + 1);
        const size_t ra = size_t(yA - a0), rb = size_t(yB - a0);
        return sat[rb * s + size_t(x1)] - sat[ra * s + size_t(x1)] - sat[rb * s + size_t(x0)] + sat[ra * s + size_t(x0)];
    };

    bool any = false;
    for (int64_t yy = y0; yy < y1; ++yy) {
        if (count(0, yy - n, W, yy + n + 1) == 0) continue;
        for (int64_t xx = 0; xx < W; ++xx) {
            if (rgba[(size_t(yy) * size_t(W) + size_t(xx)) * 4 + 3] == 255) continue;
            if (count(xx - n, yy - n, xx + n + 1, yy + n + 1) == 0) continue;
            double best = 0;
            for (const Tap& t : taps) {
                if (t.w <= best) break;   // taps are sorted by weight: nothing left can win
                const int64_t qx = xx + t.dx, qy = yy + t.dy;
                if (qx < 0 || qy < a0 || qx >= W || qy >= a1) continue;
                const double v = t.w * g[size_t(qy - a0) * size_t(W) + size_t(qx)];
                if (v > best) best = v;
            }
            const uint8_t b = edgeByte(best);
            edge[size_t(yy - y0) * size_t(W) + size_t(xx)] = b;
            any = any || b != 0;
        }
    }
    if (!any) return false;

    // the layer over the edge colour
    for (size_t i = 0, total = edge.size(); i < total; ++i)
        if (edge[i] != 0) underEdge(e, rgba + (size_t(y0) * size_t(W) + i) * 4, edge[i]);
    return true;
}

}  // namespace kinds

}  // namespace clip
