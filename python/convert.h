// Conversions shared by the binding files: the pixel byte swap between the Python side's
// B, G, R, A and the core's R, G, B, A, in both directions, always on a copy.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "clip/types.h"

namespace vellumio_bind {

namespace py = pybind11;

void registerLayerViews(py::module_& m);
void registerReader(py::module_& m);
void registerWriter(py::module_& m);
void registerValidation(py::module_& m);
void registerDetails(py::module_& m);

/* An error message as a Python str. Messages can quote bytes of the file (SQLite's own messages
** name tables and columns of a damaged schema), so bytes that are not UTF-8 become U+FFFD instead
** of making the message itself fail. */
inline py::str messageText(const std::string& text) {
    PyObject* obj = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(obj);
}

/* Raise RuntimeError(message), the message decoded as messageText does. */
[[noreturn]] inline void raiseRuntimeError(const std::string& text) {
    PyErr_SetObject(PyExc_RuntimeError, messageText(text).ptr());
    throw py::error_already_set();
}

/* New bytes of the image's length, filled in one pass with bytes 0 and 2 of every pixel
** exchanged. Never a view of the image. */
inline py::bytes swappedBytes(const clip::Image& image) {
    const size_t n = image.pixels.size();
    PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!obj) throw py::error_already_set();
    auto* dst = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(obj));
    const uint8_t* src = image.pixels.data();
    for (size_t i = 0; i + 3 < n; i += 4) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
        dst[i + 3] = src[i + 3];
    }
    return py::reinterpret_steal<py::bytes>(obj);
}

/* Accept a pixel buffer of exactly width * height * 4 bytes (any item format) and return an
** R, G, B, A copy. Non-contiguous buffers are gathered into row-major order by Python's own
** buffer machinery first. ValueError "pixel buffer size mismatch" on a wrong byte count. */
inline std::vector<uint8_t> acceptPixels(const py::buffer& buffer, uint32_t width, uint32_t height) {
    Py_buffer view;
    if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_ANY_CONTIGUOUS) != 0) {
        // A strided view: let Python gather it into one C-contiguous copy first.
        PyErr_Clear();
        PyObject* contiguous = PyMemoryView_GetContiguous(buffer.ptr(), PyBUF_READ, 'C');
        if (!contiguous) throw py::error_already_set();
        py::object keep = py::reinterpret_steal<py::object>(contiguous);
        return acceptPixels(py::reinterpret_borrow<py::buffer>(keep), width, height);
    }
    struct Release { Py_buffer* v; ~Release() { PyBuffer_Release(v); } } release{&view};
    uint64_t expected = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(width), static_cast<uint64_t>(height), &expected) ||
        __builtin_mul_overflow(expected, static_cast<uint64_t>(4), &expected) ||
        static_cast<uint64_t>(view.len) != expected) {
        throw py::value_error("pixel buffer size mismatch");
    }
    std::vector<uint8_t> out(static_cast<size_t>(expected));
    const auto* src = static_cast<const uint8_t*>(view.buf);
    uint8_t* dst = out.data();
    for (size_t i = 0; i + 3 < out.size(); i += 4) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
        dst[i + 3] = src[i + 3];
    }
    return out;
}

}  // namespace vellumio_bind
