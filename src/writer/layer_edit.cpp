// Layer edits of the writer that keep the tree as it is: plain attributes of one Layer row, and
// the replacement of a layer's 100% pixels (new block payload under the offscreen's own external
// id, block sizes patched into its Attribute, the stale thumbnail dropped).
#include <cstring>
#include <string>

#include "clip/clip_writer.h"
#include "clip/format.h"
#include "writer/sql.h"

namespace clip {

namespace {

/// Blend-mode codes the compositor knows: 0 to 26, 30 (pass-through on a folder) and 36.
bool knownBlendCode(int64_t code) { return (code >= 0 && code <= 26) || code == 30 || code == 36; }

/// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool validUtf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        const unsigned c = *p;
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) { ++p; continue; }
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
        else return false;
        for (size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;   // also stops at the terminating NUL
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        p += n + 1;
    }
    return true;
}

}  // namespace

bool ClipWriter::setLayerAttr(int64_t layerId, const LayerAttr& attr) {
    // values the file cannot hold are refused before anything is written
    if (attr.opacity > 256) return fail("opacity must be 0..256, got " + std::to_string(attr.opacity));
    if (attr.composite >= 0 && !knownBlendCode(attr.composite))
        return fail("unknown blend mode code " + std::to_string(attr.composite));
    if (attr.name && !validUtf8(attr.name)) return fail("layer name is not valid UTF-8");

    // the layer must exist; a negative id is left unbound and so matches no row
    {
        Stmt st(db, "SELECT MainId FROM Layer WHERE MainId=?");
        if (!st.ok()) return fail("no such layer");
        if (layerId >= 0) sqlite3_bind_int64(st.p, 1, layerId);
        if (sqlite3_step(st.p) != SQLITE_ROW) return fail("no such layer");
    }

    // Column names come only from this table, written as quoted identifiers.
    const struct { const char* column; int64_t value; } numbers[] = {
        {"LayerOpacity", attr.opacity},   {"LayerVisibility", attr.visible}, {"LayerComposite", attr.composite},
        {"LayerClip", attr.clipping},     {"LayerFolder", attr.folder},
    };
    for (const auto& field : numbers) {
        if (field.value < 0) continue;  // negative: leave unchanged
        Stmt st(db, "UPDATE Layer SET " + quoteIdent(field.column) + "=? WHERE MainId=?");
        if (!st.ok()) return false;
        sqlite3_bind_int64(st.p, 1, field.value);
        sqlite3_bind_int64(st.p, 2, layerId);
        sqlite3_step(st.p);
    }
    if (attr.name) {
        Stmt st(db, "UPDATE Layer SET LayerName=? WHERE MainId=?");
        if (!st.ok()) return false;
        sqlite3_bind_text(st.p, 1, attr.name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st.p, 2, layerId);
        sqlite3_step(st.p);
    }
    return true;
}

bool ClipWriter::topOffscreenOf(int64_t layerId, int64_t& offscreenId, std::vector<uint8_t>& attrBytes,
                                OffscreenAttr& attr) {
    // Layer -> Mipmap -> first (100%) MipmapInfo -> Offscreen
    const int64_t mipmap = queryInt(db, "SELECT LayerRenderMipmap FROM Layer WHERE MainId=?", layerId);
    if (mipmap == 0) return fail("layer has no render mipmap");
    const int64_t base = queryInt(db, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", mipmap);
    offscreenId = queryInt(db, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", base);
    if (offscreenId == 0) return fail("no 100% mipmap level");

    // the Attribute blob of that offscreen (the id is bound even when negative)
    attrBytes.clear();
    {
        Stmt st(db, "SELECT Attribute FROM Offscreen WHERE MainId=?");
        if (st.ok()) {
            sqlite3_bind_int64(st.p, 1, offscreenId);
            if (sqlite3_step(st.p) == SQLITE_ROW) {
                const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(st.p, 0));
                const int n = sqlite3_column_bytes(st.p, 0);
                if (bytes && n > 0) attrBytes.assign(bytes, bytes + n);
            }
        }
    }
    if (attrBytes.empty()) return fail("offscreen has no Attribute");

    attr = OffscreenAttr();
    if (!parseAttribute(attrBytes.data(), static_cast<int32_t>(attrBytes.size()), attr)) {
        return fail("cannot parse Attribute");
    }
    return true;
}

bool ClipWriter::setPixels(int64_t layerId, const uint8_t* pixels, uint32_t width, uint32_t height) {
    int64_t offscreenId = 0;
    std::vector<uint8_t> attrBytes;
    OffscreenAttr attr;
    if (!topOffscreenOf(layerId, offscreenId, attrBytes, attr)) return false;
    if (attr.num_channels != 4) return fail("only RGBA planes supported");
    if (width != attr.width || height != attr.height) return fail("pixel size does not match the 100% mipmap");

    std::vector<uint8_t> payload;
    std::vector<uint32_t> blockSizes;
    if (!buildChunkPayload(pixels, width, height, attr, payload, blockSizes, compression_level)) {
        return fail("buildChunkPayload failed");
    }
    if (!patchBlockSizes(attrBytes, blockSizes)) return fail("patchBlockSizes failed");

    {
        Stmt st(db, "UPDATE Offscreen SET Attribute=? WHERE MainId=?");
        if (!st.ok()) return false;
        sqlite3_bind_blob64(st.p, 1, attrBytes.data(), attrBytes.size(), SQLITE_STATIC);
        sqlite3_bind_int64(st.p, 2, offscreenId);
        sqlite3_step(st.p);
    }

    // the payload goes under the identifier the offscreen names (BlockData, raw bytes)
    const std::string id = queryBlob(db, "SELECT BlockData FROM Offscreen WHERE MainId=?", offscreenId);
    if (id.empty()) return fail("offscreen has no BlockData id");
    replaceExternal(id, std::move(payload));

    dropThumbnail(layerId);
    return true;
}

bool ClipWriter::dropThumbnail(int64_t layerId) {
    const int64_t thumbnail = queryInt(db, "SELECT LayerRenderThumbnail FROM Layer WHERE MainId=?", layerId);
    if (thumbnail == 0) return false;

    // The thumbnail's chunk leaves the file; its Offscreen row and BlockData value stay.
    {
        Stmt st(db, "SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?");
        if (st.ok()) {
            if (thumbnail >= 0) sqlite3_bind_int64(st.p, 1, thumbnail);
            const int64_t offscreen = sqlite3_step(st.p) == SQLITE_ROW ? sqlite3_column_int64(st.p, 0) : 0;
            if (offscreen != 0) {
                const std::string id = queryBlob(db, "SELECT BlockData FROM Offscreen WHERE MainId=?", offscreen);
                if (!id.empty()) removeExternal(id);
            }
        }
    }

    // Ask the application to rebuild it: every "...NeedRefresh..." column of the row becomes 50.
    std::string sets;
    for (const std::string& column : tableColumns(db, "LayerThumbnail")) {
        if (column.find("NeedRefresh") == std::string::npos) continue;
        if (!sets.empty()) sets += ", ";
        sets += quoteIdent(column) + "=50";
    }
    if (sets.empty()) return true;
    Stmt st(db, "UPDATE LayerThumbnail SET " + sets + " WHERE MainId=?");
    if (!st.ok()) return false;
    sqlite3_bind_int64(st.p, 1, thumbnail);
    sqlite3_step(st.p);
    return true;
}

}  // namespace clip
