// Thread stress driver for the core: many threads make any mix of reads on one document and on
// many documents while writer threads load, edit, save and read back, and every result is compared
// with the result of the same call made serially before the threads start. Built with
// ThreadSanitizer (-DCLIP_TSAN=ON -DCLIP_STRESS=ON) it also reports every data race.
//
// One call at a time per ClipFile, as the Python binding does (each object's calls are serialized
// by its own lock); different objects, and the library's shared state (codec contexts, the
// database library, the memory budget, worker threads), are used from every thread at once.
//
//   stress_threads SECONDS READERS WRITERS TMPDIR DOC...
//
// Prints one line per thread kind and a summary; exits 1 on any difference from the serial
// results.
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
enum Call { LayerImage, LayerMask, LayerRegion, Merged, Check, Preview, Attribute, kCalls };
const char* const kCallNames[] = {"layer_image", "layer_mask", "layer_region", "merged_image", "check", "preview_png",
                                  "attribute"};

struct Document {
    std::string path;
    clip::ClipFile file;
    std::mutex lock;                              // one call at a time, as the binding does
    std::vector<std::vector<uint64_t>> expected;  // [call][layer or 0]
};

/* The result of `call` (layer `i` where the call takes one) as a hash. */
uint64_t run(Document& d, int call, int32_t i) {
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
    }
    return 0;
}

bool perLayer(int call) { return call == LayerImage || call == LayerMask || call == LayerRegion || call == Attribute; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s SECONDS READERS WRITERS TMPDIR DOC...\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const int readers = std::atoi(argv[2]);
    const int writers = std::atoi(argv[3]);
    const std::string tmp = argv[4];

    // serial results first
    std::vector<std::unique_ptr<Document>> docs;
    for (int a = 5; a < argc; ++a) {
        auto d = std::make_unique<Document>();
        d->path = argv[a];
        if (!d->file.load(argv[a]) || d->file.layers.empty()) {
            std::fprintf(stderr, "skip %s: %s\n", argv[a], d->file.error.c_str());
            continue;
        }
        d->expected.resize(kCalls);
        for (int c = 0; c < kCalls; ++c) {
            const int32_t n = perLayer(c) ? int32_t(d->file.layers.size()) : 1;
            for (int32_t i = 0; i < n; ++i) d->expected[size_t(c)].push_back(run(*d, c, i));
        }
        docs.push_back(std::move(d));
    }
    if (docs.empty()) return 2;
    // what a writer's save must read back as: the composite of the document as it was (the edit
    // renames a layer, which changes no pixel)
    std::vector<uint64_t> mergedBefore;
    for (auto& d : docs) mergedBefore.push_back(d->expected[Merged][0]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::atomic<uint64_t> calls[kCalls] = {};
    std::atomic<uint64_t> saves{0}, differences{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(uint64_t(t) * 7919 + 1);
            while (std::chrono::steady_clock::now() < deadline) {
                // half the calls go to the first document, so that many threads share one
                Document& d = *docs[rng() % 2 ? 0 : rng() % docs.size()];
                const int call = int(rng() % kCalls);
                const int32_t i = perLayer(call) ? int32_t(rng() % d.file.layers.size()) : 0;
                uint64_t got;
                {
                    std::lock_guard<std::mutex> hold(d.lock);
                    got = run(d, call, i);
                }
                if (got != d.expected[size_t(call)][size_t(i)]) {
                    ++differences;
                    std::fprintf(stderr, "difference: %s %s layer %d\n", d.path.c_str(), kCallNames[call], i);
                }
                ++calls[call];
            }
        });
    }
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(uint64_t(t) * 104729 + 3);
            const std::string out = tmp + "/stress-writer-" + std::to_string(t) + ".clip";
            while (std::chrono::steady_clock::now() < deadline) {
                const size_t k = rng() % docs.size();
                clip::ClipWriter w;
                clip::ClipWriter::LayerAttr attr;
                attr.name = "stress";
                if (!w.load(docs[k]->path.c_str()) ||
                    !w.setLayerAttr(docs[k]->file.layers[0].main_id, attr) || w.save(out.c_str()) == 0) {
                    ++differences;
                    std::fprintf(stderr, "writer failed on %s: %s\n", docs[k]->path.c_str(), w.error.c_str());
                    continue;
                }
                clip::ClipFile back;
                clip::Image im;
                if (!back.load(out.c_str()) || back.layers[0].name != "stress" ||
                    hashImage(back.mergedImage(im), im) != mergedBefore[k]) {
                    ++differences;
                    std::fprintf(stderr, "saved document differs: %s\n", docs[k]->path.c_str());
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
    std::printf("documents %zu, reader threads %d, writer threads %d, %.0f s: %llu reads, %llu saves, %llu differences\n",
                docs.size(), readers, writers, seconds, static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(saves.load()), static_cast<unsigned long long>(differences.load()));
    return differences.load() == 0 ? 0 : 1;
}
