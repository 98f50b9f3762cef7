// Fuzz target: partial composites (ClipFile::composite with CompositeOptions) over a document
// loaded from memory. The options come from the input: a 64-bit hash of its bytes drives a small
// generator that picks the layers taking part (by id, folders included, ids that name nothing),
// visibility and opacity overrides (the stored 0..256 scale and values far outside it), one layer
// or folder drawn alone (or an unknown id), a background colour and rectangles: inside the
// canvas (whole, straddling block edges, one pixel), and refused ones (empty, negative, past the
// canvas, at the ends of the 32-bit range). Contracts checked:
//   - the default options draw what mergedImage draws;
//   - a refused window or unknown root gives false and an empty image;
//   - a window inside the canvas gives exactly that part of the same options' whole canvas.
// Whole canvases only up to 512 x 512, as in fuzz_load.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "clip/clip_file.h"
#include "fuzz_check.h"

namespace {

constexpr uint64_t kWholeReadPixels = uint64_t(512) * 512;
constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();

/* splitmix64 over a FNV-1a hash of the input: the same input always draws the same options. */
class Draw {
public:
    Draw(const uint8_t* data, size_t size) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
        state_ = h;
    }
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return n ? uint32_t(next() % n) : 0; }
    bool coin() { return next() & 1; }

private:
    uint64_t state_;
};

bool empty(const clip::Image& img) { return img.width == 0 && img.height == 0 && img.pixels.empty(); }

/* A layer id of the document (folders included), sometimes one that names nothing. */
int64_t someId(const clip::ClipFile& doc, Draw& d) {
    const uint32_t pick = d.below(16);
    if (pick == 0 || doc.layers.empty()) {
        static const int64_t kOdd[] = {0, -1, 1, 999999, std::numeric_limits<int64_t>::min(),
                                       std::numeric_limits<int64_t>::max()};
        return kOdd[d.below(6)];
    }
    if (pick == 1) return doc.root_folder;
    return doc.layers[d.below(uint32_t(std::min<size_t>(doc.layers.size(), 4096)))].main_id;
}

int64_t someOpacity(Draw& d) {
    static const int64_t kOdd[] = {-1, 257, 1000, -256, std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()};
    return d.below(4) == 0 ? kOdd[d.below(7)] : int64_t(d.below(257));
}

clip::CompositeOptions someOptions(const clip::ClipFile& doc, Draw& d) {
    clip::CompositeOptions o;
    if (d.below(3) == 0) o.root = someId(doc, d);
    if (d.coin()) {
        o.use_layers = true;
        for (uint32_t n = d.below(5); n > 0; --n) o.layers.insert(someId(doc, d));
    }
    for (uint32_t n = d.below(4); n > 0; --n) o.visible[someId(doc, d)] = d.coin();
    for (uint32_t n = d.below(4); n > 0; --n) o.opacity[someId(doc, d)] = someOpacity(d);
    if (d.below(4) == 0) {
        o.use_background = true;
        const uint64_t c = d.next();
        std::memcpy(o.background, &c, 4);
    }
    return o;
}

/* A window inside a canvas of w x h (both at least 1). */
clip::Rect inside(Draw& d, int32_t w, int32_t h) {
    switch (d.below(5)) {
    case 0: return clip::Rect{0, 0, w, h};
    case 1: return clip::Rect{int32_t(d.below(uint32_t(w))), int32_t(d.below(uint32_t(h))), 1, 1};
    case 2: {   // around a block edge when the canvas has one
        const int32_t x = w > 256 ? 256 - int32_t(d.below(3)) : int32_t(d.below(uint32_t(w)));
        const int32_t y = h > 256 ? 256 - int32_t(d.below(3)) : int32_t(d.below(uint32_t(h)));
        return clip::Rect{x, y, 1 + int32_t(d.below(uint32_t(w - x))), 1 + int32_t(d.below(uint32_t(h - y)))};
    }
    default: {
        const int32_t x = int32_t(d.below(uint32_t(w))), y = int32_t(d.below(uint32_t(h)));
        return clip::Rect{x, y, 1 + int32_t(d.below(uint32_t(w - x))), 1 + int32_t(d.below(uint32_t(h - y)))};
    }
    }
}

/* A window the composite refuses on a canvas of w x h (each 1 .. 2^31 - 2): empty, negative,
** past the canvas, at the ends of the range. */
clip::Rect refused(Draw& d, int32_t w, int32_t h) {
    const clip::Rect kRects[] = {
        {0, 0, 0, h},          {0, 0, w, 0},          {-1, 0, w, h},          {0, -1, w, h},
        {0, 0, w + 1, h},      {0, 0, w, h + 1},      {w, 0, 1, 1},           {0, h, 1, 1},
        {kMin, kMin, 16, 16},  {kMax, kMax, kMax, kMax}, {1, 1, -5, 3},       {kMin, 0, kMax, 1},
    };
    return kRects[d.below(sizeof kRects / sizeof kRects[0])];
}

void windows(clip::ClipFile& doc, const clip::CompositeOptions& base, const clip::Image& whole, Draw& d) {
    const int32_t w = int32_t(doc.pixel_width), h = int32_t(doc.pixel_height);
    for (int k = 0; k < 2; ++k) {
        clip::CompositeOptions o = base;
        o.use_window = true;
        o.window = inside(d, w, h);
        clip::Image part;
        CHECK(doc.composite(o, part));
        CHECK(part.width == uint32_t(o.window.width) && part.height == uint32_t(o.window.height));
        CHECK(part.pixels.size() == size_t(part.width) * part.height * 4);
        const size_t row = size_t(part.width) * 4;
        for (uint32_t y = 0; y < part.height; ++y)
            CHECK(std::memcmp(part.pixels.data() + y * row,
                              whole.pixels.data() + ((size_t(o.window.y) + y) * whole.width + size_t(o.window.x)) * 4,
                              row) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (8u << 20)) return 0;
    clip::ClipFile doc;
    if (!doc.loadFromMemory(data, static_cast<int64_t>(size))) return 0;
    Draw d(data, size);
    const bool small = doc.pixel_width > 0 && doc.pixel_height > 0 && doc.pixel_width <= 65536 &&
                       doc.pixel_height <= 65536 && doc.pixel_width * doc.pixel_height <= kWholeReadPixels;

    // refused windows and roots draw nothing, on any canvas
    if (doc.pixel_width > 0 && doc.pixel_height > 0 && doc.pixel_width < uint64_t(kMax) &&
        doc.pixel_height < uint64_t(kMax)) {
        clip::CompositeOptions o = someOptions(doc, d);
        o.use_window = true;
        o.window = refused(d, int32_t(doc.pixel_width), int32_t(doc.pixel_height));
        clip::Image none;
        none.width = 3;
        CHECK(!doc.composite(o, none) && empty(none));
    }
    {
        clip::CompositeOptions o;
        clip::Image none;
        none.width = 3;
        o.root = 999999999999ll;
        if (doc.layerIndex(o.root) < 0 && o.root != doc.root_folder) CHECK(!doc.composite(o, none) && empty(none));
    }
    if (!small) {
        // a large canvas is composited only through small windows
        clip::CompositeOptions o = someOptions(doc, d);
        o.use_window = true;
        o.window = clip::Rect{int32_t(d.below(1u << 16)), int32_t(d.below(1u << 16)), 1 + int32_t(d.below(64)),
                              1 + int32_t(d.below(64))};
        clip::Image part;
        doc.composite(o, part);
        return 0;
    }

    // the default options draw the merged image (one input in four: it costs two composites)
    if (d.below(4) == 0) {
        clip::Image merged, whole;
        const bool mergedOk = doc.mergedImage(merged);
        CHECK(doc.composite(clip::CompositeOptions(), whole));
        CHECK(whole.width == doc.pixel_width && whole.height == doc.pixel_height);
        if (mergedOk) CHECK(merged.pixels == whole.pixels);
    }

    // options from the input: the whole canvas, then windows of it
    const clip::CompositeOptions o = someOptions(doc, d);
    const bool known = o.root == 0 || o.root == doc.root_folder || doc.layerIndex(o.root) >= 0;
    clip::Image all;
    const bool ok = doc.composite(o, all);
    CHECK(ok == known);
    if (!ok) {
        CHECK(empty(all));
        return 0;
    }
    CHECK(all.width == doc.pixel_width && all.height == doc.pixel_height);
    windows(doc, o, all, d);
    return 0;
}
