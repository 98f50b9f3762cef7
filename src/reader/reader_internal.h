// Private helpers shared by the reader's files: the SQLite helpers and the layer stage of a load.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "clip/clip_file.h"
#include "reader/reader_sql.h"

namespace clip {
namespace reader {

/* The layer stage of a load: read the Layer table once, turn its first-child and next-sibling
** links into doc.layers (bottom to top, a folder after its contents), doc.roots, parents and
** children, then each layer's text flag and bounds. False, with doc.error set, only when the
** layer statement does not prepare. */
bool buildLayerTree(ClipFile& doc);

/* Set every layer's `kind` (after its is_text): the rules are in layer_kind.cpp. Columns and
** tables a document lacks count as empty. */
void classifyLayers(ClipFile& doc);

/* The rule table of classifyLayer on values already read: `balloon` VectorNormalBalloonIndex !=
** 0, `material` ResizableOriginalMipmap != 0, `fill` GradationFillInfo a non-empty blob,
** `solidFill` its single-colour flag, `vector` a VectorObjectList row names the layer. */
LayerKind classifyLayer(const LayerInfo& layer, bool balloon, bool material, bool fill, bool solidFill, bool vector);

/// Offscreens that are neither a mipmap level nor a thumbnail, by LayerId, in table order.
using ObjectCandidates = std::map<int64_t, std::vector<int64_t>>;

/* All object-offscreen candidates of the document in one pass over the Offscreen table: the rows
** ClipFile::objectOffscreen's statement returns for each layer, in the same order. Empty when the
** statement does not prepare. */
ObjectCandidates objectCandidates(sqlite3* db);

/* ClipFile::computeBounds with the object-offscreen look-up (Layer.MainId -> offscreen MainId
** with pixels, 0 for none) supplied by the caller. */
Rect layerBounds(ClipFile& doc, const LayerInfo& layer, const std::function<int64_t(int64_t)>& objectOf);

}  // namespace reader
}  // namespace clip
