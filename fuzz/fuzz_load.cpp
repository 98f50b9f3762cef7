// Fuzz target: load a document from memory or from a file, then read every layer in every mode,
// a few regions (inside, straddling and far outside the layer, at the ends of the 32-bit range),
// the offscreen look-ups, the composite, the stored preview and the block check.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "clip/clip_file.h"
#include "fuzz_common.h"

namespace {

constexpr clip::ImageMode kModes[] = {clip::ImageMode::Image, clip::ImageMode::Mask, clip::ImageMode::Masked};

// A canvas up to this many pixels is composited and read whole; anything larger is still
// loaded, looked up, checked and read by regions. Kept small so that an execution costs a few
// milliseconds under the sanitizers: the paths are the same at any size, and what a file may
// claim for its sizes is bounded by the core, not by this target.
constexpr uint64_t kWholeReadPixels = uint64_t(512) * 512;
// the region in the middle of a layer is at most this wide and high
constexpr int64_t kMaxRegionSide = 256;

int32_t sat(int64_t v) {
    return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (8u << 20)) return 0;
    clip::ClipFile doc;
    // inputs of odd length go through a file, read with positioned reads (the path of
    // ClipFile::load), the others through the caller's buffer
    std::unique_ptr<fuzz::TempFile> file;
    if (size & 1) {
        file.reset(new fuzz::TempFile(data, size, "load"));
        if (!file->ok() || !doc.load(file->path().c_str())) return 0;
    } else if (!doc.loadFromMemory(data, static_cast<int64_t>(size))) {
        return 0;
    }
    const bool smallCanvas = doc.pixel_width <= 65536 && doc.pixel_height <= 65536 &&
                             doc.pixel_width * doc.pixel_height <= kWholeReadPixels;
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
    const int32_t count = static_cast<int32_t>(doc.layers.size());
    for (int32_t i = 0; i < count && i < 512; ++i) {
        const clip::LayerInfo layer = doc.layers[i];
        for (bool mask : {false, true}) {
            const int64_t off = doc.topOffscreen(layer.main_id, mask);
            if (off) {
                doc.attribute(off);
                doc.hasPixels(off);
            }
        }
        const clip::Rect b = layer.bounds;
        const clip::Rect regions[] = {
            {-7, 250, 20, 20},
            {sat(int64_t(b.x) + b.width / 3), sat(int64_t(b.y) + b.height / 3),
             sat(std::min<int64_t>(int64_t(b.width) / 2 + 3, kMaxRegionSide)),
             sat(std::min<int64_t>(int64_t(b.height) / 2 + 3, kMaxRegionSide))},
            {sat(int64_t(b.x) - 5), sat(int64_t(b.y) - 5), 300, 7},
            {kMin, kMin, 16, 16},
            {kMax - 8, kMax - 8, 16, 16},
            {kMax, 0, kMax, 1},
        };
        for (auto mode : kModes) {
            clip::Image img;
            if (smallCanvas) doc.layerImage(i, mode, img);
            for (const clip::Rect& r : regions) {
                clip::Image region;
                doc.layerRegion(i, r, mode, region);
            }
        }
    }
    // out-of-range indices are refused, not read
    clip::Image none;
    doc.layerImage(-1, clip::ImageMode::Image, none);
    doc.layerRegion(count, clip::Rect{0, 0, 4, 4}, clip::ImageMode::Masked, none);

    clip::Image merged;
    if (smallCanvas) doc.mergedImage(merged);
    std::vector<uint8_t> png;
    int32_t w = 0, h = 0;
    doc.previewPng(png, w, h);
    std::string report;
    doc.checkAll(&report);
    return 0;
}
