// The lazy reader of a .clip document: maps the file, walks its chunks, opens the embedded
// SQLite database over the mapped bytes and builds the layer tree at load; pixels are decoded
// block by block only when a layer, a region, the composite or a check asks for them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clip/types.h"

struct sqlite3;

namespace clip {

struct CheckFinding;   // clip/layer_details.h

/// The reader's view of a document's bytes: one contiguous range.
class Source {
public:
    virtual ~Source() = default;
    virtual int64_t size() const = 0;
    /* Copy `length` bytes from `offset` when [offset, offset + length) lies inside the source and
    ** return `length`; otherwise copy nothing and return 0. */
    virtual int64_t read(int64_t offset, uint8_t* destination, int64_t length) const = 0;
    virtual const uint8_t* data() const = 0;
};

/// A non-owning view of a memory range.
class MemorySource final : public Source {
public:
    MemorySource(const uint8_t* data, int64_t length) : data_(data), length_(length) {}
    int64_t size() const override { return length_; }
    int64_t read(int64_t offset, uint8_t* destination, int64_t length) const override;
    const uint8_t* data() const override { return data_; }
private:
    const uint8_t* data_;
    int64_t length_;
};

/// A buffer the source owns (a copy of the caller's bytes), released with the source.
class OwnedSource final : public Source {
public:
    explicit OwnedSource(std::vector<uint8_t>&& bytes) : bytes_(std::move(bytes)) {}
    int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
    int64_t read(int64_t offset, uint8_t* destination, int64_t length) const override;
    const uint8_t* data() const override { return bytes_.data(); }
private:
    std::vector<uint8_t> bytes_;
};

/* What a partial composite draws. The default draws what mergedImage draws. Layers are named by
** Layer.MainId; ids that name no layer are ignored. A layer comp is a set of visibility and
** opacity overrides and is passed as such. */
struct CompositeOptions {
    int64_t root = 0;                      ///< 0: the canvas root folder; else one layer or folder drawn alone (shown)
    bool use_window = false;               ///< false: the whole canvas
    Rect window;                           ///< canvas rectangle of the result; blocks outside it are not decoded
    bool use_layers = false;               ///< false: every layer takes part
    std::set<int64_t> layers;              ///< the layers that take part, with everything inside a named folder;
                                           ///< folders holding one stay as containers, the rest are hidden
    std::map<int64_t, bool> visible;       ///< visibility overrides
    std::map<int64_t, int64_t> opacity;    ///< opacity overrides on the stored 0..256 scale
    bool use_background = false;
    uint8_t background[4] = {0, 0, 0, 0};  ///< R, G, B, A drawn under the result
};

/// A whole file mapped read-only. Unmaps and closes on destruction.
struct MappedFile {
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const uint8_t* base = nullptr;  ///< address of the mapping, null when none
    size_t length = 0;              ///< bytes mapped
    int fd = -1;                    ///< descriptor, -1 when none
};

class ClipFile {
public:
    ClipFile() = default;
    ~ClipFile() { clear(); }
    ClipFile(const ClipFile&) = delete;
    ClipFile& operator=(const ClipFile&) = delete;

    // ---- load (container walk, database, layer tree) ----

    /* Load a document from a file path: clear, map the whole file read-only, walk the chunks and
    ** open the database. False with `error` set on failure; a failed load keeps what it built
    ** until the next clear(). */
    bool load(const char* path);
    /* The same over a caller's buffer, which is not copied and must outlive the load. */
    bool loadFromMemory(const uint8_t* data, int64_t size);
    /* The same over bytes the document takes over (the source owns them until the next clear). */
    bool loadOwned(std::vector<uint8_t>&& bytes);
    /* Close the database, release the source, then the mapping; empty every table; keep `error`. */
    void clear();
    bool parse();    // chunk walk over `source`, then openDb()
    bool openDb();   // database stage: canvas row, pixel size, layer table and tree

    bool hasColumn(const char* table, const char* column) const;
    bool layerHasText(int64_t mainId) const;
    int32_t layerIndex(int64_t mainId) const;   // -1 when absent

    // ---- offscreen look-ups (fill attr_cache) ----
    const OffscreenAttr* attribute(int64_t offscreenId);
    bool hasPixels(int64_t offscreenId);
    int64_t topOffscreen(int64_t mainId, bool mask);
    int64_t objectOffscreen(int64_t mainId);
    Rect computeBounds(const LayerInfo& layer);
    bool textOrigin(int64_t mainId, uint32_t width, uint32_t height, int32_t& x, int32_t& y) const;

    // ---- blocks and offscreens ----
    /* Decode block `index` of an offscreen. False when anything about the block is missing or
    ** malformed; never reads outside the source. */
    bool readBlock(int64_t offscreenId, uint32_t index, Block& block);
    bool readOffscreen(int64_t offscreenId, std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height);
    bool readOffscreen(int64_t offscreenId, Image& image);
    /* Pixels of the surface inside `rect` (surface coordinates); only overlapping blocks decode. */
    bool readOffscreenRegion(int64_t offscreenId, Rect rect, Image& image);

    // ---- layer images ----
    /* The layer's source pixels, uncropped (render offscreen, object offscreen, or the thumbnail
    ** cell fallback). OUT: `x`, `y` where the image's top-left pixel sits on the canvas. */
    bool layerPixels(const LayerInfo& layer, Image& out, int32_t& x, int32_t& y);
    bool layerPixels(const LayerInfo& layer, Image& out);
    /* The layer's mask surface when it has one with pixel data. OUT: its position on the canvas. */
    bool layerMask(const LayerInfo& layer, Image& out, int32_t& x, int32_t& y);
    bool layerImage(int32_t index, ImageMode mode, Image& out);
    bool layerRegion(int32_t index, Rect rect, ImageMode mode, Image& out);

    // ---- compositing ----
    bool mergedImage(Image& out);
    /* The same with each layer's visibility taken from `visible` (one entry per index of
    ** `layers`, non-zero = drawn) instead of its row; null means the rows. A vector of another
    ** length is ignored (the rows decide). */
    bool mergedImage(Image& out, const std::vector<uint8_t>* visible);
    bool compositeInto(int64_t folderId, Image& target);
    /* A composite of what `options` selects, `out` the size of its window (the canvas by default).
    ** False, `out` empty, for an empty or oversized window or an unknown root; `error` untouched. */
    bool composite(const CompositeOptions& options, Image& out);
    void applyFilter(Image& image, const uint8_t* blob, int32_t size) const;

    // ---- stored preview and checks ----
    bool previewPng(std::vector<uint8_t>& png, int32_t& width, int32_t& height) const;
    /* Decode every block of every offscreen and report anomalies (one line each, then a summary
    ** line). False when an anomaly was found or the check cannot start (report untouched then). */
    bool checkAll(std::string* report);
    /* The same, also handing each anomaly over as a record (in report order) when `findings` is
    ** not null. */
    bool checkAll(std::string* report, std::vector<CheckFinding>* findings);

    // ---- state: members in declaration order; the mapping outlives the source, which outlives
    //      db, which reads the mapped bytes in place ----
    std::unique_ptr<MappedFile> mapping;
    std::unique_ptr<Source> source;
    sqlite3* db = nullptr;
    int64_t sqlite_offset = 0;
    int64_t sqlite_size = 0;
    std::map<std::string, int64_t> externals;   ///< external id -> file offset of its CHNKExta tag
    std::vector<LayerInfo> layers;              ///< flat, bottom to top, folder after its contents
    std::map<int64_t, int32_t> index_by_id;     ///< Layer.MainId -> index in layers
    int64_t canvas_width = 0;                   ///< Canvas.CanvasWidth as stored (canvas unit)
    int64_t canvas_height = 0;
    int64_t root_folder = 0;                    ///< Canvas.CanvasRootFolder
    uint64_t pixel_width = 0;                   ///< canvas width in pixels
    uint64_t pixel_height = 0;
    double resolution = 72.0;
    std::vector<int32_t> roots;                 ///< indices of the root folder's children
    bool has_text_column = false;
    std::map<int64_t, OffscreenAttr> attr_cache;
    std::set<int64_t> attr_missing;             ///< offscreens whose row or attribute is unusable
    /// Look-up results of the read-only database, filled on first use: every layer read asks
    /// them again, and a prepared statement per ask costs more than the read of a small layer.
    mutable std::map<std::string, std::vector<std::string>> column_cache;   ///< table -> columns
    std::map<std::pair<int64_t, bool>, int64_t> top_cache;                  ///< (layer, mask) -> offscreen
    std::map<int64_t, int64_t> object_cache;                                ///< layer -> object offscreen
    /// A LayerThumbnail row as the thumbnail fallback reads it.
    struct ThumbnailCell {
        bool located = false;   ///< the row exists and names a current cell
        int64_t offscreen = 0;  ///< ThumbnailOffscreen
        uint32_t cell_x = 0;    ///< left of the current cell: 0 or 256
        bool fit = true;        ///< ThumbnailFixMode other than 0
    };
    std::map<int64_t, ThumbnailCell> thumbnail_cache;                       ///< LayerThumbnail.MainId -> row
    std::string error;                          ///< message of the last failed load

    /// Blocks that reads met and could not decode, in the order met (the first kMaxDamaged;
    /// `damage_count` counts them all). Reads are const on the document, hence mutable.
    static constexpr size_t kMaxDamaged = 4096;
    mutable std::vector<DamagedBlock> damaged;
    mutable uint64_t damage_count = 0;
    /// Also called from parallelFor's workers decoding one read's block rows, hence the lock.
    void noteDamage(int64_t offscreen, uint32_t block, uint8_t reason) const {
        std::lock_guard<std::mutex> hold(damage_lock);
        if (damaged.size() < kMaxDamaged) damaged.push_back(DamagedBlock{offscreen, block, reason});
        ++damage_count;
    }
    mutable std::mutex damage_lock;

    /// Incremented by every load and clear, so views can tell a reloaded document apart.
    uint64_t generation = 0;

    /// Held by the Python binding for the whole of each call on this document, so calls from
    /// several threads run one at a time (the core itself takes no lock: one thread per
    /// document at a time, while its work may spread over parallelFor's workers).
    std::mutex call_lock;

private:
    bool fail(std::string message) { error = std::move(message); return false; }
};

}  // namespace clip
