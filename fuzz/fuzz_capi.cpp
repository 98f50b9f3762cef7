// Fuzz target: the C interface (clip/clip.h) over a document in memory: the layer list and tree,
// each layer's kind, text, adjustment and content box, the layer comps (composited on small
// canvases), layer images in the three modes (allocated and into caller buffers, one of them too
// small), regions into exact buffers, refused indices and modes, the composite whole and through
// options (a window, overrides, one layer alone), the export to PSD and OpenRaster, the
// damaged-block list, the stored preview, the block check, and a second load of half the bytes on
// the same handle. The same bounds as fuzz_load: whole images, content boxes and exports only on
// canvases up to 512 x 512, windows and regions at most 256 on a side.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "clip/clip.h"

namespace {

constexpr int kModes[] = {CLIP_MODE_IMAGE, CLIP_MODE_MASK, CLIP_MODE_MASKED};
constexpr uint64_t kWholeReadPixels = uint64_t(512) * 512;
constexpr int64_t kMaxRegionSide = 256;

int32_t sat(int64_t v) {
    constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

int32_t side(int64_t v) { return sat(v < 0 ? 0 : (v > kMaxRegionSide ? kMaxRegionSide : v)); }

// A status outside the enumeration, or a message missing on failure, is a bug of the border.
void expectStatus(clip_document* doc, clip_status s) {
    if (static_cast<int>(s) < 0 || static_cast<int>(s) > CLIP_E_CHANGED) std::abort();
    if (s == CLIP_E_INTERNAL) std::abort();
    if (s != CLIP_OK && clip_document_error(doc)[0] == '\0') std::abort();
}

/* A private folder for the exports, made on first use and removed at exit. Null when none can
** be made. */
char exportFolderPath[4096];

void removeExportFolder() { rmdir(exportFolderPath); }

const char* exportFolder() {
    static const bool made = [] {
        const char* dir = std::getenv("TMPDIR");
        const std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/clip-fuzz-capi-XXXXXX";
        if (pattern.size() >= sizeof exportFolderPath) return false;
        pattern.copy(exportFolderPath, pattern.size());
        if (!mkdtemp(exportFolderPath)) return false;
        std::atexit(removeExportFolder);
        return true;
    }();
    return made ? exportFolderPath : nullptr;
}

void readLayer(clip_document* doc, int32_t index, const clip_layer_info& info, bool smallCanvas) {
    size_t count = 0;
    int32_t children[8];
    expectStatus(doc, clip_layer_children(doc, index, children, 8, &count));
    if (clip_layer_kind_name(info.kind)[0] == '\0' || !info.blend_mode) std::abort();

    clip_text_info text = {};
    text.struct_size = sizeof text;
    expectStatus(doc, clip_layer_get_text(doc, index, &text));
    if (text.present && (!text.text || (text.string_count > 0 && !text.strings))) std::abort();
    clip_adjustment_info adjustment = {};
    adjustment.struct_size = sizeof adjustment;
    expectStatus(doc, clip_layer_get_adjustment(doc, index, &adjustment));
    if (smallCanvas) {
        int32_t found = 0, bx = 0, by = 0, bw = 0, bh = 0;
        expectStatus(doc, clip_layer_content_bounds(doc, index, &found, &bx, &by, &bw, &bh));
    }

    const int32_t x = info.left, y = info.top, w = info.width, h = info.height;
    struct Box { int32_t x, y, w, h; };
    const Box boxes[] = {
        {-7, 250, 20, 20},
        {sat(int64_t(x) + w / 3), sat(int64_t(y) + h / 3), side(int64_t(w) / 2 + 3), side(int64_t(h) / 2 + 3)},
        {sat(int64_t(x) - 5), sat(int64_t(y) - 5), 256, 7},
        {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 16, 16},
        {std::numeric_limits<int32_t>::max() - 8, std::numeric_limits<int32_t>::max() - 8, 16, 16},
        {std::numeric_limits<int32_t>::max(), 0, 16, 1},
    };
    std::vector<uint8_t> buffer;
    for (int mode : kModes) {
        if (smallCanvas) {
            clip_image image = {};
            expectStatus(doc, clip_layer_image(doc, index, mode, &image));
            clip_image_free(&image);
            uint8_t tiny[4];
            size_t required = 0;
            expectStatus(doc, clip_layer_image_into(doc, index, mode, tiny, sizeof tiny, nullptr, nullptr, &required));
        }
        for (const Box& b : boxes) {
            buffer.assign(size_t(b.w) * size_t(b.h) * 4, 0);
            size_t required = 0;
            expectStatus(doc, clip_layer_region_into(doc, index, b.x, b.y, b.w, b.h, mode, buffer.data(),
                                                     buffer.size(), &required));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (8u << 20)) return 0;
    clip_document* doc = nullptr;
    if (clip_document_new(&doc) != CLIP_OK) return 0;
    if (clip_document_load_memory(doc, data, size) == CLIP_OK) {
        uint32_t width = 0, height = 0;
        const clip_status canvas = clip_document_canvas(doc, &width, &height, nullptr);
        expectStatus(doc, canvas);
        const bool smallCanvas = canvas == CLIP_OK && uint64_t(width) * height <= kWholeReadPixels;
        int32_t count = 0;
        expectStatus(doc, clip_layer_count(doc, &count));
        int32_t compCount = 0;
        expectStatus(doc, clip_comp_count(doc, &compCount));
        for (int32_t k = 0; k < compCount && k < 8; ++k) {
            clip_comp_info comp = {};
            comp.struct_size = sizeof comp;
            expectStatus(doc, clip_comp_get_info(doc, k, &comp));
            if (smallCanvas) {
                clip_image image = {};
                expectStatus(doc, clip_comp_composite(doc, k, &image));
                clip_image_free(&image);
            }
        }
        for (int32_t i = 0; i < count && i < 512; ++i) {
            clip_layer_info info = {};
            info.struct_size = sizeof info;
            expectStatus(doc, clip_layer_get_info(doc, i, &info));
            readLayer(doc, i, info, smallCanvas);
        }
        // refused: indices outside the list, a mode outside the enumeration
        clip_image none = {};
        if (clip_layer_image(doc, -1, CLIP_MODE_IMAGE, &none) != CLIP_E_RANGE) std::abort();
        if (clip_layer_region(doc, count, 0, 0, 4, 4, CLIP_MODE_MASKED, &none) != CLIP_E_RANGE) std::abort();
        if (count > 0 && clip_layer_image(doc, 0, 3, &none) != CLIP_E_ARGUMENT) std::abort();

        if (smallCanvas) {
            size_t required = 0;
            expectStatus(doc, clip_document_composite_into(doc, nullptr, 0, nullptr, nullptr, &required));
            clip_image composite = {};
            expectStatus(doc, clip_document_composite(doc, &composite));
            clip_image_free(&composite);
        }
        // through options: a window of at most 256 x 256 with the even layers, the first hidden,
        // the last at half opacity; then the first layer alone (whole only on a small canvas)
        std::vector<int64_t> ids;
        for (int32_t i = 0; i < count && i < 512; i += 2) {
            clip_layer_info info = {};
            info.struct_size = sizeof info;
            if (clip_layer_get_info(doc, i, &info) == CLIP_OK) ids.push_back(info.main_id);
        }
        if (canvas == CLIP_OK && width > 0 && height > 0 && !ids.empty()) {
            const int32_t half = 128, off = 0;
            clip_composite_options options = {};
            options.struct_size = sizeof options;
            options.use_window = 1;
            options.x = sat(width / 4);
            options.y = sat(height / 4);
            options.width = side(width / 2 > 0 ? width / 2 : 1);
            options.height = side(height / 2 > 0 ? height / 2 : 1);
            options.use_layers = 1;
            options.layers = ids.data();
            options.layer_count = ids.size();
            options.visible_ids = &ids.front();
            options.visible_values = &off;
            options.visible_count = 1;
            options.opacity_ids = &ids.back();
            options.opacity_values = &half;
            options.opacity_count = 1;
            options.use_background = 1;
            clip_image part = {};
            expectStatus(doc, clip_document_composite_with(doc, &options, &part));
            clip_image_free(&part);
            if (smallCanvas) {
                clip_composite_options alone = {};
                alone.struct_size = sizeof alone;
                alone.root = ids.front();
                expectStatus(doc, clip_document_composite_with(doc, &alone, &part));
                clip_image_free(&part);
            }
        }
        if (smallCanvas && exportFolder()) {
            for (const char* name : {"/out.psd", "/out.ora"}) {
                const std::string path = std::string(exportFolder()) + name;
                clip_buffer warnings = {};
                expectStatus(doc, clip_document_export(doc, path.c_str(), CLIP_EXPORT_FROM_PATH, &warnings, nullptr));
                clip_buffer_free(&warnings);
                unlink(path.c_str());
            }
        }
        size_t listed = 0;
        expectStatus(doc, clip_document_damage_count(doc, &listed, nullptr));
        for (size_t i = 0; i < listed && i < 16; ++i) {
            int32_t layer = 0;
            expectStatus(doc, clip_document_damaged_block(doc, i, nullptr, &layer, nullptr, nullptr));
            if (layer < -1 || layer >= count) std::abort();
        }
        if (clip_document_damaged_block(doc, listed, nullptr, nullptr, nullptr, nullptr) != CLIP_E_RANGE) std::abort();
        clip_buffer png = {};
        expectStatus(doc, clip_document_preview_png(doc, &png, nullptr, nullptr));
        clip_buffer_free(&png);
        clip_buffer report = {};
        expectStatus(doc, clip_document_check(doc, &report, nullptr));
        clip_buffer_free(&report);
    }
    // the handle reloads: half the bytes, then nothing
    expectStatus(doc, clip_document_load_memory(doc, data, size / 2));
    int32_t count = -1;
    expectStatus(doc, clip_document_load_memory(doc, nullptr, 0));
    if (clip_layer_count(doc, &count) != CLIP_OK || count != 0) std::abort();
    clip_document_free(doc);
    return 0;
}
