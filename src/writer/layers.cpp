// Adding and deleting layers. A new layer is a clone of a template layer together with its
// render mipmap chain, one offscreen per level and its thumbnail, linked into a folder's sibling
// chain; its 100% level gets the caller's pixels. Deleting removes a layer's rows, chains and
// chunks and unlinks it. Every chain walk keeps a visited set, so a looping chain ends.
#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <vector>

#include "clip/clip_writer.h"
#include "clip/format.h"
#include "storage/block_decode.h"
#include "writer/sql.h"

namespace clip {

namespace {

constexpr int64_t kLayerTypeMask = 2;   // Layer.LayerType bit 1: the layer has a mask

/* Run an UPDATE or DELETE whose parameters are all ids; skipped when it does not prepare. */
void execIds(sqlite3* db, const char* sql, std::initializer_list<int64_t> ids) {
    Stmt st(db, sql);
    if (!st.ok()) return;
    int param = 1;
    for (int64_t id : ids) sqlite3_bind_int64(st.p, param++, id);
    sqlite3_step(st.p);
}

/* Walk a folder's children from `first` along LayerNextIndex. OUT: `last`, the last layer of the
** chain (0 when `first` is 0), `loopAt`, the first id met a second time (0 when the chain ends
** with 0). The walk stops at that id, so `last` is then the last layer not yet visited. */
void walkSiblings(sqlite3* db, int64_t first, int64_t& last, int64_t& loopAt) {
    std::unordered_set<int64_t> visited;
    last = 0;
    loopAt = 0;
    for (int64_t id = first; id != 0;) {
        if (!visited.insert(id).second) {
            loopAt = id;
            return;
        }
        last = id;
        id = queryInt(db, "SELECT LayerNextIndex FROM Layer WHERE MainId=?", id);
    }
}

/* The columns of LayerThumbnail whose name contains NeedRefresh, in table order. */
std::vector<std::string> refreshColumns(sqlite3* db) {
    std::vector<std::string> kept;
    for (std::string& column : tableColumns(db, "LayerThumbnail"))
        if (column.find("NeedRefresh") != std::string::npos) kept.push_back(std::move(column));
    return kept;
}

}  // namespace

int64_t ClipWriter::addLayer(int64_t copyFrom, const std::string& name, const uint8_t* pixels, uint32_t width,
                             uint32_t height, int64_t after, int64_t parent) {
    auto failed = [this](std::string message) -> int64_t {
        fail(std::move(message));
        return 0;
    };

    // template
    const int64_t tmplMipmap = queryInt(db, "SELECT LayerRenderMipmap FROM Layer WHERE MainId=?", copyFrom);
    const int64_t tmplThumb = queryInt(db, "SELECT LayerRenderThumbnail FROM Layer WHERE MainId=?", copyFrom);
    if (tmplMipmap == 0) return failed("template layer not found");

    // context
    const int64_t canvasId = queryInt(db, "SELECT MainId FROM Canvas", -1);
    const int64_t root = queryInt(db, "SELECT CanvasRootFolder FROM Canvas", -1);
    const int64_t parentId = parent != 0 ? parent : root;

    // The template's level chain and, when appending, the parent's last child are read before
    // any id is handed out or row written: both only read rows this call does not change, and a
    // template that cannot be cloned or a looping sibling chain then leaves the document as it was.
    std::vector<int64_t> tmplInfos;
    std::vector<int64_t> tmplOffs;
    {
        std::unordered_set<int64_t> visited;
        int64_t info = queryInt(db, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", tmplMipmap);
        while (info != 0) {
            if (!visited.insert(info).second)
                return failed("template mipmap chain loops at #" + std::to_string(info));
            tmplInfos.push_back(info);
            tmplOffs.push_back(queryInt(db, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", info));
            info = queryInt(db, "SELECT NextIndex FROM MipmapInfo WHERE MainId=?", info);
        }
    }
    const size_t n = tmplInfos.size();
    if (n == 0) return failed("template has no mipmap levels");

    int64_t appendAfter = 0;   // 0: link as the parent's first child
    if (after < 0) {
        int64_t loopAt = 0;
        walkSiblings(db, queryInt(db, "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", parentId),
                     appendAfter, loopAt);
        if (loopAt != 0) return failed("layer chain loops at #" + std::to_string(loopAt));
    }

    // new ids, in the application's order
    const int64_t newLayer = nextId("Layer");
    const int64_t newMipmap = nextId("Mipmap");
    const int64_t newThumb = nextId("LayerThumbnail");
    std::vector<int64_t> newOffs(n);
    std::vector<int64_t> newInfos(n);
    for (size_t i = 0; i < n; ++i) {
        newOffs[i] = nextId("Offscreen");
        newInfos[i] = nextId("MipmapInfo");
    }

    // level rows: each level's offscreen names a fresh identifier
    for (size_t i = 0; i < n; ++i) {
        if (!copyRow("Offscreen", "MainId", tmplOffs[i], {{"BlockData", newExternalId()}}, {},
                     {{"MainId", newOffs[i]}, {"LayerId", newLayer}, {"CanvasId", canvasId}}, {}))
            return 0;
        if (!copyRow("MipmapInfo", "MainId", tmplInfos[i], {}, {},
                     {{"MainId", newInfos[i]},
                      {"LayerId", newLayer},
                      {"CanvasId", canvasId},
                      {"Offscreen", newOffs[i]},
                      {"NextIndex", i + 1 < n ? newInfos[i + 1] : 0}},
                     {}))
            return 0;
    }

    // mipmap row
    if (!copyRow("Mipmap", "MainId", tmplMipmap, {}, {},
                 {{"MainId", newMipmap},
                  {"LayerId", newLayer},
                  {"CanvasId", canvasId},
                  {"BaseMipmapInfo", newInfos[0]},
                  {"MipmapCount", int64_t(n)}},
                 {}))
        return 0;

    // thumbnail: a new offscreen without chunk, refresh columns at 50 so the application redraws it
    if (tmplThumb != 0) {
        const int64_t tmplThumbOff =
            queryInt(db, "SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?", tmplThumb);
        const int64_t newThumbOff = nextId("Offscreen");
        if (!copyRow("Offscreen", "MainId", tmplThumbOff, {{"BlockData", newExternalId()}}, {},
                     {{"MainId", newThumbOff}, {"LayerId", newLayer}, {"CanvasId", canvasId}}, {}))
            return 0;
        IntOverrides ints = {
            {"MainId", newThumb}, {"LayerId", newLayer}, {"CanvasId", canvasId}, {"ThumbnailOffscreen", newThumbOff}};
        for (std::string& column : refreshColumns(db)) ints.emplace_back(std::move(column), 50);
        if (!copyRow("LayerThumbnail", "MainId", tmplThumb, {}, {}, ints, {})) return 0;
    }

    // layer row: visible, no mask, no children; every other column is the template's
    IntOverrides layerInts = {{"MainId", newLayer},
                              {"CanvasId", canvasId},
                              {"LayerFirstChildIndex", 0},
                              {"LayerNextIndex", 0},
                              {"LayerRenderMipmap", newMipmap},
                              {"LayerRenderThumbnail", tmplThumb != 0 ? newThumb : 0},
                              {"LayerLayerMaskMipmap", 0},
                              {"LayerLayerMaskThumbnail", 0},
                              {"LayerSelect", 0},
                              {"LayerVisibility", 1}};
    // LayerType bit 1 says "has a mask"; the application sets it exactly when a mask mipmap
    // exists, so a clone without the mask must not keep it (a departure from copying the type).
    const int64_t tmplType = queryInt(db, "SELECT LayerType FROM Layer WHERE MainId=?", copyFrom);
    if (tmplType & kLayerTypeMask) layerInts.emplace_back("LayerType", tmplType & ~kLayerTypeMask);
    if (!copyRow("Layer", "MainId", copyFrom, {}, {{"LayerName", name}}, layerInts, {"LightTableInfo"})) return 0;

    // linking: after the given sibling, after the last child, or as the first child
    const int64_t prev = after > 0 ? after : appendAfter;
    if (prev == 0) {
        const int64_t oldFirst = queryInt(db, "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", parentId);
        execIds(db, "UPDATE Layer SET LayerFirstChildIndex=? WHERE MainId=?", {newLayer, parentId});
        execIds(db, "UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", {oldFirst, newLayer});
    } else {
        const int64_t next = queryInt(db, "SELECT LayerNextIndex FROM Layer WHERE MainId=?", prev);
        execIds(db, "UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", {newLayer, prev});
        execIds(db, "UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", {next, newLayer});
    }

    // pixels of the 100% level
    std::string attrText = queryBlob(db, "SELECT Attribute FROM Offscreen WHERE MainId=?", newOffs[0]);
    std::vector<uint8_t> attrBytes(attrText.begin(), attrText.end());
    OffscreenAttr attr;
    if (attrBytes.empty() || attrBytes.size() > size_t(INT32_MAX) ||
        !parseAttribute(attrBytes.data(), int32_t(attrBytes.size()), attr))
        return failed("cannot read new Attribute");

    std::vector<uint8_t> transparent;
    if (pixels == nullptr) {
        // the template's size comes from the file: a surface larger than the reader would
        // allocate (kMaxSurfaceBytes) is refused, the rest allocated under a guard
        const uint64_t count = uint64_t(attr.width) * attr.height;
        if (count > storage::kMaxSurfaceBytes / 4) return failed("buildChunkPayload failed");
        try {
            transparent.assign(size_t(count * 4), 0);
        } catch (const std::exception&) {
            return failed("buildChunkPayload failed");
        }
        pixels = transparent.data();
        width = attr.width;
        height = attr.height;
    }
    if (width != attr.width || height != attr.height) return failed("pixel size does not match the 100% mipmap");

    std::vector<uint8_t> payload;
    std::vector<uint32_t> blockSizes;
    if (!buildChunkPayload(pixels, width, height, attr, payload, blockSizes, compression_level) || !patchBlockSizes(attrBytes, blockSizes))
        return failed("buildChunkPayload failed");
    transparent = std::vector<uint8_t>();

    {
        Stmt upd(db, "UPDATE Offscreen SET Attribute=? WHERE MainId=?");
        if (upd.ok()) {
            sqlite3_bind_blob64(upd.p, 1, attrBytes.data(), attrBytes.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int64(upd.p, 2, newOffs[0]);
            sqlite3_step(upd.p);
        }
    }
    replaceExternal(queryBlob(db, "SELECT BlockData FROM Offscreen WHERE MainId=?", newOffs[0]), std::move(payload));
    return newLayer;
}

bool ClipWriter::deleteLayer(int64_t layerId) {
    // the layer's render mipmap and thumbnail; no row means no such layer
    int64_t mipmap = 0;
    {
        Stmt st(db, "SELECT LayerRenderMipmap FROM Layer WHERE MainId=?");
        if (!st.ok()) return fail("no such layer");
        if (layerId >= 0) sqlite3_bind_int64(st.p, 1, layerId);
        if (sqlite3_step(st.p) != SQLITE_ROW) return fail("no such layer");
        mipmap = sqlite3_column_int64(st.p, 0);
    }
    const int64_t thumb = queryInt(db, "SELECT LayerRenderThumbnail FROM Layer WHERE MainId=?", layerId);

    // levels of the render mipmap, each level's offscreen collected; a level met twice ends the walk
    std::vector<int64_t> offscreens;
    if (mipmap != 0) {
        Stmt base(db, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?");
        if (base.ok()) {
            if (mipmap >= 0) sqlite3_bind_int64(base.p, 1, mipmap);
            int64_t info = sqlite3_step(base.p) == SQLITE_ROW ? sqlite3_column_int64(base.p, 0) : 0;
            std::unordered_set<int64_t> visited;
            while (info != 0 && visited.insert(info).second) {
                offscreens.push_back(queryInt(db, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", info));
                const int64_t next = queryInt(db, "SELECT NextIndex FROM MipmapInfo WHERE MainId=?", info);
                execIds(db, "DELETE FROM MipmapInfo WHERE MainId=?", {info});
                info = next;
            }
        }
        execIds(db, "DELETE FROM Mipmap WHERE MainId=?", {mipmap});
    }

    // thumbnail
    if (thumb != 0) {
        const int64_t thumbOff = queryInt(db, "SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?", thumb);
        if (thumbOff != 0) offscreens.push_back(thumbOff);
        execIds(db, "DELETE FROM LayerThumbnail WHERE MainId=?", {thumb});
    }

    // offscreens and the chunks they name
    for (int64_t off : offscreens) {
        if (off == 0) continue;
        const std::string id = queryBlob(db, "SELECT BlockData FROM Offscreen WHERE MainId=?", off);
        if (!id.empty()) removeExternal(id);
        execIds(db, "DELETE FROM Offscreen WHERE MainId=?", {off});
    }

    // unlink: the previous sibling or the folder now skips the layer
    const int64_t next = queryInt(db, "SELECT LayerNextIndex FROM Layer WHERE MainId=?", layerId);
    execIds(db, "UPDATE Layer SET LayerNextIndex=? WHERE LayerNextIndex=?", {next, layerId});
    execIds(db, "UPDATE Layer SET LayerFirstChildIndex=? WHERE LayerFirstChildIndex=?", {next, layerId});
    execIds(db, "DELETE FROM Layer WHERE MainId=?", {layerId});

    // the current layer moves to the top of the root folder (the last layer not yet visited when
    // the root chain loops), or to the root folder itself when it has no children left
    const int64_t canvasId = queryInt(db, "SELECT MainId FROM Canvas", -1);
    const int64_t root = queryInt(db, "SELECT CanvasRootFolder FROM Canvas", -1);
    const int64_t current = queryInt(db, "SELECT CanvasCurrentLayer FROM Canvas", -1);
    if (current == layerId) {
        int64_t last = 0;
        int64_t loopAt = 0;
        walkSiblings(db, queryInt(db, "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", root), last, loopAt);
        execIds(db, "UPDATE Canvas SET CanvasCurrentLayer=? WHERE MainId=?", {last != 0 ? last : root, canvasId});
    }
    return true;
}

/* Move a layer (a folder with everything inside it) to another place in the tree: out of its
** sibling chain, into `parent`'s chain after `after` (negative: at the end, the top of the folder;
** 0: first, the bottom; positive: after that sibling). Every check runs before anything changes. */
bool ClipWriter::moveLayer(int64_t layerId, int64_t parent, int64_t after) {
    if (layerId <= 0 || queryInt(db, "SELECT MainId FROM Layer WHERE MainId=?", layerId) != layerId)
        return fail("no such layer");
    const int64_t root = queryInt(db, "SELECT CanvasRootFolder FROM Canvas", -1);
    const int64_t parentId = parent != 0 ? parent : root;
    if (parentId == layerId) return fail("a layer cannot be moved into itself");
    if (parentId <= 0 || queryInt(db, "SELECT MainId FROM Layer WHERE MainId=?", parentId) != parentId)
        return fail("no such folder");
    if (parentId != root && queryInt(db, "SELECT LayerFolder FROM Layer WHERE MainId=?", parentId) == 0)
        return fail("the target is not a folder");

    // the target folder must not lie inside the layer being moved (that would cut the subtree off)
    {
        std::unordered_set<int64_t> seen;
        std::vector<int64_t> stack{queryInt(db, "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", layerId)};
        while (!stack.empty()) {
            const int64_t id = stack.back();
            stack.pop_back();
            if (id == 0 || !seen.insert(id).second) continue;
            if (id == parentId) return fail("a folder cannot be moved into its own contents");
            stack.push_back(queryInt(db, "SELECT LayerNextIndex FROM Layer WHERE MainId=?", id));
            stack.push_back(queryInt(db, "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", id));
        }
    }
    // `after` must be another child of the target folder
    int64_t last = 0;
    int64_t loopAt = 0;
    walkSiblings(db, queryInt(db, "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", parentId), last, loopAt);
    if (loopAt != 0) return fail("layer chain loops at #" + std::to_string(loopAt));
    if (after > 0) {
        if (after == layerId) return fail("a layer cannot be placed after itself");
        bool found = false;
        for (int64_t id = queryInt(db, "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", parentId); id != 0;
             id = queryInt(db, "SELECT LayerNextIndex FROM Layer WHERE MainId=?", id))
            if (id == after) { found = true; break; }
        if (!found) return fail("the sibling to follow is not in the target folder");
    }

    // unlink: the previous sibling or the folder now skips the layer
    const int64_t next = queryInt(db, "SELECT LayerNextIndex FROM Layer WHERE MainId=?", layerId);
    execIds(db, "UPDATE Layer SET LayerNextIndex=? WHERE LayerNextIndex=?", {next, layerId});
    execIds(db, "UPDATE Layer SET LayerFirstChildIndex=? WHERE LayerFirstChildIndex=?", {next, layerId});
    execIds(db, "UPDATE Layer SET LayerNextIndex=0 WHERE MainId=?", {layerId});

    // link: after the given sibling, after the last child (found again: the unlink may have
    // removed the layer from this very chain), or as the first child
    int64_t prev = after;
    if (after < 0) {
        walkSiblings(db, queryInt(db, "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", parentId), last, loopAt);
        prev = last;
    }
    if (prev == 0) {
        const int64_t oldFirst = queryInt(db, "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", parentId);
        execIds(db, "UPDATE Layer SET LayerFirstChildIndex=? WHERE MainId=?", {layerId, parentId});
        execIds(db, "UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", {oldFirst, layerId});
    } else {
        const int64_t following = queryInt(db, "SELECT LayerNextIndex FROM Layer WHERE MainId=?", prev);
        execIds(db, "UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", {layerId, prev});
        execIds(db, "UPDATE Layer SET LayerNextIndex=? WHERE MainId=?", {following, layerId});
    }
    return true;
}

}  // namespace clip
