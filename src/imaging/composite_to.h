// Private form of the flattened canvas: ClipFile::mergedImage written straight into the caller's
// buffer in either byte order, so the Python binding fills its result bytes without a second
// canvas-size buffer and a copy.
#pragma once

#include "clip/clip_file.h"
#include "imaging/layer_window.h"
#include "storage/block_decode.h"

namespace clip {
namespace imaging {

/* ClipFile::mergedImage into the sink's buffer (the canvas size; its content does not matter:
** every byte is written) in the given byte order. False, as mergedImage, for a canvas larger than
** storage::kMaxSurfaceBytes, a null buffer from the sink, or a file that changed under the read;
** BudgetExceeded when the canvas alone is over the memory budget. */
bool mergedImageTo(ClipFile& doc, storage::PixelOrder order, const PixelSink& sink);

}  // namespace imaging
}  // namespace clip
