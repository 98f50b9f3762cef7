// The LayerInfo view shared by the binding files: what a view holds, the check that its document
// was not reloaded, and the damage warnings a pixel read raises afterwards.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "clip/clip_file.h"
#include "convert.h"

namespace vellumio_bind {

namespace py = pybind11;

/* What a LayerInfo holds: the Python ClipFile it came from (kept alive by the view), the core
** document inside it, the layer index, and the document's generation when the view was made. A
** reload (any load or clear) changes the generation, and the view then refuses to read. */
struct LayerRef {
    py::object owner;
    clip::ClipFile* doc = nullptr;
    int32_t index = 0;
    uint64_t generation = 0;
};

/// The view's layer; call only with the document's call lock held (inside callCore / withLayer).
inline const clip::LayerInfo& current(const LayerRef& ref) {
    if (ref.doc->generation != ref.generation || ref.index < 0 ||
        static_cast<size_t>(ref.index) >= ref.doc->layers.size())
        throw std::runtime_error("stale layer view: the document was reloaded");
    return ref.doc->layers[static_cast<size_t>(ref.index)];
}

/* Run `read` on the view's layer under the document's call lock, with the interpreter lock
** released (callCore); `read` copies what it needs into C++ values. A reloaded document
** (generation changed) or an index no longer in the list raises RuntimeError: the view never
** reads a layer of another load, nor memory a reload freed. */
template <typename Read>
auto withLayer(const LayerRef& ref, Read read) -> decltype(read(std::declval<const clip::LayerInfo&>())) {
    return callCore(*ref.doc, [&] { return read(current(ref)); });
}

// A property of the view: `expr` over the layer `l`, copied under the lock.
#define LAYER_FIELD(expr) [](const LayerRef& r) { return withLayer(r, [](const clip::LayerInfo& l) { return (expr); }); }

/// Text as a Python str, decoded as strict UTF-8 (UnicodeDecodeError otherwise).
inline py::str strictUtf8(const std::string& text) {
    PyObject* obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(obj);
}

/* Raise one vellumio.DamageWarning per distinct block the document noted as damaged since its
** damage count was `before` (a read started then; read `before` inside that read's callCore).
** Call with the interpreter lock held and the call lock free: the list is read under the call
** lock. Raises what the warning filter turns the warning into, when it is an error. */
void warnDamage(clip::ClipFile& doc, uint64_t before);

}  // namespace vellumio_bind
