// The C interface (clip/clip.h) over ClipFile and ClipWriter: each handle owns one core object
// plus its message and the bytes a memory load copied. Every entry point checks its pointers,
// maps the core's false/0 results to status codes, and catches every exception at the border.
#include "clip/clip.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "clip/clip_file.h"
#include "clip/clip_writer.h"
#include "clip/export.h"
#include "clip/format.h"
#include "clip/layer_details.h"
#include "clip/threads.h"
#include "imaging/composite_to.h"
#include "imaging/layer_window.h"
#include "storage/block_decode.h"

// The C side sees this as an opaque handle. Pointers that the getters return, such as layer names,
// text and comp arrays, aim into these members, so they last only until a later call refills the
// member they came from or the handle is freed.
struct clip_document {
    clip::ClipFile file;
    std::vector<uint8_t> bytes;     ///< the copy a memory load reads; outlives every load of it
    std::string message;            ///< "" after a successful call

    // What the handle hands out besides the layer rows' own strings.
    uint64_t blend_generation = ~uint64_t(0);  ///< file.generation the blend names were made for
    std::vector<std::string> blend_names;      ///< per layer index, as clip_layer_info.blend_mode
    clip::TextInfo text;                       ///< the last clip_layer_get_text
    // Holds c_str() pointers into text.strings, with their sizes at the same positions in
    // text_lengths. Whenever text is replaced, both arrays have to be rebuilt with it.
    std::vector<const char*> text_strings;
    std::vector<size_t> text_lengths;
    clip::AdjustmentInfo adjustment;           ///< the last clip_layer_get_adjustment
    std::vector<const char*> adjustment_names;
    std::vector<double> adjustment_values;
    // Points lie flat as pairs, so this holds twice as many doubles as there are points: (10, 20)
    // and (30, 40) become 10, 20, 30, 40 with a point_count of 2.
    std::vector<double> adjustment_points;
    std::vector<clip::CheckFinding> findings;   ///< the last clip_document_check_findings
    // Runs parallel to findings: clip_check_finding checks its index against findings alone and
    // then uses it here, so this must never be the shorter of the two.
    std::vector<int32_t> finding_layers;        ///< the layer index of each finding's surface
    // Starts at all ones so that a file with any other generation counts as a mismatch and the
    // first comps() call reads the comps.
    uint64_t comps_generation = ~uint64_t(0); ///< file.generation the comps were read for
    std::vector<clip::LayerComp> comps;
    // The three outer vectors run parallel to comps, and each inner one has an entry per layer of
    // its comp, because the C structure wants separate plain arrays rather than an array of
    // CompLayer objects.
    std::vector<std::vector<int32_t>> comp_indices;   ///< per comp, its entries' fields as arrays
    std::vector<std::vector<uint32_t>> comp_flags;
    std::vector<std::vector<const char*>> comp_uuids;
};

// The writer counterpart of clip_document. Both have a member called message, which is what lets
// the templates fail, ok, guarded and nullArgument serve either handle.
struct clip_writer {
    clip::ClipWriter writer;
    std::string message;
};

namespace {

// clip_status_text indexes this array directly with the status value, so the entries must stay in
// the order of the status codes, and a new code needs its text at the matching position.
constexpr const char* kStatusText[] = {
    "ok",
    "null argument",
    "cannot open file",
    "not a .clip document",
    "layer index out of range",
    "buffer too small",
    "invalid argument",
    "out of memory",
    "operation failed",
    "internal error",
    "the file changed on disk",
};

// Stores the message and returns the status so that a caller can leave with a single return. The
// message comes in by value, so passing the core's error string copies it and leaves the core's
// own untouched.
template <class Handle>
clip_status fail(Handle* h, clip_status status, std::string message) {
    h->message = std::move(message);
    return status;
}

// Clearing the message here keeps the text of an earlier failure from being read as the outcome of
// this call. Helpers that return a bare CLIP_OK leave the clearing to the end of the entry point.
template <class Handle>
clip_status ok(Handle* h) {
    h->message.clear();
    return CLIP_OK;
}

/* Run `body` and turn an escaping exception into a status (and a message when the handle can
** take one). No exception leaves the C interface. */
template <class Handle, class Body>
clip_status guarded(Handle* h, Body&& body) {
    try {
        return body();
    } catch (const clip::BudgetExceeded& e) {
        // An exceeded budget shares its status with a failed allocation, but keeps the exception's
        // own text so that the caller can tell the two apart by the message.
        if (h) h->message = e.what();
        return CLIP_E_NO_MEMORY;
    } catch (const std::bad_alloc&) {
        if (h) h->message = "out of memory";
        return CLIP_E_NO_MEMORY;
    } catch (...) {
        // Whatever else is thrown has no known type here, so a fixed text is all that can be
        // stored.
        if (h) h->message = "internal error";
        return CLIP_E_INTERNAL;
    }
}

/* A message naming the null argument, stored when the handle exists. */
template <class Handle>
clip_status nullArgument(Handle* h, const char* name) {
    // The handle is tested because it may be null itself; the status is then the whole report.
    if (h) h->message = std::string("null argument: ") + name;
    return CLIP_E_NULL;
}

bool validMode(int mode) {
    return mode == CLIP_MODE_IMAGE || mode == CLIP_MODE_MASK || mode == CLIP_MODE_MASKED;
}

// Anything that is neither IMAGE nor MASK falls into the default and is read as Masked, so
// validMode has to have accepted the value first. checkLayerRead does that for the layer reads.
clip::ImageMode toMode(int mode) {
    switch (mode) {
        case CLIP_MODE_IMAGE: return clip::ImageMode::Image;
        case CLIP_MODE_MASK: return clip::ImageMode::Mask;
        default: return clip::ImageMode::Masked;
    }
}

// Gives CLIP_OK without touching the message. With 3 layers, indices 0 to 2 pass and 3 gives
// "layer index 3 out of range (3 layers)". Callers test the result as a condition, which relies on
// CLIP_OK being zero.
clip_status checkIndex(clip_document* doc, int32_t index) {
    const size_t count = doc->file.layers.size();
    // The sign is tested before the cast, since a negative index turned into size_t would become a
    // huge number rather than a negative one.
    if (index < 0 || static_cast<size_t>(index) >= count) {
        return fail(doc, CLIP_E_RANGE, "layer index " + std::to_string(index) + " out of range (" +
                                           std::to_string(count) + " layers)");
    }
    return CLIP_OK;
}

/* Sort out what the core reports as one "cannot open/map file": a path that cannot be opened
** or is not a regular file (CLIP_E_OPEN) and an empty file (CLIP_E_FORMAT). CLIP_OK when the
** path names a non-empty regular file that opens for reading; OUT: `message` otherwise. */
clip_status probeFile(const char* path, std::string& message) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        message = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return CLIP_E_OPEN;
    }
    struct stat st;
    // The open descriptor is queried instead of the path, so the answer describes the very file
    // that was opened even if the path is renamed or replaced meanwhile.
    const bool stated = fstat(fileno(f), &st) == 0;
    std::fclose(f);
    // Opening for reading can succeed on a directory or a device on POSIX systems, so the
    // successful fopen above does not yet prove that this is a regular file.
    if (!stated || !S_ISREG(st.st_mode)) {
        message = std::string("cannot open ") + path + ": not a regular file";
        return CLIP_E_OPEN;
    }
    // An empty file gets its own status because it did open: the problem is its content, not
    // access to it.
    if (st.st_size == 0) {
        message = "not a .clip file: the file is empty";
        return CLIP_E_FORMAT;
    }
    return CLIP_OK;
}

/* Hand an image's pixels to a clip_image (malloc'd, so that the caller's free needs no C++). */
clip_status giveImage(clip_document* doc, const clip::Image& image, clip_image* out) {
    // The output structure is written after the allocation has succeeded, so a failure leaves the
    // caller's clip_image as it was.
    const size_t size = image.pixels.size();
    uint8_t* pixels = nullptr;
    if (size > 0) {
        pixels = static_cast<uint8_t*>(std::malloc(size));
        if (!pixels) return fail(doc, CLIP_E_NO_MEMORY, "out of memory");
        std::memcpy(pixels, image.pixels.data(), size);
    }
    // An image without pixels is reported as 0 x 0 with null pixels, even if one side was
    // non-zero: a 10 x 0 image gives width 0, not 10.
    out->width = size > 0 ? image.width : 0;
    out->height = size > 0 ? image.height : 0;
    out->pixels = pixels;
    out->size = size;
    return ok(doc);
}

// Copies bytes into a malloc'd clip_buffer that clip_buffer_free releases. It stores a message on
// failure but does not clear one on success, so callers with a handle finish with ok(). Any type
// with a message member will do as the handle, which the calls without a handle make use of.
template <class Handle>
clip_status giveBytes(Handle* h, const void* data, size_t size, bool text, clip_buffer* out) {
    // Text gets one more byte for its terminator, and an empty input one more so that malloc is
    // never asked for 0 bytes, where null could be a valid answer. Three bytes of text allocate 4,
    // an empty text 2 and empty binary data 1.
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size + (text ? 1 : 0) + (size == 0 ? 1 : 0)));
    if (!bytes) return fail(h, CLIP_E_NO_MEMORY, "out of memory");
    if (size > 0) std::memcpy(bytes, data, size);
    if (text) bytes[size] = 0;
    out->data = bytes;
    // The size leaves out the terminator, so a three-byte text reports 3 although byte 3 exists
    // and is zero.
    out->size = size;
    return CLIP_OK;
}

// Shared by copyInto and CallerBuffer::finish so that both ways of filling a caller's buffer word
// the refusal alike.
clip_status tooSmall(clip_document* doc, size_t capacity, size_t size) {
    return fail(doc, CLIP_E_BUFFER_TOO_SMALL,
                "buffer holds " + std::to_string(capacity) + " bytes, the image needs " + std::to_string(size));
}

/* Copy an image into a caller buffer of `capacity` bytes. */
clip_status copyInto(clip_document* doc, const clip::Image& image, uint8_t* buffer, size_t capacity,
                     uint32_t* width, uint32_t* height, size_t* required) {
    const size_t size = image.pixels.size();
    // Written before the capacity test, so a caller can pass capacity 0, read the needed size from
    // the refused call and come back with a buffer of that size.
    if (required) *required = size;
    // Capacity is judged before the pointer: a null buffer with capacity 0 is a size query and
    // gives CLIP_E_BUFFER_TOO_SMALL, while a null buffer with enough claimed capacity gives
    // CLIP_E_NULL.
    if (capacity < size) return tooSmall(doc, capacity, size);
    if (size > 0) {
        if (!buffer) return nullArgument(doc, "buffer");
        std::memcpy(buffer, image.pixels.data(), size);
    }
    if (width) *width = size > 0 ? image.width : 0;
    if (height) *height = size > 0 ? image.height : 0;
    return ok(doc);
}

/* A read that failed: CLIP_E_CHANGED when the file changed on disk under it, else CLIP_E_FAILED
** with `what`. */
clip_status readFailed(clip_document* doc, const char* what) {
    // The change on disk is asked about first because it explains the failure better than the
    // general text in `what`.
    if (doc->file.changedOnDisk()) return fail(doc, CLIP_E_CHANGED, clip::kChangedOnDisk);
    return fail(doc, CLIP_E_FAILED, what);
}

/* A caller's buffer of `capacity` bytes as the sink of a read that writes its result straight
** into it (layerImageTo, layerRegionTo, mergedImageTo, in R, G, B, A order). Those reads size the
** result before decoding anything: the buffer is handed out only when it holds the result and is
** not null, so a size query or a refused buffer costs no decode and leaves the buffer as it was.
** An empty result gets a pointer that is never written (a read takes null for a failure). */
class CallerBuffer {
public:
    // Takes no ownership: the memory stays the caller's, and nothing is checked until the read
    // asks the sink for the destination.
    CallerBuffer(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
    // Copying is ruled out because the sink's lambda holds `this`; a copy would not see the sizes
    // and the refusal that the lambda records.
    CallerBuffer(const CallerBuffer&) = delete;
    CallerBuffer& operator=(const CallerBuffer&) = delete;

    // The returned function writes into this object, so the object has to outlive the read, and
    // finish() must be called on the same object after the read has returned.
    clip::imaging::PixelSink sink() {
        return [this](uint32_t w, uint32_t h) -> uint8_t* {
            // The sides are recorded before anything can be refused. finish() passes them on only
            // after a successful read.
            width_ = w;
            height_ = h;
            uint64_t bytes = 0;
            // Four bytes per pixel, multiplied with overflow checks in 64 bits: 100 x 50 gives
            // 5,000 pixels and then 20,000 bytes. The comparison with SIZE_MAX matters where
            // size_t is narrower than 64 bits.
            if (__builtin_mul_overflow(uint64_t(w), uint64_t(h), &bytes) || __builtin_mul_overflow(bytes, 4u, &bytes) ||
                bytes > SIZE_MAX) {
                size_ = SIZE_MAX;     // never the case: the reads bound a result to 2 GiB first
                refused_ = true;
                return nullptr;
            }
            size_ = size_t(bytes);
            if (size_ == 0) return &none_;
            // Both reasons for a refusal set the same flag; finish() looks at the capacity again
            // to tell them apart.
            if (capacity_ < size_ || !buffer_) {
                refused_ = true;
                return nullptr;
            }
            return buffer_;
        };
    }

    /* The call's outcome after the read returned `read`, with copyInto's statuses, messages and
    ** outputs: a refused buffer gives CLIP_E_BUFFER_TOO_SMALL or CLIP_E_NULL (CLIP_E_CHANGED
    ** first when the file changed on disk, as the decode would have found) with *required set; a
    ** failed read, readFailed with `what`. */
    clip_status finish(clip_document* doc, bool read, const char* what, uint32_t* width, uint32_t* height,
                       size_t* required) const {
        // The refusal has to be looked at before `read`, because the null that the sink returned
        // makes the read fail too, and the caller would get a general failure instead of the
        // needed size.
        if (refused_) {
            if (doc->file.changedOnDisk()) return fail(doc, CLIP_E_CHANGED, clip::kChangedOnDisk);
            if (required) *required = size_;
            // Same precedence as in copyInto: too small wins over null. The width and height
            // outputs stay unwritten on a refusal.
            if (capacity_ < size_) return tooSmall(doc, capacity_, size_);
            return nullArgument(doc, "buffer");
        }
        if (!read) return readFailed(doc, what);
        if (required) *required = size_;
        // As in giveImage, a result with no bytes is reported with both sides 0.
        if (width) *width = size_ > 0 ? width_ : 0;
        if (height) *height = size_ > 0 ? height_ : 0;
        return ok(doc);
    }

private:
    uint8_t* buffer_;
    size_t capacity_;
    bool refused_ = false;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    size_t size_ = 0;
    uint8_t none_ = 0;    ///< where an empty result points
};

/* A new clip_image as the sink of a read that writes its result straight into it (layerImageTo,
** layerRegionTo, mergedImageTo, in R, G, B, A order): the pixels are malloc'd when the read has
** sized the result (so that clip_image_free releases them, and nothing is zero-filled or copied),
** made ready for the writes with prepareResultBuffer, and freed again unless give() hands them
** over, on every failure and when an exception leaves the read. An empty result allocates
** nothing and gets a pointer that is never written. */
class FreshImage {
public:
    FreshImage() = default;
    // The object owns malloc'd memory and its sink captures `this`, so a copy would free the same
    // block twice and miss what the sink records.
    FreshImage(const FreshImage&) = delete;
    FreshImage& operator=(const FreshImage&) = delete;
    // Freeing null does nothing, so this is harmless after give() has handed the pixels over or
    // when nothing was allocated.
    ~FreshImage() { std::free(pixels_); }

    clip::imaging::PixelSink sink() {
        return [this](uint32_t w, uint32_t h) -> uint8_t* {
            std::free(pixels_);    // a sink is called once; a second call starts over
            pixels_ = nullptr;
            size_ = 0;
            width_ = w;
            height_ = h;
            uint64_t bytes = 0;
            if (__builtin_mul_overflow(uint64_t(w), uint64_t(h), &bytes) || __builtin_mul_overflow(bytes, 4u, &bytes) ||
                bytes > SIZE_MAX)
                return nullptr;    // never the case: the reads bound a result to 2 GiB first
            if (bytes == 0) return &none_;
            pixels_ = static_cast<uint8_t*>(std::malloc(size_t(bytes)));
            if (!pixels_) {
                // The read sees just a null destination and returns false. This flag lets give()
                // tell a failed allocation from a failed decode.
                outOfMemory_ = true;
                return nullptr;
            }
            // Set after the allocation has succeeded, so that size_ is non-zero exactly when
            // pixels_ points to a block.
            size_ = size_t(bytes);
            clip::storage::prepareResultBuffer(pixels_, size_);
            return pixels_;
        };
    }

    /* The call's outcome after the read returned `read`, with the statuses, messages and outputs
    ** of a read into a clip::Image handed over by giveImage: *out filled only on success (pixels
    ** null, size and sides 0 for an empty result); a failed allocation gives CLIP_E_NO_MEMORY
    ** (CLIP_E_CHANGED first when the file changed on disk, as the decode before the copy found);
    ** a failed read, readFailed with `what`. */
    clip_status give(clip_document* doc, bool read, const char* what, clip_image* out) {
        // Looked at before `read`, which is false in this case as well and would otherwise turn
        // into the general failure.
        if (outOfMemory_) {
            if (doc->file.changedOnDisk()) return fail(doc, CLIP_E_CHANGED, clip::kChangedOnDisk);
            return fail(doc, CLIP_E_NO_MEMORY, "out of memory");
        }
        if (!read) return readFailed(doc, what);
        // If the read succeeded without ever calling the sink, as for an empty region, all fields
        // still have their initial zeros and the caller gets an empty image with CLIP_OK.
        out->width = size_ > 0 ? width_ : 0;
        out->height = size_ > 0 ? height_ : 0;
        out->pixels = pixels_;
        out->size = size_;
        // Ownership moves to the caller here; without this line the destructor would free the
        // pixels that `out` now points to.
        pixels_ = nullptr;
        return ok(doc);
    }

private:
    uint8_t* pixels_ = nullptr;    ///< owned until give() hands it over
    size_t size_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    bool outOfMemory_ = false;
    uint8_t none_ = 0;    ///< where an empty result points
};

/* What a layer read checks first: the index, then the mode. */
clip_status checkLayerRead(clip_document* doc, int32_t index, int mode) {
    // With both arguments wrong the caller gets CLIP_E_RANGE for the index, since the mode is not
    // looked at any more.
    if (const clip_status s = checkIndex(doc, index)) return s;
    if (!validMode(mode)) return fail(doc, CLIP_E_ARGUMENT, "mode must be CLIP_MODE_IMAGE, _MASK or _MASKED");
    return CLIP_OK;
}

/* The prefix of a size-prefixed input structure the library knows, the rest zero. A size below
** the whole structure (all of these appeared together) is refused. */
template <class Struct>
clip_status readSized(clip_document* doc, const Struct* given, Struct& out) {
    // Zeroed before the size check, so `out` has defined contents even when the structure is
    // refused.
    std::memset(&out, 0, sizeof out);
    // Just struct_size may be read before this test, as the caller's memory may end early. An
    // exact size and a larger one both pass; the bytes beyond the structure known here are not
    // read.
    if (given->struct_size < sizeof(Struct)) {
        return fail(doc, CLIP_E_ARGUMENT, "struct_size " + std::to_string(given->struct_size) + " is below " +
                                              std::to_string(sizeof(Struct)));
    }
    std::memcpy(&out, given, sizeof out);
    return CLIP_OK;
}

/* Hand a filled output structure to a caller whose struct_size was checked: the bytes it holds. */
template <class Struct>
void giveSized(Struct& full, Struct* info) {
    // Read before the copy below overwrites it. The caller gets back the number of bytes filled
    // in: a given size of 200 for a structure of 120 bytes comes back as 120, and the remaining 80
    // bytes are not touched.
    const uint32_t given = info->struct_size;
    full.struct_size = static_cast<uint32_t>(given < sizeof full ? given : sizeof full);
    std::memcpy(info, &full, full.struct_size);
}

/* The blend-mode names of every layer, made once per load. */
const std::string& blendName(clip_document* doc, size_t index) {
    // The cache is rebuilt when another load has changed the generation or when its length does
    // not match the layers. The index must have been checked by the caller. The strings have to
    // stay put in the handle because clip_layer_info.blend_mode points into them.
    if (doc->blend_generation != doc->file.generation || doc->blend_names.size() != doc->file.layers.size()) {
        doc->blend_names.clear();
        for (const clip::LayerInfo& layer : doc->file.layers) {
            std::string name = clip::blendModeName(layer.composite, layer.is_group);
            // A composite value without a name still gets readable text that carries the number,
            // so a nameless 99 becomes "unknown (99)".
            if (name.empty()) name = "unknown (" + std::to_string(layer.composite) + ")";
            doc->blend_names.push_back(std::move(name));
        }
        // Set after the loop, so an exception part way leaves the old generation in place and the
        // next call builds the names again.
        doc->blend_generation = doc->file.generation;
    }
    return doc->blend_names[index];
}

/* The document's layer comps, read once per load, with their entries as arrays. */
const std::vector<clip::LayerComp>& comps(clip_document* doc) {
    // The caches are filled together and carry one generation. Code that indexes doc->comps or its
    // arrays directly has to come through here first, which checkComp takes care of.
    if (doc->comps_generation != doc->file.generation) {
        doc->comps.clear();
        doc->comp_indices.clear();
        doc->comp_flags.clear();
        doc->comp_uuids.clear();
        // Without an open database there is nothing to read, and the document counts as having no
        // comps rather than as an error.
        if (doc->file.db) doc->comps = clip::layerComps(doc->file);
        for (const clip::LayerComp& comp : doc->comps) {
            // A comp without layers gets its empty arrays as well, so that position k means the
            // same comp in all four vectors.
            doc->comp_indices.emplace_back();
            doc->comp_flags.emplace_back();
            doc->comp_uuids.emplace_back();
            for (const clip::CompLayer& layer : comp.layers) {
                doc->comp_indices.back().push_back(layer.index);
                doc->comp_flags.back().push_back(layer.flags);
                // Points into the uuid string held by doc->comps, not into a copy, so comps must
                // not be changed while comp_uuids is in use; both are cleared together above.
                doc->comp_uuids.back().push_back(layer.uuid.c_str());
            }
        }
        // Marked as current last, so that an exception in the middle of the loop makes the next
        // call start over instead of using half-filled arrays.
        doc->comps_generation = doc->file.generation;
    }
    return doc->comps;
}

clip_status checkComp(clip_document* doc, int32_t comp) {
    // Calling comps() here does more than count: it fills the caches for the current load, and
    // this is why callers may index doc->comps right after a successful check.
    const size_t count = comps(doc).size();
    if (comp < 0 || static_cast<size_t>(comp) >= count) {
        return fail(doc, CLIP_E_RANGE, "layer comp " + std::to_string(comp) + " out of range (" +
                                           std::to_string(count) + " comps)");
    }
    return CLIP_OK;
}

clip_status readComp(clip_document* doc, int32_t comp, clip::Image& image) {
    if (const clip_status s = checkComp(doc, comp)) return s;
    // The comp is turned into a visibility list that is passed to mergedImage for this one
    // composite, so the layers' own visibility is not edited to render a comp.
    const std::vector<uint8_t> visible = clip::compVisibility(doc->file, doc->comps[static_cast<size_t>(comp)]);
    if (!doc->file.mergedImage(image, &visible)) return readFailed(doc, "composite failed");
    // The message is not cleared here; giveImage or copyInto does that once the result has reached
    // the caller.
    return CLIP_OK;
}

/* The core's options from a caller's, checked the way the Python module checks its arguments:
** the arrays, the overrides, the window, then the root. */
clip_status compositeOptions(clip_document* doc, const clip_composite_options* given, clip::CompositeOptions& options) {
    // Null options are allowed and leave the core's defaults as they are.
    if (!given) return CLIP_OK;
    clip_composite_options o;
    if (const clip_status s = readSized(doc, given, o)) return s;
    // The flag and not the count decides: use_layers with a count of 0 selects an empty set of
    // layers, which differs from leaving the flag off and not restricting them at all.
    if (o.use_layers) {
        if (!o.layers && o.layer_count > 0) return nullArgument(doc, "options->layers");
        options.use_layers = true;
        for (size_t i = 0; i < o.layer_count; ++i) options.layers.insert(o.layers[i]);
    }
    if (o.visible_count > 0) {
        if (!o.visible_ids) return nullArgument(doc, "options->visible_ids");
        if (!o.visible_values) return nullArgument(doc, "options->visible_values");
        // Any non-zero value means visible. When an id occurs twice, the later entry replaces the
        // earlier one.
        for (size_t i = 0; i < o.visible_count; ++i) options.visible[o.visible_ids[i]] = o.visible_values[i] != 0;
    }
    if (o.opacity_count > 0) {
        if (!o.opacity_ids) return nullArgument(doc, "options->opacity_ids");
        if (!o.opacity_values) return nullArgument(doc, "options->opacity_values");
        for (size_t i = 0; i < o.opacity_count; ++i) {
            const int32_t value = o.opacity_values[i];
            // The scale is the stored one, where 256 is full: 0 and 256 pass, -1 and 257 are
            // refused. One bad entry refuses the whole call before anything is composited.
            if (value < 0 || value > 256) {
                return fail(doc, CLIP_E_ARGUMENT, "opacity " + std::to_string(value) + " of layer " +
                                                      std::to_string(o.opacity_ids[i]) + " is outside 0..256");
            }
            options.opacity[o.opacity_ids[i]] = value;
        }
    }
    if (o.use_window) {
        // The canvas side is capped at the largest 32-bit signed value and then kept in 64 bits,
        // so that the comparisons below work on signed numbers and cannot wrap.
        const int64_t cw = int64_t(doc->file.pixel_width < 0x7fffffff ? doc->file.pixel_width : 0x7fffffff);
        const int64_t ch = int64_t(doc->file.pixel_height < 0x7fffffff ? doc->file.pixel_height : 0x7fffffff);
        // The far edge is tested by subtraction instead of adding x and width, which could
        // overflow. On a canvas 1000 wide, x 900 with width 100 passes because 100 is not above
        // 1000 - 900, and width 101 is refused. At x 1000 no width remains, so no window fits.
        if (o.x < 0 || o.y < 0 || o.width <= 0 || o.height <= 0 || o.x > cw || o.y > ch || o.width > cw - o.x ||
            o.height > ch - o.y) {
            return fail(doc, CLIP_E_ARGUMENT, "window (" + std::to_string(o.x) + ", " + std::to_string(o.y) + ", " +
                                                  std::to_string(o.width) + ", " + std::to_string(o.height) +
                                                  ") is not a non-empty rectangle inside the " + std::to_string(cw) +
                                                  " x " + std::to_string(ch) + " canvas");
        }
        options.use_window = true;
        options.window = clip::Rect{o.x, o.y, o.width, o.height};
    }
    if (o.use_background) {
        options.use_background = true;
        // Four bytes, one per colour component of the background; they are copied only when the
        // caller has set the flag.
        std::memcpy(options.background, o.background, 4);
    }
    options.root = o.root;
    // A root of 0 and the document's root folder are accepted without a lookup; any other id must
    // belong to a layer, for which layerIndex gives a non-negative index.
    if (o.root != 0 && o.root != doc->file.root_folder && doc->file.layerIndex(o.root) < 0) {
        return fail(doc, CLIP_E_ARGUMENT, "no layer with id " + std::to_string(o.root));
    }
    return CLIP_OK;
}

clip_status readCompositeWith(clip_document* doc, const clip_composite_options* given, clip::Image& image) {
    clip::CompositeOptions options;
    // Arguments are judged before the document, so a faulty option is reported as such even when
    // nothing is loaded. A window on an empty document is also refused here, as no window fits a 0
    // x 0 canvas.
    if (const clip_status s = compositeOptions(doc, given, options)) return s;
    if (doc->file.pixel_width == 0 || doc->file.pixel_height == 0) return fail(doc, CLIP_E_FAILED, "nothing loaded");
    if (!doc->file.composite(options, image)) return readFailed(doc, "composite failed");
    return CLIP_OK;
}

/* A writer operation on a loaded writer: "nothing loaded" before a load, the writer's message on
** failure. */
template <class Op>
clip_status writerOp(clip_writer* writer, Op&& op) {
    // The open database is the sign that a load succeeded; without it the operation is not run at
    // all.
    if (!writer->writer.db) return fail(writer, CLIP_E_FAILED, "nothing loaded");
    if (!op()) return fail(writer, CLIP_E_FAILED, writer->writer.error);
    return ok(writer);
}

/* After a failed load the core keeps what it had built; the handle is documented empty. */
clip_status loadFailed(clip_document* doc) {
    // Copied before clear(), so that the reason for the failed load cannot be lost along with the
    // state that is dropped.
    std::string message = doc->file.error;
    doc->file.clear();
    // Released after the file is cleared, because the database of a memory load reads from these
    // bytes. clear() alone would keep the capacity, so shrink_to_fit asks for the memory itself to
    // be given back.
    doc->bytes.clear();
    doc->bytes.shrink_to_fit();
    // rfind with position 0 is a test for a prefix. The status is derived from how the core's
    // message begins, so rewording those messages in the core would change the status that callers
    // receive.
    if (message.rfind("out of memory", 0) == 0) return fail(doc, CLIP_E_NO_MEMORY, message);
    if (message.rfind("cannot open", 0) == 0 || message.rfind("cannot read", 0) == 0) {
        return fail(doc, CLIP_E_OPEN, message);
    }
    // Whatever is neither a memory nor an access problem counts as a format problem, and an empty
    // core message is replaced so that a failure never comes with an empty text.
    return fail(doc, CLIP_E_FORMAT, message.empty() ? "not a .clip document" : message);
}

}  // namespace

extern "C" {

// ---- status, version, results ----

const char* clip_status_text(int status) {
    // Takes a plain int and checks both ends, so a value outside the table gets a fixed text
    // instead of a read past the array. The strings are static and must not be freed.
    const int code = status;
    if (code < 0 || code >= static_cast<int>(sizeof kStatusText / sizeof kStatusText[0])) return "unknown status";
    return kStatusText[code];
}

const char* clip_version(void) { return CLIP_VERSION_STRING; }

// Takes no handle, so the setting does not belong to one document. When a guarded call runs into
// clip::BudgetExceeded, the caller sees CLIP_E_NO_MEMORY.
void clip_set_memory_budget(uint64_t bytes) { clip::setMemoryBudget(bytes); }

uint64_t clip_get_memory_budget(void) { return clip::memoryBudget(); }

void clip_image_free(clip_image* image) {
    if (!image) return;
    // The pixels come from malloc in giveImage or FreshImage, which is why free and not delete is
    // used. Resetting the structure afterwards makes a second call free null, which does nothing.
    std::free(image->pixels);
    *image = clip_image{};
}

void clip_buffer_free(clip_buffer* buffer) {
    if (!buffer) return;
    // Counterpart of giveBytes. The structure is reset as in clip_image_free, so freeing the same
    // buffer twice has no effect.
    std::free(buffer->data);
    *buffer = clip_buffer{};
}

// ---- documents ----

clip_status clip_document_new(clip_document** out) {
    if (!out) return CLIP_E_NULL;
    *out = nullptr;
    // The output was set to null above, so a failed allocation leaves the caller with null rather
    // than an undefined pointer. The nothrow form turns that failure into a null result, which is
    // tested next.
    clip_document* doc = new (std::nothrow) clip_document();
    if (!doc) return CLIP_E_NO_MEMORY;
    *out = doc;
    return CLIP_OK;
}

// Also ends the life of everything the handle has lent out, such as names and comp arrays. Images
// and buffers handed over by the other calls are separate allocations and still need their own
// free.
void clip_document_free(clip_document* doc) { delete doc; }

// The text belongs to the handle and changes with the next call that sets or clears the message,
// so a caller who wants to keep it has to copy it.
const char* clip_document_error(const clip_document* doc) { return doc ? doc->message.c_str() : "null document"; }

clip_status clip_document_load(clip_document* doc, const char* path) {
    if (!doc) return CLIP_E_NULL;
    return guarded(doc, [&] {
        // A null path is refused before anything is cleared, so the loaded document survives that
        // mistake. Any later failure leaves the handle empty.
        if (!path) return nullArgument(doc, "path");
        doc->file.clear();
        // The order matters: a file loaded from memory reads from these bytes, so it has to be
        // closed by the line above before they go.
        doc->bytes.clear();
        // Findings carry no generation of their own and would still describe the old document, so
        // they are dropped by hand. The blend names and comps need no such step, as they notice
        // the new generation themselves.
        doc->findings.clear();
        doc->finding_layers.clear();
        std::string why;
        // Done before the core's load to tell a path that cannot be opened from an empty file,
        // which the core reports alike.
        if (const clip_status s = probeFile(path, why)) return fail(doc, s, why);
        if (!doc->file.load(path)) return loadFailed(doc);
        return ok(doc);
    });
}

clip_status clip_document_load_memory(clip_document* doc, const void* data, size_t size) {
    if (!doc) return CLIP_E_NULL;
    return guarded(doc, [&] {
        // Null with size 0 goes on as an empty document and is left for the core to judge.
        if (!data && size > 0) return nullArgument(doc, "data");
        // The core takes a signed 64-bit size, so a larger value would turn negative in the cast
        // below.
        if (size > static_cast<uint64_t>(INT64_MAX)) return fail(doc, CLIP_E_ARGUMENT, "size too large");
        doc->file.clear();   // the database reads the old copy until here
        doc->findings.clear();
        doc->finding_layers.clear();
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // Once the copy is made the caller may free or reuse its own memory; the document depends
        // on doc->bytes alone.
        doc->bytes.assign(bytes, bytes + size);
        // An empty vector may return null from data(), so a static byte provides a non-null start
        // for a load of size 0.
        static const uint8_t kNone = 0;
        const uint8_t* start = doc->bytes.empty() ? &kNone : doc->bytes.data();
        if (!doc->file.loadFromMemory(start, static_cast<int64_t>(size))) return loadFailed(doc);
        return ok(doc);
    });
}

clip_status clip_document_canvas(clip_document* doc, uint32_t* width, uint32_t* height, double* resolution) {
    if (!doc) return CLIP_E_NULL;
    // The core keeps the sides wider than the C interface can return them. Casting would cut them
    // off, turning 4294967296 into 0, so such a canvas is refused before any output is written.
    if (doc->file.pixel_width > UINT32_MAX || doc->file.pixel_height > UINT32_MAX) {
        return fail(doc, CLIP_E_FAILED, "canvas side above 32 bits");
    }
    if (width) *width = static_cast<uint32_t>(doc->file.pixel_width);
    if (height) *height = static_cast<uint32_t>(doc->file.pixel_height);
    if (resolution) *resolution = doc->file.resolution;
    return ok(doc);
}

clip_status clip_layer_count(clip_document* doc, int32_t* count) {
    if (!doc) return CLIP_E_NULL;
    if (!count) return nullArgument(doc, "count");
    *count = static_cast<int32_t>(doc->file.layers.size());
    return ok(doc);
}

clip_status clip_layer_get_info(clip_document* doc, int32_t index, clip_layer_info* info) {
    if (!doc) return CLIP_E_NULL;
    if (!info) return nullArgument(doc, "info");
    return guarded(doc, [&] {
        if (const clip_status s = checkIndex(doc, index)) return s;
        // Everything up to and including name_length is required; a structure that ends later than
        // that but before the newest fields is still accepted. This is more lenient than
        // readSized, which demands the whole structure.
        constexpr size_t kMinimum = offsetof(clip_layer_info, name_length) + sizeof(size_t);
        const size_t given = info->struct_size;
        if (given < kMinimum) {
            return fail(doc, CLIP_E_ARGUMENT, "struct_size " + std::to_string(given) + " is below " +
                                                  std::to_string(kMinimum));
        }
        const clip::LayerInfo& layer = doc->file.layers[static_cast<size_t>(index)];
        clip_layer_info full;
        std::memset(&full, 0, sizeof full);
        // Tells the caller how many bytes were really filled and also serves as the length of the
        // copy at the end, so it can never run past the caller's structure.
        full.struct_size = static_cast<uint32_t>(given < sizeof full ? given : sizeof full);
        full.index = index;
        full.main_id = layer.main_id;
        // Points into the layer row of the loaded file and not into a copy, so it does not outlive
        // the next load.
        full.name = layer.name.c_str();
        full.name_length = layer.name.size();
        full.visible = (layer.visibility & 1) != 0 ? 1 : 0;   // bit 0: drawn
        // Scales the stored 0..256 to 0..255 with the fraction dropped: 128 gives 127, and both
        // 256 and 257 give 255. Values above 257 are cut off before the multiplication, which
        // keeps a huge stored number from overflowing, and negative ones become 0.
        full.opacity = layer.opacity > 257 ? 255 : static_cast<int32_t>(layer.opacity < 0 ? 0 : layer.opacity * 255 / 256);
        // The stored number without scaling or clamping, beyond the cast to 32 bits, for callers
        // who need more than the 0..255 value.
        full.opacity_raw = static_cast<int32_t>(layer.opacity);
        full.composite = static_cast<int32_t>(layer.composite);
        full.clipping = layer.clip != 0 ? 1 : 0;
        full.is_group = layer.is_group ? 1 : 0;
        full.is_filter = layer.is_filter ? 1 : 0;
        full.is_text = layer.is_text ? 1 : 0;
        full.has_mask = layer.has_mask ? 1 : 0;
        full.left = layer.bounds.x;
        full.top = layer.bounds.y;
        full.width = layer.bounds.width;
        full.height = layer.bounds.height;
        full.parent_index = layer.parent_index;
        full.child_count = static_cast<int32_t>(layer.children.size());
        full.kind = static_cast<int32_t>(layer.kind);
        full.layer_color_on = layer.draw_color_enable ? 1 : 0;
        // Points into the handle's cached names, which are rebuilt after another load.
        full.blend_mode = blendName(doc, static_cast<size_t>(index)).c_str();
        for (int c = 0; c < 3; ++c) full.layer_color[c] = layer.draw_color[c];
        full.surface_x = layer.surface_x;
        full.surface_y = layer.surface_y;
        full.mask_x = layer.mask_x;
        full.mask_y = layer.mask_y;
        // a caller compiled against an older, shorter structure gets its prefix
        std::memcpy(info, &full, full.struct_size);
        return ok(doc);
    });
}

const char* clip_layer_kind_name(int kind) {
    // Compared as integers before the cast, so that a number outside the enum never becomes a
    // LayerKind. The test treats Unknown as the lowest kind and Adjustment as the highest, so a
    // kind added beyond them would need it changed.
    if (kind < static_cast<int>(clip::LayerKind::Unknown) || kind > static_cast<int>(clip::LayerKind::Adjustment)) {
        return "unknown";
    }
    return clip::layerKindName(static_cast<clip::LayerKind>(kind));
}

clip_status clip_layer_get_text(clip_document* doc, int32_t index, clip_text_info* info) {
    if (!doc) return CLIP_E_NULL;
    if (!info) return nullArgument(doc, "info");
    return guarded(doc, [&] {
        if (const clip_status s = checkIndex(doc, index)) return s;
        clip_text_info full;
        if (const clip_status s = readSized(doc, info, full)) return s;
        // readSized is used here for its size check; the caller's old contents it copied are wiped
        // again so that none of them comes back as output.
        std::memset(&full, 0, sizeof full);
        // Gives text and font a valid empty string when the layer has none, so callers can print
        // them without a null test.
        static const char kEmpty[] = "";
        full.text = kEmpty;
        full.font = kEmpty;
        // The previous call's text is replaced here, which ends the validity of the pointers it
        // handed out. The pointer arrays are emptied along with it.
        doc->text = clip::TextInfo();
        doc->text_strings.clear();
        doc->text_lengths.clear();
        // A layer without readable text is not an error: the call still succeeds, with present 0
        // and the empty strings set above.
        if (clip::layerText(doc->file, doc->file.layers[static_cast<size_t>(index)], doc->text)) {
            const clip::TextInfo& t = doc->text;
            for (const std::string& one : t.strings) {
                // The strings are not touched after this loop, so the addresses stay good until
                // the next clip_layer_get_text on this handle.
                doc->text_strings.push_back(one.c_str());
                doc->text_lengths.push_back(one.size());
            }
            full.present = 1;
            full.text = t.text.c_str();
            full.text_length = t.text.size();
            full.strings = doc->text_strings.data();
            full.string_lengths = doc->text_lengths.data();
            full.string_count = t.strings.size();
            full.has_font = t.has_font ? 1 : 0;
            full.has_size = t.has_size ? 1 : 0;
            full.has_color = t.has_color ? 1 : 0;
            // Font, size and color are filled in one by one under their own flags; a field whose
            // flag is 0 keeps its zero or empty value.
            if (t.has_font) {
                full.font = t.font.c_str();
                full.font_length = t.font.size();
            }
            if (t.has_size) full.size = t.size;
            if (t.has_color) {
                for (int c = 0; c < 3; ++c) full.color[c] = t.color[c];
            }
        }
        giveSized(full, info);
        return ok(doc);
    });
}

clip_status clip_layer_get_adjustment(clip_document* doc, int32_t index, clip_adjustment_info* info) {
    if (!doc) return CLIP_E_NULL;
    if (!info) return nullArgument(doc, "info");
    return guarded(doc, [&] {
        if (const clip_status s = checkIndex(doc, index)) return s;
        clip_adjustment_info full;
        if (const clip_status s = readSized(doc, info, full)) return s;
        std::memset(&full, 0, sizeof full);
        // A layer that is no adjustment still gets a name, the one for type 0, so the field holds
        // the same kind of string in either case.
        full.name = clip::adjustmentName(0);
        // As with the text, resetting the stored adjustment ends the pointers given out by the
        // last call, because the value names point into it.
        doc->adjustment = clip::AdjustmentInfo();
        doc->adjustment_names.clear();
        doc->adjustment_values.clear();
        doc->adjustment_points.clear();
        clip::AdjustmentInfo& a = doc->adjustment;
        if (clip::layerAdjustment(doc->file, doc->file.layers[static_cast<size_t>(index)], a)) {
            for (const auto& v : a.values) {
                // Names and values go into two arrays with matching positions, since the C
                // structure cannot carry the pairs themselves.
                doc->adjustment_names.push_back(v.first.c_str());
                doc->adjustment_values.push_back(v.second);
            }
            for (const auto& p : a.points) {
                doc->adjustment_points.push_back(p.first);
                doc->adjustment_points.push_back(p.second);
            }
            full.present = 1;
            full.type = a.type;
            full.decoded = a.decoded ? 1 : 0;
            full.name = clip::adjustmentName(a.type);
            full.value_count = a.values.size();
            full.value_names = doc->adjustment_names.data();
            full.values = doc->adjustment_values.data();
            full.point_count = a.points.size();
            full.points = doc->adjustment_points.data();
        }
        giveSized(full, info);
        return ok(doc);
    });
}

clip_status clip_layer_content_bounds(clip_document* doc, int32_t index, int32_t* found, int32_t* x, int32_t* y,
                                      int32_t* width, int32_t* height) {
    if (!doc) return CLIP_E_NULL;
    return guarded(doc, [&] {
        if (const clip_status s = checkIndex(doc, index)) return s;
        clip::Rect box;
        const bool any = clip::contentBounds(doc->file, doc->file.layers[static_cast<size_t>(index)], box);
        // Asked before any output is written, so bounds computed from a file that changed
        // underneath are not handed out as a result.
        if (doc->file.changedOnDisk()) return fail(doc, CLIP_E_CHANGED, clip::kChangedOnDisk);
        // Makes the outputs plain zeros when nothing was found, whatever the call left in the box.
        if (!any) box = clip::Rect{};
        if (found) *found = any ? 1 : 0;
        if (x) *x = box.x;
        if (y) *y = box.y;
        if (width) *width = box.width;
        if (height) *height = box.height;
        return ok(doc);
    });
}

clip_status clip_layer_children(clip_document* doc, int32_t index, int32_t* children, size_t capacity, size_t* count) {
    if (!doc) return CLIP_E_NULL;
    if (!count) return nullArgument(doc, "count");
    // A null array is fine with capacity 0, which lets a caller ask for the count first.
    if (!children && capacity > 0) return nullArgument(doc, "children");
    return guarded(doc, [&] {
        // A negative index is no error here but stands for the top level of the layer tree, so
        // just the non-negative ones go through the range check.
        if (index >= 0) {
            if (const clip_status s = checkIndex(doc, index)) return s;
        }
        const std::vector<int32_t>& list =
            index < 0 ? doc->file.roots : doc->file.layers[static_cast<size_t>(index)].children;
        // Copies as many as fit and still reports the full number: with 5 children and capacity 2,
        // two are written, count becomes 5 and the status is CLIP_OK. The caller has to compare
        // count with its capacity to notice the cut.
        const size_t n = list.size() < capacity ? list.size() : capacity;
        for (size_t i = 0; i < n; ++i) children[i] = list[i];
        *count = list.size();
        return ok(doc);
    });
}

clip_status clip_layer_image(clip_document* doc, int32_t index, int mode, clip_image* out) {
    if (!doc) return CLIP_E_NULL;
    if (!out) return nullArgument(doc, "out");
    return guarded(doc, [&] {
        if (const clip_status s = checkLayerRead(doc, index, mode)) return s;
        // Must stand before the read and be asked with give() after it, on the same object. If the
        // read throws, the destructor frees the pixels before guarded turns the exception into a
        // status.
        FreshImage image;
        const bool read =
            clip::imaging::layerImageTo(doc->file, index, toMode(mode), clip::storage::PixelOrder::Rgba, image.sink());
        return image.give(doc, read, "layer image failed", out);
    });
}

clip_status clip_layer_region(clip_document* doc, int32_t index, int32_t x, int32_t y, int32_t width, int32_t height,
                              int mode, clip_image* out) {
    if (!doc) return CLIP_E_NULL;
    if (!out) return nullArgument(doc, "out");
    return guarded(doc, [&] {
        if (const clip_status s = checkLayerRead(doc, index, mode)) return s;
        // For a width or height of 0 or less the read below is skipped by the short circuit, the
        // sink is never called, and give() returns an empty image. The index and the mode have
        // been checked by then, so wrong ones are still refused.
        FreshImage image;
        // an empty rectangle reads nothing
        const bool read = width <= 0 || height <= 0 ||
                          clip::imaging::layerRegionTo(doc->file, index, clip::Rect{x, y, width, height}, toMode(mode),
                                                       clip::storage::PixelOrder::Rgba, image.sink());
        return image.give(doc, read, "layer region failed", out);
    });
}

clip_status clip_document_composite(clip_document* doc, clip_image* out) {
    if (!doc) return CLIP_E_NULL;
    if (!out) return nullArgument(doc, "out");
    return guarded(doc, [&] {
        FreshImage image;
        // Needs no index or mode check, as the whole document is read; the rest follows the same
        // path as the layer image.
        const bool read = clip::imaging::mergedImageTo(doc->file, clip::storage::PixelOrder::Rgba, image.sink());
        return image.give(doc, read, "composite failed", out);
    });
}

clip_status clip_layer_image_into(clip_document* doc, int32_t index, int mode, uint8_t* buffer, size_t capacity,
                                  uint32_t* width, uint32_t* height, size_t* required) {
    if (!doc) return CLIP_E_NULL;
    return guarded(doc, [&] {
        if (const clip_status s = checkLayerRead(doc, index, mode)) return s;
        // The buffer is not tested here, because a null one is valid for a size query and for an
        // empty result. finish() decides once the size is known.
        CallerBuffer target(buffer, capacity);
        const bool read =
            clip::imaging::layerImageTo(doc->file, index, toMode(mode), clip::storage::PixelOrder::Rgba, target.sink());
        return target.finish(doc, read, "layer image failed", width, height, required);
    });
}

clip_status clip_layer_region_into(clip_document* doc, int32_t index, int32_t x, int32_t y, int32_t width,
                                   int32_t height, int mode, uint8_t* buffer, size_t capacity, size_t* required) {
    if (!doc) return CLIP_E_NULL;
    return guarded(doc, [&] {
        if (const clip_status s = checkLayerRead(doc, index, mode)) return s;
        CallerBuffer target(buffer, capacity);
        // an empty rectangle reads nothing (layerRegionTo: an empty result)
        const bool read = clip::imaging::layerRegionTo(doc->file, index, clip::Rect{x, y, width, height}, toMode(mode),
                                                       clip::storage::PixelOrder::Rgba, target.sink());
        // Takes no width and height outputs, since the caller has named the rectangle itself; only
        // the byte count goes back.
        return target.finish(doc, read, "layer region failed", nullptr, nullptr, required);
    });
}

clip_status clip_document_composite_into(clip_document* doc, uint8_t* buffer, size_t capacity, uint32_t* width,
                                         uint32_t* height, size_t* required) {
    if (!doc) return CLIP_E_NULL;
    return guarded(doc, [&] {
        CallerBuffer target(buffer, capacity);
        const bool read = clip::imaging::mergedImageTo(doc->file, clip::storage::PixelOrder::Rgba, target.sink());
        return target.finish(doc, read, "composite failed", width, height, required);
    });
}

clip_status clip_document_check_findings(clip_document* doc, size_t* count) {
    if (!doc) return CLIP_E_NULL;
    if (!count) return nullArgument(doc, "count");
    return guarded(doc, [&] {
        // Emptied first, so a check that fails leaves no findings from an earlier one behind.
        doc->findings.clear();
        doc->finding_layers.clear();
        // Collected in a local list and moved into the handle last. If something throws while the
        // layer indices are gathered, findings stays empty and no index into the shorter
        // finding_layers can pass the range check.
        std::vector<clip::CheckFinding> findings;
        doc->file.checkAll(nullptr, &findings);
        if (doc->file.changedOnDisk()) return fail(doc, CLIP_E_CHANGED, clip::kChangedOnDisk);
        for (const clip::CheckFinding& f : findings) {
            // A finding names an offscreen, which is mapped to the id of its layer and then to the
            // layer's index. The index is negative when no layer has that id.
            doc->finding_layers.push_back(doc->file.layerIndex(clip::offscreenLayerId(doc->file, f.offscreen)));
        }
        doc->findings = std::move(findings);
        *count = doc->findings.size();
        return ok(doc);
    });
}

clip_status clip_check_finding(clip_document* doc, size_t i, int32_t* code, int64_t* offscreen, int64_t* block,
                               uint32_t* size, int32_t* layer_index) {
    if (!doc) return CLIP_E_NULL;
    return guarded(doc, [&] {
        // Works on the list stored by the last clip_document_check_findings, so without such a
        // call, or after a new load, each index is out of range.
        if (i >= doc->findings.size()) {
            return fail(doc, CLIP_E_RANGE, "finding " + std::to_string(i) + " out of range (" +
                                               std::to_string(doc->findings.size()) + " found)");
        }
        const clip::CheckFinding& f = doc->findings[i];
        if (code) *code = f.code;
        if (offscreen) *offscreen = f.offscreen;
        if (block) *block = f.block;
        // The size has a meaning for the EmptyBlockSize code alone, so other findings report 0
        // instead of a number nobody should read.
        if (size) *size = f.code == clip::CheckFinding::EmptyBlockSize ? f.size : 0;
        if (layer_index) *layer_index = doc->finding_layers[i];
        return ok(doc);
    });
}

clip_status clip_document_damage_count(clip_document* doc, size_t* listed, uint64_t* total) {
    if (!doc) return CLIP_E_NULL;
    // The length of the list is the bound for clip_document_damaged_block. The total comes from a
    // counter of its own, so a loop over the blocks must run to `listed` and not to `total`.
    if (listed) *listed = doc->file.damaged.size();
    if (total) *total = doc->file.damage_count;
    return ok(doc);
}

clip_status clip_document_damaged_block(clip_document* doc, size_t i, int64_t* offscreen, int32_t* layer_index,
                                        uint32_t* block, int32_t* reason) {
    if (!doc) return CLIP_E_NULL;
    return guarded(doc, [&] {
        const size_t listed = doc->file.damaged.size();
        if (i >= listed) {
            return fail(doc, CLIP_E_RANGE, "damaged block " + std::to_string(i) + " out of range (" +
                                               std::to_string(listed) + " listed)");
        }
        // Taken as a copy, so the outputs below stay consistent even though further calls on the
        // file follow.
        const clip::DamagedBlock d = doc->file.damaged[i];
        if (offscreen) *offscreen = d.offscreen;
        if (layer_index) *layer_index = doc->file.layerIndex(clip::offscreenLayerId(doc->file, d.offscreen));
        if (block) *block = d.block;
        if (reason) *reason = d.reason;
        return ok(doc);
    });
}

clip_status clip_comp_count(clip_document* doc, int32_t* count) {
    if (!doc) return CLIP_E_NULL;
    if (!count) return nullArgument(doc, "count");
    // Needs the guard although it looks like a plain getter, because the first call after a load
    // reads the comps and may throw.
    return guarded(doc, [&] {
        *count = static_cast<int32_t>(comps(doc).size());
        return ok(doc);
    });
}

clip_status clip_comp_get_info(clip_document* doc, int32_t comp, clip_comp_info* info) {
    if (!doc) return CLIP_E_NULL;
    if (!info) return nullArgument(doc, "info");
    return guarded(doc, [&] {
        // Has to come before the direct use of doc->comps and its arrays below, as it fills them
        // for the current load.
        if (const clip_status s = checkComp(doc, comp)) return s;
        clip_comp_info full;
        if (const clip_status s = readSized(doc, info, full)) return s;
        std::memset(&full, 0, sizeof full);
        const size_t k = static_cast<size_t>(comp);
        const clip::LayerComp& c = doc->comps[k];
        full.decoded = c.decoded ? 1 : 0;
        full.main_id = c.main_id;
        full.name = c.name.c_str();
        full.name_length = c.name.size();
        full.layer_count = c.layers.size();
        // The three arrays each hold layer_count entries, where position i describes the same
        // layer in all of them. They belong to the handle and last until the comps are read again.
        full.layer_indices = doc->comp_indices[k].data();
        full.layer_flags = doc->comp_flags[k].data();
        full.layer_uuids = doc->comp_uuids[k].data();
        giveSized(full, info);
        return ok(doc);
    });
}

clip_status clip_comp_composite(clip_document* doc, int32_t comp, clip_image* out) {
    if (!doc) return CLIP_E_NULL;
    if (!out) return nullArgument(doc, "out");
    return guarded(doc, [&] {
        // Comps are rendered into an image of the core first and then copied into the caller's
        // structure, unlike the plain composite, which writes straight into the result.
        clip::Image image;
        if (const clip_status s = readComp(doc, comp, image)) return s;
        return giveImage(doc, image, out);
    });
}

clip_status clip_comp_composite_into(clip_document* doc, int32_t comp, uint8_t* buffer, size_t capacity,
                                     uint32_t* width, uint32_t* height, size_t* required) {
    if (!doc) return CLIP_E_NULL;
    return guarded(doc, [&] {
        clip::Image image;
        if (const clip_status s = readComp(doc, comp, image)) return s;
        // The image is complete by the time the capacity is looked at, so asking for the size
        // costs a full composite here. The buffer is still left alone when it is too small.
        return copyInto(doc, image, buffer, capacity, width, height, required);
    });
}

clip_status clip_document_composite_with(clip_document* doc, const clip_composite_options* options, clip_image* out) {
    if (!doc) return CLIP_E_NULL;
    if (!out) return nullArgument(doc, "out");
    return guarded(doc, [&] {
        clip::Image image;
        // A refused option and a failed composite both return here, before `out` is touched.
        if (const clip_status s = readCompositeWith(doc, options, image)) return s;
        return giveImage(doc, image, out);
    });
}

clip_status clip_document_composite_with_into(clip_document* doc, const clip_composite_options* options,
                                              uint8_t* buffer, size_t capacity, uint32_t* width, uint32_t* height,
                                              size_t* required) {
    if (!doc) return CLIP_E_NULL;
    return guarded(doc, [&] {
        clip::Image image;
        if (const clip_status s = readCompositeWith(doc, options, image)) return s;
        // Shares the behaviour of the comp variant: options are checked and the image is rendered
        // before the buffer is judged.
        return copyInto(doc, image, buffer, capacity, width, height, required);
    });
}

clip_status clip_document_export(clip_document* doc, const char* path, int format, clip_buffer* warnings,
                                 size_t* warning_count) {
    if (!doc) return CLIP_E_NULL;
    return guarded(doc, [&] {
        if (!path) return nullArgument(doc, "path");
        clip::ExportFormat chosen = clip::ExportFormat::Psd;
        // The format is settled before the export starts, so an unknown ending or number is
        // refused without writing anything.
        if (format == CLIP_EXPORT_FROM_PATH) {
            if (!clip::exportFormatFromPath(path, chosen)) {
                return fail(doc, CLIP_E_ARGUMENT, "unknown export format: the file name must end in .psd, .psb or .ora");
            }
        } else if (format == CLIP_EXPORT_PSD || format == CLIP_EXPORT_PSB || format == CLIP_EXPORT_ORA) {
            // The cast relies on the CLIP_EXPORT_ constants having the same values as the members
            // of ExportFormat, so the two have to be changed together.
            chosen = static_cast<clip::ExportFormat>(format);
        } else {
            return fail(doc, CLIP_E_ARGUMENT, "format must be CLIP_EXPORT_PSD, _PSB, _ORA or _FROM_PATH");
        }
        clip::ExportReport report;
        if (!clip::exportDocument(doc->file, path, chosen, report)) {
            // The source document is read during the export, so a change on disk is reported ahead
            // of the export's own error text.
            if (doc->file.changedOnDisk()) return fail(doc, CLIP_E_CHANGED, clip::kChangedOnDisk);
            return fail(doc, CLIP_E_FAILED, "export failed: " + report.error);
        }
        if (warnings) {
            std::string text;
            // One line per warning: "a" and "b" become a text of 4 bytes plus the terminator.
            // Without warnings the caller gets an empty string that still has to be freed, not
            // null.
            for (const std::string& line : report.warnings) text += line + "\n";
            if (const clip_status s = giveBytes(doc, text.data(), text.size(), true, warnings)) return s;
        }
        if (warning_count) *warning_count = report.warnings.size();
        return ok(doc);
    });
}

clip_status clip_document_preview_png(clip_document* doc, clip_buffer* out, int32_t* width, int32_t* height) {
    if (!doc) return CLIP_E_NULL;
    if (!out) return nullArgument(doc, "out");
    return guarded(doc, [&] {
        std::vector<uint8_t> png;
        int32_t w = 0, h = 0;
        if (!doc->file.previewPng(png, w, h)) return fail(doc, CLIP_E_FAILED, "the document stores no preview");
        // PNG data is binary, so no terminator is added. The sides are written after this
        // succeeds, so a failed allocation leaves them alone.
        if (const clip_status s = giveBytes(doc, png.data(), png.size(), false, out)) return s;
        if (width) *width = w;
        if (height) *height = h;
        return ok(doc);
    });
}

clip_status clip_document_check(clip_document* doc, clip_buffer* report, int32_t* clean) {
    if (!doc) return CLIP_E_NULL;
    if (!report) return nullArgument(doc, "report");
    return guarded(doc, [&] {
        std::string text;
        // The result tells whether the document passed, not whether the check ran. Problems
        // therefore come back as CLIP_OK with clean 0 and the details in the report.
        const bool good = doc->file.checkAll(&text);
        if (doc->file.changedOnDisk()) return fail(doc, CLIP_E_CHANGED, clip::kChangedOnDisk);
        if (const clip_status s = giveBytes(doc, text.data(), text.size(), true, report)) return s;
        if (clean) *clean = good ? 1 : 0;
        return ok(doc);
    });
}

// ---- threads ----

clip_status clip_set_threads(int32_t count) {
    // Also keeps negative numbers from the cast to unsigned below, where -1 would ask for more
    // than four billion threads.
    if (count < 1) return CLIP_E_ARGUMENT;
    // Without a handle there is nowhere to store a message, so the exceptions are mapped to bare
    // statuses here instead of going through guarded.
    try {
        clip::setThreads(static_cast<unsigned>(count));
    } catch (const std::bad_alloc&) {
        return CLIP_E_NO_MEMORY;
    } catch (...) {
        return CLIP_E_INTERNAL;
    }
    return CLIP_OK;
}

int32_t clip_get_threads(void) { return static_cast<int32_t>(clip::threads()); }

// ---- PNG ----

clip_status clip_png_encode(const uint8_t* rgba, uint32_t width, uint32_t height, clip_buffer* out) {
    // No handle exists to name the null argument, so both pointers share one test. The length of
    // rgba is not passed either; the caller has to supply all the pixels that the two sides call
    // for.
    if (!rgba || !out) return CLIP_E_NULL;
    if (width == 0 || height == 0) return CLIP_E_ARGUMENT;
    clip_status status = CLIP_E_INTERNAL;
    try {
        std::vector<uint8_t> png;
        if (!clip::encodePng(rgba, width, height, png)) return CLIP_E_FAILED;
        // giveBytes needs an object with a message member to report to. This local one takes the
        // text and is dropped with it, while the status goes to the caller.
        struct Sink { std::string message; } sink;
        status = giveBytes(&sink, png.data(), png.size(), false, out);
    } catch (const std::bad_alloc&) {
        status = CLIP_E_NO_MEMORY;
    } catch (...) {
        status = CLIP_E_INTERNAL;
    }
    return status;
}

// ---- writers ----

clip_status clip_writer_new(clip_writer** out) {
    if (!out) return CLIP_E_NULL;
    *out = nullptr;
    // Works like clip_document_new: null on failure, and a handle with nothing loaded on success,
    // on which the editing calls answer "nothing loaded".
    clip_writer* writer = new (std::nothrow) clip_writer();
    if (!writer) return CLIP_E_NO_MEMORY;
    *out = writer;
    return CLIP_OK;
}

void clip_writer_free(clip_writer* writer) { delete writer; }

const char* clip_writer_error(const clip_writer* writer) { return writer ? writer->message.c_str() : "null writer"; }

clip_status clip_writer_load(clip_writer* writer, const char* path) {
    if (!writer) return CLIP_E_NULL;
    return guarded(writer, [&] {
        // As with documents, a null path leaves the loaded content alone, while any failure after
        // this point empties the writer.
        if (!path) return nullArgument(writer, "path");
        std::string why;
        if (const clip_status s = probeFile(path, why)) {
            writer->writer.clear();
            return fail(writer, s, why);
        }
        if (!writer->writer.load(path)) {
            // Saved before clear() so that the reason survives, then sorted by its prefix as in
            // loadFailed.
            std::string message = writer->writer.error;
            writer->writer.clear();
            if (message.rfind("out of memory", 0) == 0) return fail(writer, CLIP_E_NO_MEMORY, message);
            if (message.rfind("cannot read", 0) == 0) return fail(writer, CLIP_E_OPEN, message);
            return fail(writer, CLIP_E_FORMAT, message);
        }
        // This is the one case where CLIP_OK can come with a message, so a caller has to judge
        // success by the status and not by an empty text.
        writer->message = writer->writer.error;   // a warning of a successful load, or ""
        return CLIP_OK;
    });
}

clip_status clip_writer_save(clip_writer* writer, const char* path, uint64_t* bytes_written) {
    if (!writer) return CLIP_E_NULL;
    return guarded(writer, [&] {
        if (!path) return nullArgument(writer, "path");
        if (!writer->writer.db) return fail(writer, CLIP_E_FAILED, "nothing loaded");
        // The number of bytes written doubles as the result: 0 means that the save failed, and
        // bytes_written is then left unchanged.
        const uint64_t written = writer->writer.save(path);
        if (written == 0) return fail(writer, CLIP_E_FAILED, writer->writer.error);
        if (bytes_written) *bytes_written = written;
        return ok(writer);
    });
}

clip_status clip_writer_set_seed(clip_writer* writer, uint64_t seed) {
    if (!writer) return CLIP_E_NULL;
    // Needs no loaded file, so a seed can be set before or after clip_writer_load is called.
    writer->writer.setExternalIdSeed(seed);
    return ok(writer);
}

clip_status clip_writer_set_layer_attr(clip_writer* writer, int64_t main_id, const char* name, int64_t opacity,
                                       int64_t visible, int64_t composite, int64_t clipping) {
    if (!writer) return CLIP_E_NULL;
    return guarded(writer, [&] {
        if (!writer->writer.db) return fail(writer, CLIP_E_FAILED, "nothing loaded");
        clip::ClipWriter::LayerAttr attr;
        // The name is passed on without a null test, and so are the numbers. What counts as a
        // valid value is decided in setLayerAttr, whose error text becomes the message.
        attr.name = name;
        attr.opacity = opacity;
        attr.visible = visible;
        attr.composite = composite;
        attr.clipping = clipping;
        if (!writer->writer.setLayerAttr(main_id, attr)) return fail(writer, CLIP_E_FAILED, writer->writer.error);
        return ok(writer);
    });
}

clip_status clip_writer_set_layer_folder(clip_writer* writer, int64_t main_id, int64_t folder) {
    if (!writer) return CLIP_E_NULL;
    return guarded(writer, [&] {
        // Sets just the folder and leaves the other attributes at the defaults of LayerAttr, while
        // clip_writer_set_layer_attr does the reverse and leaves the folder at its default.
        clip::ClipWriter::LayerAttr attr;
        attr.folder = folder;
        return writerOp(writer, [&] { return writer->writer.setLayerAttr(main_id, attr); });
    });
}

clip_status clip_writer_set_pixels(clip_writer* writer, int64_t main_id, const uint8_t* rgba, uint32_t width,
                                   uint32_t height) {
    if (!writer) return CLIP_E_NULL;
    return guarded(writer, [&] {
        // The pointer is tested before the writer's state, so a null rgba gives CLIP_E_NULL even
        // when nothing is loaded.
        if (!rgba) return nullArgument(writer, "rgba");
        if (!writer->writer.db) return fail(writer, CLIP_E_FAILED, "nothing loaded");
        if (!writer->writer.setPixels(main_id, rgba, width, height)) {
            return fail(writer, CLIP_E_FAILED, writer->writer.error);
        }
        return ok(writer);
    });
}

clip_status clip_writer_delete_layer(clip_writer* writer, int64_t main_id) {
    if (!writer) return CLIP_E_NULL;
    return guarded(writer, [&] {
        // Layers are named by their main_id here, not by the index that the document calls use.
        if (!writer->writer.db) return fail(writer, CLIP_E_FAILED, "nothing loaded");
        if (!writer->writer.deleteLayer(main_id)) return fail(writer, CLIP_E_FAILED, writer->writer.error);
        return ok(writer);
    });
}

clip_status clip_writer_add_layer(clip_writer* writer, int64_t copy_from, const char* name, const uint8_t* rgba,
                                  uint32_t width, uint32_t height, int64_t after, int64_t parent, int64_t* new_id) {
    if (!writer) return CLIP_E_NULL;
    return guarded(writer, [&] {
        if (!name) return nullArgument(writer, "name");
        int64_t id = 0;
        // The new id leaves the inner function through the captured variable, since writerOp wants
        // a plain true or false. An id of 0 means failure, so 0 can never be reported as a new
        // layer.
        const clip_status s = writerOp(writer, [&] {
            id = writer->writer.addLayer(copy_from, name, rgba, width, height, after, parent);
            return id != 0;
        });
        // Written on success alone, so the caller's variable keeps its value when the layer was
        // not added.
        if (s == CLIP_OK && new_id) *new_id = id;
        return s;
    });
}

clip_status clip_writer_move_layer(clip_writer* writer, int64_t main_id, int64_t parent, int64_t after) {
    if (!writer) return CLIP_E_NULL;
    // Both levels are needed: writerOp turns false results into a status, guarded does so for
    // exceptions.
    return guarded(writer, [&] { return writerOp(writer, [&] { return writer->writer.moveLayer(main_id, parent, after); }); });
}

clip_status clip_writer_set_canvas_preview(clip_writer* writer, const uint8_t* rgba, uint32_t width, uint32_t height) {
    if (!writer) return CLIP_E_NULL;
    return guarded(writer, [&] {
        if (!rgba) return nullArgument(writer, "rgba");
        // A zero side is refused as a bad argument before the loaded state is looked at, so it
        // gives CLIP_E_ARGUMENT even on an empty writer.
        if (width == 0 || height == 0) return fail(writer, CLIP_E_ARGUMENT, "the preview needs a non-zero size");
        return writerOp(writer, [&] { return writer->writer.setCanvasPreview(rgba, width, height); });
    });
}

clip_status clip_writer_resize_canvas(clip_writer* writer, uint32_t width, uint32_t height, double resolution) {
    if (!writer) return CLIP_E_NULL;
    return guarded(writer, [&] {
        if (width == 0 || height == 0) return fail(writer, CLIP_E_ARGUMENT, "the canvas needs a non-zero size");
        // Written as a negated comparison so that NaN is refused too: any comparison with NaN is
        // false, and `resolution < 0` would let it through.
        if (!(resolution >= 0)) return fail(writer, CLIP_E_ARGUMENT, "resolution must be 0 (kept) or positive");
        return writerOp(writer, [&] { return writer->writer.resizeCanvas(width, height, resolution); });
    });
}

clip_status clip_writer_set_compression_level(clip_writer* writer, int level) {
    if (!writer) return CLIP_E_NULL;
    // Checked here because the next step stores the number directly in a public field, with no
    // setter that could refuse it. Level 0 is refused as well.
    if (level < 1 || level > 9) return fail(writer, CLIP_E_ARGUMENT, "compression level must be 1 to 9");
    writer->writer.compression_level = level;
    return ok(writer);
}

// ---- validation ----

clip_status clip_validate(const char* path, clip_buffer* problems, size_t* count) {
    if (!path) return CLIP_E_NULL;
    try {
        std::string why;
        // Just a file that cannot be opened ends the call here. An empty one, for which probeFile
        // gives CLIP_E_FORMAT, goes on to the validation.
        if (probeFile(path, why) == CLIP_E_OPEN) return CLIP_E_OPEN;
        std::vector<std::string> list;
        clip::validate(path, list);
        if (problems) {
            std::string text;
            for (const std::string& line : list) text += line + "\n";
            // Plays the same part as in clip_png_encode: it receives a message that nobody can ask
            // for, as there is no handle.
            struct Sink { std::string message; } sink;
            if (const clip_status s = giveBytes(&sink, text.data(), text.size(), true, problems)) return s;
        }
        // Problems in the file do not make the call fail: the status is CLIP_OK once the
        // validation has run, and a count above 0 tells that something was found.
        if (count) *count = list.size();
        return CLIP_OK;
    } catch (const std::bad_alloc&) {
        return CLIP_E_NO_MEMORY;
    } catch (...) {
        return CLIP_E_INTERNAL;
    }
}

}  // extern "C"
