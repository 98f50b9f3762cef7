// The lazy reader of a .clip document: opens the file, walks its chunks, opens a copy of the embedded
// SQLite database and builds the layer tree at load; pixels are read and decoded
// block by block only when a layer, a region, the composite or a check asks for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "clip/types.h"

struct sqlite3;

namespace clip {

struct CheckFinding;   // clip/layer_details.h

/// Default of memoryBudget(): 4 GiB.
constexpr uint64_t kDefaultMemoryBudget = uint64_t(4) << 30;

/* Bytes of scratch memory one operation may hold at once for the canvas-size buffers it needs (the
** composite and the buffers of its isolated folders and clipping groups; an export's merged image,
** layer windows and masks). Work that would go past it throws BudgetExceeded before the allocation
** that would. Process-wide; safe from any thread. */
uint64_t memoryBudget();
/* Set the budget; 0 restores kDefaultMemoryBudget. */
void setMemoryBudget(uint64_t bytes);

/// Thrown when an operation's work would exceed memoryBudget(); nothing past the budget has been
/// allocated, and everything the operation allocated is released as the exception leaves it.
class BudgetExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/* Throw BudgetExceeded when `held` bytes already held plus `need` more pass memoryBudget(). The
** message names the operation ("the composite"), the figures, what the bytes are for ("the
** canvas") and the budget: "<operation> needs more memory than the budget allows: <need> bytes for
** <item>, budget <b> bytes (raise it with set_memory_budget)", with "<held> bytes held and <need>
** more needed for <item>" when `held` is not 0. */
void requireBudget(const char* operation, uint64_t held, uint64_t need, const char* item);

/// Message of a read that failed because the loaded file changed on disk.
constexpr const char* kChangedOnDisk = "the file changed on disk since it was loaded";

/// The reader's view of a document's bytes. Every read is a bounded copy: nothing outside the
/// reader holds a pointer into the file, so a file that changes or shrinks after the load can
/// make a read fail, never fault.
class Source {
public:
    virtual ~Source() = default;
    virtual int64_t size() const = 0;
    /* Copy `length` bytes from `offset` when [offset, offset + length) lies inside the source and
    ** return `length`; otherwise copy nothing and return 0. A file source also returns 0 when the
    ** file no longer holds those bytes, and from then on reports itself changed. Safe to call
    ** from several threads at once. */
    virtual int64_t read(int64_t offset, uint8_t* destination, int64_t length) const = 0;
    /* The bytes in place when the source is one contiguous range in memory, else null (a file):
    ** code that reads the document's bytes uses read(), which works for both. */
    virtual const uint8_t* inMemory() const = 0;
    /* True when the bytes may no longer be the ones the document was loaded from: a read came up
    ** short, or the file's size or modification time differ from the load's. */
    virtual bool changed() const { return false; }
};

/// A non-owning view of a memory range.
class MemorySource final : public Source {
public:
    MemorySource(const uint8_t* data, int64_t length) : data_(data), length_(length) {}
    int64_t size() const override { return length_; }
    int64_t read(int64_t offset, uint8_t* destination, int64_t length) const override;
    const uint8_t* inMemory() const override { return data_; }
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
    const uint8_t* inMemory() const override { return bytes_.data(); }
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

/// A file read with positioned reads (pread) through a descriptor held open from the load on:
/// a file removed or renamed over keeps its bytes for the reader, a file truncated or rewritten in
/// place is noticed (short read, size or modification time differ) instead of faulting the way a
/// mapping would. Closes the descriptor on destruction.
class FileSource final : public Source {
public:
    /* Open `path` read-only; anything but a non-empty regular file fails. */
    static std::unique_ptr<FileSource> open(const char* path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    int64_t size() const override { return size_; }
    int64_t read(int64_t offset, uint8_t* destination, int64_t length) const override;
    const uint8_t* inMemory() const override { return nullptr; }
    bool changed() const override;
private:
    FileSource() = default;
    int fd_ = -1;
    int64_t size_ = 0;
    int64_t mtime_sec_ = 0;
    int64_t mtime_nsec_ = 0;
    mutable std::atomic<bool> short_read_{false};
};

class ClipFile {
public:
    ClipFile() = default;
    ~ClipFile() { clear(); }
    ClipFile(const ClipFile&) = delete;
    ClipFile& operator=(const ClipFile&) = delete;

    // ---- load (container walk, database, layer tree) ----

    /* Load a document from a file path: clear, open the file for positioned reads, walk the chunks
    ** and open a private copy of the database. False with `error` set on failure; a failed load
    ** keeps what it built until the next clear(). */
    bool load(const char* path);
    /* The same over a caller's buffer. The database is copied; the pixel blocks are read from the
    ** buffer, which must stay alive and unchanged until the next load, clear or destruction. */
    bool loadFromMemory(const uint8_t* data, int64_t size);
    /* The same over bytes the document takes over (the source owns them until the next clear). */
    bool loadOwned(std::vector<uint8_t>&& bytes);
    /* Close the database, release the source; empty every table; keep `error`. */
    void clear();
    bool parse();    // chunk walk over `source`, then openDb()
    bool openDb();   // database stage: canvas row, pixel size, layer table and tree

    /* True when the file a document was loaded from no longer holds the bytes it was loaded from
    ** (truncated, rewritten in place): the pixel reads then fail and callers report
    ** kChangedOnDisk. False for a document loaded from memory, and for a file removed or renamed
    ** over, whose bytes the open descriptor keeps. */
    bool changedOnDisk() const { return source && source->changed(); }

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
    /* The whole canvas composited. Throws BudgetExceeded when the composite and the buffers its
    ** folders and clipping groups need would hold more than memoryBudget(). */
    bool mergedImage(Image& out);
    /* The same with each layer's visibility taken from `visible` (one entry per index of
    ** `layers`, non-zero = drawn) instead of its row; null means the rows. A vector of another
    ** length is ignored (the rows decide). */
    bool mergedImage(Image& out, const std::vector<uint8_t>* visible);
    bool compositeInto(int64_t folderId, Image& target);
    /* A composite of what `options` selects, `out` the size of its window (the canvas by default).
    ** False, `out` empty, for an empty or oversized window, an unknown root or a file that changed on
    ** disk under it (changedOnDisk()); `error` untouched. */
    bool composite(const CompositeOptions& options, Image& out);
    void applyFilter(Image& image, const uint8_t* blob, int32_t size) const;

    // ---- stored preview and checks ----
    bool previewPng(std::vector<uint8_t>& png, int32_t& width, int32_t& height) const;
    /* Decode every block of every offscreen and report anomalies (one line each, then a summary
    ** line). False when an anomaly was found, or (report untouched then) when the check cannot
    ** start or the file changed on disk under it. */
    bool checkAll(std::string* report);
    /* The same, also handing each anomaly over as a record (in report order) when `findings` is
    ** not null. */
    bool checkAll(std::string* report, std::vector<CheckFinding>* findings);

    // ---- state: members in declaration order ----
    std::unique_ptr<Source> source;
    sqlite3* db = nullptr;
    int64_t sqlite_offset = 0;
    int64_t sqlite_size = 0;
    /// Where one external chunk lies, as the chunk walk found it.
    struct ExternalChunk {
        int64_t offset = 0;   ///< file offset of its CHNKExta tag
        uint64_t size = 0;    ///< N: bytes of data, which start 72 bytes after the tag
    };
    std::map<std::string, ExternalChunk> externals;   ///< external id -> its chunk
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
    std::map<int64_t, bool> effect_cache;                                   ///< layer -> has an enabled layer effect
    std::map<int64_t, bool> kind_cache;                                     ///< layer -> drawn from its parameters (isLayerKind)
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
