// Fuzz target: the writer loads a document from a temporary file, makes one of four kinds of
// edit (chosen by the input's length, so every kind sees every sort of input), saves, and the
// reader loads what was saved and composites it.
//   0: nothing (load and save only)
//   1: layer attributes and pixel replacement of the first layers
//   2: add a layer cloned from each of the first layers, then delete layers
//   3: a new canvas preview, then a canvas resize
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clip/clip_file.h"
#include "clip/clip_writer.h"
#include "fuzz_common.h"

namespace {

// Surfaces up to this many pixels get new pixels, saved canvases up to it are composited: small
// enough that an execution costs milliseconds under the sanitizers, large enough for several
// blocks of 256 x 256.
constexpr uint64_t kMaxEditPixels = uint64_t(512) * 512;
constexpr uint64_t kMaxRepaintPixels = uint64_t(160) * 160;

std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    return px;
}

void edit(clip::ClipWriter& w, const std::vector<int64_t>& ids, unsigned kind) {
    switch (kind) {
    case 1:
        for (size_t k = 0; k < ids.size() && k < 6; ++k) {
            clip::ClipWriter::LayerAttr a;
            a.name = "renamed";
            a.opacity = 128;
            a.visible = k & 1;
            a.composite = static_cast<int64_t>(k);
            w.setLayerAttr(ids[k], a);
            int64_t off = 0;
            std::vector<uint8_t> bytes;
            clip::OffscreenAttr attr;
            if (w.topOffscreenOf(ids[k], off, bytes, attr) && attr.width && attr.height &&
                uint64_t(attr.width) * attr.height <= kMaxRepaintPixels) {
                const std::vector<uint8_t> px = pattern(attr.width, attr.height);
                w.setPixels(ids[k], px.data(), attr.width, attr.height);
            }
            w.dropThumbnail(ids[k]);
        }
        break;
    case 2: {
        std::vector<int64_t> added;
        for (size_t k = 0; k < ids.size() && k < 4; ++k) {
            const int64_t id = w.addLayer(ids[k], "added", nullptr, 0, 0, k ? ids[k - 1] : -1, 0);
            if (id > 0) added.push_back(id);
        }
        for (size_t k = 0; k < ids.size() && k < 6; k += 2) w.deleteLayer(ids[k]);
        if (!added.empty()) w.deleteLayer(added.back());
        break;
    }
    case 3: {
        const std::vector<uint8_t> px = pattern(9, 5);
        w.setCanvasPreview(px.data(), 9, 5);
        w.resizeCanvas(37, 23, 150.0);
        break;
    }
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (8u << 20)) return 0;
    fuzz::TempFile in(data, size, "writer");
    if (!in.ok()) return 0;
    const std::string out = in.path() + ".out";

    {
        clip::ClipWriter w;
        w.setExternalIdSeed(1);
        if (w.load(in.path().c_str())) {
            // the edits take layer ids: every row of the Layer table, in table order (orphans too)
            std::vector<int64_t> ids;
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(w.db, "SELECT MainId FROM Layer", -1, &st, nullptr) == SQLITE_OK)
                while (ids.size() < 64 && sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
            sqlite3_finalize(st);
            edit(w, ids, static_cast<unsigned>(size % 4));
            if (w.save(out.c_str()) > 0) {
                clip::ClipFile doc;
                if (doc.load(out.c_str()) && doc.pixel_width * doc.pixel_height <= kMaxEditPixels &&
                    doc.pixel_width <= 65536 && doc.pixel_height <= 65536) {
                    clip::Image merged;
                    doc.mergedImage(merged);
                }
            }
        }
    }
    unlink(out.c_str());
    return 0;
}
