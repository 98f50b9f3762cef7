// Binding of the process-wide settings: the thread count of the core's parallel loops and the
// name of the inflate/deflate library the core was built with.
#include "clip/format.h"
#include "clip/threads.h"
#include "convert.h"

namespace vellumio_bind {

void registerRuntime(py::module_& m) {
    m.def(
        "set_threads",
        [](int count) {
            if (count < 1) throw py::value_error("thread count must be at least 1");
            callFree([&] { clip::setThreads(static_cast<unsigned>(count)); });
        },
        py::arg("count"),
        "Threads one call may use, the calling thread included (at most 256). 1, the default, starts no "
        "thread. Blocks of a layer or region are decoded, the composite is merged and the writer's blocks "
        "are compressed on that many threads; every result is the same bytes whatever the count.");
    m.def("get_threads", [] { return clip::threads(); }, "The thread count set by set_threads (1 by default).");
    m.attr("codec") = clip::codecName();
}

}  // namespace vellumio_bind
