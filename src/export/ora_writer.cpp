// A document as an OpenRaster file (the Layer Stack format, version 0.0.5): `mimetype` stored
// first, one PNG per layer at its trimmed offset with the mask applied, `stack.xml` with nested
// stacks for folders (isolated or pass-through), clipping groups as isolated stacks whose clipped
// layers use svg:src-atop, the compositor's canvas as mergedimage.png and a thumbnail.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "export/export_internal.h"
#include "imaging/layer_kinds.h"
#include "storage/block_decode.h"

namespace clip {
namespace exporter {

namespace {

// Turns the layer tree into ZIP entries and one XML string in a single walk. writeOra checks the
// canvas size, opens the output and asks OraWriter to walk the root layers; stack and child
// recurse into each other, and layerElement adds each PNG to the archive while its element is
// appended to the XML text. stack.xml therefore follows the layer images, and the merged image and
// thumbnail follow it. Errors travel up as false with the text, if any, in the shared report, and
// failWith then picks the final message and abandons the output. Warnings gather in the same
// report and survive only a successful export.
constexpr int64_t kPassThrough = 30;

// Makes a layer name fit for a double-quoted attribute, so the apostrophe needs no escape. The
// output stays in the input's encoding, since bytes from 0x80 up are copied unchanged.
std::string escapeXml(const std::string& text) {
    std::string out;
    for (char ch : text) {
        // The unsigned copy matters where char is signed: a UTF-8 byte such as 0xE3 would be
        // negative there, fail the c >= 0x20 test and be dropped.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // characters XML 1.0 does not allow are left out; tab, newline, return are escaped
            if (c == 9 || c == 10 || c == 13) out += "&#" + std::to_string(c) + ";";
            else if (c >= 0x20) out.push_back(ch);
        }
    }
    return out;
}

// Maps the opacity scale, where 256 is opaque, to a fraction clamped to 0 to 1. For example 128
// gives "0.500000" and 255 gives "0.996094"; only 256 or more gives "1.0".
std::string opacityText(int64_t raw) {
    if (raw >= 256) return "1.0";
    if (raw <= 0) return "0.0";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", double(raw) / 256.0);
    return buf;
}

class OraWriter {
public:
    OraWriter(ClipFile& doc, ZipWriter& zip, ExportReport& report) : doc_(doc), zip_(zip), report_(report) {}
    // Appends to xml and leaves its existing text alone. On false the export is to be given up, as
    // some entries may already be in the archive.
    bool stack(const std::vector<int32_t>& children, std::string& xml, int depth);
    bool failed() const { return failed_; }

private:
    void warn(std::string text) { report_.warnings.push_back(std::move(text)); }
    std::string op(const LayerInfo& layer, bool folder);
    std::string attributes(const LayerInfo& layer, const std::string& compositeOp, bool hidden, int64_t opacity);
    bool layerElement(const LayerInfo& layer, const std::string& compositeOp, std::string& xml);
    bool child(const std::vector<int32_t>& children, size_t i, bool clipped, std::string& xml, int depth);

    ClipFile& doc_;
    ZipWriter& zip_;
    ExportReport& report_;
    // Number of the next layer image. It runs across all nesting levels, which keeps entry names
    // unique in the archive.
    int next_ = 0;
    bool failed_ = false;
    // Encoding buffer kept between layers; its content matters only until the entry has been
    // added.
    std::vector<uint8_t> png_;
};

// Looks up the composite-op name and records a warning when the match is not exact. Call it once
// per written element, or the warning appears twice.
std::string OraWriter::op(const LayerInfo& layer, bool folder) {
    bool exact = true;
    const char* name = oraCompositeOp(layer.composite, folder, exact);
    if (!exact)
        warn(quoted(layer) + ": blend mode " + blendCodeName(layer.composite) +
             " has no OpenRaster operation, written as " + name);
    return name;
}

// Builds the attributes that layers and stacks share. Visibility and opacity are passed in because
// a pass-through folder does not use its own opacity.
std::string OraWriter::attributes(const LayerInfo& layer, const std::string& compositeOp, bool hidden, int64_t opacity) {
    return "name=\"" + escapeXml(layer.name) + "\" opacity=\"" + opacityText(opacity) + "\" visibility=\"" +
           (hidden ? "hidden" : "visible") + "\" composite-op=\"" + compositeOp + "\"";
}

// One drawn layer: its pixels with the mask applied, trimmed, as data/layerN.png.
bool OraWriter::layerElement(const LayerInfo& layer, const std::string& compositeOp, std::string& xml) {
    LayerPixels px;
    bool masked = true;
    if (!drawLayer(doc_, layer, masked, px)) {
        report_.error = "cannot draw " + quoted(layer) + " (out of memory)";
        return false;
    }
    if (px.image.width == 0) {
        // an empty layer is one transparent pixel: every layer of the stack has an image
        px.image.width = px.image.height = 1;
        px.image.pixels.assign(4, 0);
        px.rect = Rect{0, 0, 1, 1};
    }
    if (!encodePngFast(px.image.pixels.data(), px.image.width, px.image.height, png_)) {
        report_.error = "cannot encode " + quoted(layer) + " as PNG";
        return false;
    }
    // The offset is saved before the pixels are released: the raw image is no longer needed once
    // encoded, and freeing it keeps it out of memory while the entry is written.
    const Rect at = px.rect;
    px = LayerPixels();
    const std::string src = "data/layer" + std::to_string(next_++) + ".png";
    // No error text is set here, so failWith falls back to the output file's error or its own
    // wording.
    if (!zip_.add(src, png_.data(), png_.size(), false)) return false;
    // Enclosing stacks are written without offsets, so x and y place the image on their own. Bit 0
    // of visibility is the shown flag; hidden layers are still drawn and stored.
    xml += "<layer " + attributes(layer, compositeOp, (layer.visibility & 1) == 0, layer.opacity) + " src=\"" + src +
           "\" x=\"" + std::to_string(at.x) + "\" y=\"" + std::to_string(at.y) + "\"/>\n";
    return true;
}

// Writes one child as a layer or a nested stack. The caller must have checked children[i] against
// doc_.layers and handled adjustment layers. With clipped set, the clipping operator replaces the
// layer's own blend mode, so op is not called and cannot warn a second time.
bool OraWriter::child(const std::vector<int32_t>& children, size_t i, bool clipped, std::string& xml, int depth) {
    const LayerInfo& layer = doc_.layers[size_t(children[i])];
    const bool hidden = (layer.visibility & 1) == 0;
    if (clipped && layer.composite != 0)
        warn(quoted(layer) + ": blend mode " + blendCodeName(layer.composite) +
             " of a clipped layer is written as svg:src-atop (normal, clipped)");
    if (layer.is_group) {
        const bool pass = layer.composite == kPassThrough;
        if (hasMaskSurface(doc_, layer)) warn(quoted(layer) + ": folder mask left out (OpenRaster stacks have no mask)");
        if (hasLayerEffects(doc_, layer))
            warn(quoted(layer) + ": folder border effect left out (OpenRaster stacks have no effects)");
        // The contents are built first and wrapped afterwards, so a failure inside appends nothing
        // to xml.
        std::string inner;
        if (!stack(layer.children, inner, depth + 1)) return false;
        const std::string compositeOp = clipped ? "svg:src-atop" : op(layer, true);
        // A pass-through folder gets opacity 256, written as "1.0", and isolation "auto", so its
        // children blend with what lies beneath the folder. Other folders are composited as a unit
        // first.
        xml += "<stack " + attributes(layer, compositeOp, hidden, pass ? 256 : layer.opacity) + " isolation=\"" +
               (pass ? "auto" : "isolate") + "\">\n" + inner + "</stack>\n";
        return true;
    }
    return layerElement(layer, clipped ? "svg:src-atop" : op(layer, false), xml);
}

/* The children of one stack, bottom to top in `children`, written top first. A base with
** clipped layers above it becomes an isolated stack of its own. */
bool OraWriter::stack(const std::vector<int32_t>& children, std::string& xml, int depth) {
    // Bounds the recursion. Folders inside a clipping group use up two levels each, since the
    // group adds a stack of its own; past the limit a folder's children are omitted.
    if (depth > 256) return true;
    std::vector<std::string> parts;   // bottom to top
    for (size_t i = 0; i < children.size(); ++i) {
        const int32_t index = children[i];
        if (index < 0 || size_t(index) >= doc_.layers.size()) continue;
        const LayerInfo& layer = doc_.layers[size_t(index)];
        if (layer.is_filter) {
            warn(quoted(layer) + ": adjustment layer left out (OpenRaster has no adjustment layers)");
            continue;
        }
        // the clipped layers that follow a base form its clipping group
        size_t end = i + 1;
        // A pass-through folder has no image of its own to clip to, so it cannot be a base. A
        // clipped layer that follows no base is written as an ordinary child with its own blend
        // mode.
        const bool base = layer.clip == 0 && !(layer.is_group && layer.composite == kPassThrough);
        if (base) {
            while (end < children.size()) {
                const int32_t k = children[end];
                if (k < 0 || size_t(k) >= doc_.layers.size()) break;
                const LayerInfo& c = doc_.layers[size_t(k)];
                // An unclipped layer or a pass-through folder ends the group, as does an invalid
                // index. For children A, B (clipped), C (clipped), D, the scan from A stops at D
                // with end = 3.
                if (c.clip == 0 || (c.is_group && c.composite == kPassThrough)) break;
                ++end;
            }
        }
        std::string part;
        if (end == i + 1) {
            if (!child(children, i, false, part, depth)) return false;
        } else {
            // the group: base at its opacity and mask with normal merging, the clipped layers atop
            // it, the whole entering the stack with the base's blend mode
            std::string members;
            // Clipped layers are collected bottom to top and reversed below, with the base last
            // because it lies lowest. In the A to D example members holds C, B, A.
            std::vector<std::string> inner;
            for (size_t j = i + 1; j < end; ++j) {
                const LayerInfo& member = doc_.layers[size_t(children[j])];
                if (member.is_filter) {
                    warn(quoted(member) + ": adjustment layer left out (OpenRaster has no adjustment layers)");
                    continue;
                }
                std::string s;
                if (!child(children, j, true, s, depth + 1)) return false;
                inner.push_back(std::move(s));
            }
            std::string baseXml;
            if (layer.is_group) {
                std::string nested;
                if (!stack(layer.children, nested, depth + 2)) return false;
                if (hasMaskSurface(doc_, layer)) warn(quoted(layer) + ": folder mask left out (OpenRaster stacks have no mask)");
                if (hasLayerEffects(doc_, layer))
                    warn(quoted(layer) + ": folder border effect left out (OpenRaster stacks have no effects)");
                // The base keeps its visibility and opacity inside the group, while the outer
                // stack is visible at 1.0, so neither applies twice. If the base is hidden,
                // svg:src-atop finds a transparent backdrop and the clipped layers vanish with it.
                baseXml = "<stack " + attributes(layer, "svg:src-over", (layer.visibility & 1) == 0, layer.opacity) +
                          " isolation=\"isolate\">\n" + nested + "</stack>\n";
            } else if (!layerElement(layer, "svg:src-over", baseXml)) {
                return false;
            }
            for (auto it = inner.rbegin(); it != inner.rend(); ++it) members += *it;
            members += baseXml;
            part = "<stack name=\"" + escapeXml(layer.name) + "\" opacity=\"1.0\" visibility=\"visible\" composite-op=\"" +
                   op(layer, layer.is_group) + "\" isolation=\"isolate\">\n" + members + "</stack>\n";
            // Skips the members already written; the loop's increment then moves to the first
            // child after the group, from 2 to 3 in the example.
            i = end - 1;
        }
        parts.push_back(std::move(part));
    }
    // OpenRaster lists the topmost element first, so the parts go out in reverse: D, then the
    // group of A.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) xml += *it;
    return true;
}

}  // namespace

bool writeOra(ClipFile& doc, const std::string& path, ExportReport& report) {
    // Tested before the output is opened, so a refused canvas creates no file. A surface size of 0
    // is treated as too large.
    if (doc.pixel_width > 0x7fffffffu || doc.pixel_height > 0x7fffffffu ||
        storage::surfaceBytes(int64_t(doc.pixel_width), int64_t(doc.pixel_height)) == 0) {
        report.error = "canvas " + std::to_string(doc.pixel_width) + " x " + std::to_string(doc.pixel_height) +
                       " too large to composite for OpenRaster";
        return false;
    }
    OutputFile out;
    if (!out.open(path)) {
        report.error = out.error;
        return false;
    }
    ZipWriter zip(out);
    // Used for failures after the output is open. A changed source file outranks the other causes,
    // then comes the text a layer step left in the report, then the output's error, then the
    // fallback. Returning false lets callers write return failWith(...).
    auto failWith = [&](const std::string& fallback) {
        // a read that failed because the file changed on disk says so, whatever step noticed it
        report.error = doc.changedOnDisk()       ? std::string(kChangedOnDisk)
                       : !report.error.empty() ? report.error
                       : !out.error.empty()    ? out.error
                                               : fallback;
        report.warnings.clear();
        out.abandon();
        return false;
    };
    // The entry must hold exactly the media type, so the size passed excludes the array's
    // terminating zero.
    static const char kMime[] = "image/openraster";
    if (!zip.add("mimetype", reinterpret_cast<const uint8_t*>(kMime), sizeof kMime - 1, false))
        return failWith("cannot write the file");

    OraWriter writer(doc, zip, report);
    std::string layers;
    if (!writer.stack(doc.roots, layers, 0)) return failWith("cannot write the layers");
    double res = doc.resolution;
    // Written as a negated comparison so that NaN, as well as zero and negative values, falls back
    // to 72.
    if (!(res > 0)) res = 72;
    char resText[64];
    std::snprintf(resText, sizeof resText, "%.0f", res);
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<image version=\"0.0.5\" w=\"" +
                            std::to_string(doc.pixel_width) + "\" h=\"" + std::to_string(doc.pixel_height) +
                            "\" xres=\"" + resText + "\" yres=\"" + resText + "\">\n<stack>\n" + layers +
                            "</stack>\n</image>\n";
    if (!zip.add("stack.xml", reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), true))
        return failWith("cannot write stack.xml");

    Image canvas;
    if (!doc.mergedImage(canvas) || canvas.width != doc.pixel_width) return failWith("canvas too large to composite");
    std::vector<uint8_t> png;
    if (!encodePngFast(canvas.pixels.data(), canvas.width, canvas.height, png) ||
        !zip.add("mergedimage.png", png.data(), png.size(), false))
        return failWith("cannot write mergedimage.png");
    const Image thumb = scaleToFit(canvas, 256);
    // The full canvas is released once the thumbnail has been scaled from it; png still holds the
    // merged image's bytes until the next encoding replaces them.
    canvas = Image();
    if (!encodePngFast(thumb.pixels.data(), thumb.width, thumb.height, png) ||
        !zip.add("Thumbnails/thumbnail.png", png.data(), png.size(), false))
        return failWith("cannot write the thumbnail");
    // pixels read from a file that changed on disk under the export are not the document's
    if (doc.changedOnDisk() || !zip.finish() || !out.commit()) return failWith("cannot write the file");
    // Reached only after the archive was finished and the output committed; the collected warnings
    // stay in the report for the caller.
    return true;
}

}  // namespace exporter
}  // namespace clip
