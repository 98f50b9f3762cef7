// The export entry point and what both layered writers share: blend-mode tables, the output file
// renamed over its target, one layer or mask drawn into a trimmed canvas window, a fast PNG
// encoder and the thumbnail scaler.
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "export/export_internal.h"
#include "imaging/layer_kinds.h"
#include "imaging/layer_window.h"
#include "storage/block_decode.h"

namespace clip {

// ---- blend modes ----

namespace {

// One row of the blend table. The two names are what each format stores, and each flag beside them
// says whether that format draws the mode as is or only has a near match.
struct BlendEntry {
    int64_t code;
    const char* name;
    // Four bytes, padded with spaces where the name is shorter, as in "mul " and "div ".
    const char* psd;      ///< PSD blend key
    bool psd_exact;
    const char* ora;      ///< OpenRaster composite-op
    bool ora_exact;
};

// Layer.LayerComposite codes. PSD has a key for every mode but the two glow modes, which act on
// the source premultiplied by its alpha; OpenRaster's baseline operations are the separable and
// non-separable modes of W3C Compositing and Blending Level 1 plus Porter-Duff operators.
constexpr BlendEntry kBlends[] = {
    {0, "normal", "norm", true, "svg:src-over", true},
    {1, "darken", "dark", true, "svg:darken", true},
    {2, "multiply", "mul ", true, "svg:multiply", true},
    {3, "color burn", "idiv", true, "svg:color-burn", true},
    {4, "linear burn", "lbrn", true, "svg:color-burn", false},
    {5, "subtract", "fsub", true, "svg:difference", false},
    {6, "darker color", "dkCl", true, "svg:darken", false},
    {7, "lighten", "lite", true, "svg:lighten", true},
    {8, "screen", "scrn", true, "svg:screen", true},
    {9, "color dodge", "div ", true, "svg:color-dodge", true},
    {10, "glow dodge", "div ", false, "svg:color-dodge", false},
    {11, "add", "lddg", true, "svg:plus", true},
    {12, "glow", "lddg", false, "svg:plus", false},
    {13, "lighter color", "lgCl", true, "svg:lighten", false},
    {14, "overlay", "over", true, "svg:overlay", true},
    {15, "soft light", "sLit", true, "svg:soft-light", true},
    {16, "hard light", "hLit", true, "svg:hard-light", true},
    {17, "vivid light", "vLit", true, "svg:hard-light", false},
    {18, "linear light", "lLit", true, "svg:hard-light", false},
    {19, "pin light", "pLit", true, "svg:hard-light", false},
    {20, "hard mix", "hMix", true, "svg:hard-light", false},
    {21, "difference", "diff", true, "svg:difference", true},
    {22, "exclusion", "smud", true, "svg:difference", false},
    {23, "hue", "hue ", true, "svg:hue", true},
    {24, "saturation", "sat ", true, "svg:saturation", true},
    {25, "color", "colr", true, "svg:color", true},
    {26, "luminosity", "lum ", true, "svg:luminosity", true},
    {36, "divide", "fdiv", true, "svg:color-dodge", false},
};

// Not in kBlends, because it has a meaning for folders only. A plain layer carrying 30 finds no
// row and is exported as normal, not exact. clipEffective also tests folders against it.
constexpr int64_t kPassThrough = 30;

// Searches by code instead of indexing, since the codes have a gap: 0 to 26 and then 36. Returns
// null for a code without a row, and each caller supplies its own fallback.
const BlendEntry* findBlend(int64_t code) {
    for (const BlendEntry& e : kBlends)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

// The pass-through test comes first because the table has no row for it. `exact` is written on
// every path, so the caller need not set it beforehand.
const char* psdBlendKey(int64_t code, bool folder, bool& exact) {
    if (folder && code == kPassThrough) {
        exact = true;
        return "pass";
    }
    const BlendEntry* e = findBlend(code);
    // codes outside the table are drawn as normal; the code itself has no meaning to carry over
    exact = e ? e->psd_exact : false;
    return e ? e->psd : "norm";
}

// A pass-through folder gets the same string as normal, so the returned operation alone does not
// tell the two apart. Unknown codes also give "svg:src-over", but with `exact` false.
const char* oraCompositeOp(int64_t code, bool folder, bool& exact) {
    if (folder && code == kPassThrough) {
        exact = true;
        return "svg:src-over";
    }
    const BlendEntry* e = findBlend(code);
    exact = e ? e->ora_exact : false;
    return e ? e->ora : "svg:src-over";
}

// Falls back to the number for a code without a row, so 30 gives "code 30" even for a folder.
std::string blendCodeName(int64_t code) {
    const BlendEntry* e = findBlend(code);
    return e ? std::string(e->name) : "code " + std::to_string(code);
}

// Judges by the last suffix, ignoring case: "a/pic.PSD" gives Psd. When the function returns
// false, `format` keeps the value it had.
bool exportFormatFromPath(const std::string& path, ExportFormat& format) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder name, so "/art.psd/pic" has no suffix and is
    // rejected.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string suffix = path.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (suffix == "psd") format = ExportFormat::Psd;
    else if (suffix == "psb") format = ExportFormat::Psb;
    else if (suffix == "ora") format = ExportFormat::Ora;
    else return false;
    return true;
}

// Clears the report, checks the document and the path, then hands over to the writer for the
// format. A Psd request can end as PSB, either from the canvas size at once or from a second run
// after an overflow.
bool exportDocument(ClipFile& doc, const std::string& path, ExportFormat format, ExportReport& report) {
    report = ExportReport();
    if (doc.layers.empty() || doc.pixel_width == 0 || doc.pixel_height == 0 || !doc.db) {
        report.error = "document not loaded";
        return false;
    }
    if (path.empty()) {
        report.error = "empty output path";
        return false;
    }
    // the merged image every format carries is the largest buffer the export holds: past the
    // budget the export fails here, before a byte is written
    requireBudget("the export", 0, storage::surfaceBytes(int64_t(doc.pixel_width), int64_t(doc.pixel_height)),
                  "the merged image");
    try {
        switch (format) {
        case ExportFormat::Psd:
        case ExportFormat::Psb: {
            // PSD holds 30,000 pixels a side and 32-bit section lengths; beyond either, PSB
            bool psb = format == ExportFormat::Psb || doc.pixel_width > 30000 || doc.pixel_height > 30000;
            bool overflow = false;
            bool ok = exporter::writePsd(doc, path, psb, report, overflow);
            // Only an overflow is worth a second run, and only if the first was not PSB already.
            // The report is reset so that the error and warnings of the failed run do not show up
            // in the result of the second.
            if (!ok && overflow && !psb) {
                report = ExportReport();
                psb = true;
                ok = exporter::writePsd(doc, path, true, report, overflow);
            }
            if (!ok) return false;
            // Set only when the caller asked for PSD and got PSB, such as for a canvas 30001
            // pixels wide. A direct Psb request gets neither the flag nor the warning.
            report.wrote_psb = psb && format == ExportFormat::Psd;
            if (report.wrote_psb)
                report.warnings.insert(report.warnings.begin(),
                                       "canvas " + std::to_string(doc.pixel_width) + " x " +
                                           std::to_string(doc.pixel_height) +
                                           " or its layer data does not fit PSD: written as PSB (large "
                                           "document format)");
            return true;
        }
        case ExportFormat::Ora:
            return exporter::writeOra(doc, path, report);
        }
    } catch (const std::bad_alloc&) {
        report.error = "out of memory";
        return false;
    }
    // Reached only with a format value that matches none of the cases, since each case returns.
    report.error = "unknown export format";
    return false;
}

namespace exporter {

// ---- output file ----

namespace {

// "out/a.psd" gives "out", "a.psd" gives "." and "/a.psd" gives "/". The last two need their own
// cases, as cutting at the slash would leave no usable folder name.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A symbolic link as target is followed, so that the link stays a link.
std::string resolveTarget(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // With a null second argument realpath allocates the result itself, which is why it is
        // copied and then freed here.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            std::string resolved(real);
            std::free(real);
            return resolved;
        }
    }
    return path;
}

// 1 MiB, the most that OutputFile holds in memory before it writes to the file.
constexpr size_t kBufferSize = size_t(1) << 20;

}  // namespace

// After a successful commit() both the descriptor and the temporary name are cleared, so this
// removes nothing then. On any other path it deletes the unfinished file.
OutputFile::~OutputFile() { abandon(); }

// Keeps the first message, so that a later failure caused by the first does not hide it. It
// returns false so that callers can report and leave in one statement.
bool OutputFile::fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
}

bool OutputFile::open(const std::string& target) {
    // The link must be resolved before the folder is taken: the temporary file then lies beside
    // the real target, and the rename in commit() stays within one folder.
    target_ = resolveTarget(target);
    const std::string folder = folderOf(target_);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("folder does not exist: " + folder);
    // a folder or target without any write permission bit counts as read-only even for a user the
    // permissions do not bind (root)
    if (::access(folder.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0) return fail("folder is not writable: " + folder);
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail("target is a folder: " + target_);
        if (::access(target_.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0)
            return fail("target is read-only: " + target_);
    }
    // Shared by all OutputFile objects of the process. With the process id it gives concurrent
    // exports into one folder different temporary names.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp_ = folder + "/.clip-export-" + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(++counter);
        // O_EXCL makes the open fail if the name exists, so a file left by someone else is never
        // overwritten. Only that case (EEXIST) is worth another number; any other error ends the
        // loop at once.
        fd_ = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        if (errno != EEXIST) break;
    }
    if (fd_ < 0) {
        // No file was created under this name, so it is forgotten; otherwise abandon() would
        // unlink a file that belongs to someone else.
        tmp_.clear();
        return fail(std::string("cannot create a file in ") + folder + ": " + std::strerror(errno));
    }
    buffer_.reserve(kBufferSize);
    written_ = 0;
    return true;
}

// Writes the buffer at file offset `written_`, which moves on with every partial write. The
// position is given explicitly, so the pwrite calls in patch() cannot disturb it.
bool OutputFile::flush() {
    if (fd_ < 0) return fail("file not open");
    const uint8_t* p = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
        const ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(written_));
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is reported as a full disk.
        if (n <= 0) return fail(std::string("cannot write the file: ") + std::strerror(n < 0 ? errno : ENOSPC));
        p += n;
        left -= size_t(n);
        written_ += uint64_t(n);
    }
    buffer_.clear();
    return true;
}

bool OutputFile::write(const void* data, size_t size) {
    if (fd_ < 0) return fail("file not open");
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // Flushes only when the buffer is full and more bytes are waiting, so it never grows past
        // kBufferSize. With 1048570 bytes held, a write of 10 puts in 6, flushes, and then stores
        // the other 4.
        if (buffer_.size() == kBufferSize && !flush()) return false;
        const size_t n = std::min(size, kBufferSize - buffer_.size());
        buffer_.insert(buffer_.end(), p, p + n);
        p += n;
        size -= n;
    }
    return true;
}

// This and the other integer writers store the highest byte first, whatever the byte order of the
// machine.
bool OutputFile::u16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return write(b, 2);
}

bool OutputFile::u32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return write(b, 4);
}

bool OutputFile::u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
    return write(b, 8);
}

// Writes from a fixed block of 64 zeros in steps, so a long run needs no allocation of its own.
bool OutputFile::zeros(size_t n) {
    static const uint8_t kZero[64] = {};
    while (n > 0) {
        const size_t k = std::min(n, sizeof kZero);
        if (!write(kZero, k)) return false;
        n -= k;
    }
    return true;
}

bool OutputFile::patch(uint64_t offset, const void* data, size_t size) {
    if (fd_ < 0) return fail("file not open");
    if (offset + size > tell()) return fail("internal: patch beyond the written bytes");
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // the part still in the buffer is changed there, the rest in the file
    while (size > 0 && offset < written_) {
        const size_t n = size_t(std::min<uint64_t>(size, written_ - offset));
        const ssize_t k = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return fail(std::string("cannot write the file: ") + std::strerror(k < 0 ? errno : ENOSPC));
        p += k;
        size -= size_t(k);
        offset += uint64_t(k);
    }
    // The loop has moved `offset` up to `written_` or it began beyond it, so the difference is a
    // valid index into the buffer.
    if (size > 0) std::memcpy(buffer_.data() + (offset - written_), p, size);
    return true;
}

bool OutputFile::patchU32(uint64_t offset, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return patch(offset, b, 4);
}

bool OutputFile::patchU64(uint64_t offset, uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
    return patch(offset, b, 8);
}

// The order matters: data and permissions are complete and synced before the rename, so the target
// name does not come to stand for a half-written file. After a failure the temporary file is still
// known and abandon() removes it.
bool OutputFile::commit() {
    if (fd_ < 0) return fail("file not open");
    if (!flush()) return false;
    struct stat old;
    // Set through the descriptor before the rename, so the new file has the old one's mode from
    // the moment it takes over the name. A target that did not exist keeps the mode given at
    // creation.
    if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd_, old.st_mode & 07777);
    if (::fsync(fd_) != 0) return fail(std::string("cannot write the file: ") + std::strerror(errno));
    const int fd = fd_;
    // Cleared before close() is called, because the descriptor must not be closed a second time by
    // abandon() even if this close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return fail(std::string("cannot write the file: ") + std::strerror(errno));
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) return fail(std::string("cannot replace ") + target_ + ": " + std::strerror(errno));
    // The temporary name no longer exists after the rename. Clearing it keeps the destructor from
    // trying to unlink it.
    tmp_.clear();
    // Syncing the folder makes the rename itself durable. The new file is already in place, so a
    // failure here does not fail the commit.
    const int dirFd = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Can be called repeatedly and at any stage, since each step leaves its member in the state that
// makes the next call skip it.
void OutputFile::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
    buffer_.clear();
}

// ---- layers ----

Rect alphaBox(const Image& image) {
    const uint32_t w = image.width, h = image.height;
    // The box starts inside out, with the low edges at the far side and the high edges at -1. If
    // `x1` is still -1 after the scan, no pixel had alpha.
    int64_t x0 = w, x1 = -1, y0 = h, y1 = -1;
    const uint8_t* p = image.pixels.data();
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = p + size_t(y) * w * 4;
        uint32_t first = 0;
        while (first < w && row[size_t(first) * 4 + 3] == 0) ++first;
        if (first == w) continue;
        // The scan from the right needs no bound: the row has a pixel with alpha at `first`, so it
        // stops there at the latest.
        uint32_t last = w - 1;
        while (row[size_t(last) * 4 + 3] == 0) --last;
        x0 = std::min<int64_t>(x0, first);
        x1 = std::max<int64_t>(x1, last);
        y0 = std::min<int64_t>(y0, y);
        y1 = y;
    }
    if (x1 < 0) return Rect();
    return Rect{int32_t(x0), int32_t(y0), int32_t(x1 - x0 + 1), int32_t(y1 - y0 + 1)};
}

void cropImage(Image& image, Rect box) {
    if (box.width <= 0 || box.height <= 0) {
        image = Image();
        return;
    }
    const size_t srcStride = size_t(image.width) * 4, dstStride = size_t(box.width) * 4;
    uint8_t* p = image.pixels.data();
    // Rows move towards the front of the same buffer. Going from top to bottom, a target row never
    // covers a source row still to be read, but it may overlap its own source, hence memmove.
    for (int32_t y = 0; y < box.height; ++y)
        std::memmove(p + size_t(y) * dstStride, p + size_t(box.y + y) * srcStride + size_t(box.x) * 4, dstStride);
    image.width = uint32_t(box.width);
    image.height = uint32_t(box.height);
    image.pixels.resize(dstStride * size_t(box.height));
    image.pixels.shrink_to_fit();
}

// Works in a window, the drawable bounds cut to the canvas, and trims it only after the effects
// are applied. Returning true with an empty `out.rect` means there is nothing to draw, which is
// not a failure.
bool drawLayer(ClipFile& doc, const LayerInfo& layer, bool& masked, LayerPixels& out) {
    out = LayerPixels();
    // Rect holds 32-bit signed values, so a larger canvas could not be expressed in window
    // coordinates.
    if (doc.pixel_width > 0x7fffffffu || doc.pixel_height > 0x7fffffffu) return false;
    const bool effects = hasLayerEffects(doc, layer);
    if (effects) masked = true;
    const Rect b = drawnBounds(doc, layer);
    // Computed in 64 bits so that position plus size cannot wrap. Bounds at x = -50 and 200 wide
    // on a 1000 pixel canvas give x0 = 0 and x1 = 150.
    const int64_t x0 = std::max<int64_t>(0, b.x), y0 = std::max<int64_t>(0, b.y);
    const int64_t x1 = std::min<int64_t>(int64_t(doc.pixel_width), int64_t(b.x) + b.width);
    const int64_t y1 = std::min<int64_t>(int64_t(doc.pixel_height), int64_t(b.y) + b.height);
    if (x0 >= x1 || y0 >= y1) return true;
    const Rect rect{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
    const uint64_t bytes = storage::surfaceBytes(rect.width, rect.height);
    requireBudget("the export", 0, bytes, "a layer's pixels");
    if (bytes == 0 || !storage::allocatePixels(out.image.pixels, bytes)) return false;
    out.image.width = uint32_t(rect.width);
    out.image.height = uint32_t(rect.height);
    imaging::layerWindow(doc, layer, rect, masked ? ImageMode::Masked : ImageMode::Image, storage::PixelOrder::Rgba,
                         out.image.pixels.data());
    if (effects) applyLayerEffects(doc, layer, out.image.pixels.data(), out.image.width, out.image.height, rect.x, rect.y);
    // Must follow the effects, because they can give alpha to pixels outside the layer's own
    // shape, which an earlier trim would cut away.
    const Rect box = alphaBox(out.image);
    cropImage(out.image, box);
    // `box` is relative to the window, so the window's origin is added to get canvas coordinates.
    if (box.width > 0) out.rect = Rect{rect.x + box.x, rect.y + box.y, box.width, box.height};
    return true;
}

bool hasMaskSurface(ClipFile& doc, const LayerInfo& layer) {
    if (!layer.has_mask) return false;
    const int64_t mask = doc.topOffscreen(layer.main_id, true);
    return mask && doc.hasPixels(mask) && doc.attribute(mask);
}

// Renders the mask as RGBA, reduces it to grey within the same buffer, then copies out only the
// box that hides something. True with an empty `rect` means a mask that hides nothing on the
// canvas.
bool drawMask(ClipFile& doc, const LayerInfo& layer, std::vector<uint8_t>& grey, Rect& rect) {
    grey.clear();
    rect = Rect();
    if (!hasMaskSurface(doc, layer)) return false;
    const OffscreenAttr* attr = doc.attribute(doc.topOffscreen(layer.main_id, true));
    if (!attr) return false;
    // the mask surface's part of the canvas; outside it the mask keeps everything (255)
    const int64_t x0 = std::max<int64_t>(0, layer.mask_x), y0 = std::max<int64_t>(0, layer.mask_y);
    const int64_t x1 = std::min<int64_t>(int64_t(doc.pixel_width), int64_t(layer.mask_x) + attr->width);
    const int64_t y1 = std::min<int64_t>(int64_t(doc.pixel_height), int64_t(layer.mask_y) + attr->height);
    if (x0 >= x1 || y0 >= y1) return true;
    const Rect win{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
    std::vector<uint8_t> rgba;
    const uint64_t bytes = storage::surfaceBytes(win.width, win.height);
    requireBudget("the export", 0, bytes, "a mask");
    if (bytes == 0 || !storage::allocatePixels(rgba, bytes)) return false;
    imaging::layerWindow(doc, layer, win, ImageMode::Mask, storage::PixelOrder::Rgba, rgba.data());
    // grey value per pixel, and the box of values other than 255
    const size_t n = size_t(win.width) * size_t(win.height);
    int64_t bx0 = win.width, bx1 = -1, by0 = win.height, by1 = -1;
    for (size_t i = 0; i < n; ++i) {
        // Only fully opaque pixels carry a mask value, taken from red; any other pixel counts as
        // 255, that is, as keeping everything.
        const uint8_t v = rgba[i * 4 + 3] == 255 ? rgba[i * 4] : 255;
        rgba[i] = v;   // grey bytes packed at the front, never overtaking the pixel being read
        if (v != 255) {
            const int64_t x = int64_t(i % size_t(win.width)), y = int64_t(i / size_t(win.width));
            bx0 = std::min(bx0, x);
            bx1 = std::max(bx1, x);
            by0 = std::min(by0, y);
            // Pixels are visited row by row, so the latest row found is also the lowest and needs
            // no max.
            by1 = y;
        }
    }
    if (bx1 < 0) return true;
    rect = Rect{win.x + int32_t(bx0), win.y + int32_t(by0), int32_t(bx1 - bx0 + 1), int32_t(by1 - by0 + 1)};
    grey.resize(size_t(rect.width) * size_t(rect.height));
    for (int32_t y = 0; y < rect.height; ++y)
        std::memcpy(grey.data() + size_t(y) * size_t(rect.width),
                    rgba.data() + size_t(by0 + y) * size_t(win.width) + size_t(bx0), size_t(rect.width));
    return true;
}

std::vector<uint8_t> adjustmentBlob(ClipFile& doc, const LayerInfo& layer) {
    std::vector<uint8_t> blob;
    sqlite3_stmt* st = nullptr;
    if (!doc.db || sqlite3_prepare_v2(doc.db, "SELECT FilterLayerInfo FROM Layer WHERE MainId=?", -1, &st, nullptr) !=
                       SQLITE_OK) {
        sqlite3_finalize(st);
        return blob;
    }
    sqlite3_bind_int64(st, 1, layer.main_id);
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
        const void* data = sqlite3_column_blob(st, 0);
        const int size = sqlite3_column_bytes(st, 0);
        // The copy must be made before the statement is finalized, as the pointer belongs to
        // SQLite and ends with it.
        if (data && size >= 8) blob.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    }
    sqlite3_finalize(st);
    return blob;
}

bool clipEffective(const ClipFile& doc, const std::vector<int32_t>& children, size_t i) {
    // Walks down from the layer just below `i` and passes over clipped layers until one decides.
    // With children base, clipped, clipped, the top one passes the middle one and finds the base:
    // true. Running out of layers gives false.
    while (i > 0) {
        --i;
        const int32_t k = children[i];
        if (k < 0 || size_t(k) >= doc.layers.size()) continue;
        const LayerInfo& c = doc.layers[size_t(k)];
        // a pass-through folder or an unclipped adjustment layer ends a clipping group; a clipped
        // adjustment layer belongs to it
        if ((c.is_group && c.composite == kPassThrough) || (c.is_filter && c.clip == 0)) return false;
        if (c.clip == 0) return true;
    }
    return false;
}

std::string quoted(const LayerInfo& layer) { return "layer '" + layer.name + "'"; }

// ---- PNG and thumbnail ----

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Appends length, tag, data and checksum. The length counts the data alone, while the checksum
// covers tag and data, so `start` is taken after the length.
void pngChunk(std::vector<uint8_t>& png, const char* tag, const uint8_t* data, size_t size) {
    putU32(png, uint32_t(size));
    const size_t start = png.size();
    png.insert(png.end(), tag, tag + 4);
    if (size) png.insert(png.end(), data, data + size);
    uLong crc = crc32(0L, Z_NULL, 0);
    // crc32 takes a uInt length: feed the chunk in pieces
    const uint8_t* p = png.data() + start;
    size_t left = png.size() - start;
    while (left > 0) {
        const uInt n = uInt(std::min<size_t>(left, 1u << 30));
        crc = crc32(crc, p, n);
        p += n;
        left -= n;
    }
    putU32(png, uint32_t(crc));
}

}  // namespace

bool encodePngFast(const uint8_t* rgba, uint32_t width, uint32_t height, std::vector<uint8_t>& png) {
    // The width limit keeps a row's four bytes per pixel plus its filter byte within the 32-bit
    // counts zlib takes.
    if (width == 0 || height == 0 || width > 0x7fffffffu / 4) return false;
    png.clear();
    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    png.insert(png.end(), kSignature, kSignature + 8);
    uint8_t ihdr[13] = {uint8_t(width >> 24), uint8_t(width >> 16), uint8_t(width >> 8), uint8_t(width),
                        uint8_t(height >> 24), uint8_t(height >> 16), uint8_t(height >> 8), uint8_t(height),
                        8, 6, 0, 0, 0};
    pngChunk(png, "IHDR", ihdr, sizeof ihdr);

    // rows filtered (none on the first, Up on the others) and deflated one at a time
    z_stream zs;
    // Zeroed allocator fields make zlib use its own default allocation functions.
    std::memset(&zs, 0, sizeof zs);
    if (deflateInit(&zs, 6) != Z_OK) return false;
    const size_t stride = size_t(width) * 4;
    std::vector<uint8_t> row(stride + 1), idat, chunk(1 << 18);
    bool ok = true;
    for (uint32_t y = 0; y < height && ok; ++y) {
        const uint8_t* cur = rgba + size_t(y) * stride;
        if (y == 0) {
            row[0] = 0;
            std::memcpy(row.data() + 1, cur, stride);
        } else {
            row[0] = 2;
            const uint8_t* prev = cur - stride;
            // The difference is kept modulo 256: 5 below 250 is stored as 11, and a decoder gets
            // 250 + 11 = 261, which is 5 again.
            for (size_t i = 0; i < stride; ++i) row[i + 1] = uint8_t(cur[i] - prev[i]);
        }
        zs.next_in = row.data();
        zs.avail_in = uInt(row.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // A full output chunk may mean that more is waiting, so deflate is called again. On the
        // last row it is repeated until Z_STREAM_END, otherwise the stream would lack its end.
        do {
            zs.next_out = chunk.data();
            zs.avail_out = uInt(chunk.size());
            rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            idat.insert(idat.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&zs);
    // PNG limits a chunk's length to 2^31 - 1, and all the compressed data goes into a single
    // IDAT.
    if (!ok || idat.size() > 0x7fffffffu) return false;
    pngChunk(png, "IDAT", idat.data(), idat.size());
    pngChunk(png, "IEND", nullptr, 0);
    return true;
}

Image scaleToFit(const Image& image, uint32_t limit) {
    const uint32_t w = image.width, h = image.height;
    if (w == 0 || h == 0) return Image();
    if (w <= limit && h <= limit) return image;
    uint32_t tw, th;
    if (w >= h) {
        tw = limit;
        // Rounded to nearest: 4000 x 3000 with a limit of 256 gives 770000 / 4000 = 192. A very
        // thin image would round to 0, so at least one pixel is kept.
        th = std::max<uint32_t>(1, uint32_t((uint64_t(h) * limit + w / 2) / w));
    } else {
        th = limit;
        tw = std::max<uint32_t>(1, uint32_t((uint64_t(w) * limit + h / 2) / h));
    }
    Image out;
    out.width = tw;
    out.height = th;
    out.pixels.assign(size_t(tw) * th * 4, 0);
    // each output pixel averages its source span, colour weighted by alpha
    for (uint32_t oy = 0; oy < th; ++oy) {
        // Each span ends where the next begins, so every source row is used once. Scaling 3000
        // rows to 192, the first output row takes rows 0 to 14 and the second 15 to 30.
        const uint32_t sy0 = uint32_t(uint64_t(oy) * h / th), sy1 = std::max(sy0 + 1, uint32_t(uint64_t(oy + 1) * h / th));
        for (uint32_t ox = 0; ox < tw; ++ox) {
            const uint32_t sx0 = uint32_t(uint64_t(ox) * w / tw), sx1 = std::max(sx0 + 1, uint32_t(uint64_t(ox + 1) * w / tw));
            uint64_t sum[4] = {0, 0, 0, 0}, count = 0;
            for (uint32_t sy = sy0; sy < sy1; ++sy) {
                const uint8_t* p = image.pixels.data() + (size_t(sy) * w + sx0) * 4;
                for (uint32_t sx = sx0; sx < sx1; ++sx, p += 4) {
                    // Weighting by alpha keeps the hidden colour of transparent pixels out of the
                    // result. Red 200 at alpha 255 beside red 0 at alpha 0 gives red 200 at alpha
                    // 128.
                    for (int c = 0; c < 3; ++c) sum[c] += uint64_t(p[c]) * p[3];
                    sum[3] += p[3];
                    ++count;
                }
            }
            uint8_t* o = out.pixels.data() + (size_t(oy) * tw + ox) * 4;
            // Without any alpha there is nothing to divide by, and the colour stays at the 0 it
            // was filled with.
            if (sum[3] > 0)
                for (int c = 0; c < 3; ++c) o[c] = uint8_t((sum[c] + sum[3] / 2) / sum[3]);
            o[3] = uint8_t((sum[3] + count / 2) / count);
        }
    }
    return out;
}

}  // namespace exporter
}  // namespace clip
