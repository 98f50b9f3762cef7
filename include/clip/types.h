// Value types shared by every subsystem of the .clip core: decoded images and blocks,
// rectangles, one layer's row plus what the loader derives, and a decoded Offscreen.Attribute.
// Plain aggregates: no virtuals, no owning pointers, copyable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clip {

/// A decoded surface: rows top to bottom, 4 bytes a pixel (R, G, B, A), straight alpha.
struct Image {
    uint32_t width = 0;             ///< pixels
    uint32_t height = 0;            ///< pixels
    std::vector<uint8_t> pixels;    ///< exactly width * height * 4 bytes, no row padding
};

/// A rectangle in the pixel space of the surface read (canvas pixels for layers).
/// Empty when width or height <= 0; x and y may be negative.
struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

/// One decoded block of an offscreen.
struct Block {
    uint32_t width = 0;             ///< pixels, from the block record
    uint32_t height = 0;            ///< pixels, from the block record
    std::vector<uint8_t> pixels;    ///< R, G, B, A; width * height * 4 bytes when !empty, else empty
    bool empty = true;              ///< the record carries no pixel data
};

/// Which planes of a layer an image request returns.
enum class ImageMode : int {
    Image = 0,   ///< the layer's own pixels; the mask is ignored
    Mask = 1,    ///< the layer mask as an opaque grey image
    Masked = 2,  ///< the layer's pixels with the mask multiplied into their alpha
};

/// What a layer is, decided at load from its row (see classifyLayer in reader/layer_kind.cpp for
/// the columns that decide it).
enum class LayerKind : uint8_t {
    Unknown = 0,    ///< none of the rules below holds
    Raster,         ///< LayerType bit 0: pixels of its own
    Paper,          ///< LayerType bits 0x630: the paper (a plain colour under everything)
    Fill,           ///< GradationFillInfo in its single-colour form
    Gradient,       ///< GradationFillInfo with a real gradient
    ImageMaterial,  ///< ResizableOriginalMipmap: a placed source image
    Vector,         ///< strokes in VectorObjectList
    Text,           ///< TextLayerString not empty
    Balloon,        ///< a text layer with a balloon shape (VectorNormalBalloonIndex != 0)
    Folder,         ///< LayerFolder bit 0
    Adjustment,     ///< LayerType bit 12
};

/// One Layer row plus what the loader derives from it.
struct LayerInfo {
    int64_t main_id = 0;            ///< Layer.MainId
    std::string name;               ///< Layer.LayerName, UTF-8 as stored; empty when NULL
    int64_t layer_type = 0;         ///< Layer.LayerType (bit 0 raster, bit 1 mask, bit 12 adjustment)
    int64_t layer_folder = 0;       ///< Layer.LayerFolder (bit 0: folder)
    int64_t visibility = 1;         ///< Layer.LayerVisibility; bit 0 set = drawn
    int64_t opacity = 256;          ///< Layer.LayerOpacity, 0..256 (256 fully opaque)
    int64_t composite = 0;          ///< Layer.LayerComposite, blend-mode code
    int64_t clip = 0;               ///< Layer.LayerClip, non-zero = clipped to the layer below
    int64_t render_mipmap = 0;      ///< Layer.LayerRenderMipmap (Mipmap.MainId, 0 = none)
    int64_t mask_mipmap = 0;        ///< Layer.LayerLayerMaskMipmap
    int64_t render_thumbnail = 0;   ///< Layer.LayerRenderThumbnail
    int64_t mask_thumbnail = 0;     ///< Layer.LayerLayerMaskThumbnail
    int32_t parent_index = -1;      ///< index in `layers` of the enclosing folder, -1 at top level
    std::vector<int32_t> children;  ///< indices of the direct children, bottom to top
    Rect bounds;                    ///< layer rectangle in canvas pixels
    bool is_group = false;          ///< bit 0 of layer_folder
    bool is_filter = false;         ///< bit 12 of layer_type: adjustment layer
    bool is_text = false;           ///< TextLayerString is not empty
    bool has_mask = false;          ///< bit 1 of layer_type

    // Placement on the canvas (0 when the columns are absent).
    int32_t surface_x = 0;          ///< LayerOffsetX + LayerRenderOffscrOffsetX: render surface's left on the canvas
    int32_t surface_y = 0;          ///< LayerOffsetY + LayerRenderOffscrOffsetY
    int32_t mask_x = 0;             ///< LayerOffsetX + LayerMaskOffsetX + LayerMaskOffscrOffsetX: mask surface's left on the canvas
    int32_t mask_y = 0;             ///< LayerOffsetY + LayerMaskOffsetY + LayerMaskOffscrOffsetY

    // Layer colour: when enabled the layer is drawn in this colour, keeping its alpha.
    bool draw_color_enable = false; ///< Layer.DrawColorEnable = 1
    uint8_t draw_color[3] = {0, 0, 0}; ///< top bytes of DrawColorMainRed/Green/Blue

    LayerKind kind = LayerKind::Unknown;  ///< set at load, after is_text
};

/// A block that a read met and could not decode: its cell was drawn as the surface's fill.
struct DamagedBlock {
    int64_t offscreen = 0;          ///< Offscreen.MainId
    uint32_t block = 0;             ///< index in the block grid, row-major
    uint8_t reason = 0;             ///< 1: the record is malformed, 2: its data does not inflate
};

/// A decoded Offscreen.Attribute blob plus the offscreen's external id.
struct OffscreenAttr {
    uint32_t width = 0;             ///< surface width in pixels
    uint32_t height = 0;            ///< surface height in pixels
    uint32_t cols = 0;              ///< block columns
    uint32_t rows = 0;              ///< block rows
    uint32_t color_mode = 0;
    uint32_t num_channels = 0;      ///< 4 = RGBA planes, 0 = alpha only, other = alpha + grey
    uint32_t bit_depth = 0;         ///< 1 = 1-bit grey planes, other = 8-bit
    uint32_t plane_bytes = 0;       ///< offset of the second plane in the grey layout
    uint32_t param_word9 = 0;
    uint32_t param_word10 = 0;
    uint32_t block_width = 0;       ///< pixels (256)
    uint32_t block_height = 0;      ///< pixels (256)
    bool has_init_color = false;    ///< InitColor flag != 0
    uint32_t init_color = 0;        ///< 0xRRGGBBAA
    std::vector<uint32_t> block_sizes;   ///< byte length of each block record, row-major
    std::vector<uint64_t> block_offsets; ///< running sums of block_sizes (entry 0 is 0)
    std::string block_data;         ///< Offscreen.BlockData external id (filled by the reader's cache)
    int64_t offscreen_id = 0;       ///< Offscreen.MainId (filled by the reader's cache; 0 otherwise)
};

}  // namespace clip
