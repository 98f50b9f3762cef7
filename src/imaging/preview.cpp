// The preview image the paint application stored in the document (CanvasPreview), handed back
// byte for byte; nothing is decoded.
#include <sqlite3.h>

#include <new>

#include "clip/clip_file.h"
#include "reader/reader_internal.h"

namespace clip {

bool ClipFile::previewPng(std::vector<uint8_t>& png, int32_t& width, int32_t& height) const {
    reader::Statement st(db, "SELECT ImageWidth, ImageHeight, ImageData FROM CanvasPreview LIMIT 1");
    if (!st.ok() || sqlite3_step(st.p) != SQLITE_ROW) return false;
    // the stored size is reported even when the image data turns out empty
    width = sqlite3_column_int(st.p, 0);
    height = sqlite3_column_int(st.p, 1);
    const void* data = sqlite3_column_blob(st.p, 2);
    const int size = sqlite3_column_bytes(st.p, 2);
    if (!data || size <= 0) return false;
    try {
        const auto* bytes = static_cast<const uint8_t*>(data);
        png.assign(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace clip
