// The layer stage of a load: the Layer table read once, its linked tree (first child, next
// sibling) turned into the flat list `layers` (bottom to top, a folder after its contents) with
// parents, children and roots, the placement columns, and each layer's text flag and bounds.
#include <sqlite3.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clip/clip_file.h"
#include "reader/reader_internal.h"

namespace clip {

namespace reader {

namespace {

/// One Layer row as read at load: the record plus its two tree links (MainIds, 0 = none).
struct LayerRow {
    LayerInfo info;
    int64_t first_child = 0;
    int64_t next = 0;
};

using RowMap = std::map<int64_t, LayerRow>;

int32_t saturate32(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) sum = a < 0 ? std::numeric_limits<int64_t>::min()
                                                        : std::numeric_limits<int64_t>::max();
    if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(sum);
}

/* Placement and layer colour, from columns that older documents lack: one statement over the
** Layer table selecting each column that exists (0 in its place otherwise). Surfaces sit on the
** canvas at layer offset + offscreen offset (masks: + mask offset); the layer colour channels are the top bytes of
** 32-bit words. Rows not in `rows` are ignored. */
void readPlacement(ClipFile& doc, RowMap& rows) {
    static const char* const kColumns[] = {
        "LayerOffsetX",     "LayerOffsetY",          "LayerRenderOffscrOffsetX", "LayerRenderOffscrOffsetY",
        "LayerMaskOffsetX", "LayerMaskOffsetY",      "LayerMaskOffscrOffsetX",   "LayerMaskOffscrOffsetY",
        "DrawColorEnable",  "DrawColorMainRed",      "DrawColorMainGreen",       "DrawColorMainBlue",
    };
    constexpr int kCount = static_cast<int>(sizeof kColumns / sizeof kColumns[0]);

    std::string sql = "SELECT MainId";
    bool any = false;
    for (const char* column : kColumns) {
        const bool present = doc.hasColumn("Layer", column);
        any = any || present;
        sql += ", ";
        sql += present ? quoted(column) : std::string("0");
    }
    if (!any) return;
    sql += " FROM Layer";

    Statement st(doc.db, sql);
    if (!st.ok()) return;
    while (sqlite3_step(st.p) == SQLITE_ROW) {
        auto it = rows.find(sqlite3_column_int64(st.p, 0));
        if (it == rows.end()) continue;
        int64_t v[kCount];
        for (int i = 0; i < kCount; ++i) v[i] = sqlite3_column_int64(st.p, i + 1);
        LayerInfo& info = it->second.info;
        info.surface_x = saturate32(v[0], v[2]);
        info.surface_y = saturate32(v[1], v[3]);
        // the mask moves with the layer: its surface sits at layer offset + mask offset + mask
        // offscreen offset (a fill layer whose mask is placed only by its own offsets lands a
        // layer offset away from where the application draws it)
        info.mask_x = saturate32(v[0], int64_t(saturate32(v[4], v[6])));
        info.mask_y = saturate32(v[1], int64_t(saturate32(v[5], v[7])));
        info.draw_color_enable = v[8] == 1;
        for (int c = 0; c < 3; ++c) info.draw_color[c] = static_cast<uint8_t>((v[9 + c] >> 24) & 255);
    }
}

/// A folder being walked: its MainId, the children collected so far and the sibling to visit.
struct Frame {
    int64_t folder;
    std::vector<int32_t> kids;
    int64_t current;
};

/* Turn the links below the root folder into doc.layers, children before their folder, siblings
** in first-child-then-next order (bottom to top). Returns the root's direct children.
**
** Links come from the file and may loop: every MainId is entered at most once (the root folder
** included), and a link to a layer already entered ends its sibling chain exactly like a link
** to a missing row. The walk keeps its own stack, so deep nesting cannot exhaust the call stack. */
std::vector<int32_t> walkTree(ClipFile& doc, const RowMap& rows) {
    auto root = rows.find(doc.root_folder);
    if (root == rows.end()) return {};

    std::set<int64_t> entered{doc.root_folder};
    std::vector<Frame> stack;
    stack.push_back(Frame{doc.root_folder, {}, root->second.first_child});

    for (;;) {
        Frame& top = stack.back();
        auto row = top.current != 0 ? rows.find(top.current) : rows.end();
        if (row != rows.end() && entered.insert(top.current).second) {
            if (row->second.info.is_group) {
                // a folder: walk its contents first; it is appended when its chain ends
                stack.push_back(Frame{top.current, {}, row->second.first_child});
                continue;
            }
            const int32_t index = static_cast<int32_t>(doc.layers.size());
            doc.layers.push_back(row->second.info);
            doc.index_by_id[top.current] = index;
            top.kids.push_back(index);
            top.current = row->second.next;
            continue;
        }

        // this folder's chain has ended (0, a missing row, or a layer already entered)
        std::vector<int32_t> kids = std::move(top.kids);
        const int64_t folder = top.folder;
        stack.pop_back();
        if (stack.empty()) return kids;

        const LayerRow& folderRow = rows.find(folder)->second;
        const int32_t index = static_cast<int32_t>(doc.layers.size());
        doc.layers.push_back(folderRow.info);
        doc.index_by_id[folder] = index;
        for (int32_t k : kids) doc.layers[static_cast<size_t>(k)].parent_index = index;
        doc.layers[static_cast<size_t>(index)].children = std::move(kids);
        Frame& parent = stack.back();
        parent.kids.push_back(index);
        parent.current = folderRow.next;
    }
}

}  // namespace

bool buildLayerTree(ClipFile& doc) {
    RowMap rows;

    // the Layer table, read once; a second row with the same MainId replaces the first
    {
        Statement st(doc.db,
                     "SELECT MainId, LayerName, LayerType, LayerFolder, LayerVisibility, LayerOpacity, "
                     "LayerComposite, LayerClip, LayerFirstChildIndex, LayerNextIndex, LayerRenderMipmap, "
                     "LayerLayerMaskMipmap, LayerRenderThumbnail, LayerLayerMaskThumbnail FROM Layer");
        if (!st.ok()) {
            doc.error = std::string("Layer query failed: ") + sqlite3_errmsg(doc.db);
            return false;
        }
        while (sqlite3_step(st.p) == SQLITE_ROW) {
            LayerRow row;
            LayerInfo& info = row.info;
            info.main_id = sqlite3_column_int64(st.p, 0);
            if (sqlite3_column_type(st.p, 1) != SQLITE_NULL) {
                const unsigned char* text = sqlite3_column_text(st.p, 1);
                const int n = sqlite3_column_bytes(st.p, 1);
                if (text && n > 0) info.name.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
            }
            info.layer_type = sqlite3_column_int64(st.p, 2);
            info.layer_folder = sqlite3_column_int64(st.p, 3);
            info.visibility = sqlite3_column_int64(st.p, 4);
            info.opacity = sqlite3_column_int64(st.p, 5);
            info.composite = sqlite3_column_int64(st.p, 6);
            info.clip = sqlite3_column_int64(st.p, 7);
            row.first_child = sqlite3_column_int64(st.p, 8);
            row.next = sqlite3_column_int64(st.p, 9);
            info.render_mipmap = sqlite3_column_int64(st.p, 10);
            info.mask_mipmap = sqlite3_column_int64(st.p, 11);
            info.render_thumbnail = sqlite3_column_int64(st.p, 12);
            info.mask_thumbnail = sqlite3_column_int64(st.p, 13);
            info.is_group = (info.layer_folder & 1) != 0;
            info.is_filter = ((info.layer_type >> 12) & 1) != 0;
            info.has_mask = ((info.layer_type >> 1) & 1) != 0;
            rows[info.main_id] = std::move(row);
        }
    }
    readPlacement(doc, rows);

    doc.has_text_column = doc.hasColumn("Layer", "TextLayerString");
    doc.roots = walkTree(doc, rows);
    for (int32_t r : doc.roots) doc.layers[static_cast<size_t>(r)].parent_index = -1;

    // per layer, in list order: the text flag, then the bounds (computeBounds, with the object
    // offscreen candidates of all layers read in one pass the first time a layer needs them)
    ObjectCandidates candidates;
    bool haveCandidates = false;
    auto objectOf = [&](int64_t mainId) -> int64_t {
        if (!haveCandidates) {
            candidates = objectCandidates(doc.db);
            haveCandidates = true;
        }
        auto it = candidates.find(mainId);
        if (it == candidates.end()) return 0;
        for (int64_t offscreen : it->second)
            if (doc.hasPixels(offscreen)) return offscreen;
        return 0;
    };
    for (LayerInfo& layer : doc.layers) {
        layer.is_text = doc.has_text_column && doc.layerHasText(layer.main_id);
        layer.bounds = layerBounds(doc, layer, objectOf);
    }
    classifyLayers(doc);
    return true;
}

}  // namespace reader

bool ClipFile::hasColumn(const char* table, const char* column) const {
    auto cached = column_cache.find(table);
    if (cached == column_cache.end()) {
        std::vector<std::string> names;
        // the table name is inserted as given; callers pass fixed names
        reader::Statement st(db, std::string("PRAGMA table_info(") + table + ")");
        if (!st.ok()) return false;   // not remembered: the next ask tries again
        while (sqlite3_step(st.p) == SQLITE_ROW) {
            const unsigned char* name = sqlite3_column_text(st.p, 1);
            const int n = sqlite3_column_bytes(st.p, 1);
            if (name) names.emplace_back(reinterpret_cast<const char*>(name), static_cast<size_t>(n));
        }
        cached = column_cache.emplace(table, std::move(names)).first;
    }
    for (const std::string& name : cached->second)
        if (name == column) return true;
    return false;
}

bool ClipFile::layerHasText(int64_t mainId) const {
    reader::Statement st(db, "SELECT TextLayerString FROM Layer WHERE MainId=?");
    if (!st.ok()) return false;
    sqlite3_bind_int64(st.p, 1, mainId);
    return sqlite3_step(st.p) == SQLITE_ROW && sqlite3_column_bytes(st.p, 0) > 0;
}

int32_t ClipFile::layerIndex(int64_t mainId) const {
    auto it = index_by_id.find(mainId);
    return it == index_by_id.end() ? -1 : it->second;
}

}  // namespace clip
