// Private pieces shared by the PSD and OpenRaster writers: the output file written beside its
// target and renamed over it, one layer drawn into a trimmed window, the mask as a grey plane,
// a PNG encoder tuned for speed, and the small ZIP writer OpenRaster needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clip/clip_file.h"
#include "clip/export.h"
#include "clip/types.h"

namespace clip {
namespace exporter {

/* A new file written beside `target` under a temporary name, renamed over the target by
** commit(). Writes are buffered; patch() rewrites bytes already written. Anything that fails
** leaves `error` set, and a file not committed is removed on destruction, so the target is either
** the complete new file or what it was before. */
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /* Check the target's folder and the target, then create the temporary file. False with
    ** `error` set: missing folder, folder or existing target not writable, creation failed. */
    bool open(const std::string& target);
    bool write(const void* data, size_t size);
    bool u8(uint8_t v) { return write(&v, 1); }
    bool u16(uint16_t v);
    bool u32(uint32_t v);
    bool u64(uint64_t v);
    bool zeros(size_t n);
    /// File position of the next byte written.
    uint64_t tell() const { return written_ + buffer_.size(); }
    /* Rewrite `size` bytes at file offset `offset` (which must lie in what was written). */
    bool patch(uint64_t offset, const void* data, size_t size);
    bool patchU32(uint64_t offset, uint32_t v);
    bool patchU64(uint64_t offset, uint64_t v);
    /* Flush, sync, keep the permissions of a file being replaced, rename over the target. */
    bool commit();
    /* Remove the temporary file; the target is not touched. */
    void abandon();

    std::string error;

private:
    bool flush();
    bool fail(std::string message);
    int fd_ = -1;
    std::string target_;
    std::string tmp_;
    std::vector<uint8_t> buffer_;
    uint64_t written_ = 0;
};

/// A layer's pixels in a window of the canvas.
struct LayerPixels {
    Image image;     ///< image.width x image.height pixels, R, G, B, A
    Rect rect;       ///< where they lie on the canvas; empty when the layer draws nothing
};

/* The pixels vellumio draws for one (non-folder, non-adjustment) layer: the render surface, text
** object, thumbnail cell or the kind drawn from its parameters, in its layer colour; with `masked`
** the mask multiplied into alpha; its border effect drawn under it (the effect goes under the
** masked layer, so a layer with a border effect is always masked). The window is the canvas part
** of the rectangle the layer can reach, trimmed to the pixels whose alpha is not 0.
** OUT: `out`; `masked` becomes true when the mask had to be applied. False when memory fails. */
bool drawLayer(ClipFile& doc, const LayerInfo& layer, bool& masked, LayerPixels& out);

/* The layer's (or folder's) mask over the canvas as one grey byte per pixel, 255 where the mask
** surface does not lie (the mask keeps everything there), trimmed to the pixels that are not 255.
** OUT: `grey` (rect.width * rect.height bytes) and `rect` (empty when the mask hides nothing).
** False when the layer has no mask surface with pixels or memory fails. */
bool drawMask(ClipFile& doc, const LayerInfo& layer, std::vector<uint8_t>& grey, Rect& rect);

/// True when the layer has a mask surface with pixel data.
bool hasMaskSurface(ClipFile& doc, const LayerInfo& layer);

/* The tight box of pixels with alpha above 0 of an R, G, B, A image; empty (0 x 0) when none. */
Rect alphaBox(const Image& image);

/* Keep the `box` window (image coordinates, inside the image) of `image`, in place. */
void cropImage(Image& image, Rect box);

/* PNG of width x height R, G, B, A pixels (8-bit RGBA, Up filter, zlib level 6): made for speed
** where encodePng is made for size. False for a zero side or a failed compression. */
bool encodePngFast(const uint8_t* rgba, uint32_t width, uint32_t height, std::vector<uint8_t>& png);

/* `image` scaled by an area (box) filter so that its longer side is at most `limit` pixels. */
Image scaleToFit(const Image& image, uint32_t limit);

/* The FilterLayerInfo blob of an adjustment layer; empty when absent or shorter than 8 bytes. */
std::vector<uint8_t> adjustmentBlob(ClipFile& doc, const LayerInfo& layer);

/* True when a clipped layer at position `i` of `children` is drawn clipped by the compositor: an
** unclipped layer or isolated folder lies below it in the list with no pass-through folder or
** unclipped adjustment layer in between. */
bool clipEffective(const ClipFile& doc, const std::vector<int32_t>& children, size_t i);

/// Layer name as warnings quote it.
std::string quoted(const LayerInfo& layer);

/* A ZIP archive written entry by entry to an OutputFile (no ZIP64: every size and offset must fit
** 32 bits). Each entry is stored or deflated whole from memory. */
class ZipWriter {
public:
    explicit ZipWriter(OutputFile& out) : out_(out) {}
    /* Append one entry. `deflate` compresses it (raw deflate, level 6); otherwise it is stored.
    ** False with the file's `error` set when a size passes 4 GiB or a write fails. */
    bool add(const std::string& name, const uint8_t* data, size_t size, bool deflate);
    /* Write the central directory and its end record. */
    bool finish();

private:
    struct Entry {
        std::string name;
        uint32_t crc = 0;
        uint32_t compressed = 0;
        uint32_t size = 0;
        uint32_t offset = 0;
        uint16_t method = 0;
    };
    OutputFile& out_;
    std::vector<Entry> entries_;
};

bool writePsd(ClipFile& doc, const std::string& path, bool psb, ExportReport& report, bool& overflow);
bool writeOra(ClipFile& doc, const std::string& path, ExportReport& report);

}  // namespace exporter
}  // namespace clip
