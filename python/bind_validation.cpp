// Binding of the validation (placeholder until the binding lands).
#include "convert.h"
namespace vellumio_bind {
void registerValidation(py::module_&) {}
}  // namespace vellumio_bind
