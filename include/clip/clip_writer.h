// The editable form of a .clip document: the whole file is read into memory, the database is
// deserialized into a writable in-memory SQLite database and every external chunk is held as
// bytes. Edits change the database and the chunk table; save writes a complete new file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clip/types.h"

struct sqlite3;

namespace clip {

/// One CHNKExta chunk held by the writer.
struct ExternalChunkEntry {
    std::string id;                 ///< 40 ASCII characters
    std::vector<uint8_t> data;      ///< the chunk's data bytes (block records and trailers)
};

class ClipWriter {
public:
    /// Optional layer attributes for setLayerAttr; negative numbers and a null name mean "leave".
    struct LayerAttr {
        const char* name = nullptr;
        int64_t opacity = -1;
        int64_t visible = -1;
        int64_t composite = -1;
        int64_t clipping = -1;
        int64_t folder = -1;
    };

    using BlobOverrides = std::vector<std::pair<std::string, std::string>>;
    using TextOverrides = std::vector<std::pair<std::string, std::string>>;
    using IntOverrides = std::vector<std::pair<std::string, int64_t>>;
    using NullColumns = std::vector<std::string>;

    ClipWriter() = default;
    ~ClipWriter();
    ClipWriter(const ClipWriter&) = delete;
    ClipWriter& operator=(const ClipWriter&) = delete;

    /* Close db and empty every table; keeps the id generator state and its seed. */
    void clear();
    /* Read the whole file, keep CHNKHead and every CHNKExta, deserialize the database writable.
    ** False with `error` set on failure; a size-field mismatch leaves a warning in `error`. */
    bool load(const char* path);
    /* Recompute chunk offsets, reconcile ExternalChunk rows, serialize and write the file through
    ** a temporary file in the same folder renamed over `path`. Returns the bytes written, 0 on
    ** failure (the target is then untouched). */
    uint64_t save(const char* path);

    // external chunk identities
    void setExternalIdSeed(uint64_t seed);
    std::string newExternalId();
    void replaceExternal(const std::string& id, std::vector<uint8_t>&& data);
    void removeExternal(const std::string& id);

    // row identifiers and cloning
    int64_t nextId(const char* table);
    bool copyRow(const char* table, const char* keyColumn, int64_t keyValue, const BlobOverrides& blobs,
                 const TextOverrides& texts, const IntOverrides& ints, const NullColumns& nulls);

    // layer attributes and pixels
    bool setLayerAttr(int64_t layerId, const LayerAttr& attr);
    bool topOffscreenOf(int64_t layerId, int64_t& offscreenId, std::vector<uint8_t>& attrBytes, OffscreenAttr& attr);
    bool setPixels(int64_t layerId, const uint8_t* pixels, uint32_t width, uint32_t height);
    bool dropThumbnail(int64_t layerId);

    // layer structure
    int64_t addLayer(int64_t copyFrom, const std::string& name, const uint8_t* pixels, uint32_t width,
                     uint32_t height, int64_t after, int64_t parent);
    bool deleteLayer(int64_t layerId);
    /* Move a layer (a folder with its contents) into `parent` (0: the root folder) after the
    ** sibling `after` (negative: at the end of the chain, the top; 0: first). False with `error`
    ** set, nothing changed, for an unknown layer or folder, a folder moved into itself or its
    ** contents, or an `after` that is not a child of `parent`. */
    bool moveLayer(int64_t layerId, int64_t parent, int64_t after);

    // canvas edits
    bool setCanvasPreview(const uint8_t* rgba, uint32_t width, uint32_t height);
    bool retargetChain(int64_t canvasId, int64_t mipmapId, const std::vector<std::pair<uint32_t, uint32_t>>& levels);
    bool resizeCanvas(uint32_t width, uint32_t height, double resolution);

    // state, in this order
    std::vector<uint8_t> head;                  ///< CHNKHead payload as loaded
    std::vector<ExternalChunkEntry> externals;  ///< one per CHNKExta, file order; new ones appended
    uint64_t header_size = 0;                   ///< container header's first-chunk offset as loaded
    uint64_t footer_size = 0;                   ///< CHNKFoot length field as loaded
    sqlite3* db = nullptr;
    uint64_t id_state = 0;
    bool id_seeded = false;
    std::string error;
    /// zlib level (1..9) of the block streams the edits write; the paint application itself
    /// writes level 1. Every level reads back to the same pixels.
    int compression_level = 9;

    /// Held by the Python binding for the whole of each call on this writer (see ClipFile).
    std::mutex call_lock;

private:
    bool fail(std::string message) { error = std::move(message); return false; }
};

/* Check the referential integrity of the file at `path` and list every problem found, in the
** order found. OUT: `problems` (cleared first). True exactly when the list is empty. Reads only. */
bool validate(const char* path, std::vector<std::string>& problems);

}  // namespace clip
