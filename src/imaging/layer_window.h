// Private form of the layer images: a layer drawn into a window of the canvas, straight from its
// blocks into the caller's buffer in either byte order. ClipFile::layerImage/layerRegion are
// built on it; the Python binding can use it to fill its result bytes, or a buffer its caller
// reuses from read to read, in one pass, and the compositor to read a layer already placed on
// the canvas.
#pragma once

#include <cstdint>
#include <functional>

#include "clip/clip_file.h"
#include "clip/types.h"
#include "storage/block_decode.h"

namespace clip {
namespace imaging {

/* Receives the size of a result and returns where to write it: width * height * 4 bytes (their
** content does not matter: every byte is written, on every path, so a buffer holding an earlier
** result or anything else serves), or null when they cannot be had. Called exactly once before a
** true result; for an empty result (0 x 0) nothing is written through its return value. */
using PixelSink = std::function<uint8_t*(uint32_t width, uint32_t height)>;

/* Draw `layer` into `dst`, which holds rect.width x rect.height pixels (row stride rect.width * 4,
** content irrelevant: every pixel is written) and whose pixel (0, 0) is canvas pixel (rect.x,
** rect.y); `rect` must not be empty. Image and Masked: the layer's source (render surface at (surface_x, surface_y), else
** the object offscreen at (bounds.x, bounds.y), else the thumbnail cell over the bounds), in the
** layer colour when it has one; Masked multiplies the mask (surface at (mask_x, mask_y)) into
** alpha where the mask surface lies. Mask: the mask as opaque grey where the mask surface lies.
** Pixels no source covers are transparent black. Only blocks overlapping the window are inflated;
** a layer without a mask or layer colour writes each pixel once. */
void layerWindow(ClipFile& doc, const LayerInfo& layer, Rect rect, ImageMode mode, storage::PixelOrder order,
                 uint8_t* dst);

/* layerWindow with the caller's decoder, reused from call to call (its inflate buffer grows
** once instead of being allocated for every call). */
void layerWindow(ClipFile& doc, const LayerInfo& layer, Rect rect, ImageMode mode, storage::PixelOrder order,
                 uint8_t* dst, storage::BlockDecoder& decoder);

/* layerWindow for a layer known not to be drawn from its parameters (drawnByKinds false): the
** kind look-ups are skipped and `decoder` is reused from call to call. Only lazily filled caches
** already filled for this layer are read, so after one call for a layer further calls for the
** same layer and mode may run on several threads at once (each with its own decoder and dst). */
void layerWindowRaster(ClipFile& doc, const LayerInfo& layer, Rect rect, ImageMode mode, storage::PixelOrder order,
                       uint8_t* dst, storage::BlockDecoder& decoder);

/* The canvas rectangle outside which layerWindow draws `layer` transparent (Image and Masked
** modes), found without inflating a block: the thumbnail over the bounds, the object offscreen's
** rectangle, a render surface's rectangle, or with no fill colour the part of it covered by cells
** whose record carries data. Empty when the layer draws nothing. False when it cannot be told
** so cheaply: a layer drawn from its parameters, or an attribute that does not decode. */
bool paintedExtent(ClipFile& doc, const LayerInfo& layer, Rect& out);

/* ClipFile::layerImage into the sink's buffer in the given byte order: the canvas window of the
** layer's bounds. False for an index outside the list, a window larger than
** storage::kMaxSurfaceBytes, or a null buffer from the sink. */
bool layerImageTo(ClipFile& doc, int32_t index, ImageMode mode, storage::PixelOrder order, const PixelSink& sink);

/* ClipFile::layerRegion into the sink's buffer: canvas rectangle `rect` of the layer (Mask mode
** gives the layer's own pixels, as Image). Empty result for an empty rectangle or a layer without
** a render offscreen. False for an index outside the list, a render offscreen whose attribute
** does not decode, a rectangle larger than storage::kMaxSurfaceBytes, or a null buffer. */
bool layerRegionTo(ClipFile& doc, int32_t index, Rect rect, ImageMode mode, storage::PixelOrder order,
                   const PixelSink& sink);

}  // namespace imaging
}  // namespace clip
