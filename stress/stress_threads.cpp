// Thread stress driver for the core: many threads make any mix of reads on one document and on
// many documents while writer threads load, edit, save and read back, and every result is compared
// with the result of the same call made serially before the threads start. Built with
// ThreadSanitizer (-DCLIP_TSAN=ON -DCLIP_STRESS=ON) it also reports every data race.
//
// One call at a time per ClipFile, as the Python binding does (each object's calls are serialized
// by its own lock); different objects, and the library's shared state (codec contexts, the
// database library, the memory budget, the worker pool), are used from every thread at once.
// Every document is loaded twice, from its file and from a copy of its bytes; the reads include
// partial composites, exports (PSD and OpenRaster, compared byte for byte) and reloads of a
// document while other threads wait for it; the writers alternate a rename (the saved file must
// composite as before) and a pixel replacement compressed on the worker pool (the saved layer
// must read back as the serial save's did).
//
//   stress_threads SECONDS READERS WRITERS TMPDIR [--threads N] DOC...
//
// --threads N (default 2) sets the worker threads of each call (block decode, composite, block
// compression).
//
// Prints one line per thread kind and a summary; exits 1 on any difference from the serial
// results.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clip/clip_file.h"
#include "clip/clip_writer.h"
#include "clip/export.h"
#include "clip/threads.h"

namespace {

uint64_t fnv(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}
uint64_t fnv(const std::string& s) { return fnv(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
uint64_t hashImage(bool ok, const clip::Image& im) {
    if (!ok) return 1;
    return fnv(im.pixels.data(), im.pixels.size(), im.width * 31ull + im.height);
}

/// The calls a reader thread makes, by number.
enum Call { LayerImage, LayerMask, LayerRegion, Merged, Check, Preview, Attribute, Partial, ExportPsd, ExportOra, Reload,
            kCalls };
const char* const kCallNames[] = {"layer_image", "layer_mask", "layer_region", "merged_image", "check", "preview_png",
                                  "attribute", "composite", "export_psd", "export_ora", "reload"};

struct Document {
    std::string path;
    bool fromBytes = false;                       // loaded from a copy of the file's bytes
    std::vector<uint8_t> bytes;
    clip::ClipFile file;
    std::mutex lock;                              // one call at a time, as the binding does
    std::vector<std::vector<uint64_t>> expected;  // [call][layer or 0]
};

bool loadDocument(Document& d) {
    if (!d.fromBytes) return d.file.load(d.path.c_str());
    std::vector<uint8_t> copy = d.bytes;
    return d.file.loadOwned(std::move(copy));
}

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return true;
}

/* Export `d` to `out` and hash the file written (1 when the export fails). */
uint64_t exportHash(Document& d, clip::ExportFormat format, const std::string& out) {
    clip::ExportReport report;
    std::vector<uint8_t> bytes;
    if (!clip::exportDocument(d.file, out, format, report) || !readFile(out, bytes)) return 1;
    uint64_t h = fnv(bytes.data(), bytes.size());
    for (const std::string& w : report.warnings) h = fnv(w) ^ (h * 3);
    return h;
}

/* The result of `call` (layer `i` where the call takes one) as a hash; `scratch` is a file path
** of the calling thread's own. */
uint64_t run(Document& d, int call, int32_t i, const std::string& scratch) {
    clip::Image im;
    switch (call) {
        case LayerImage: return hashImage(d.file.layerImage(i, clip::ImageMode::Masked, im), im);
        case LayerMask: return hashImage(d.file.layerImage(i, clip::ImageMode::Mask, im), im);
        case LayerRegion: {
            const clip::Rect r{d.file.layers[size_t(i)].bounds.x + 7, d.file.layers[size_t(i)].bounds.y + 5, 300, 200};
            return hashImage(d.file.layerRegion(i, r, clip::ImageMode::Masked, im), im);
        }
        case Merged: return hashImage(d.file.mergedImage(im), im);
        case Check: {
            std::string report;
            const bool ok = d.file.checkAll(&report);
            return fnv(report) + ok;
        }
        case Preview: {
            std::vector<uint8_t> png;
            int32_t w = 0, h = 0;
            return d.file.previewPng(png, w, h) ? fnv(png.data(), png.size(), uint64_t(w) << 32 | uint32_t(h)) : 1;
        }
        case Attribute: {
            const int64_t off = d.file.topOffscreen(d.file.layers[size_t(i)].main_id, false);
            const clip::OffscreenAttr* a = off ? d.file.attribute(off) : nullptr;
            return a ? fnv(reinterpret_cast<const uint8_t*>(a->block_sizes.data()), a->block_sizes.size() * 4,
                           uint64_t(a->width) << 32 | a->height)
                     : 1;
        }
        case Partial: {
            // layer i alone and hidden in turn, over a window of the canvas around its bounds
            clip::CompositeOptions options;
            const clip::LayerInfo& layer = d.file.layers[size_t(i)];
            options.visible[layer.main_id] = false;
            const int64_t cw = int64_t(d.file.pixel_width), ch = int64_t(d.file.pixel_height);
            const int64_t x = std::min<int64_t>(std::max<int64_t>(0, layer.bounds.x), cw - 1);
            const int64_t y = std::min<int64_t>(std::max<int64_t>(0, layer.bounds.y), ch - 1);
            options.use_window = true;
            options.window = clip::Rect{int32_t(x), int32_t(y), int32_t(std::min<int64_t>(300, cw - x)),
                                        int32_t(std::min<int64_t>(200, ch - y))};
            uint64_t h = hashImage(d.file.composite(options, im), im);
            clip::CompositeOptions alone;
            alone.root = layer.main_id;
            return h * 31 + hashImage(d.file.composite(alone, im), im);
        }
        case ExportPsd: return exportHash(d, clip::ExportFormat::Psd, scratch + ".psd");
        case ExportOra: return exportHash(d, clip::ExportFormat::Ora, scratch + ".ora");
        case Reload: {
            // the document loaded again in place: the threads that wait for it must see it whole
            if (!loadDocument(d)) return 1;
            return fnv(reinterpret_cast<const uint8_t*>(&d.file.pixel_width), sizeof d.file.pixel_width,
                       d.file.layers.size());
        }
    }
    return 0;
}

bool perLayer(int call) {
    return call == LayerImage || call == LayerMask || call == LayerRegion || call == Attribute || call == Partial;
}

/// The first raster layer with a render surface, or -1.
int32_t rasterLayer(const clip::ClipFile& file) {
    for (size_t i = 0; i < file.layers.size(); ++i) {
        const clip::LayerInfo& l = file.layers[i];
        if (!l.is_group && !l.is_filter && (l.layer_type & 1) && l.render_mipmap != 0) return int32_t(i);
    }
    return -1;
}

/// A deterministic w x h RGBA pattern for the writers' pixel replacement.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
    std::vector<uint8_t> p(size_t(w) * h * 4);
    for (size_t k = 0; k < p.size(); ++k) p[k] = uint8_t((k * 2654435761u) >> 13);
    return p;
}

struct Edit {
    bool pixels;          // false: rename layer 0; true: replace the raster layer's pixels
};

/* Load `path`, make the edit, save to `out` and hash what reads back: the composite for a rename
** (which must equal the document's own), the edited layer's image for a pixel replacement. 0
** when any step fails. */
uint64_t editAndSave(const std::string& path, const Edit& edit, const std::string& out, std::string& error) {
    clip::ClipWriter w;
    clip::ClipFile probe;
    if (!w.load(path.c_str()) || !probe.load(path.c_str()) || probe.layers.empty()) {
        error = w.error + probe.error;
        return 0;
    }
    int32_t index = 0;
    if (edit.pixels) {
        // the new pixels have the size of the layer's 100% surface
        index = rasterLayer(probe);
        const int64_t off = index < 0 ? 0 : probe.topOffscreen(probe.layers[size_t(index)].main_id, false);
        const clip::OffscreenAttr* a = off ? probe.attribute(off) : nullptr;
        if (!a || a->width == 0 || a->height == 0 || a->width > 4096 || a->height > 4096) {
            error = "no raster layer with a surface to replace";
            return 0;
        }
        const std::vector<uint8_t> px = pattern(a->width, a->height);
        if (!w.setPixels(probe.layers[size_t(index)].main_id, px.data(), a->width, a->height)) {
            error = w.error;
            return 0;
        }
    } else {
        clip::ClipWriter::LayerAttr attr;
        attr.name = "stress";
        if (!w.setLayerAttr(probe.layers[0].main_id, attr)) {
            error = w.error;
            return 0;
        }
    }
    if (w.save(out.c_str()) == 0) {
        error = w.error;
        return 0;
    }
    clip::ClipFile back;
    clip::Image im;
    if (!back.load(out.c_str())) {
        error = back.error;
        return 0;
    }
    if (!edit.pixels) return back.layers[0].name == "stress" ? hashImage(back.mergedImage(im), im) : 0;
    return hashImage(back.layerImage(index, clip::ImageMode::Image, im), im);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s SECONDS READERS WRITERS TMPDIR [--threads N] DOC...\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const int readers = std::atoi(argv[2]);
    const int writers = std::atoi(argv[3]);
    const std::string tmp = argv[4];
    int first = 5;
    unsigned workers = 2;
    if (argc > 6 && std::string(argv[5]) == "--threads") {
        workers = unsigned(std::max(1, std::atoi(argv[6])));
        first = 7;
    }
    clip::setThreads(workers);

    // serial results first: every document from its file and from its bytes
    std::vector<std::unique_ptr<Document>> docs;
    for (int a = first; a < argc; ++a) {
        for (int fromBytes = 0; fromBytes < 2; ++fromBytes) {
            auto d = std::make_unique<Document>();
            d->path = argv[a];
            d->fromBytes = fromBytes != 0;
            if (d->fromBytes && !readFile(d->path, d->bytes)) continue;
            if (!loadDocument(*d) || d->file.layers.empty()) {
                std::fprintf(stderr, "skip %s: %s\n", argv[a], d->file.error.c_str());
                continue;
            }
            d->expected.resize(kCalls);
            const std::string scratch = tmp + "/stress-serial";
            for (int c = 0; c < kCalls; ++c) {
                const int32_t n = perLayer(c) ? int32_t(d->file.layers.size()) : 1;
                for (int32_t i = 0; i < n; ++i) d->expected[size_t(c)].push_back(run(*d, c, i, scratch));
            }
            docs.push_back(std::move(d));
        }
    }
    if (docs.empty()) return 2;
    // what each writer's save must read back as, saved serially first
    std::vector<std::string> sources;
    std::vector<uint64_t> savedRename, savedPixels;
    for (int a = first; a < argc; ++a) {
        std::string error;
        const uint64_t r = editAndSave(argv[a], Edit{false}, tmp + "/stress-serial.clip", error);
        const uint64_t p = editAndSave(argv[a], Edit{true}, tmp + "/stress-serial.clip", error);
        if (r == 0 || p == 0) {
            std::fprintf(stderr, "skip %s for the writers: %s\n", argv[a], error.c_str());
            continue;
        }
        sources.push_back(argv[a]);
        savedRename.push_back(r);
        savedPixels.push_back(p);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::atomic<uint64_t> calls[kCalls] = {};
    std::atomic<uint64_t> saves{0}, differences{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(uint64_t(t) * 7919 + 1);
            const std::string scratch = tmp + "/stress-reader-" + std::to_string(t);
            while (std::chrono::steady_clock::now() < deadline) {
                // half the calls go to the first document, so that many threads share one
                Document& d = *docs[rng() % 2 ? 0 : rng() % docs.size()];
                // exports and reloads are slow or disruptive: one call in eight among them
                int call = int(rng() % (Partial + 1));
                if (call == Partial && rng() % 8 == 0) call = Partial + 1 + int(rng() % (kCalls - Partial - 1));
                uint64_t got, want;
                int32_t i = 0;
                {
                    std::lock_guard<std::mutex> hold(d.lock);
                    i = perLayer(call) ? int32_t(rng() % d.file.layers.size()) : 0;
                    got = run(d, call, i, scratch);
                    want = d.expected[size_t(call)][size_t(i)];
                }
                if (got != want) {
                    ++differences;
                    std::fprintf(stderr, "difference: %s%s %s layer %d\n", d.path.c_str(), d.fromBytes ? " (bytes)" : "",
                                 kCallNames[call], i);
                }
                ++calls[call];
            }
        });
    }
    for (int t = 0; t < writers && !sources.empty(); ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(uint64_t(t) * 104729 + 3);
            const std::string out = tmp + "/stress-writer-" + std::to_string(t) + ".clip";
            while (std::chrono::steady_clock::now() < deadline) {
                const size_t k = rng() % sources.size();
                const Edit edit{rng() % 2 == 0};
                std::string error;
                const uint64_t got = editAndSave(sources[k], edit, out, error);
                if (got != (edit.pixels ? savedPixels[k] : savedRename[k])) {
                    ++differences;
                    std::fprintf(stderr, "saved document differs (%s): %s %s\n", edit.pixels ? "pixels" : "rename",
                                 sources[k].c_str(), error.c_str());
                }
                ++saves;
            }
        });
    }
    for (auto& th : threads) th.join();

    uint64_t total = 0;
    for (int c = 0; c < kCalls; ++c) {
        std::printf("%-14s %llu\n", kCallNames[c], static_cast<unsigned long long>(calls[c].load()));
        total += calls[c];
    }
    std::printf("saves          %llu\n", static_cast<unsigned long long>(saves.load()));
    std::printf("documents %zu (%d files, each from its path and from its bytes; %zu edited by the writers), reader "
                "threads %d, writer threads %d, worker threads %u, %.0f s: %llu reads, %llu saves, %llu differences\n",
                docs.size(), argc - first, sources.size(), readers, writers, workers, seconds,
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(saves.load()), static_cast<unsigned long long>(differences.load()));
    return differences.load() == 0 ? 0 : 1;
}
