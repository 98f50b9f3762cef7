// Canvas edits of the writer: the stored preview (CanvasPreview), fitting one mipmap chain to a
// list of level sizes, and the canvas resize that runs it over every mipmap. A resize leaves the
// offscreens without pixels; the caller puts every layer's pixels back with setPixels.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

/* Run an UPDATE or DELETE whose parameters are all ids; skipped when it does not prepare. */
void execIds(sqlite3* db, const char* sql, std::initializer_list<int64_t> ids) {
    Stmt st(db, sql);
    if (!st.ok()) return;
    int param = 1;
    for (int64_t id : ids) sqlite3_bind_int64(st.p, param++, id);
    sqlite3_step(st.p);
}

/* Write `bytes` as the Attribute of offscreen `offscreenId`, and its CanvasId and LayerId when
** `withOwner`; skipped when the statement does not prepare. */
void writeAttribute(sqlite3* db, int64_t offscreenId, const std::vector<uint8_t>& bytes, bool withOwner,
                    int64_t canvasId, int64_t layerId) {
    Stmt st(db, withOwner ? "UPDATE Offscreen SET Attribute=?, CanvasId=?, LayerId=? WHERE MainId=?"
                          : "UPDATE Offscreen SET Attribute=? WHERE MainId=?");
    if (!st.ok()) return;
    sqlite3_bind_blob64(st.p, 1, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (withOwner) {
        sqlite3_bind_int64(st.p, 2, canvasId);
        sqlite3_bind_int64(st.p, 3, layerId);
        sqlite3_bind_int64(st.p, 4, offscreenId);
    } else {
        sqlite3_bind_int64(st.p, 2, offscreenId);
    }
    sqlite3_step(st.p);
}

/* Every identifier named by Offscreen.BlockData: the chunks that hold pixel blocks. */
std::unordered_set<std::string> pixelChunkIds(sqlite3* db) {
    std::unordered_set<std::string> ids;
    Stmt st(db, "SELECT BlockData FROM Offscreen");
    if (!st.ok()) return ids;
    while (sqlite3_step(st.p) == SQLITE_ROW) {
        const void* bytes = sqlite3_column_blob(st.p, 0);
        const int n = sqlite3_column_bytes(st.p, 0);
        if (bytes && n > 0) ids.emplace(static_cast<const char*>(bytes), size_t(n));
    }
    return ids;
}

// Surface placement columns of Layer; a resized surface starts at the canvas origin.
constexpr const char* kOffsetColumns[] = {
    "LayerOffsetX",       "LayerOffsetY",          "LayerRenderOffscrOffsetX", "LayerRenderOffscrOffsetY",
    "LayerMaskOffsetX",   "LayerMaskOffsetY",      "LayerMaskOffscrOffsetX",   "LayerMaskOffscrOffsetY",
};

}  // namespace

bool ClipWriter::setCanvasPreview(const uint8_t* rgba, uint32_t width, uint32_t height) {
    std::vector<uint8_t> png;
    if (!encodePng(rgba, width, height, png)) return fail("encodePng failed");

    const int64_t canvasId = queryInt(db, "SELECT MainId FROM Canvas", -1);

    // the first preview row, if any, is updated; otherwise row 1 is inserted
    bool havePreview = false;
    int64_t previewId = 0;
    {
        Stmt st(db, "SELECT MainId FROM CanvasPreview");
        if (st.ok() && sqlite3_step(st.p) == SQLITE_ROW) {
            havePreview = true;
            previewId = sqlite3_column_int64(st.p, 0);
        }
    }

    if (havePreview) {
        Stmt upd(db, "UPDATE CanvasPreview SET ImageType=1, ImageWidth=?, ImageHeight=?, ImageData=? WHERE MainId=?");
        if (!upd.ok()) return false;
        sqlite3_bind_int64(upd.p, 1, int64_t(width));
        sqlite3_bind_int64(upd.p, 2, int64_t(height));
        sqlite3_bind_blob64(upd.p, 3, png.data(), png.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(upd.p, 4, previewId);
        return sqlite3_step(upd.p) == SQLITE_DONE;
    }
    Stmt ins(db,
             "INSERT INTO CanvasPreview (MainId, CanvasId, ImageType, ImageWidth, ImageHeight, ImageData) "
             "VALUES (1, ?, 1, ?, ?, ?)");
    if (!ins.ok()) return false;
    sqlite3_bind_int64(ins.p, 1, canvasId);
    sqlite3_bind_int64(ins.p, 2, int64_t(width));
    sqlite3_bind_int64(ins.p, 3, int64_t(height));
    sqlite3_bind_blob64(ins.p, 4, png.data(), png.size(), SQLITE_TRANSIENT);
    return sqlite3_step(ins.p) == SQLITE_DONE;
}

bool ClipWriter::retargetChain(int64_t canvasId, int64_t mipmapId,
                               const std::vector<std::pair<uint32_t, uint32_t>>& levels) {
    const size_t count = levels.size();

    // first level; a mipmap without levels is left alone
    int64_t info = 0;
    {
        Stmt st(db, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?");
        if (!st.ok()) return true;
        if (mipmapId >= 0) sqlite3_bind_int64(st.p, 1, mipmapId);
        if (sqlite3_step(st.p) != SQLITE_ROW) return true;
        info = sqlite3_column_int64(st.p, 0);
    }
    if (info == 0) return true;

    // Walk the chain. A level met a second time ends it: the levels before it become the whole
    // chain, and step "link" below gives the last of them NextIndex 0, which breaks the loop.
    std::vector<int64_t> infos;
    std::vector<int64_t> offs;
    {
        std::unordered_set<int64_t> visited;
        while (info != 0 && visited.insert(info).second) {
            infos.push_back(info);
            offs.push_back(queryInt(db, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", info));
            info = queryInt(db, "SELECT NextIndex FROM MipmapInfo WHERE MainId=?", info);
        }
    }
    const int64_t layerId = queryInt(db, "SELECT LayerId FROM MipmapInfo WHERE MainId=?", infos[0]);

    // shrink: the dropped offscreen's chunk stays in externals (resizeCanvas drops it)
    while (infos.size() > count) {
        execIds(db, "DELETE FROM MipmapInfo WHERE MainId=?", {infos.back()});
        execIds(db, "DELETE FROM Offscreen WHERE MainId=?", {offs.back()});
        infos.pop_back();
        offs.pop_back();
    }

    // grow: each new level is cloned from the last one, with a fresh identifier and no chunk
    while (infos.size() < count) {
        const int64_t newOff = nextId("Offscreen");
        const int64_t newInfo = nextId("MipmapInfo");
        if (!copyRow("Offscreen", "MainId", offs.back(), {{"BlockData", newExternalId()}}, {}, {{"MainId", newOff}}, {}))
            return false;
        if (!copyRow("MipmapInfo", "MainId", infos.back(), {}, {},
                     {{"MainId", newInfo}, {"Offscreen", newOff}, {"NextIndex", 0}}, {}))
            return false;
        infos.push_back(newInfo);
        offs.push_back(newOff);
    }

    // link, scale and size every level
    for (size_t i = 0; i < count; ++i) {
        {
            Stmt st(db, "UPDATE MipmapInfo SET ThisScale=?, NextIndex=?, CanvasId=?, LayerId=? WHERE MainId=?");
            if (st.ok()) {
                sqlite3_bind_double(st.p, 1, 100.0 / std::pow(2.0, double(i)));
                sqlite3_bind_int64(st.p, 2, i + 1 < count ? infos[i + 1] : 0);
                sqlite3_bind_int64(st.p, 3, canvasId);
                sqlite3_bind_int64(st.p, 4, layerId);
                sqlite3_bind_int64(st.p, 5, infos[i]);
                sqlite3_step(st.p);
            }
        }
        const std::string attr = queryBlob(db, "SELECT Attribute FROM Offscreen WHERE MainId=?", offs[i]);
        if (attr.empty()) continue;   // an offscreen without attribute keeps its row
        std::vector<uint8_t> out;
        if (attr.size() > size_t(INT32_MAX) ||
            !retargetAttribute(reinterpret_cast<const uint8_t*>(attr.data()), int32_t(attr.size()), levels[i].first,
                               levels[i].second, nullptr, out))
            return fail("retargetAttribute failed");
        writeAttribute(db, offs[i], out, true, canvasId, layerId);
    }

    // the count the application relies on: exactly the chain's length
    {
        Stmt st(db, "UPDATE Mipmap SET BaseMipmapInfo=?, MipmapCount=?, CanvasId=?, LayerId=? WHERE MainId=?");
        if (st.ok()) {
            sqlite3_bind_int64(st.p, 1, count > 0 ? infos[0] : 0);
            sqlite3_bind_int64(st.p, 2, int64_t(count));
            sqlite3_bind_int64(st.p, 3, canvasId);
            sqlite3_bind_int64(st.p, 4, layerId);
            sqlite3_bind_int64(st.p, 5, mipmapId);
            sqlite3_step(st.p);
        }
    }
    return true;
}

bool ClipWriter::resizeCanvas(uint32_t width, uint32_t height, double resolution) {
    const int64_t canvasId = queryInt(db, "SELECT MainId FROM Canvas", -1);
    const std::vector<std::pair<uint32_t, uint32_t>> levels = mipLevels(width, height);

    // The chunks to drop are those named by Offscreen.BlockData, collected before the chains
    // change so that the offscreens of dropped levels are included. Other external chunks (vector
    // strokes and the rest listed in ExternalTableAndColumnName) cannot be rebuilt by any edit and
    // are kept with their ExternalChunk rows.
    const std::unordered_set<std::string> pixelChunks = pixelChunkIds(db);

    // canvas row: size in pixels, stored as REAL
    {
        Stmt st(db, "UPDATE Canvas SET CanvasWidth=?, CanvasHeight=?, CanvasUnit=0 WHERE MainId=?");
        if (st.ok()) {
            sqlite3_bind_double(st.p, 1, double(width));
            sqlite3_bind_double(st.p, 2, double(height));
            sqlite3_bind_int64(st.p, 3, canvasId);
            sqlite3_step(st.p);
        }
    }
    if (resolution > 0) {
        Stmt st(db, "UPDATE Canvas SET CanvasResolution=? WHERE MainId=?");
        if (st.ok()) {
            sqlite3_bind_double(st.p, 1, resolution);
            sqlite3_bind_int64(st.p, 2, canvasId);
            sqlite3_step(st.p);
        }
    }

    // every mipmap, render and mask alike
    std::vector<int64_t> mipmaps;
    {
        Stmt st(db, "SELECT MainId FROM Mipmap");
        if (st.ok())
            while (sqlite3_step(st.p) == SQLITE_ROW) mipmaps.push_back(sqlite3_column_int64(st.p, 0));
    }
    for (int64_t id : mipmaps)
        if (!retargetChain(canvasId, id, levels)) return false;

    // thumbnails keep their size; only their block lists become empty
    std::vector<int64_t> thumbOffs;
    {
        Stmt st(db, "SELECT o.MainId FROM Offscreen o JOIN LayerThumbnail t ON t.ThumbnailOffscreen = o.MainId");
        if (st.ok())
            while (sqlite3_step(st.p) == SQLITE_ROW) thumbOffs.push_back(sqlite3_column_int64(st.p, 0));
    }
    for (int64_t off : thumbOffs) {
        const std::string bytes = queryBlob(db, "SELECT Attribute FROM Offscreen WHERE MainId=?", off);
        if (bytes.empty() || bytes.size() > size_t(INT32_MAX)) continue;
        const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
        OffscreenAttr attr;
        std::vector<uint8_t> out;
        // the size comes from the file: a surface larger than any the reader allocates
        // (kMaxSurfaceBytes) would ask for a block list of up to 2 GiB, so it is skipped too
        if (!parseAttribute(data, int32_t(bytes.size()), attr) ||
            (storage::surfaceBytes(attr.width, attr.height) == 0 && attr.width != 0 && attr.height != 0) ||
            !retargetAttribute(data, int32_t(bytes.size()), attr.width, attr.height, nullptr, out))
            continue;
        writeAttribute(db, off, out, false, 0, 0);
    }

    // Every surface is rebuilt from the canvas origin, so the placement offsets the reader adds
    // go to 0 wherever the file has those columns; pixels put back would otherwise be drawn shifted.
    {
        const std::vector<std::string> layerColumns = tableColumns(db, "Layer");
        std::string sets;
        for (const char* column : kOffsetColumns) {
            if (std::find(layerColumns.begin(), layerColumns.end(), column) == layerColumns.end()) continue;
            if (!sets.empty()) sets += ", ";
            sets += quoteIdent(column) + "=0";
        }
        if (!sets.empty()) {
            Stmt st(db, "UPDATE Layer SET " + sets);
            if (st.ok()) sqlite3_step(st.p);
        }
    }

    // drop the pixel chunks, keep every other chunk in its place
    externals.erase(std::remove_if(externals.begin(), externals.end(),
                                   [&](const ExternalChunkEntry& e) { return pixelChunks.count(e.id) != 0; }),
                    externals.end());
    return true;
}

}  // namespace clip
