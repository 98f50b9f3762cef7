// Layer kinds whose pixels are drawn from parameters rather than read from their stored raster:
// image materials, fill layers, vector layers (and a text layer's balloon), plus the border
// effect drawn around a layer. Private to the imaging subsystem; the layer image path and the
// compositor call the two entry points below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "clip/clip_file.h"
#include "clip/types.h"

namespace clip {

/* Pixels of a layer kind that is drawn from its parameters rather than its stored raster
** (image material, fill layer, vector layer, a text layer with a balloon); false when the layer
** is not such a kind (the caller then uses the stored pixels; so does a fill layer holding a
** gradient). A layer of such a kind whose parameters are malformed, or that draws nothing, gives
** true and a 1 x 1 transparent image, so no stale raster or thumbnail stands in for it.
** OUT: image and its top-left position on the canvas. */
bool renderLayerKind(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y);

/* Layer effects on the layer's pixels in place (img at canvas x,y): the tone effect turns them
** into the dots of a screen, then the border draws the edge colour under them. False (img
** untouched) when the layer has neither effect enabled. */
bool applyLayerEffects(ClipFile& doc, const LayerInfo& layer, Image& img, int32_t x, int32_t y);

/* The canvas window `rect` of a layer drawn by renderLayerKind, into dst (rect.width x rect.height
** pixels, 4 bytes each, no row padding; R, G, B, A, or B, G, R, A when `swapRedBlue`), transparent
** where the layer draws nothing. False (dst untouched) when the layer is not such a kind. */
bool drawLayerKindWindow(ClipFile& doc, const LayerInfo& layer, Rect rect, bool swapRedBlue, uint8_t* dst);

/* The same on a bare R, G, B, A buffer of w x h pixels (no row padding) whose top-left pixel is
** canvas (x, y). */
bool applyLayerEffects(ClipFile& doc, const LayerInfo& layer, uint8_t* rgba, uint32_t w, uint32_t h, int32_t x,
                       int32_t y);

/* Border effect of a folder: drawn around the folder's composited contents in `canvas` (a
** canvas-size buffer) in place. `box` ([x0, y0, x1, y1), the part of the buffer that may hold
** alpha) is read to limit the work and grows by what the border reaches. False (nothing changed)
** when the folder has no enabled EffectEdge or nothing to draw around. */
bool applyFolderEffects(ClipFile& doc, const LayerInfo& folder, Image& canvas, int32_t box[4]);

/* True when the layer has an enabled border or tone effect that applyLayerEffects would draw. */
bool hasLayerEffects(ClipFile& doc, const LayerInfo& layer);

/* True when renderLayerKind would draw the layer (without drawing it). */
bool isLayerKind(ClipFile& doc, const LayerInfo& layer);

namespace kinds {
/* Extra pixels a layer's enabled border effect needs around its shape (0 when none). */
int32_t effectMargin(ClipFile& doc, const LayerInfo& layer);
}  // namespace kinds

/* True when this file's code changes the layer's pixels (a drawn kind or a border effect): a
** path that bypasses the layer image (a tile-by-tile fast path) must not take such a layer. */
inline bool drawnByKinds(ClipFile& doc, const LayerInfo& layer) {
    return isLayerKind(doc, layer) || hasLayerEffects(doc, layer);
}

/* The canvas rectangle a layer's pixels can reach: the whole canvas for a layer drawnByKinds (a
** balloon reaches beyond its text layer's bounds, a border beyond its shape), else its bounds. */
inline Rect drawnBounds(ClipFile& doc, const LayerInfo& layer) {
    if (!(isLayerKind(doc, layer) || kinds::effectMargin(doc, layer) > 0) || doc.pixel_width > 0x7fffffffu ||
        doc.pixel_height > 0x7fffffffu)
        return layer.bounds;
    return Rect{0, 0, int32_t(doc.pixel_width), int32_t(doc.pixel_height)};
}

namespace kinds {

// ---- parameters decoded from the layer's blobs ----

/// Layer.ResizableImageInfo: how the source image of an image material lands on the layer.
struct MaterialPlacement {
    uint32_t source_width = 0;     ///< pixels, 0x20
    uint32_t source_height = 0;    ///< pixels, 0x24
    double scale_x = 1, scale_y = 1;   ///< 0x28, 0x30
    double rotation = 0;           ///< 0x38, degrees, clockwise on the canvas about the position
    double pos_x = 0, pos_y = 0;   ///< 0x40, 0x48: where the anchor lands, layer pixels
    double anchor_x = 0, anchor_y = 0; ///< 0x50, 0x58: source pixels
};

/* Decode a ResizableImageInfo blob. False when it is shorter than 0x60 bytes, a size is 0 or
** above kMaxSide, a value is not finite or a scale is not in (1e-4, 1e4]. */
bool parseMaterialPlacement(const uint8_t* data, size_t size, MaterialPlacement& out);

/// Layer.GradationFillInfo, the part that is understood: the single-colour setting.
struct FillSetting {
    bool solid = false;            ///< "GradationSettingAdd0001" flag = 1
    uint8_t rgb[3] = {0, 0, 0};    ///< top bytes of its colour words
};

/* Decode a GradationFillInfo blob: finds the "GradationSettingAdd0001" section by name. False
** when the section is missing or runs past the blob. */
bool parseFillSetting(const uint8_t* data, size_t size, FillSetting& out);

/// Layer.LayerEffectInfo, section "EffectEdge".
struct EdgeEffect {
    bool enabled = false;          ///< u32 after the name
    double width = 0;              ///< f64 after the flag
    uint8_t rgb[3] = {0, 0, 0};    ///< top bytes of the three colour words
};

/* Decode the "EffectEdge" section of a LayerEffectInfo blob. False when the section is missing,
** runs past the blob, or its width is not finite, not above 0 or above kMaxEdgeWidth. */
bool parseEdgeEffect(const uint8_t* data, size_t size, EdgeEffect& out);

/// Layer.LayerEffectInfo, section "EffectTone".
struct ToneEffect {
    bool enabled = false;          ///< u32 after the name
    double resolution = 0;         ///< f64 after the flag: 72 on every enabled tone seen (300 when off)
    double frequency = 0;          ///< f64 at 24: lines per inch (39.9, 60, 85 seen)
    uint32_t angle = 0;            ///< u32 at 40: degrees (45 seen)
};

/* Decode the "EffectTone" section of a LayerEffectInfo blob. False when the section is missing or
** runs past the blob. */
bool parseToneEffect(const uint8_t* data, size_t size, ToneEffect& out);

/* The tone screen: a pixel of the toned layer becomes black when its luminance (0.299 R + 0.587 G
** + 0.114 B, rounded) is below toneThreshold at its canvas position, white otherwise; alpha is
** kept. The threshold is an 8 x 8 table aligned with the canvas, fitted on 45-degree screens of
** 39.9, 60 and 85 lines per inch at 72 dpi (the application draws these alike: 97 % of the
** pixels agree); other angles, frequencies and resolutions are drawn with the same table. */
uint8_t toneThreshold(int64_t x, int64_t y);

/* Apply the tone screen to rows [row0, row1) of an R, G, B, A image `width` pixels wide whose
** top-left pixel is canvas (ox, oy). */
void drawTone(uint8_t* rgba, uint32_t width, uint32_t row0, uint32_t row1, int64_t ox, int64_t oy);

/* The border's profile: edge alpha E(p) = max over pixels q of g(alpha(q)) x clamp((R - |p - q|) /
** S + 0.5, 0, 1), distances between pixel centres, g(a) = min(1, a / F). The width is in canvas
** pixels. Fitted on documents whose folders keep the application's own rendering: widths from 2
** on (2.07, 3, 5.70, 5.92) match R = width + 0.1, S = 1.25 with every pixel of alpha above 0 a full
** part of the shape (F = 1/255); width 1 matches R = 2.1, S = 1, F = 1 (the edge follows the
** layer's alpha). Between 1 and 2 the three values are interpolated linearly; below 1, R scales
** with the width. The application's own rule is not known. */
struct EdgeProfile {
    double radius;   ///< R, pixels
    double soft;     ///< S, pixels
    double full;     ///< F, alpha 0..1 from which a pixel counts fully
};
inline EdgeProfile edgeProfile(double width) {
    if (width <= 1) return {2.1 * width, 1.0, 1.0};
    if (width >= 2) return {width + 0.1, 1.25, 1.0 / 255};
    const double t = width - 1;
    return {2.1 + t * (width + 0.1 - 2.1), 1.0 + 0.25 * t, 1.0 + t * (1.0 / 255 - 1.0)};
}

/* Draw the border `e` under the pixels of rows [row0, row1) of a width x height R, G, B, A image
** in place: the image there becomes the pixel over the edge colour with the edge alpha. Distances
** read the alpha of every row within reach, so a caller splitting the image in bands must give
** each band an unchanged copy of its neighbours. False (image untouched) when no pixel gets edge
** alpha or scratch memory cannot be had. */
bool drawBorder(const EdgeEffect& e, uint8_t* rgba, uint32_t width, uint32_t height, uint32_t row0, uint32_t row1);

/// One point of a vector stroke, in layer pixels.
struct StrokePoint {
    double x = 0, y = 0;           ///< position
    double pressure = 1;           ///< 0..1
    double tilt = 0;               ///< pen tilt 0..1 (point offset 40), read by the size's second source
    bool corner = false;           ///< point flag bit 0: the spline breaks here
    uint32_t flags = 0;            ///< the point's flag word (0x10 / 0x20: an end left undrawn)
    bool has_control = false;      ///< a quadratic control point follows (104-byte points)
    double cx = 0, cy = 0;         ///< that control point
};

/// One stroke record of a vector chunk.
struct Stroke {
    uint32_t flags = 0;            ///< header word 20
    uint8_t main_rgb[3] = {0, 0, 0};   ///< line colour
    uint8_t sub_rgb[3] = {0, 0, 0};    ///< fill colour (balloons)
    uint32_t brush = 0;            ///< BrushStyle.MainId
    double size = 0;               ///< brush size, canvas pixels
    std::vector<StrokePoint> points;
};

/* Walk the stroke records of a vector chunk's data. False (out cleared) when a header or a point
** runs past the data, a size field is not one of the known ones, a count exceeds what is left,
** a coordinate, pressure or size is not finite or lies beyond kMaxCoord, or the walk does not end
** exactly at the data size. */
bool parseStrokes(const uint8_t* data, size_t size, std::vector<Stroke>& out);

// ---- limits ----
constexpr uint32_t kMaxSide = 1u << 16;       ///< pixels on a side of any drawn or source image
constexpr uint64_t kMaxPixels = 1ull << 28;   ///< pixels of any image drawn here
constexpr double kMaxCoord = 1e6;             ///< layer coordinates beyond this are rejected
constexpr double kMaxEdgeWidth = 16;          ///< border widths beyond this are rejected (bounds the dilation cost)
constexpr double kMaxBrush = 4096;            ///< brush sizes beyond this are rejected

// ---- shared helpers ----

/// Big-endian reads at an offset; false when the field runs past the end.
struct BeBytes {
    const uint8_t* p;
    size_t n;
    bool has(size_t off, size_t len) const { return off <= n && len <= n - off; }
    bool u32(size_t off, uint32_t& v) const {
        if (!has(off, 4)) return false;
        v = (uint32_t(p[off]) << 24) | (uint32_t(p[off + 1]) << 16) | (uint32_t(p[off + 2]) << 8) | p[off + 3];
        return true;
    }
    bool i32(size_t off, int32_t& v) const {
        uint32_t u;
        if (!u32(off, u)) return false;
        std::memcpy(&v, &u, 4);
        return true;
    }
    bool f64(size_t off, double& v) const {
        if (!has(off, 8)) return false;
        uint64_t u = 0;
        for (size_t i = 0; i < 8; ++i) u = (u << 8) | p[off + i];
        std::memcpy(&v, &u, 8);
        return true;
    }
    bool f32(size_t off, double& v) const {
        uint32_t u;
        if (!u32(off, u)) return false;
        float f;
        std::memcpy(&f, &u, 4);
        v = double(f);
        return true;
    }
};

/* Offset just past the section name `ascii` stored as u32 length + UTF-16BE characters, searched
** from `from`; SIZE_MAX when absent. */
inline size_t findName(const uint8_t* data, size_t size, const char* ascii, size_t from = 0) {
    const size_t len = std::strlen(ascii);
    const size_t need = 4 + 2 * len;
    if (size < need) return SIZE_MAX;
    for (size_t s = from; s <= size - need; ++s) {
        if (data[s] != 0 || data[s + 1] != 0 || data[s + 2] != uint8_t(len >> 8) || data[s + 3] != uint8_t(len)) continue;
        bool same = true;
        for (size_t i = 0; i < len && same; ++i) same = data[s + 4 + 2 * i] == 0 && data[s + 5 + 2 * i] == uint8_t(ascii[i]);
        if (same) return s + need;
    }
    return SIZE_MAX;
}

/* Replace `img` with a w x h transparent image. False when a side is 0 or too large, or the
** memory cannot be had. */
inline bool allocImage(Image& img, uint32_t w, uint32_t h) {
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || uint64_t(w) * h > kMaxPixels) return false;
    try {
        img.pixels.assign(size_t(w) * h * 4, 0);
    } catch (const std::bad_alloc&) {
        img = Image();
        return false;
    }
    img.width = w;
    img.height = h;
    return true;
}

/* The data of the external chunk named `id` (a CHNKExta chunk of the file), copied into `data`.
** False when the chunk is unknown, any part of it lies outside the file, or its bytes cannot be
** read (the file changed) or held. */
bool externalData(ClipFile& doc, const std::string& id, std::vector<uint8_t>& data);
/* A Layer blob column of one layer: false when the column is absent, NULL, not a blob or empty. */
bool layerBlob(ClipFile& doc, int64_t mainId, const char* column, std::vector<uint8_t>& out);
/* A Layer integer column of one layer: false when the column is absent or NULL. */
bool layerInt(ClipFile& doc, int64_t mainId, const char* column, int64_t& out);
/* LayerOffsetX/Y of a layer: layer pixels + offset = canvas pixels (0 when absent). */
void layerOffset(ClipFile& doc, int64_t mainId, int32_t& dx, int32_t& dy);

/* "Over" of a straight-alpha colour with coverage `a` (0..1) onto one RGBA pixel, rounded once. */
inline void overPixel(uint8_t* d, const uint8_t rgb[3], double a) {
    if (!(a > 0)) return;
    if (a > 1) a = 1;
    const double da = d[3] / 255.0;
    const double ao = a + da * (1 - a);
    for (int c = 0; c < 3; ++c) {
        const double v = (rgb[c] * a + d[c] * da * (1 - a)) / ao;
        d[c] = uint8_t(v >= 255 ? 255 : (v <= 0 ? 0 : v + 0.5));
    }
    const double av = ao * 255;
    d[3] = uint8_t(av >= 255 ? 255 : av + 0.5);
}

/* The result of a recognised layer that draws nothing: a 1 x 1 transparent image at (0, 0). */
inline bool drawsNothing(Image& out, int32_t& x, int32_t& y) {
    out.width = out.height = 1;
    out.pixels.assign(4, 0);
    x = y = 0;
    return true;
}

// ---- text layers ----

/// A text's origin record (tag 42): its surface's box in layer coordinates, inclusive.
struct TextRecord {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

/* The first origin record (six little-endian i32: 42, 16, left, top, right, bottom, at any byte
** offset) of a text attribute blob whose width right - left + 1 equals `width` (any width when
** `width` is negative). False when there is none. */
bool findTextRecord(const uint8_t* data, size_t size, int64_t width, TextRecord& out);

/* Layer.TextLayerAttributesArray: per string a u32 (little-endian) length and that many bytes of
** attributes, back to back; out gets each string's origin record. False when an entry runs past
** the blob, has no origin record, or the walk does not end exactly at the blob's end. */
bool parseTextRecords(const uint8_t* data, size_t size, std::vector<TextRecord>& out);

/* Centre of the bounding box of stroke 0's points (the balloon's body), in layer coordinates, of a
** text layer with a balloon. False when the layer has no balloon or no stroke chunk parses. */
bool balloonCentre(ClipFile& doc, int64_t mainId, double& cx, double& cy);

/* What is added to a text's origin record to place its surface on the canvas: the layer offset,
** or inside a balloon floor(balloon centre + layer offset). */
void textAnchor(ClipFile& doc, int64_t mainId, int32_t& dx, int32_t& dy);

/* The origin records of a text layer holding two strings or more (TextLayerAttributesArray);
** false for any other layer. */
bool textStrings(ClipFile& doc, const LayerInfo& layer, std::vector<TextRecord>& out);

// ---- the kinds: false when the layer is not of the kind ----
/* A text layer of several strings: each string's surface (the first unused object offscreen of
** its width) at its origin record plus the text anchor. */
bool renderText(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y);
bool renderMaterial(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y);
bool renderFill(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y);
bool renderVector(ClipFile& doc, const LayerInfo& layer, Image& out, int32_t& x, int32_t& y);
/* True when a VectorObjectList row names the layer. */
bool hasVectorData(ClipFile& doc, const LayerInfo& layer);

}  // namespace kinds
}  // namespace clip
