// What each layer is, decided once at load from its row: the folder and type bits, the text, and
// which of the columns that only some kinds fill is set. Rules, first match wins:
//
//   LayerFolder bit 0                               folder
//   LayerType bit 12 (4096)                         adjustment
//   LayerType bits 0x630 all set (1584)             paper
//   TextLayerString not empty                       balloon when VectorNormalBalloonIndex != 0,
//                                                   else text
//   LayerType bit 0                                 raster
//   ResizableOriginalMipmap != 0                    image material
//   GradationFillInfo a blob                        fill when its "GradationSettingAdd0001" flag
//                                                   is 1 (one colour), else gradient
//   a VectorObjectList row names the layer          vector
//   otherwise                                       unknown
//
// Raster comes before the kinds drawn from parameters because the compositor draws a layer with
// the raster bit from its own pixels whatever else the row holds.
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "clip/clip_file.h"
#include "imaging/layer_kinds.h"
#include "reader/reader_internal.h"

namespace clip {
namespace reader {

namespace {

/// The columns of one row that only some kinds fill.
struct KindColumns {
    int64_t balloon = 0;        ///< VectorNormalBalloonIndex
    int64_t material = 0;       ///< ResizableOriginalMipmap
    bool has_fill = false;      ///< GradationFillInfo is a non-empty blob
    bool solid_fill = false;    ///< ... in its single-colour form
};

}  // namespace

LayerKind classifyLayer(const LayerInfo& layer, bool balloon, bool material, bool fill, bool solidFill,
                        bool vector) {
    if (layer.is_group) return LayerKind::Folder;
    if (layer.is_filter) return LayerKind::Adjustment;
    if ((layer.layer_type & 0x630) == 0x630) return LayerKind::Paper;
    if (layer.is_text) return balloon ? LayerKind::Balloon : LayerKind::Text;
    if ((layer.layer_type & 1) != 0) return LayerKind::Raster;
    if (material) return LayerKind::ImageMaterial;
    if (fill) return solidFill ? LayerKind::Fill : LayerKind::Gradient;
    if (vector) return LayerKind::Vector;
    return LayerKind::Unknown;
}

void classifyLayers(ClipFile& doc) {
    // the optional columns, in one pass over the Layer table (a column the table lacks reads 0)
    std::map<int64_t, KindColumns> columns;
    const bool hasBalloon = doc.hasColumn("Layer", "VectorNormalBalloonIndex");
    const bool hasMaterial = doc.hasColumn("Layer", "ResizableOriginalMipmap");
    const bool hasFill = doc.hasColumn("Layer", "GradationFillInfo");
    if (hasBalloon || hasMaterial || hasFill) {
        const std::string sql = std::string("SELECT MainId, ") + (hasBalloon ? "VectorNormalBalloonIndex" : "0") +
                                ", " + (hasMaterial ? "ResizableOriginalMipmap" : "0") + ", " +
                                (hasFill ? "GradationFillInfo" : "NULL") + " FROM Layer";
        Statement st(doc.db, sql);
        while (st.ok() && sqlite3_step(st.p) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(st.p, 0);
            if (doc.layerIndex(id) < 0) continue;
            KindColumns c;
            c.balloon = sqlite3_column_int64(st.p, 1);
            c.material = sqlite3_column_int64(st.p, 2);
            if (sqlite3_column_type(st.p, 3) == SQLITE_BLOB) {
                const void* blob = sqlite3_column_blob(st.p, 3);
                const int n = sqlite3_column_bytes(st.p, 3);
                if (blob && n > 0) {
                    c.has_fill = true;
                    kinds::FillSetting f;
                    c.solid_fill = kinds::parseFillSetting(static_cast<const uint8_t*>(blob), size_t(n), f) && f.solid;
                }
            }
            columns[id] = c;
        }
    }
    // layers with strokes: one pass over VectorObjectList (absent in documents without vectors)
    std::set<int64_t> vector;
    {
        Statement st(doc.db, "SELECT DISTINCT LayerId FROM VectorObjectList");
        while (st.ok() && sqlite3_step(st.p) == SQLITE_ROW) vector.insert(sqlite3_column_int64(st.p, 0));
    }
    for (LayerInfo& layer : doc.layers) {
        auto it = columns.find(layer.main_id);
        const KindColumns c = it == columns.end() ? KindColumns() : it->second;
        layer.kind = classifyLayer(layer, c.balloon != 0, c.material != 0, c.has_fill, c.solid_fill,
                                   vector.count(layer.main_id) != 0);
    }
}

}  // namespace reader
}  // namespace clip
