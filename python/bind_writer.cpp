// Binding of the writer (placeholder until the binding lands).
#include "convert.h"
namespace vellumio_bind {
void registerWriter(py::module_&) {}
}  // namespace vellumio_bind
