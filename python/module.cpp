// Entry point of the extension module `vellumio._core`: the docstring and the registration of
// the classes and functions in their documented order. The package `vellumio` re-exports them.
#include "convert.h"

PYBIND11_MODULE(_core, m) {
    m.doc() = "CLIP STUDIO PAINT (.clip) lazy reader. Mirrors strataio's read API; see "
              "tools/orvane.py for the strataio-compatible facade.";
    vellumio_bind::registerLayerViews(m);
    vellumio_bind::registerReader(m);
    vellumio_bind::registerWriter(m);
    vellumio_bind::registerValidation(m);
    vellumio_bind::registerDetails(m);
    vellumio_bind::registerRuntime(m);
}
