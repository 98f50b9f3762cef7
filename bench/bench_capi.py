"""Usage: python bench/bench_capi.py [--repeat N] [--size PX] [--threads N] LIBRARY [LIBRARY ...]

The C interface's caller-buffer reads against its allocating reads, through ctypes, on the
generated SIZE x SIZE painted layer of bench_decode.py (8192 by default; cached in the temporary
directory): clip_layer_image (a new clip_image, then clip_image_free) against
clip_layer_image_into a buffer reused from call to call, and against the size query of
clip_layer_image_into (capacity 0, null buffer); the same three for the composite; and 64
clip_layer_region calls of 256 x 256 against clip_layer_region_into one reused buffer.

LIBRARY is a built libvellumio_c.so (configure with -DCLIP_BUILD_SHARED=ON); with several, each is
measured in turn in the same run (an older revision's library against the current one). Figures
are CPU milliseconds (time.process_time: what this process spent, whatever else the machine runs),
the best of --repeat runs; "/ alloc" is the into-form's time over the allocating form's.

    cmake -S . -B build/capi-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCLIP_BUILD_SHARED=ON \\
          -DCLIP_BUILD_PYTHON=OFF && cmake --build build/capi-bench
    python bench/bench_capi.py build/capi-bench/libvellumio_c.so
"""
import argparse
import ctypes
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from bench_decode import best_cpu, generated  # noqa: E402  (numpy and vellumio; the document is cached on disk)


class Image(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("pixels", ctypes.POINTER(ctypes.c_uint8)), ("size", ctypes.c_size_t)]


def open_library(path):
    lib = ctypes.CDLL(str(path))
    doc_p = ctypes.c_void_p
    u8p, u32p, sizep = ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_size_t)
    i32 = ctypes.c_int32
    sigs = {
        "clip_document_new": [ctypes.POINTER(doc_p)],
        "clip_document_load": [doc_p, ctypes.c_char_p],
        "clip_document_free": [doc_p],
        "clip_set_threads": [i32],
        "clip_layer_image": [doc_p, i32, ctypes.c_int, ctypes.POINTER(Image)],
        "clip_layer_image_into": [doc_p, i32, ctypes.c_int, u8p, ctypes.c_size_t, u32p, u32p, sizep],
        "clip_layer_region": [doc_p, i32, i32, i32, i32, i32, ctypes.c_int, ctypes.POINTER(Image)],
        "clip_layer_region_into": [doc_p, i32, i32, i32, i32, i32, ctypes.c_int, u8p, ctypes.c_size_t, sizep],
        "clip_document_composite": [doc_p, ctypes.POINTER(Image)],
        "clip_document_composite_into": [doc_p, u8p, ctypes.c_size_t, u32p, u32p, sizep],
        "clip_image_free": [ctypes.POINTER(Image)],
    }
    for name, args in sigs.items():
        getattr(lib, name).argtypes = args
        getattr(lib, name).restype = None if name.endswith("_free") else ctypes.c_int
    return lib


def best(work, repeat):
    """Best CPU milliseconds of `repeat` runs."""
    return best_cpu(work, repeat) * 1000


def measure(lib, path, side, repeat, threads):
    MASKED = 2
    if lib.clip_set_threads(threads) != 0:
        sys.exit("clip_set_threads failed")
    doc = ctypes.c_void_p()
    if lib.clip_document_new(ctypes.byref(doc)) != 0 or lib.clip_document_load(doc, str(path).encode()) != 0:
        sys.exit("cannot load %s" % path)
    required = ctypes.c_size_t(0)
    lib.clip_document_composite_into(doc, None, 0, None, None, ctypes.byref(required))
    buffer = (ctypes.c_uint8 * required.value)()
    region = (ctypes.c_uint8 * (256 * 256 * 4))()

    def check(status):
        if status != 0:
            sys.exit("a read failed with status %d" % status)

    def allocating(read):
        def work():
            image = Image()
            check(read(ctypes.byref(image)))
            lib.clip_image_free(ctypes.byref(image))
        return work

    def query(read):
        def work():
            need = ctypes.c_size_t(0)
            if read(None, 0, ctypes.byref(need)) != 5 or need.value == 0:    # CLIP_E_BUFFER_TOO_SMALL
                sys.exit("the size query did not answer")
        return work

    image_read = lambda out: lib.clip_layer_image(doc, 0, MASKED, out)                            # noqa: E731
    image_into = lambda buf, cap, need: lib.clip_layer_image_into(doc, 0, MASKED, buf, cap, None, None, need)  # noqa: E731
    comp_read = lambda out: lib.clip_document_composite(doc, out)                                 # noqa: E731
    comp_into = lambda buf, cap, need: lib.clip_document_composite_into(doc, buf, cap, None, None, need)  # noqa: E731
    size = len(buffer)
    step = max(1, (side - 256) // 8)
    spots = [(x * step, y * step) for x in range(8) for y in range(8)]

    def regions():
        for x, y in spots:
            image = Image()
            check(lib.clip_layer_region(doc, 0, x, y, 256, 256, MASKED, ctypes.byref(image)))
            lib.clip_image_free(ctypes.byref(image))

    def regions_into():
        for x, y in spots:
            check(lib.clip_layer_region_into(doc, 0, x, y, 256, 256, MASKED, region, len(region), None))

    rows = [
        ("layer_image", best(allocating(image_read), repeat),
         best(lambda: check(image_into(buffer, size, None)), repeat), best(query(image_into), repeat)),
        ("composite", best(allocating(comp_read), repeat),
         best(lambda: check(comp_into(buffer, size, None)), repeat), best(query(comp_into), repeat)),
        ("64 regions 256 x 256", best(regions, repeat), best(regions_into, repeat), None),
    ]
    lib.clip_document_free(doc)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("libraries", nargs="+", help="built libvellumio_c.so files")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--size", type=int, default=8192)
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    path = generated(args.size, 64, "painted")

    print("CPU time, ms (best of %d), %d x %d painted layer, %d thread(s)" % (args.repeat, args.size, args.size,
                                                                             args.threads))
    print("%-22s%12s%12s%10s%14s" % ("read", "allocating", "into", "/ alloc", "size query"))
    for library in args.libraries:
        print(library)
        for name, alloc, into, query in measure(open_library(library), path, args.size, args.repeat,
                                                  args.threads):
            print("%-22s%12.1f%12.1f%10.3f%14s" % (name, alloc, into, into / alloc if alloc else 0.0,
                                                   "-" if query is None else "%.3f" % query))


if __name__ == "__main__":
    main()
