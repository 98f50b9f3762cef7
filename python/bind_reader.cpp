// Binding of the reader (placeholder until the binding lands).
#include "convert.h"
namespace vellumio_bind {
void registerLayerViews(py::module_&) {}
void registerReader(py::module_&) {}
}  // namespace vellumio_bind
