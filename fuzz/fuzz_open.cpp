// Fuzz target: a document opened from bytes it takes over (ClipFile::loadOwned, what
// ClipFile.load_bytes and vellumio.open on bytes use), then what a layer shows beyond its row:
// the kind and blend-mode names, an adjustment's decoded parameters, a text layer's strings and
// attributes, the tight box of its pixels (checked against the alpha of its own image on small
// layers), the offscreens' owners; the layer comps with the composite under each comp's
// visibility; the block check with its findings and the damage records. The documented
// contracts that are cheap to state trap when broken. The same bounds as fuzz_load: whole images
// only up to 512 x 512.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "clip/clip_file.h"
#include "fuzz_check.h"
#include "clip/layer_details.h"

namespace {

constexpr uint64_t kWholeReadPixels = uint64_t(512) * 512;
constexpr uint64_t kMeasurePixels = uint64_t(1024) * 1024;

bool knownKind(const char* name) {
    static const char* const kNames[] = {"raster", "paper", "fill", "gradient", "image_material", "vector",
                                         "text", "balloon", "folder", "adjustment", "unknown"};
    for (const char* k : kNames)
        if (std::strcmp(k, name) == 0) return true;
    return false;
}

/* The box of the pixels with alpha above 0 in the layer's image over its bounds. */
bool alphaBox(clip::ClipFile& doc, int32_t index, const clip::Rect& b, clip::Rect& out) {
    clip::Image img;
    if (!doc.layerRegion(index, b, clip::ImageMode::Image, img)) return false;
    CHECK(img.width == uint32_t(b.width) && img.height == uint32_t(b.height));
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = 0; x < img.width; ++x)
            if (img.pixels[(size_t(y) * img.width + x) * 4 + 3]) {
                x0 = std::min<int64_t>(x0, x);
                y0 = std::min<int64_t>(y0, y);
                x1 = std::max<int64_t>(x1, int64_t(x) + 1);
                y1 = std::max<int64_t>(y1, int64_t(y) + 1);
            }
    out = clip::Rect();
    if (x1 < 0) return true;
    out = clip::Rect{int32_t(b.x + x0), int32_t(b.y + y0), int32_t(x1 - x0), int32_t(y1 - y0)};
    return true;
}

void details(clip::ClipFile& doc, int32_t index, bool small) {
    const clip::LayerInfo layer = doc.layers[size_t(index)];
    CHECK(knownKind(clip::layerKindName(layer.kind)));
    clip::blendModeName(layer.composite, layer.is_group);

    clip::AdjustmentInfo adj;
    if (clip::layerAdjustment(doc, layer, adj)) {
        CHECK(adj.size >= 8);
        CHECK(clip::adjustmentName(adj.type) != nullptr);
        if (!adj.decoded) CHECK(adj.values.empty() && adj.points.empty());
    }
    clip::TextInfo text;
    if (clip::layerText(doc, layer, text)) {
        CHECK(!text.text.empty() && !text.strings.empty());
    }

    for (bool mask : {false, true}) {
        const int64_t off = doc.topOffscreen(layer.main_id, mask);
        if (off) clip::offscreenLayerId(doc, off);
    }
    // Measuring a layer drawn from parameters or with an opaque fill draws its whole bounds: on
    // layers up to 1024 x 1024 only, to keep an execution short (the raster layers' block path is
    // the same at any size).
    const clip::Rect b = layer.bounds;
    if (b.width > 0 && b.height > 0 && uint64_t(b.width) * uint64_t(b.height) > kMeasurePixels) return;
    clip::Rect box;
    const bool found = clip::contentBounds(doc, layer, box);
    if (found) {
        // inside the layer's bounds, not empty
        CHECK(box.width > 0 && box.height > 0);
        CHECK(box.x >= b.x && box.y >= b.y && int64_t(box.x) + box.width <= int64_t(b.x) + b.width &&
              int64_t(box.y) + box.height <= int64_t(b.y) + b.height);
    } else {
        CHECK(box.x == 0 && box.y == 0 && box.width == 0 && box.height == 0);
    }
    // the box is that of the layer's own image (the mask not applied)
    if (small && b.width > 0 && b.height > 0 && uint64_t(b.width) * uint64_t(b.height) <= kWholeReadPixels) {
        clip::Rect seen;
        if (alphaBox(doc, index, b, seen)) {
            if (found)
                CHECK(seen.x == box.x && seen.y == box.y && seen.width == box.width && seen.height == box.height);
            else
                CHECK(seen.width == 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (8u << 20)) return 0;
    clip::ClipFile doc;
    if (!doc.loadOwned(std::vector<uint8_t>(data, data + size))) {
        CHECK(!doc.error.empty());
        return 0;
    }
    const bool small = doc.pixel_width <= 65536 && doc.pixel_height <= 65536 &&
                       doc.pixel_width * doc.pixel_height <= kWholeReadPixels;
    const int32_t count = static_cast<int32_t>(doc.layers.size());
    for (int32_t i = 0; i < count && i < 512; ++i) details(doc, i, small);

    // the comps: each names its layers by uuid; its visibility has one entry per layer
    const std::vector<clip::LayerComp> comps = clip::layerComps(doc);
    for (size_t k = 0; k < comps.size() && k < 8; ++k) {
        for (const clip::CompLayer& entry : comps[k].layers) CHECK(entry.index >= -1 && entry.index < count);
        const std::vector<uint8_t> visible = clip::compVisibility(doc, comps[k]);
        CHECK(visible.size() == doc.layers.size());
        for (uint8_t v : visible) CHECK(v <= 1);
        if (small) {
            clip::Image merged;
            if (doc.mergedImage(merged, &visible))
                CHECK(merged.pixels.size() == size_t(merged.width) * merged.height * 4);
        }
    }

    // the check: true exactly when it found nothing to hand over
    std::string report;
    std::vector<clip::CheckFinding> findings;
    if (doc.checkAll(&report, &findings)) CHECK(findings.empty());
    for (const clip::CheckFinding& f : findings)
        CHECK(f.code >= clip::CheckFinding::AttributeUnparsed && f.code <= clip::CheckFinding::EmptyBlockSize);
    CHECK(doc.damaged.size() <= clip::ClipFile::kMaxDamaged && doc.damaged.size() <= doc.damage_count);
    for (const clip::DamagedBlock& d : doc.damaged) CHECK(d.reason == 1 || d.reason == 2);

    // closing releases the bytes; the document reads as empty
    doc.clear();
    CHECK(doc.layers.empty() && !doc.source);
    return 0;
}
