// Binding of the reader: the LayerInfo view and the OffscreenAttr snapshot, and the ClipFile
// class with its load, structure and image members. Argument checks, pixel byte order and the
// mapping of failures to exceptions are all that happens here; the work is in the core.
#include <pybind11/pybind11.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <algorithm>
#include <array>
#include <vector>

#include "clip/clip_file.h"
#include "clip/export.h"
#include "convert.h"
#include "layer_ref.h"
#include "imaging/composite_to.h"
#include "imaging/layer_window.h"
#include "storage/block_decode.h"

namespace vellumio_bind {

namespace {

// Creates Python objects, so the interpreter lock must be held. Callers therefore hand it a vector
// already copied out under the document's lock, and the conversion does not keep that lock busy.
// An empty vector gives an empty list.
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
    // The layer reads call this with the interpreter lock released. That works because
    // py::value_error is a plain C++ exception: the Python error is set later, when pybind11
    // translates it at the call boundary. Code that touches Python objects could not be used here
    // in the same way.
    throw py::value_error("mode must be 'masked', 'image' or 'mask'");
}

/// "bgra" (the default of every pixel read) or "rgba", compared byte for byte.
clip::storage::PixelOrder parseOrder(const std::string& order) {
    if (order == "bgra") return clip::storage::PixelOrder::Bgra;
    if (order == "rgba") return clip::storage::PixelOrder::Rgba;
    throw py::value_error("order must be 'bgra' or 'rgba'");
}

/* Pixel reads need a document: an unloaded (or closed) one raises instead of answering with empty
** bytes, which would look like a transparent layer. */
void checkLoaded(const clip::ClipFile& doc) {
    // Whether a document is loaded is decided by `db`, not by the layer count that `is_loaded`
    // reports. Call it under the document's lock, before anything that looks at layers or canvas
    // size, so that a close or reload on another thread cannot slip in between.
    if (!doc.db) throw std::runtime_error("document is not loaded");
}

/* The bytes of a buffer-protocol object, copied (any item format; non-contiguous buffers are
** gathered by Python first). */
std::vector<uint8_t> bufferCopy(const py::buffer& buffer) {
    Py_buffer view;
    if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_ANY_CONTIGUOUS) != 0) {
        // The failed request left a Python error set. It has to go before the next C API call,
        // which may fail for its own reason and must report that one.
        PyErr_Clear();
        PyObject* contiguous = PyMemoryView_GetContiguous(buffer.ptr(), PyBUF_READ, 'C');
        if (!contiguous) throw py::error_already_set();
        // `keep` owns the gathered memoryview for the length of the nested call. That view is
        // contiguous, so the nested call gets its buffer at the first request and the recursion
        // ends after one level.
        py::object keep = py::reinterpret_steal<py::object>(contiguous);
        return bufferCopy(py::reinterpret_borrow<py::buffer>(keep));
    }
    // Declared only after the view was obtained, so it releases a view that exists. As a
    // destructor it also runs when allocating the vector throws; a view left unreleased would keep
    // a bytearray locked against resizing.
    struct Release { Py_buffer* v; ~Release() { PyBuffer_Release(v); } } release{&view};
    const auto* p = static_cast<const uint8_t*>(view.buf);
    // `view.len` counts bytes, not items, so an array of ten 4-byte items is copied as 40 bytes.
    return std::vector<uint8_t>(p, p + view.len);
}

/// A Python int (or an object with __index__) as a 64-bit integer: TypeError for anything else,
/// OverflowError when it does not fit.
int64_t integer(const py::handle& value, const char* what) {
    // The index check is what turns a float away: 3.0 raises TypeError instead of being cut to 3.
    // A numpy integer passes through __index__, and True passes as 1 because bool is a subclass of
    // int.
    if (!PyIndex_Check(value.ptr()))
        throw py::type_error(std::string(what) + " must be an int, not " + Py_TYPE(value.ptr())->tp_name);
    const long long v = PyLong_AsLongLong(py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr())).ptr());
    // -1 is both a legal value and the error return of PyLong_AsLongLong, so only the pending
    // Python error tells them apart. Testing the value alone would refuse a caller's genuine -1.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<int64_t>(v);
}

// Shared by the `layers`, `visible` and `opacity` arguments of composite so that a bad id gives
// the same message in each. It checks the type and the 64-bit range, not whether such a layer
// exists.
int64_t layerId(const py::handle& value) { return integer(value, "a layer id (Layer.MainId)"); }

/// Four ints from a sequence of exactly four (TypeError otherwise).
std::array<int64_t, 4> four(const py::object& value, const char* what) {
    // PySequence_Size returns -1 with an error set when the object's length cannot be taken. That
    // also differs from 4, so it lands here too, and the clear drops that error in favour of the
    // TypeError below. A four-letter str passes this test but fails at its first item in
    // integer().
    if (!PySequence_Check(value.ptr()) || PySequence_Size(value.ptr()) != 4) {
        PyErr_Clear();
        throw py::type_error(std::string(what) + " must be a sequence of four ints");
    }
    std::array<int64_t, 4> out{};
    for (size_t i = 0; i < 4; ++i) out[i] = integer(py::reinterpret_borrow<py::sequence>(value)[i], what);
    return out;
}

// Call under the document's lock.
void checkIndex(const clip::ClipFile& doc, int32_t index) {
    // The sign is tested first because the cast would turn -1 into a huge unsigned number.
    // Negative indices do not count from the end as in a Python list: they raise IndexError. Like
    // py::value_error, py::index_error can be thrown while the interpreter lock is released.
    if (index < 0 || static_cast<size_t>(index) >= doc.layers.size()) throw py::index_error();
}

}  // namespace

/// A read that failed because the document's file changed on disk raises RuntimeError saying so.
void raiseIfChanged(clip::ClipFile& doc) {
    // Returns normally when the file is unchanged, so a caller must follow it with its own failure
    // message. It goes through callCore itself, which is why the callers use it after their own
    // callCore has returned and not inside the read.
    if (callCore(doc, [&] { return doc.changedOnDisk(); })) throw std::runtime_error(clip::kChangedOnDisk);
}

// Runs a layer read or the composite (under the document's lock, interpreter lock released) that
// writes B, G, R, A pixels straight into a new bytes object of its final size (no intermediate
// image, no second pass): the sink takes the interpreter lock only to make that object. `what` is
// the failure message.
template <typename Read>
py::bytes layerBytes(clip::ClipFile& doc, Read read, const char* what) {
    // `obj` is a raw owned reference because it is created inside the sink and has to survive
    // until the outcome is known. From then on each path either drops it or hands it to py::bytes.
    // The read must call the sink at most once: a second call would overwrite the pointer and leak
    // the first object.
    PyObject* obj = nullptr;
    // The sink can report a failed allocation only as a null pointer, which the read then returns
    // as an ordinary failure. This flag keeps the cause, so the caller sees MemoryError and not
    // the general message.
    bool allocFailed = false;
    bool ok = false;
    try {
        ok = callCore(doc, [&] {
            return read([&](uint32_t w, uint32_t h) -> uint8_t* {
                const size_t n = static_cast<size_t>(w) * h * 4;
                {
                    // Here the interpreter lock is taken while the document's lock is held. Code
                    // that waited for the document's lock with the interpreter lock in hand would
                    // deadlock against this, so every wait for the document has to let the
                    // interpreter go first.
                    py::gil_scoped_acquire gil;
                    // A null source asks for a bytes object with uninitialised contents, to be
                    // filled in place. Writing into it is allowed because no Python code has seen
                    // it yet; it must not be handed out before the read has finished.
                    obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
                    if (!obj) { PyErr_Clear(); allocFailed = true; return nullptr; }
                }
                // Outside the inner block, so the interpreter lock is already released again and
                // other Python threads can run while the buffer is prepared and filled.
                clip::storage::prepareResultBuffer(PyBytes_AS_STRING(obj), n);
                return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(obj));
            });
        });
    } catch (...) {
        // The read can throw after the sink has made the object, for instance when the memory
        // budget is exceeded halfway. The X form is needed since the checks at the start of a read
        // throw while `obj` is still null.
        Py_XDECREF(obj);
        throw;
    }
    if (!ok) {
        Py_XDECREF(obj);
        // An allocation failure is settled before the file is asked about: it is already
        // explained, and the check for a changed file would only hide it behind another cause.
        if (allocFailed) throw std::bad_alloc();
        raiseIfChanged(doc);
        throw std::runtime_error(what);
    }
    // A read may succeed without calling the sink, which means there are no pixels; the result is
    // then empty bytes and not an error.
    if (!obj) return py::bytes();
    return py::reinterpret_steal<py::bytes>(obj);
}

namespace {

/// The size of a pixel result: width x height pixels of 4 bytes (0 x 0 when empty).
struct ResultSize {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t bytes() const { return uint64_t(width) * height * 4; }   // below 2^64: both below 2^32
};

/// The result size of a width x height window: 0 x 0 when either side is not positive.
ResultSize windowSize(int64_t width, int64_t height) {
    // A side above 32 bits also gives 0 x 0. Without that test the casts below would cut it
    // silently: 4294967297 would become a width of 1. A window of -5 x 20 gives 0 x 0 as well, so
    // its expected buffer is 0 bytes.
    if (width <= 0 || height <= 0 || width > INT64_C(0xffffffff) || height > INT64_C(0xffffffff)) return {};
    return ResultSize{uint32_t(width), uint32_t(height)};
}

// Shared by the error texts so that a caller can read the right allocation from the message: for 2
// x 3 pixels it says "24 bytes (2 x 3 x 4)".
std::string needText(ResultSize size) {
    return std::to_string(size.bytes()) + " bytes (" + std::to_string(size.width) + " x " +
           std::to_string(size.height) + " x 4)";
}

/* A caller's buffer that a pixel read writes into: writable, C-contiguous (any item format and
** shape) and exactly the result's byte count, all checked here, before any pixel is written. The
** view is held until the read returns, so the memory cannot be released or resized under the read
** (a bytearray refuses to resize while a view is held). Release with the interpreter lock held. */
class OutBuffer {
public:
    OutBuffer(const py::object& out, ResultSize size) {
        // Built before the checks because each refusal quotes it. The checks run from the object's
        // type to its layout to its size, so the message names the most basic obstacle first.
        const std::string need = "a writable C-contiguous buffer of " + needText(size);
        if (!PyObject_CheckBuffer(out.ptr()))
            throw py::type_error("out must be " + need + " (bytearray, memoryview, numpy array), not " +
                                 Py_TYPE(out.ptr())->tp_name);
        // This request asks for strides and format but not for writability or contiguity. Asking
        // for those would make the exporter fail with one general BufferError; this way the two
        // conditions are tested below and each gets a message and exception type of its own.
        if (PyObject_GetBuffer(out.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            throw py::type_error("out must be " + need + "; this " + std::string(Py_TYPE(out.ptr())->tp_name) +
                                 " does not give a plain strided view");
        }
        // A destructor does not run for an object whose constructor throws, so ~OutBuffer would
        // not release the view on the refusals below. This guard does it until `keep` is set as
        // the last step; from there the class's own destructor is responsible, and the view is
        // released once.
        struct Undo {
            Py_buffer* v;
            bool keep = false;
            ~Undo() { if (!keep) PyBuffer_Release(v); }
        } undo{&view_};
        if (view_.readonly) throw py::type_error("out is read-only: the read needs " + need);
        if (!PyBuffer_IsContiguous(&view_, 'C')) throw py::value_error("out is not C-contiguous: the read needs " + need);
        // The comparison is in bytes, which is why shape and item type do not matter: a 10 x 10
        // array of float32 holds 400 bytes and fits a 10 x 10 pixel result. A larger buffer is
        // refused just like a smaller one, so no part of `out` is left with old contents
        // unnoticed.
        if (uint64_t(view_.len) != size.bytes())
            throw py::value_error("out holds " + std::to_string(view_.len) + " bytes: the read needs " + need);
        undo.keep = true;
    }
    // A copy would release the same Py_buffer a second time. Deleting the copies keeps one object
    // to one view.
    OutBuffer(const OutBuffer&) = delete;
    OutBuffer& operator=(const OutBuffer&) = delete;
    ~OutBuffer() { PyBuffer_Release(&view_); }

    // The pointer is valid as long as this object lives. It can be written through without the
    // interpreter lock, since the held view pins the memory; other Python threads can still see
    // the bytes change meanwhile.
    uint8_t* data() const { return static_cast<uint8_t*>(view_.buf); }
    uint64_t size() const { return uint64_t(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace

// Runs a layer read or the composite as layerBytes does, writing into the caller's buffer
// (checked by OutBuffer against the size found under an earlier hold of the lock). A document
// reloaded by another thread in between can give another size: the sink refuses it before any
// pixel is written. Returns (width, height) of what was written, (0, 0) for an empty result (then
// nothing is written). `out` is not prepared with prepareResultBuffer: its pages are the
// caller's, usually already in use.
template <typename Read>
py::tuple intoBuffer(clip::ClipFile& doc, const OutBuffer& out, Read read, const char* what) {
    // Filled in by the sink and read after the lock is gone. It stays 0 x 0 when the read succeeds
    // without calling the sink, which gives the (0, 0) result with no further case.
    ResultSize written;
    const bool ok = callCore(doc, [&] {
        return read([&](uint32_t w, uint32_t h) -> uint8_t* {
            written = ResultSize{w, h};
            if (written.bytes() == 0) {
                // an empty result writes nothing; the core still wants a pointer (the composite
                // of an empty canvas takes null for an allocation failure)
                static uint8_t nothing = 0;
                // A result of 0 x 50 has no bytes but still a height. Resetting it makes every
                // empty result come back as (0, 0).
                written = ResultSize();
                return &nothing;
            }
            // Byte counts are compared, not shapes. If a reload turns a 4 x 2 result into 2 x 4,
            // both need 32 bytes and the read goes on; the returned width and height then tell the
            // caller how the rows are really laid out.
            if (written.bytes() != out.size())
                throw py::value_error("the document changed during the call: the read now needs " + needText(written) +
                                      ", out holds " + std::to_string(out.size()));
            return out.data();
        });
    });
    if (!ok) {
        // By this point `out` may already hold part of the pixels. Nothing restores it, so a
        // caller must treat its contents as undefined after an exception.
        raiseIfChanged(doc);
        throw std::runtime_error(what);
    }
    return py::make_tuple(written.width, written.height);
}

namespace {

/* The reads behind layer_image, layer_region and merged_image and their into-forms, run under
** the document's lock with a sink: the document and the index checked before the mode, the damage
** count noted in `before` (for warnDamage), then the pixels into the sink. */
auto layerImageRead(clip::ClipFile& doc, int32_t index, const std::string& mode, clip::storage::PixelOrder order,
                    uint64_t& before) {
    // `mode` and `before` are captured by reference, so the returned function must be used while
    // the caller's variables live. The binding methods pass it straight into layerBytes or
    // intoBuffer for that reason; storing it for later would leave dangling references.
    return [&doc, index, &mode, order, &before](const clip::imaging::PixelSink& sink) {
        checkLoaded(doc);
        checkIndex(doc, index);   // the index is checked before the mode
        const clip::ImageMode imageMode = parseMode(mode);
        // Taken under the same hold of the lock as the read that follows, so damage met by an
        // earlier read is already in the baseline. If one of the checks above throws, `before` is
        // not set, but then warnDamage is not reached either.
        before = doc.damage_count;
        return clip::imaging::layerImageTo(doc, index, imageMode, order, sink);
    };
}

auto layerRegionRead(clip::ClipFile& doc, int32_t index, clip::Rect rect, const std::string& mode,
                     clip::storage::PixelOrder order, uint64_t& before) {
    // The rectangle is captured by value and passed on without a check against the layer's bounds;
    // what lies outside them is the core's decision. The references to `mode` and `before` carry
    // the same lifetime rule as in layerImageRead.
    return [&doc, index, rect, &mode, order, &before](const clip::imaging::PixelSink& sink) {
        checkLoaded(doc);
        checkIndex(doc, index);   // the index is checked before the mode
        const clip::ImageMode imageMode = parseMode(mode);
        before = doc.damage_count;
        return clip::imaging::layerRegionTo(doc, index, rect, imageMode, order, sink);
    };
}

// Takes no index and no mode, so the loaded check is the whole validation. It serves both
// merged_image and merged_image_into, which keeps their errors and damage baseline alike.
auto mergedImageRead(clip::ClipFile& doc, clip::storage::PixelOrder order, uint64_t& before) {
    return [&doc, order, &before](const clip::imaging::PixelSink& sink) {
        checkLoaded(doc);
        before = doc.damage_count;
        return clip::imaging::mergedImageTo(doc, order, sink);
    };
}

}  // namespace

// Both types must be registered before ClipFile.layers or ClipFile.attribute returns a value, as
// py::cast raises TypeError for an unregistered C++ type.
void registerLayerViews(py::module_& m) {
    // The Python name LayerInfo belongs to LayerRef, a handle that looks its layer up again
    // through withLayer at each access, not to the core's struct of that name. The opacity limit
    // of 257 below is exact: 256 gives 255 and 257 * 255 / 256 still gives 255, but 258 would give
    // 256. Fields with the (void)l form are constants that still go through the same lookup.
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
            // The text is put together inside withLayer, where the layer can be read, and becomes
            // a Python str afterwards. The name goes in as it is, without escaping quotes or line
            // breaks.
            const std::string text = withLayer(r, [&](const clip::LayerInfo& layer) {
                return "<vellumio.LayerInfo " + std::to_string(r.index) + " '" + layer.name + "' " +
                       std::to_string(layer.bounds.width) + "x" + std::to_string(layer.bounds.height) + ">";
            });
            return strictUtf8(text);
        });

    // Unlike LayerInfo this is a plain copy with no tie to the document. Its getters need no lock,
    // and an object obtained before a close or reload keeps its old values.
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
            // A new list is built at each access, so changing it from Python does not alter the
            // attribute. In a loop it pays to keep the list in a variable.
            py::list out(a.block_sizes.size());
            for (size_t i = 0; i < a.block_sizes.size(); ++i) out[i] = py::int_(a.block_sizes[i]);
            return out;
        });
}

// The exception translator is registered along with the class, since the pixel methods are where
// BudgetExceeded can come out.
void registerReader(py::module_& m) {
    // work past the memory budget is a MemoryError that says which budget and how to raise it
    py::register_exception_translator([](std::exception_ptr p) {
        // Rethrowing is how a translator finds out the type. Whatever is not BudgetExceeded leaves
        // this function again, and pybind11 offers it to the next translator, so the usual mapping
        // of value_error, runtime_error and the rest stays in force.
        try {
            if (p) std::rethrow_exception(p);
        } catch (const clip::BudgetExceeded& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        }
    });
    // Sets one value for the whole process, not for one document: it takes no ClipFile argument
    // and affects work started from any thread.
    m.def(
        "set_memory_budget", [](uint64_t bytes) { clip::setMemoryBudget(bytes); }, py::arg("bytes"),
        "Bytes of canvas-size buffers one composite, export or resize may hold at once (default 4 GiB; 0 "
        "restores it). Work that would need more raises MemoryError before allocating.");
    m.def("memory_budget", []() { return clip::memoryBudget(); }, "The current memory budget in bytes.");
    py::class_<clip::ClipFile>(m, "ClipFile")
        .def(py::init<>())
        // str is encoded to UTF-8; bytes are taken as they are
        .def("load", [](clip::ClipFile& doc, const std::string& path) { return callCore(doc, [&] { return doc.load(path.c_str()); }); },
             py::arg("path"),
             "Open and parse. Only metadata (the embedded SQLite, copied) is read; pixels are read and "
             "decompressed per 256x256 block on demand. A read after the file was truncated or rewritten "
             "raises RuntimeError('the file changed on disk since it was loaded'); a file removed or "
             "renamed over keeps its bytes for the document.")
        .def("load_bytes",
             [](clip::ClipFile& doc, const py::buffer& data) {
                 // Copied before callCore because the buffer protocol needs the interpreter lock.
                 // The vector is then moved into the document, so the input is duplicated once and
                 // not twice.
                 std::vector<uint8_t> bytes = bufferCopy(data);
                 return callCore(doc, [&] { return doc.loadOwned(std::move(bytes)); });
             },
             py::arg("data"),
             "Parse a document held in memory (bytes, bytearray, memoryview or any buffer). The bytes are "
             "copied, so the caller's buffer may change or go away afterwards. Returns False with `error` set "
             "when they are not a readable document.")
        .def("close", [](clip::ClipFile& doc) { callCore(doc, [&] { doc.clear(); }); },
             "Release the file (or the copied bytes) and every table; layer views taken before refuse to read, and "
             "pixel reads (layer_image, layer_region, merged_image, composite) raise RuntimeError as on a document "
             "never loaded. `error` is kept; load again to reuse the object.")
        .def_property_readonly("is_loaded", [](clip::ClipFile& doc) { return callCore(doc, [&] { return !doc.layers.empty(); }); })
        .def_property_readonly("error", [](clip::ClipFile& doc) { return messageText(callCore(doc, [&] { return doc.error; })); })
        .def_property_readonly("width", [](clip::ClipFile& doc) { return callCore(doc, [&] { return doc.pixel_width; }); },
                               "Canvas width in **pixels**. Canvas.CanvasWidth is in CanvasUnit and may be "
                               "millimetres, so this comes from the root folder's 100% mipmap.")
        .def_property_readonly("height", [](clip::ClipFile& doc) { return callCore(doc, [&] { return doc.pixel_height; }); })
        .def_property_readonly("resolution", [](clip::ClipFile& doc) { return callCore(doc, [&] { return doc.resolution; }); })
        .def_property_readonly("layers",
                               [](py::object self) {
                                   // `self` is taken as a Python object because each LayerRef is
                                   // given that object beside the raw pointer to the document
                                   // inside it.
                                   auto& doc = self.cast<clip::ClipFile&>();
                                   // Count and generation are read under one hold of the lock.
                                   // Read separately, a reload in between could pair the old count
                                   // with the new generation, and stale indices would then look
                                   // current.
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
                     // Any negative index means the top level here, not just -1, so this test must
                     // come before checkIndex, which would refuse it. Both returns copy the vector
                     // while the lock is held, and the list is built from that copy.
                     if (index < 0) return doc.roots;
                     checkIndex(doc, index);
                     return doc.layers[static_cast<size_t>(index)].children;
                 }));
             },
             py::arg("index"), "Direct children of layers[index]; pass -1 for the top level.")
        .def("attribute",
             [](clip::ClipFile& doc, int64_t offscreenId) -> py::object {
                 // `found` is needed since the lambda returns an attribute by value and cannot
                 // return null: a default one might otherwise be taken for a real entry.
                 bool found = false;
                 clip::OffscreenAttr copy = callCore(doc, [&] {
                     // The pointer leads into the document's own tables and is good only under the
                     // lock. Copying the attribute here keeps a later reload or close from
                     // invalidating what Python receives.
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
                 // Expects the layer's `main_id`, not its position in `layers` as the image
                 // methods do.
                 return callCore(doc, [&] { return doc.topOffscreen(layerMainId, mask); });
             },
             py::arg("layer_main_id"), py::arg("mask") = false)
        .def("layer_image",
             [](clip::ClipFile& doc, int32_t index, const std::string& mode, const std::string& order) {
                 // Parsed before the document is touched, so a wrong `order` raises ValueError
                 // even on an unloaded document. A wrong `mode`, in contrast, is noticed after the
                 // document and the index were found good.
                 const clip::storage::PixelOrder pixelOrder = parseOrder(order);
                 uint64_t before = 0;
                 py::bytes out = layerBytes(doc, layerImageRead(doc, index, mode, pixelOrder, before),
                                            "layer_image failed");
                 // Runs after the pixels are complete and outside the read. `before` was filled in
                 // by the read itself, so this call must stay behind layerBytes.
                 warnDamage(doc, before);
                 return out;
             },
             py::arg("index"), py::arg("mode") = "masked", py::arg("order") = "bgra",
             "Pixels of one layer as BGRA bytes (layer.width*layer.height*4). Empty bytes for folders.")
        .def("layer_image_into",
             [](clip::ClipFile& doc, int32_t index, const py::object& out, const std::string& mode,
                const std::string& order) {
                 const clip::storage::PixelOrder pixelOrder = parseOrder(order);
                 // A first, short hold of the lock just to learn the size, since the buffer has to
                 // be checked with the interpreter lock held. A layer of 100 x 50 asks for 20000
                 // bytes.
                 const ResultSize size = callCore(doc, [&] {
                     checkLoaded(doc);
                     checkIndex(doc, index);
                     // The result is dropped: the call is there to throw. Without it a wrong mode
                     // would surface after the buffer check, and a call with both mistakes would
                     // complain about the buffer first.
                     parseMode(mode);
                     const clip::Rect& b = doc.layers[size_t(index)].bounds;
                     return windowSize(b.width, b.height);
                 });
                 // Lives until the method returns, which covers the whole read and puts its
                 // release at a point where the interpreter lock is held again.
                 const OutBuffer buffer(out, size);
                 uint64_t before = 0;
                 py::tuple written = intoBuffer(doc, buffer, layerImageRead(doc, index, mode, pixelOrder, before),
                                                "layer_image failed");
                 warnDamage(doc, before);
                 return written;
             },
             py::arg("index"), py::arg("out"), py::arg("mode") = "masked", py::arg("order") = "bgra",
             "layer_image written into `out` instead of new bytes: any writable C-contiguous buffer "
             "(bytearray, memoryview, numpy array of any shape and dtype) of exactly "
             "layer.width*layer.height*4 bytes, so one buffer can serve many layers of one size. "
             "`order` 'bgra' or 'rgba' (numpy's H x W x 4 RGBA straight from the core). Every byte of `out` "
             "is written; the interpreter lock is released meanwhile. Returns (width, height) written: "
             "(0, 0) for a folder or an empty layer, whose result needs a buffer of 0 bytes. A buffer of "
             "the wrong size or not C-contiguous (ValueError) or read-only (TypeError) is refused "
             "before anything is written; other failures raise as layer_image does and leave `out` "
             "partly written. layer_image, layer_region, merged_image and composite take order='rgba' too.")
        .def("layer_region",
             [](clip::ClipFile& doc, int32_t index, int32_t x, int32_t y, int32_t width, int32_t height,
                const std::string& mode, const std::string& order) {
                 const clip::storage::PixelOrder pixelOrder = parseOrder(order);
                 // Built from the four numbers as given; a zero or negative width or height is not
                 // rejected here.
                 const clip::Rect rect{x, y, width, height};
                 uint64_t before = 0;
                 py::bytes out = layerBytes(doc, layerRegionRead(doc, index, rect, mode, pixelOrder, before),
                                            "layer_region failed");
                 warnDamage(doc, before);
                 return out;
             },
             py::arg("index"), py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"),
             py::arg("mode") = "masked", py::arg("order") = "bgra",
             "Read only part of a layer as BGRA bytes. **Only the 256x256 blocks overlapping the rect are "
             "decompressed** — this is the one thing CLIP does that PSD cannot.")
        .def("layer_region_into",
             [](clip::ClipFile& doc, int32_t index, int32_t x, int32_t y, int32_t width, int32_t height,
                const py::object& out, const std::string& mode, const std::string& order) {
                 const clip::storage::PixelOrder pixelOrder = parseOrder(order);
                 const clip::Rect rect{x, y, width, height};
                 // Unlike layer_image_into this needs nothing back from the document, because the
                 // size follows from the arguments. The hold serves to report an unloaded
                 // document, a bad index or a wrong mode before any complaint about the buffer.
                 callCore(doc, [&] {
                     checkLoaded(doc);
                     checkIndex(doc, index);
                     parseMode(mode);
                 });
                 // The buffer is measured by the requested rectangle even where the layer has no
                 // pixels: a 100 x 50 region of a folder still needs 20000 bytes, although (0, 0)
                 // is returned and nothing is written.
                 const OutBuffer buffer(out, windowSize(width, height));
                 uint64_t before = 0;
                 py::tuple written = intoBuffer(doc, buffer, layerRegionRead(doc, index, rect, mode, pixelOrder, before),
                                                "layer_region failed");
                 warnDamage(doc, before);
                 return written;
             },
             py::arg("index"), py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"), py::arg("out"),
             py::arg("mode") = "masked", py::arg("order") = "bgra",
             "layer_region written into `out`: a writable C-contiguous buffer of exactly width*height*4 "
             "bytes (0 for an empty rectangle), checked before anything is written, as layer_image_into. "
             "Returns (width, height) written; (0, 0), with `out` untouched, where layer_region returns "
             "empty bytes (a folder, a layer without pixels of its own, an empty rectangle).")
        .def("merged_image",
             [](clip::ClipFile& doc, const std::string& order) {
                 const clip::storage::PixelOrder pixelOrder = parseOrder(order);
                 uint64_t before = 0;
                 py::bytes out = layerBytes(doc, mergedImageRead(doc, pixelOrder, before), "merged_image failed");
                 warnDamage(doc, before);
                 return out;
             },
             py::arg("order") = "bgra",
             "Composite every layer bottom-to-top and return BGRA bytes. Matches what CLIP STUDIO stored in "
             "CanvasPreview.")
        .def("merged_image_into",
             [](clip::ClipFile& doc, const py::object& out, const std::string& order) {
                 const clip::storage::PixelOrder pixelOrder = parseOrder(order);
                 const ResultSize size = callCore(doc, [&] {
                     checkLoaded(doc);
                     // The canvas size is unsigned and windowSize takes signed numbers, so the cap
                     // keeps a huge value from turning negative in the cast.
                     return windowSize(int64_t(std::min<uint64_t>(doc.pixel_width, INT64_MAX)),
                                       int64_t(std::min<uint64_t>(doc.pixel_height, INT64_MAX)));
                 });
                 const OutBuffer buffer(out, size);
                 uint64_t before = 0;
                 py::tuple written = intoBuffer(doc, buffer, mergedImageRead(doc, pixelOrder, before), "merged_image failed");
                 warnDamage(doc, before);
                 return written;
             },
             py::arg("out"), py::arg("order") = "bgra",
             "merged_image written into `out`: a writable C-contiguous buffer of exactly "
             "width*height*4 bytes, checked before anything is written, as layer_image_into. Returns "
             "(width, height) written.")
        .def("composite",
             [](clip::ClipFile& doc, const py::object& layers, const py::dict& visible, const py::dict& opacity,
                int64_t root, const py::object& rect, const py::object& background, const std::string& order) {
                 const clip::storage::PixelOrder pixelOrder = parseOrder(order);
                 // every argument is converted before any pixel work; what depends on the document
                 // (its canvas, its layers) is checked under its lock, since another thread may
                 // be reloading it
                 clip::CompositeOptions options;
                 // Only `root` is looked up in the document further down. Ids in `layers`,
                 // `visible` and `opacity` go into the options without a test for their existence.
                 options.root = root;
                 if (!layers.is_none()) {
                     // None and an empty list are different requests: None leaves this flag off
                     // and all layers take part, while [] turns it on with an empty selection.
                     options.use_layers = true;
                     for (const py::handle item : py::iter(layers)) options.layers.insert(layerId(item));
                 }
                 for (const auto& item : visible) {
                     const int truth = PyObject_IsTrue(item.second.ptr());
                     // PyObject_IsTrue returns -1 when the object's own truth test raises, as a
                     // numpy array of several elements does. Passing that error on matters, since
                     // -1 taken as "not 0" would make the layer visible.
                     if (truth < 0) throw py::error_already_set();
                     options.visible[layerId(item.first)] = truth != 0;
                 }
                 for (const auto& item : opacity) {
                     const int64_t value = integer(item.second, "an opacity");
                     // 256 is accepted because it is full opacity on this scale. A caller who
                     // passes 255, thinking of the `opacity` property, gets slightly less than
                     // full.
                     if (value < 0 || value > 256) throw py::value_error("opacity must be 0..256");
                     options.opacity[layerId(item.first)] = value;
                 }
                 const bool hasRect = !rect.is_none();
                 // Kept in 64 bits until the canvas check has passed. Narrowed now, an x of
                 // 4294967296 would become 0 and be accepted.
                 std::array<int64_t, 4> r{};
                 if (hasRect) r = four(rect, "rect");
                 if (!background.is_none()) {
                     const auto v = four(background, "background");
                     for (size_t i = 0; i < 4; ++i) {
                         if (v[i] < 0 || v[i] > 255) throw py::value_error("background must be (r, g, b, a) bytes 0..255");
                         // The components keep the (r, g, b, a) order of the argument; `order`
                         // affects the returned bytes and not how the background is read.
                         options.background[i] = static_cast<uint8_t>(v[i]);
                     }
                     // A flag of its own, so that a given background of (0, 0, 0, 0) remains
                     // distinct from None.
                     options.use_background = true;
                 }
                 clip::Image image;
                 uint64_t before = 0;
                 const bool ok = callCore(doc, [&] {
                     checkLoaded(doc);
                     if (hasRect) {
                         // The cap at 0x7fffffff ensures that a rectangle passing the test below
                         // fits the 32-bit fields of clip::Rect.
                         const int64_t cw = int64_t(std::min<uint64_t>(doc.pixel_width, 0x7fffffff));
                         const int64_t ch = int64_t(std::min<uint64_t>(doc.pixel_height, 0x7fffffff));
                         // Written with subtractions because r[0] + r[2] could overflow for
                         // extreme arguments; the earlier tests on r[0] and r[1] keep the
                         // differences from going negative. On a canvas 1000 wide, x = 900 allows
                         // a width of 100 (100 > 100 is false) and refuses 101. x = 1000 passes
                         // its own test but leaves no room for a positive width.
                         if (r[0] < 0 || r[1] < 0 || r[2] <= 0 || r[3] <= 0 || r[0] > cw || r[1] > ch ||
                             r[2] > cw - r[0] || r[3] > ch - r[1])
                             throw py::value_error("rect must be a non-empty (x, y, width, height) inside the canvas");
                         options.use_window = true;
                         options.window = clip::Rect{int32_t(r[0]), int32_t(r[1]), int32_t(r[2]), int32_t(r[3])};
                     }
                     // 0 is the default and means no particular root. The document's root folder
                     // is accepted by its id without asking layerIndex, whose negative answer
                     // means that no layer has the id.
                     if (root != 0 && root != doc.root_folder && doc.layerIndex(root) < 0)
                         throw py::value_error("no layer with id " + std::to_string(root));
                     before = doc.damage_count;
                     return doc.composite(options, image);
                 });
                 // As in layerBytes, a changed file is named as the cause before the general
                 // message is used. An image that was partly filled is simply dropped with the
                 // local variable.
                 if (!ok) {
                     raiseIfChanged(doc);
                     throw std::runtime_error("composite failed");
                 }
                 // The composed image holds R, G, B, A, so the default order is the one that
                 // swaps. It is a local object, which allows the conversion to run after the
                 // document's lock was given up. Unlike the layer reads, this path makes the bytes
                 // in a second pass.
                 py::bytes out = pixelOrder == clip::storage::PixelOrder::Bgra ? swappedBytes(image) : plainBytes(image);
                 warnDamage(doc, before);
                 return out;
             },
             py::arg("layers") = py::none(), py::arg("visible") = py::dict(), py::arg("opacity") = py::dict(),
             py::arg("root") = 0, py::arg("rect") = py::none(), py::arg("background") = py::none(),
             py::arg("order") = "bgra",
             "Composite what the arguments select and return BGRA bytes (R, G, B, A with order='rgba'; rect "
             "width*height*4, the canvas by default); with no arguments the same bytes as merged_image. `layers`: Layer.MainIds that take part "
             "(everything inside a named folder too; the folders holding them stay as containers; the rest is "
             "hidden). `visible` / `opacity`: overrides by MainId (opacity on the stored 0..256 scale). `root`: "
             "one layer or folder drawn alone, shown. `rect`: (x, y, width, height) inside the canvas; only the "
             "blocks it overlaps are decoded. `background`: (r, g, b, a) drawn under the result.")
        .def("preview_png",
             [](clip::ClipFile& doc) -> py::object {
                 std::vector<uint8_t> png;
                 int32_t w = 0;
                 int32_t h = 0;
                 // A false answer becomes None and no exception, so a caller has to test the
                 // result before unpacking it. The three outputs are filled under the lock and
                 // turned into Python objects after it.
                 if (!callCore(doc, [&] { return doc.previewPng(png, w, h); })) return py::none();
                 return py::make_tuple(
                     py::bytes(reinterpret_cast<const char*>(png.data()), png.size()), w, h);
             },
             "The preview CLIP STUDIO stored (CanvasPreview) as (png_bytes, w, h), or None. It is the finished "
             "artwork, but not always full size.")
        .def("export",
             [](clip::ClipFile& doc, const std::string& path, py::object format) {
                 // A starting value only: both branches below raise unless exportFormatFromPath
                 // accepts the name, so PSD is not a silent fallback.
                 clip::ExportFormat chosen = clip::ExportFormat::Psd;
                 if (format.is_none()) {
                     if (!clip::exportFormatFromPath(path, chosen))
                         throw py::value_error("unknown export format: the file name must end in .psd, .psb or .ora");
                 } else {
                     // Any object is accepted through its str() form, and case does not matter:
                     // 'PSD' and 'psd' choose the same format.
                     std::string name = py::str(format);
                     // The cast to unsigned char is required: std::tolower has undefined behaviour
                     // for negative values, which bytes of a non-ASCII name can be where char is
                     // signed.
                     for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                     // The dot makes the name look like a file suffix, so one function decides for
                     // both ways of choosing: 'psb' is tested as '.psb'. The search for a further
                     // dot refuses input such as 'my.psd', whose ending would match although it is
                     // not a format name.
                     if (!clip::exportFormatFromPath("." + name, chosen) || name.find('.') != std::string::npos)
                         throw py::value_error("unknown export format '" + name + "': use 'psd', 'psb' or 'ora'");
                 }
                 clip::ExportReport report;
                 uint64_t before = 0;
                 const bool ok = callCore(doc, [&] {
                     // The damage baseline is taken in the same hold of the lock as the export,
                     // which reads the layers' pixels on its way, so blocks found damaged during
                     // the export are counted.
                     before = doc.damage_count;
                     return clip::exportDocument(doc, path, chosen, report);
                 });
                 // The reason comes from the report, which the export fills in, so the message is
                 // specific to the step that failed. Damage and carry-over warnings are given only
                 // for an export that succeeded.
                 if (!ok) raiseRuntimeError("export failed: " + report.error);
                 warnDamage(doc, before);
                 // Damage is reported through warnDamage, whereas what the target format could not
                 // carry over is returned here as text. An empty list means the export noted no
                 // such loss.
                 py::list out(report.warnings.size());
                 for (size_t i = 0; i < report.warnings.size(); ++i) out[i] = messageText(report.warnings[i]);
                 return out;
             },
             py::arg("path"), py::arg("format") = py::none(),
             "Write the document as a layered PSD, PSB or OpenRaster file (format 'psd', 'psb' or 'ora'; from "
             "the file name's suffix when None) and return the warnings: one line per blend mode, adjustment "
             "layer or setting that did not carry over. The file is written beside the target and renamed over "
             "it, so a failure (RuntimeError) leaves no partial file.");
}

}  // namespace vellumio_bind
