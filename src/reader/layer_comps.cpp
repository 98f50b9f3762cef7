// Layer comps: named states of the layer stack, table LayerComp (CompName, CompLayerInfo). What
// the samples establish of CompLayerInfo (big-endian): u32 offset of the first entry (8), u32
// entry count, then per layer an entry of u32 entry size (32), u32 id length (16), the layer's
// 16-byte uuid (Layer.LayerUuid is the same bytes as hex with dashes), u32 flags, u32 (0 in every
// sample). Flags bit 0 matches the layer's LayerVisibility bit 0 in every entry seen; bit 4 is set
// on layers with a mask; bits 8-10 vary without an established meaning. Every layer but the root
// folder has an entry.
#include <sqlite3.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "clip/layer_details.h"
#include "reader/reader_sql.h"

namespace clip {

namespace {

uint32_t u32be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

std::string hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 15]);
    }
    return out;
}

/// LayerUuid text as lowercase hex digits only (the dashes and anything else dropped).
std::string uuidKey(const unsigned char* text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        if (std::isxdigit(text[i])) out.push_back(char(std::tolower(text[i])));
    return out;
}

/* Walk a CompLayerInfo blob into `comp.layers`; true when it walks cleanly to its last entry. */
bool walkEntries(const uint8_t* p, size_t size, LayerComp& comp) {
    if (size < 8) return false;
    const uint32_t first = u32be(p), count = u32be(p + 4);
    if (first < 8 || first > size) return false;
    size_t at = first;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 8) return false;
        const uint32_t entry = u32be(p + at), idLength = u32be(p + at + 4);
        // the entry holds its two words, the id and the flags word
        if (entry > size - at || idLength > entry || entry - idLength < 12) return false;
        CompLayer layer;
        layer.uuid = hex(p + at + 8, idLength);
        layer.flags = u32be(p + at + 8 + idLength);
        comp.layers.push_back(std::move(layer));
        at += entry;
    }
    return true;
}

}  // namespace

std::vector<LayerComp> layerComps(ClipFile& doc) {
    std::vector<LayerComp> comps;
    if (!doc.hasColumn("LayerComp", "CompLayerInfo")) return comps;
    const bool hasName = doc.hasColumn("LayerComp", "CompName");
    reader::Statement st(doc.db, std::string("SELECT MainId, ") + (hasName ? "CompName" : "NULL") +
                                     ", CompLayerInfo FROM LayerComp ORDER BY MainId");
    while (st.ok() && sqlite3_step(st.p) == SQLITE_ROW) {
        LayerComp comp;
        comp.main_id = sqlite3_column_int64(st.p, 0);
        if (const unsigned char* name = sqlite3_column_text(st.p, 1))
            comp.name.assign(reinterpret_cast<const char*>(name), size_t(sqlite3_column_bytes(st.p, 1)));
        const void* blob = sqlite3_column_blob(st.p, 2);
        const int n = sqlite3_column_bytes(st.p, 2);
        comp.decoded = blob && n > 0 && walkEntries(static_cast<const uint8_t*>(blob), size_t(n), comp);
        comps.push_back(std::move(comp));
    }
    if (comps.empty() || !doc.hasColumn("Layer", "LayerUuid")) return comps;

    // entries name layers by uuid
    std::map<std::string, int32_t> byUuid;
    reader::Statement layers(doc.db, "SELECT MainId, LayerUuid FROM Layer");
    while (layers.ok() && sqlite3_step(layers.p) == SQLITE_ROW) {
        const int32_t index = doc.layerIndex(sqlite3_column_int64(layers.p, 0));
        const unsigned char* text = sqlite3_column_text(layers.p, 1);
        if (index >= 0 && text) byUuid[uuidKey(text, sqlite3_column_bytes(layers.p, 1))] = index;
    }
    for (LayerComp& comp : comps)
        for (CompLayer& layer : comp.layers) {
            auto it = byUuid.find(layer.uuid);
            if (it != byUuid.end()) layer.index = it->second;
        }
    return comps;
}

std::vector<uint8_t> compVisibility(const ClipFile& doc, const LayerComp& comp) {
    std::vector<uint8_t> visible(doc.layers.size());
    for (size_t i = 0; i < doc.layers.size(); ++i) visible[i] = (doc.layers[i].visibility & 1) != 0;
    for (const CompLayer& layer : comp.layers)
        if (layer.index >= 0 && size_t(layer.index) < visible.size()) visible[size_t(layer.index)] = layer.flags & 1;
    return visible;
}

}  // namespace clip
