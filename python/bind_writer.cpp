// Binding of the writer: the Python class ClipWriter. Every member forwards to one ClipWriter
// operation; failures raise RuntimeError carrying the writer's message, pixel buffers are checked
// and byte-swapped into R, G, B, A copies before the writer sees them.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "clip/clip_writer.h"
#include "convert.h"

namespace vellumio_bind {

namespace {

// Exposes the writer to Python as one class whose methods are thin lambdas. An editing call first
// turns its Python arguments into C++ values while the interpreter lock is held, so bad names and
// buffers raise before the writer is touched. runWriter then performs a single writer operation
// under the writer's lock and turns a failed result into RuntimeError. The seed and compression
// level have no failure result, so they go straight through callCore.
const char* const kWriterDoc =
    "Writer for .clip files. Mirrors tools/orvane_write.py.\n"
    "Rules CLIP STUDIO enforces but a tolerant reader cannot see:\n"
    " * Offscreen.BlockData is a BLOB, ExternalChunk.ExternalID is TEXT\n"
    " * BlockCheckSum must be 0 (a wrong non-zero value is rejected)\n"
    " * Mipmap.MipmapCount must equal the number of levels, or CSP crashes";

/* Run a writer operation under the writer's lock (interpreter lock released). `ok` tells success
** from the operation's result; on failure RuntimeError(prefix + the writer's error text), the text
** copied while the lock is held. */
template <typename Op, typename Ok>
auto runWriter(clip::ClipWriter& w, Op op, Ok ok, const char* prefix = "") {
    // Lives outside the lambda so the text survives the unlock. Reading w.error after callCore
    // returned would race with another thread's next operation on the same writer, which could
    // replace the text.
    std::string message;
    auto result = callCore(w, [&] {
        auto r = op();
        if (!ok(r)) message = w.error;
        return r;
    });
    // The predicate runs a second time here, on the returned value, because raising needs the
    // interpreter lock that callCore has just given back. `ok` must therefore depend on nothing
    // but its argument.
    if (!ok(result)) raiseRuntimeError(prefix + message);
    return result;
}

// For operations whose result is itself the success flag. save and add_layer return numbers in
// which 0 means failure, so they pass their own predicates.
const auto isTrue = [](bool r) { return r; };

}  // namespace

void registerWriter(py::module_& m) {
    py::class_<clip::ClipWriter>(m, "ClipWriter", kWriterDoc)
        .def(py::init<>())
        .def(
            "load",
            [](clip::ClipWriter& w, const std::string& path) {
                // `path` is already a C++ string, so the operation touches no Python object while
                // the interpreter lock is released. Capturing by reference is fine because
                // runWriter finishes before the lambda returns.
                return runWriter(w, [&] { return w.load(path.c_str()); }, isTrue, "load failed: ");
            },
            py::arg("path"))
        .def(
            "save",
            [](clip::ClipWriter& w, const std::string& path) {
                // The result doubles as status and value: 0 raises, any other number is the byte
                // count handed to Python.
                return runWriter(w, [&] { return w.save(path.c_str()); }, [](uint64_t n) { return n != 0; },
                                 "save failed: ");
            },
            py::arg("path"),
            "Recompute every chunk offset, update ExternalChunk, serialize the database and write the file. "
            "Returns the byte count.")
        .def(
            "set_layer_attr",
            [](clip::ClipWriter& w, int64_t mainId, const py::object& name, int64_t opacity, int64_t visible,
               int64_t composite, int64_t clipping, int64_t folder) {
                // str is encoded, bytes and bytearray taken as they are; anything else raises the
                // cast failure (RuntimeError) before the document is touched
                std::string nameBytes;
                // Holds only a pointer to the name, so `nameBytes` is declared outside the `if`
                // below and must stay alive and unmodified until setLayerAttr has returned.
                clip::ClipWriter::LayerAttr attr;
                if (!name.is_none()) {
                    nameBytes = name.cast<std::string>();
                    // the name is stored up to its first NUL: one inside it would cut it short
                    if (nameBytes.find('\0') != std::string::npos)
                        throw py::value_error("layer name contains a NUL character and cannot be stored");
                    attr.name = nameBytes.c_str();
                }
                // The five numbers are passed on as given; an argument the caller omitted arrives
                // as its default, -1.
                attr.opacity = opacity;
                attr.visible = visible;
                attr.composite = composite;
                attr.clipping = clipping;
                attr.folder = folder;
                return runWriter(w, [&] { return w.setLayerAttr(mainId, attr); }, isTrue);
            },
            py::arg("main_id"), py::arg("name") = py::none(), py::arg("opacity") = -1, py::arg("visible") = -1,
            py::arg("composite") = -1, py::arg("clipping") = -1, py::arg("folder") = -1,
            "Layer attributes (opacity is 0..256, **not 255**).")
        .def(
            "set_pixels",
            [](clip::ClipWriter& w, int64_t mainId, const py::buffer& bgra, uint32_t width, uint32_t height) {
                // The length must match exactly: a 2 x 3 image needs 24 bytes, otherwise
                // ValueError. A pixel B, G, R, A = 10, 20, 30, 255 is stored as 30, 20, 10, 255.
                // The writer works from this copy, not from the caller's buffer.
                const std::vector<uint8_t> rgba = acceptPixels(bgra, width, height);
                return runWriter(w, [&] { return w.setPixels(mainId, rgba.data(), width, height); }, isTrue);
            },
            py::arg("main_id"), py::arg("bgra"), py::arg("width"), py::arg("height"),
            "Replace the 100% mipmap of a layer. Also drops the stale thumbnail.")
        .def(
            "add_layer",
            [](clip::ClipWriter& w, int64_t copyFrom, const std::string& name, const py::object& bgra, uint32_t width,
               uint32_t height, int64_t after, int64_t parent) {
                std::vector<uint8_t> rgba;
                if (!bgra.is_none()) {
                    // `bgra` is taken as a plain object so that None is allowed, which means
                    // pybind11 does no buffer check on it. reinterpret_borrow below does not check
                    // either, so the test has to come first.
                    if (!PyObject_CheckBuffer(bgra.ptr())) {
                        throw py::type_error(std::string("Object of type '") + Py_TYPE(bgra.ptr())->tp_name +
                                             "' is not an instance of 'buffer'");
                    }
                    rgba = acceptPixels(py::reinterpret_borrow<py::buffer>(bgra), width, height);
                }
                // Null tells addLayer that no pixels were given. An empty buffer with a zero width
                // or height passes acceptPixels and ends up here as null too, the same as None.
                const uint8_t* pixels = rgba.empty() ? nullptr : rgba.data();
                // addLayer takes `after` before `parent`, while moveLayer takes `parent` first.
                // Both are int64_t, so the compiler would not notice a swap.
                return runWriter(w, [&] { return w.addLayer(copyFrom, name, pixels, width, height, after, parent); },
                                 [](int64_t id) { return id != 0; });
            },
            py::arg("copy_from"), py::arg("name"), py::arg("bgra") = py::none(), py::arg("width") = 0,
            py::arg("height") = 0, py::arg("after") = -1, py::arg("parent") = 0,
            "Clone an existing layer as the template and add a new one. Returns the new Layer.MainId.")
        .def(
            "delete_layer",
            [](clip::ClipWriter& w, int64_t mainId) {
                return runWriter(w, [&] { return w.deleteLayer(mainId); }, isTrue);
            },
            py::arg("main_id"))
        .def(
            "move_layer",
            [](clip::ClipWriter& w, int64_t mainId, int64_t parent, int64_t after) {
                return runWriter(w, [&] { return w.moveLayer(mainId, parent, after); }, isTrue);
            },
            py::arg("main_id"), py::arg("parent") = 0, py::arg("after") = -1,
            "Move a layer (a folder with its contents) into the folder `parent` (0: the top level) after the "
            "sibling `after` (-1: on top of the folder, 0: at its bottom).")
        .def(
            "set_canvas_preview",
            [](clip::ClipWriter& w, const py::buffer& bgra, uint32_t width, uint32_t height) {
                // Same size rule and byte swap as in set_pixels, but no layer id is involved.
                const std::vector<uint8_t> rgba = acceptPixels(bgra, width, height);
                return runWriter(w, [&] { return w.setCanvasPreview(rgba.data(), width, height); }, isTrue);
            },
            py::arg("bgra"), py::arg("width"), py::arg("height"),
            "CLIP STUDIO shows this image the moment the file opens, so a stale one makes the canvas look wrong "
            "until a layer is touched.")
        .def(
            "resize_canvas",
            [](clip::ClipWriter& w, uint32_t width, uint32_t height, double dpi) {
                return runWriter(w, [&] { return w.resizeCanvas(width, height, dpi); }, isTrue);
            },
            py::arg("width"), py::arg("height"), py::arg("dpi") = 0.0,
            "Rebuild the canvas at a new size (mipmap chains grow or shrink). All block data is dropped; the "
            "caller must put it back.")
        .def(
            "set_external_id_seed", [](clip::ClipWriter& w, uint64_t seed) { callCore(w, [&] { w.setExternalIdSeed(seed); }); },
            py::arg("seed"), "Fix the random seed for new external ids (tests).")
        .def_property(
            "compression_level", [](clip::ClipWriter& w) { return callCore(w, [&] { return w.compression_level; }); },
            [](clip::ClipWriter& w, int level) {
                // Tested before any lock is taken, since the setter writes the field directly: 1
                // and 9 pass, 0 and 10 raise ValueError. zlib's own special values 0 (store) and
                // -1 (default) are refused as well.
                if (level < 1 || level > 9) throw py::value_error("compression_level must be 1 to 9");
                // Even this plain assignment takes the writer's lock, so it waits for an operation
                // running on another thread and the level cannot change in the middle of it.
                callCore(w, [&] { w.compression_level = level; });
            },
            "zlib level (1 to 9, default 9) of the blocks that set_pixels, add_layer and the canvas edits "
            "compress. CLIP STUDIO itself writes level 1: larger files, much faster saves. Every level reads "
            "back to the same pixels.");
}

}  // namespace vellumio_bind
