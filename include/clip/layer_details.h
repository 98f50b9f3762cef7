// What a layer is and shows, beyond its row: the names of its kind and blend mode, the decoded
// parameters of an adjustment layer, the text of a text layer with the attributes that read
// reliably, the tight box of its visible pixels, and the document's layer comps (named sets of
// layer visibility). Read-only operations on a loaded ClipFile; none reports a message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "clip/clip_file.h"
#include "clip/types.h"

namespace clip {

/* "raster", "paper", "fill", "gradient", "image_material", "vector", "text", "balloon", "folder",
** "adjustment" or "unknown". */
const char* layerKindName(LayerKind kind);

/* Name of a LayerComposite code: "normal", "multiply", ... as the application lists them; code
** 30 on a folder is "pass through"; a code without a name gives an empty string. */
std::string blendModeName(int64_t code, bool folder);

/// An adjustment layer's FilterLayerInfo, decoded as far as its type is understood.
struct AdjustmentInfo {
    uint32_t type = 0;              ///< first big-endian u32 of the blob
    uint32_t size = 0;              ///< bytes of the blob
    bool decoded = false;           ///< the parameters below were read (false for unknown types and short blobs)
    std::vector<std::pair<std::string, double>> values;  ///< named parameters, in blob order
    std::vector<std::pair<double, double>> points;       ///< tone curve control points, 0..255
};

/* Name of an adjustment type: "brightness" (1), "tone_curve" (3), "hue_saturation_luminosity"
** (4), "invert" (6), "threshold" (8), "gradient_map" (9, parameters not decoded), else
** "unknown". */
const char* adjustmentName(uint32_t type);

/* The adjustment of an adjustment layer. False when the layer is not one, or its FilterLayerInfo
** is absent or shorter than the 8-byte header. */
bool layerAdjustment(ClipFile& doc, const LayerInfo& layer, AdjustmentInfo& out);

/// A text layer's strings and the attributes of its TextLayerAttributes record that are read.
struct TextInfo {
    std::string text;                   ///< TextLayerString, UTF-8, line breaks as "\n"
    std::vector<std::string> strings;   ///< TextLayerStringArray's strings when present, else {text}
    bool has_font = false;
    std::string font;                   ///< font name (record 0x1F), bytes as stored
    bool has_size = false;
    double size = 0;                    ///< record 0x20 / 100: the size, unit not established (points assumed)
    bool has_color = false;
    uint8_t color[3] = {0, 0, 0};       ///< record 0x22: R, G, B (top byte of each 16-bit channel)
};

/* The text of a layer whose TextLayerString is not empty. False otherwise. The attributes are
** taken only when TextLayerAttributes walks as little-endian (tag, length) records exactly to its
** end; otherwise the has_ flags stay false. */
bool layerText(ClipFile& doc, const LayerInfo& layer, TextInfo& out);

/* The tight canvas box of the pixels with alpha above 0 in the layer's own image (ImageMode::Image
** over its bounds: the mask is not applied). A raster layer is measured from its block records:
** empty blocks cost nothing, and a block that lies inside the box found so far is not inflated.
** Layers drawn from parameters, text and thumbnail sources and surfaces with an opaque init colour
** are measured on their drawn image. False when no pixel has alpha (or the image cannot be had). */
bool contentBounds(ClipFile& doc, const LayerInfo& layer, Rect& out);

/// One layer's entry in a layer comp.
struct CompLayer {
    std::string uuid;               ///< 32 lowercase hex digits (Layer.LayerUuid without dashes)
    int32_t index = -1;             ///< index in `layers`, -1 when no layer has that uuid
    uint32_t flags = 0;             ///< bit 0: visible in the comp; the other bits are not established
};

/// A row of table LayerComp.
struct LayerComp {
    int64_t main_id = 0;            ///< LayerComp.MainId
    std::string name;               ///< CompName, UTF-8 (may be empty)
    bool decoded = false;           ///< CompLayerInfo walked cleanly to its end
    std::vector<CompLayer> layers;  ///< its entries, in stored order
};

/* The document's layer comps in MainId order; empty when the table is absent. A CompLayerInfo
** that does not walk keeps the comp with `decoded` false and the entries read before the fault. */
std::vector<LayerComp> layerComps(ClipFile& doc);

/* Visibility of every index of doc.layers under a comp: 1 when its entry's bit 0 is set, 0 when
** clear; a layer the comp does not list keeps its own LayerVisibility bit 0. */
std::vector<uint8_t> compVisibility(const ClipFile& doc, const LayerComp& comp);

/* Offscreen.LayerId of an offscreen (0 when the row or column is missing). */
int64_t offscreenLayerId(ClipFile& doc, int64_t offscreen);

/// One finding of the block structure check, for programs.
struct CheckFinding {
    enum Code : uint8_t { AttributeUnparsed = 1, BlockUnreadable = 2, EmptyBlockSize = 3 };
    uint8_t code = 0;
    int64_t offscreen = 0;          ///< Offscreen.MainId
    int64_t block = -1;             ///< block index (-1 for AttributeUnparsed)
    uint32_t size = 0;              ///< the recorded size (EmptyBlockSize)
};

}  // namespace clip
