// Binding of the reader: the LayerInfo view and the OffscreenAttr snapshot, and the ClipFile
// class with its load, structure and image members. Argument checks, pixel byte order and the
// mapping of failures to exceptions are all that happens here; the work is in the core.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "clip/clip_file.h"
#include "convert.h"
#include "layer_ref.h"
#include "imaging/layer_window.h"
#include "storage/block_decode.h"

namespace vellumio_bind {

namespace {

py::list intList(const std::vector<int32_t>& values) {
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = py::int_(values[i]);
    return out;
}

/// "image", "mask" or "masked", compared byte for byte.
clip::ImageMode parseMode(const std::string& mode) {
    if (mode == "masked") return clip::ImageMode::Masked;
    if (mode == "image") return clip::ImageMode::Image;
    if (mode == "mask") return clip::ImageMode::Mask;
    throw py::value_error("mode must be 'masked', 'image' or 'mask'");
}

// Call under the document's lock.
void checkIndex(const clip::ClipFile& doc, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= doc.layers.size()) throw py::index_error();
}

}  // namespace

// Runs a layer read (under the document's lock, interpreter lock released) that writes B, G, R,
// A pixels straight into a new bytes object of its final size (no intermediate image, no second
// pass): the sink takes the interpreter lock only to make that object. `what` is the failure
// message.
template <typename Read>
py::bytes layerBytes(clip::ClipFile& doc, Read read, const char* what) {
    PyObject* obj = nullptr;
    bool allocFailed = false;
    bool ok = false;
    try {
        ok = callCore(doc, [&] {
            return read([&](uint32_t w, uint32_t h) -> uint8_t* {
                const size_t n = static_cast<size_t>(w) * h * 4;
                {
                    py::gil_scoped_acquire gil;
                    obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
                    if (!obj) { PyErr_Clear(); allocFailed = true; return nullptr; }
                }
                clip::storage::adviseHugePages(PyBytes_AS_STRING(obj), n);
                return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(obj));
            });
        });
    } catch (...) {
        Py_XDECREF(obj);
        throw;
    }
    if (!ok) {
        Py_XDECREF(obj);
        if (allocFailed) throw std::bad_alloc();
        throw std::runtime_error(what);
    }
    if (!obj) return py::bytes();
    return py::reinterpret_steal<py::bytes>(obj);
}

void registerLayerViews(py::module_& m) {
    py::class_<LayerRef>(m, "LayerInfo", "Read-only view of one layer.")
        .def_property_readonly("index", [](const LayerRef& r) { return withLayer(r, [&](const clip::LayerInfo&) { return r.index; }); })
        .def_property_readonly("main_id", LAYER_FIELD(l.main_id), "CLIP's Layer.MainId.")
        .def_property_readonly("name", [](const LayerRef& r) { return strictUtf8(withLayer(r, [](const clip::LayerInfo& l) { return l.name; })); })
        .def_property_readonly("name_unicode",
                               [](const LayerRef& r) { return strictUtf8(withLayer(r, [](const clip::LayerInfo& l) { return l.name; })); },
                               "Same as `name` — CLIP stores layer names as UTF-8, so there is no second "
                               "raw/Unicode pair the way PSD has (Pascal name + luni).")
        .def_property_readonly("layer_id", LAYER_FIELD(l.main_id))
        // LayerVisibility is a bit field: bit 0 set means drawn (2 and 4 are hidden layers)
        .def_property_readonly("visible", LAYER_FIELD((l.visibility & 1) != 0))
        .def_property_readonly("opacity",
                               LAYER_FIELD(l.opacity > 257 ? int64_t(255) : int64_t(l.opacity) * 255 / 256),
                               "0..255, normalised from CLIP's 0..256 so it lines up with PSD.")
        .def_property_readonly("opacity_raw", LAYER_FIELD(static_cast<int32_t>(l.opacity)),
                               "CLIP's raw LayerOpacity (0..**256**).")
        .def_property_readonly("fill_opacity", LAYER_FIELD(((void)l, 255)))
        .def_property_readonly("clipping", LAYER_FIELD(l.clip != 0 ? 1 : 0))
        .def_property_readonly("composite_raw", LAYER_FIELD(static_cast<int32_t>(l.composite)),
                               "CLIP's raw LayerComposite (see docs/ORVANE_FORMAT.md §9).")
        .def_property_readonly("is_group", LAYER_FIELD(l.is_group))
        .def_property_readonly("is_filter", LAYER_FIELD(l.is_filter),
                               "True for adjustment layers (they have no pixels of their own).")
        .def_property_readonly("is_text", LAYER_FIELD(l.is_text))
        .def_property_readonly("has_mask", LAYER_FIELD(l.has_mask))
        .def_property_readonly("transparency_protected", LAYER_FIELD(((void)l, false)))
        .def_property_readonly("left", LAYER_FIELD(l.bounds.x))
        .def_property_readonly("top", LAYER_FIELD(l.bounds.y))
        .def_property_readonly("width", LAYER_FIELD(l.bounds.width))
        .def_property_readonly("height", LAYER_FIELD(l.bounds.height))
        .def_property_readonly("right", LAYER_FIELD(static_cast<int64_t>(l.bounds.x) + l.bounds.width))
        .def_property_readonly("bottom", LAYER_FIELD(static_cast<int64_t>(l.bounds.y) + l.bounds.height))
        .def_property_readonly("parent_index", LAYER_FIELD(l.parent_index),
                               "Index of the enclosing folder, or -1 for top level.")
        .def_property_readonly("children", [](const LayerRef& r) { return intList(withLayer(r, [](const clip::LayerInfo& l) { return l.children; })); },
                               "Indices of the direct children, bottom-to-top. Empty for non-folders.")
        .def("__repr__", [](const LayerRef& r) {
            const std::string text = withLayer(r, [&](const clip::LayerInfo& layer) {
                return "<vellumio.LayerInfo " + std::to_string(r.index) + " '" + layer.name + "' " +
                       std::to_string(layer.bounds.width) + "x" + std::to_string(layer.bounds.height) + ">";
            });
            return strictUtf8(text);
        });

    py::class_<clip::OffscreenAttr>(m, "OffscreenAttr", "Decoded Offscreen.Attribute — geometry and per-block sizes.")
        .def_property_readonly("width", [](const clip::OffscreenAttr& a) { return a.width; })
        .def_property_readonly("height", [](const clip::OffscreenAttr& a) { return a.height; })
        .def_property_readonly("cols", [](const clip::OffscreenAttr& a) { return a.cols; })
        .def_property_readonly("rows", [](const clip::OffscreenAttr& a) { return a.rows; })
        .def_property_readonly("color_mode", [](const clip::OffscreenAttr& a) { return a.color_mode; })
        .def_property_readonly("num_channels", [](const clip::OffscreenAttr& a) { return a.num_channels; })
        .def_property_readonly("bit_depth", [](const clip::OffscreenAttr& a) { return a.bit_depth; })
        .def_property_readonly("plane_bytes", [](const clip::OffscreenAttr& a) { return a.plane_bytes; })
        .def_property_readonly("block_width", [](const clip::OffscreenAttr& a) { return a.block_width; })
        .def_property_readonly("block_height", [](const clip::OffscreenAttr& a) { return a.block_height; })
        .def_property_readonly("has_init_color", [](const clip::OffscreenAttr& a) { return a.has_init_color; })
        .def_property_readonly("init_color", [](const clip::OffscreenAttr& a) { return a.init_color; })
        .def_property_readonly("block_sizes", [](const clip::OffscreenAttr& a) {
            py::list out(a.block_sizes.size());
            for (size_t i = 0; i < a.block_sizes.size(); ++i) out[i] = py::int_(a.block_sizes[i]);
            return out;
        });
}

void registerReader(py::module_& m) {
    py::class_<clip::ClipFile>(m, "ClipFile")
        .def(py::init<>())
        // str is encoded to UTF-8; bytes are taken as they are
        .def("load", [](clip::ClipFile& doc, const std::string& path) { return callCore(doc, [&] { return doc.load(path.c_str()); }); },
             py::arg("path"),
             "Memory-map and parse. Only metadata (the embedded SQLite) is touched; pixels are decompressed "
             "per 256x256 block on demand.")
        .def_property_readonly("is_loaded", [](clip::ClipFile& doc) { return callCore(doc, [&] { return !doc.layers.empty(); }); })
        .def_property_readonly("error", [](clip::ClipFile& doc) { return messageText(callCore(doc, [&] { return doc.error; })); })
        .def_property_readonly("width", [](clip::ClipFile& doc) { return callCore(doc, [&] { return doc.pixel_width; }); },
                               "Canvas width in **pixels**. Canvas.CanvasWidth is in CanvasUnit and may be "
                               "millimetres, so this comes from the root folder's 100% mipmap.")
        .def_property_readonly("height", [](clip::ClipFile& doc) { return callCore(doc, [&] { return doc.pixel_height; }); })
        .def_property_readonly("resolution", [](clip::ClipFile& doc) { return callCore(doc, [&] { return doc.resolution; }); })
        .def_property_readonly("layers",
                               [](py::object self) {
                                   auto& doc = self.cast<clip::ClipFile&>();
                                   const auto state = callCore(doc, [&] { return std::make_pair(doc.layers.size(), doc.generation); });
                                   py::list out(state.first);
                                   for (size_t i = 0; i < state.first; ++i)
                                       out[i] = py::cast(LayerRef{self, &doc, static_cast<int32_t>(i), state.second});
                                   return out;
                               },
                               "Flat list, bottom-to-top, with a folder's contents before the folder itself — "
                               "the same ordering strataio uses.")
        .def_property_readonly("roots", [](clip::ClipFile& doc) { return intList(callCore(doc, [&] { return doc.roots; })); },
                               "Indices of the top-level layers, bottom-to-top.")
        .def("children",
             [](clip::ClipFile& doc, int32_t index) {
                 return intList(callCore(doc, [&] {
                     if (index < 0) return doc.roots;
                     checkIndex(doc, index);
                     return doc.layers[static_cast<size_t>(index)].children;
                 }));
             },
             py::arg("index"), "Direct children of layers[index]; pass -1 for the top level.")
        .def("attribute",
             [](clip::ClipFile& doc, int64_t offscreenId) -> py::object {
                 bool found = false;
                 clip::OffscreenAttr copy = callCore(doc, [&] {
                     const clip::OffscreenAttr* attr = doc.attribute(offscreenId);
                     found = attr != nullptr;
                     return attr ? *attr : clip::OffscreenAttr();
                 });
                 if (!found) return py::none();
                 return py::cast(std::move(copy));
             },
             py::arg("offscreen_id"))
        .def("top_offscreen",
             [](clip::ClipFile& doc, int64_t layerMainId, bool mask) {
                 return callCore(doc, [&] { return doc.topOffscreen(layerMainId, mask); });
             },
             py::arg("layer_main_id"), py::arg("mask") = false)
        .def("layer_image",
             [](clip::ClipFile& doc, int32_t index, const std::string& mode) {
                 uint64_t before = 0;
                 py::bytes out = layerBytes(doc, [&](const clip::imaging::PixelSink& sink) {
                     checkIndex(doc, index);   // the index is checked before the mode
                     const clip::ImageMode imageMode = parseMode(mode);
                     before = doc.damage_count;
                     return clip::imaging::layerImageTo(doc, index, imageMode, clip::storage::PixelOrder::Bgra, sink);
                 }, "layer_image failed");
                 warnDamage(doc, before);
                 return out;
             },
             py::arg("index"), py::arg("mode") = "masked",
             "Pixels of one layer as BGRA bytes (layer.width*layer.height*4). Empty bytes for folders.")
        .def("layer_region",
             [](clip::ClipFile& doc, int32_t index, int32_t x, int32_t y, int32_t width, int32_t height,
                const std::string& mode) {
                 const clip::Rect rect{x, y, width, height};
                 uint64_t before = 0;
                 py::bytes out = layerBytes(doc, [&](const clip::imaging::PixelSink& sink) {
                     checkIndex(doc, index);   // the index is checked before the mode
                     const clip::ImageMode imageMode = parseMode(mode);
                     before = doc.damage_count;
                     return clip::imaging::layerRegionTo(doc, index, rect, imageMode, clip::storage::PixelOrder::Bgra,
                                                         sink);
                 }, "layer_region failed");
                 warnDamage(doc, before);
                 return out;
             },
             py::arg("index"), py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"),
             py::arg("mode") = "masked",
             "Read only part of a layer as BGRA bytes. **Only the 256x256 blocks overlapping the rect are "
             "decompressed** — this is the one thing CLIP does that PSD cannot.")
        .def("merged_image",
             [](clip::ClipFile& doc) {
                 clip::Image image;
                 uint64_t before = 0;
                 const bool ok = callCore(doc, [&] {
                     before = doc.damage_count;
                     return doc.mergedImage(image);
                 });
                 if (!ok) throw std::runtime_error("merged_image failed");
                 py::bytes out = swappedBytes(image);
                 warnDamage(doc, before);
                 return out;
             },
             "Composite every layer bottom-to-top and return BGRA bytes. Matches what CLIP STUDIO stored in "
             "CanvasPreview.")
        .def("preview_png",
             [](clip::ClipFile& doc) -> py::object {
                 std::vector<uint8_t> png;
                 int32_t w = 0;
                 int32_t h = 0;
                 if (!callCore(doc, [&] { return doc.previewPng(png, w, h); })) return py::none();
                 return py::make_tuple(
                     py::bytes(reinterpret_cast<const char*>(png.data()), png.size()), w, h);
             },
             "The preview CLIP STUDIO stored (CanvasPreview) as (png_bytes, w, h), or None. It is the finished "
             "artwork, but not always full size.");
}

}  // namespace vellumio_bind
