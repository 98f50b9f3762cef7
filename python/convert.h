// Conversions shared by the binding files: the pixel byte swap between the Python side's
// B, G, R, A and the core's R, G, B, A, in both directions, always on a copy (or the plain copy
// when the caller asked for R, G, B, A); and callCore / callFree, the one way every binding runs
// core work (interpreter lock released, object locked).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clip/types.h"
#include "storage/block_decode.h"

namespace vellumio_bind {

namespace py = pybind11;

void registerLayerViews(py::module_& m);
void registerReader(py::module_& m);
void registerWriter(py::module_& m);
void registerValidation(py::module_& m);
void registerDetails(py::module_& m);
void registerRuntime(py::module_& m);

/* How every binding calls the core (a ClipFile, a ClipWriter, or a free function):
**   1. convert and check the Python arguments while holding the interpreter lock;
**   2. run the core work in callCore(object, work) -- or callFree(work) when no document or writer
**      is involved: the interpreter lock is released FIRST, then the object's `call_lock` is
**      taken, so calls on one object run one at a time and calls on other objects run in
**      parallel. `work` touches no Python object: it reads and writes only C++ values (copy the
**      messages, sizes and vectors the result needs out of the object inside it) and may throw C++
**      exceptions (py::index_error and the like are plain C++ exceptions too), which reach Python
**      once the lock is back;
**   3. build the Python result after callCore returns, holding the interpreter lock again.
** A body that must make a Python object while it runs (a result buffer of its final size) takes
** the interpreter lock for that moment only (py::gil_scoped_acquire). Waiting for the interpreter
** lock while holding a call lock cannot deadlock: nobody waits for a call lock while holding the
** interpreter lock, because callCore releases it before taking the call lock. Reading any member
** of a document or writer (properties, layer views) also goes through callCore: another thread
** may be reloading it. */
template <typename Object, typename Work>
auto callCore(Object& object, Work&& work) -> decltype(work()) {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> hold(object.call_lock);
    return work();
}

template <typename Work>
auto callFree(Work&& work) -> decltype(work()) {
    py::gil_scoped_release release;
    return work();
}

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

/// Copy `n` bytes of 4-byte pixels from `src` to `dst` with bytes 0 and 2 of each exchanged.
inline void swapCopy(uint8_t* dst, const uint8_t* src, size_t n) {
    for (size_t i = 0; i + 3 < n; i += 4) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
        dst[i + 3] = src[i + 3];
    }
}

/* New bytes of the image's length, filled in one pass with bytes 0 and 2 of every pixel
** exchanged (the copy runs without the interpreter lock: the bytes are not shared yet and the
** image is the caller's). Never a view of the image. */
inline py::bytes swappedBytes(const clip::Image& image) {
    const size_t n = image.pixels.size();
    PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!obj) throw py::error_already_set();
    auto* dst = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(obj));
    {
        py::gil_scoped_release release;
        clip::storage::prepareResultBuffer(dst, n);   // not touched yet: faulted in before the copy
        swapCopy(dst, image.pixels.data(), n);
    }
    return py::reinterpret_steal<py::bytes>(obj);
}

/* New bytes holding the image's pixels as they are (R, G, B, A); the copy runs without the
** interpreter lock, as in swappedBytes. */
inline py::bytes plainBytes(const clip::Image& image) {
    const size_t n = image.pixels.size();
    PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!obj) throw py::error_already_set();
    auto* dst = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(obj));
    {
        py::gil_scoped_release release;
        clip::storage::prepareResultBuffer(dst, n);
        if (n) std::memcpy(dst, image.pixels.data(), n);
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
    // the view keeps the buffer alive; the copy itself needs no interpreter lock
    py::gil_scoped_release unlocked;
    swapCopy(out.data(), static_cast<const uint8_t*>(view.buf), out.size());
    return out;
}

}  // namespace vellumio_bind
