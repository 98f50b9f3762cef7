// Fuzz target: load a document from memory, then read every layer in every mode, a few
// regions, the composite, the stored preview and the block check.
#include <cstdint>
#include <string>
#include <vector>

#include "clip/clip_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (8u << 20)) return 0;
    clip::ClipFile doc;
    if (!doc.loadFromMemory(data, static_cast<int64_t>(size))) return 0;
    // A fuzzed database may claim a huge canvas; the composite is bounded by the caller here.
    const bool smallCanvas = doc.pixel_width * doc.pixel_height <= (uint64_t(4096) * 4096);
    for (int32_t i = 0; i < static_cast<int32_t>(doc.layers.size()); ++i) {
        for (auto mode : {clip::ImageMode::Image, clip::ImageMode::Mask, clip::ImageMode::Masked}) {
            clip::Image img;
            if (smallCanvas) doc.layerImage(i, mode, img);
            clip::Image region;
            doc.layerRegion(i, clip::Rect{-7, 250, 20, 20}, mode, region);
        }
    }
    clip::Image merged;
    if (smallCanvas) doc.mergedImage(merged);
    std::vector<uint8_t> png;
    int32_t w = 0, h = 0;
    doc.previewPng(png, w, h);
    std::string report;
    doc.checkAll(&report);
    return 0;
}
