// Binding of the two checks: the module function validate (referential integrity of a file on
// disk) and ClipFile.check (the block structure check of a loaded document). Neither raises for
// file contents; problems and reports come back as text.
#include <pybind11/typing.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "clip/clip_file.h"
#include "clip/clip_writer.h"
#include "convert.h"

namespace vellumio_bind {

void registerValidation(py::module_& m) {
    // `path` is text: str (encoded to UTF-8), bytes or bytearray (taken as they are).
    m.def(
        "validate",
        [](const std::string& path) -> py::typing::List<py::str> {
            std::vector<std::string> problems;
            callFree([&] { clip::validate(path.c_str(), problems); });
            py::typing::List<py::str> result(problems.size());
            for (size_t i = 0; i < problems.size(); ++i) {
                result[i] = py::str(problems[i]);  // strict UTF-8: UnicodeDecodeError otherwise
            }
            return result;
        },
        py::arg("path"),
        "Check referential integrity and return the list of problems (empty is good). Run this before "
        "opening a written file in CLIP STUDIO.");

    // The reader's binding has registered ClipFile before this runs; add the check to it.
    auto cls = py::reinterpret_borrow<py::class_<clip::ClipFile>>(m.attr("ClipFile"));
    cls.def(
        "check",
        [](clip::ClipFile& self) {
            std::string report;
            bool changed = false;
            const bool ok = callCore(self, [&] {
                const bool clean = self.checkAll(&report);
                changed = self.changedOnDisk();
                return clean;
            });
            if (changed) throw std::runtime_error(clip::kChangedOnDisk);
            return py::make_tuple(ok, py::str(report));
        },
        "Walk every block and assert the structural invariants. Returns (ok, report).");
}

}  // namespace vellumio_bind
