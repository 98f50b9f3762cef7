"""Usage: python bench/bench_decode.py [--repeat N] [--samples DIR] [--size PX] [--huge PX] [--no-huge]

How fast layer_image decodes, against the inflate library alone on the same blocks, in one run:

1. every raster layer of large-canvas.clip (from the sample folder, ../shared/samples by default);
2. a generated SIZE x SIZE painted layer (8192 by default; every block holds data);
3. a 256 x 256 layer_region of a generated HUGE x HUGE layer (16384 by default) against
   layer_image of the whole layer: a region decodes only the blocks it overlaps.

For 1 and 2 the same block records are inflated by Python's zlib (zlib.decompress) and, when the
shared library is present, by libdeflate through ctypes; "inflate+convert" adds a numpy
conversion of the inflated planes into an R, G, B, A canvas. Figures are the best of N runs, in
megapixels per second of layer area; with libdeflate, layer_image against the inflate alone is
also given in CPU time (which a busy machine does not inflate). layer_image_into decodes into
one reused buffer (no fresh pages for the kernel to zero-fill); "numpy: bytes + reorder" is the
array the old Layer.numpy built (layer_image, then numpy reordering B, G, R, A), against
Layer.numpy() now (R, G, B, A written by the core straight into a new array). The codec the core was built with
is read from the libraries the extension has mapped, and cross-checked by timing.

Run it against a build tree, e.g.
    PYTHONPATH=build/<dir>/python python bench/bench_decode.py
Generated documents are cached in the temporary directory between runs.
"""
import argparse
import ctypes
import ctypes.util
import os
import struct
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import clipbuild as cb  # noqa: E402
import numpy as np  # noqa: E402
import vellumio  # noqa: E402


# ---------------------------------------------------------------- codecs
def core_codec():
    """'libdeflate' when the process has libdeflate mapped, else 'zlib'. Read once, right after
    the extension is imported and before this script loads libdeflate itself."""
    try:
        with open("/proc/self/maps") as f:
            return "libdeflate" if "libdeflate" in f.read() else "zlib"
    except OSError:
        return "unknown"


CORE_CODEC = core_codec()


class Libdeflate:
    """libdeflate_zlib_decompress through ctypes, or None when the library is absent."""

    def __init__(self):
        name = ctypes.util.find_library("deflate")
        self.lib = ctypes.CDLL(name) if name else None
        if self.lib:
            self.lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
            self.lib.libdeflate_zlib_decompress.argtypes = [
                ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                ctypes.POINTER(ctypes.c_size_t)]
            self.dec = self.lib.libdeflate_alloc_decompressor()

    def inflate_all(self, streams, out):
        actual = ctypes.c_size_t()
        ptr = out.ctypes.data
        for s, u in streams:
            if self.lib.libdeflate_zlib_decompress(self.dec, s, len(s), ptr, u, ctypes.byref(actual)) != 0:
                raise SystemExit("libdeflate failed on a block")


# ---------------------------------------------------------------- blocks of a layer
def layer_streams(data: bytes, doc, index):
    """(zlib stream, uncompressed size, block column, block row) of every block with data of a
    layer's render surface, read from the file with the test builder's helpers."""
    layer = doc.layers[index]
    off = doc.top_offscreen(layer.main_id)
    attr = doc.attribute(off)
    conn = cb.read_db(data)
    ext = bytes(conn.execute("SELECT BlockData FROM Offscreen WHERE MainId=?", (off,)).fetchone()[0])
    conn.close()
    start = next(pos for tag, pos, _ in cb.walk_chunks(data) if tag == b"CHNKExta" and data[pos + 24:pos + 64] == ext)
    pos = start + 72
    out = []
    for k, size in enumerate(attr.block_sizes):
        nl = struct.unpack_from(">I", data, pos + 4)[0]
        f = pos + 8 + 2 * nl
        u, flag = struct.unpack_from(">I", data, f + 4)[0], struct.unpack_from(">I", data, f + 16)[0]
        if flag:
            n = struct.unpack_from("<I", data, f + 24)[0]
            out.append((data[f + 28:f + 28 + n], u, k % attr.cols, k // attr.cols))
        pos += size
    return out, attr


def convert(planes, canvas, col, row):
    """RGBA planes of a 256 x 256 block into its place on an H x W x 4 canvas (numpy)."""
    h, w = canvas.shape[:2]
    x0, y0 = col * 256, row * 256
    cw, ch = min(256, w - x0), min(256, h - y0)
    if cw <= 0 or ch <= 0:
        return
    p = np.frombuffer(planes, np.uint8)
    alpha = p[:65536].reshape(256, 256)
    colour = p[65536:65536 + 262144].reshape(256, 256, 4)
    dst = canvas[y0:y0 + ch, x0:x0 + cw]
    dst[..., 0] = colour[:ch, :cw, 2]
    dst[..., 1] = colour[:ch, :cw, 1]
    dst[..., 2] = colour[:ch, :cw, 0]
    dst[..., 3] = alpha[:ch, :cw]


def best(fn, repeat):
    """Best wall-clock seconds of `repeat` runs."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def best_cpu(fn, repeat):
    """Best CPU seconds of this process over `repeat` runs: for work on one thread, a figure that
    other programs on a busy machine do not inflate."""
    times = []
    for _ in range(repeat):
        t = time.process_time()
        fn()
        times.append(time.process_time() - t)
    return min(times)


def measure(label, path, index, repeat, deflate):
    data = Path(path).read_bytes()
    doc = vellumio.ClipFile()
    if not doc.load(str(path)):
        raise SystemExit("%s: %s" % (path, doc.error))
    layer = doc.layers[index]
    streams, attr = layer_streams(data, doc, index)
    mpx = layer.width * layer.height / 1e6
    scratch = np.empty(max((u for _, u, _, _ in streams), default=1), np.uint8)
    pairs = [(s, u) for s, u, _, _ in streams]
    canvas = np.zeros((attr.height, attr.width, 4), np.uint8)

    def zlib_convert():
        for s, u, c, r in streams:
            convert(zlib.decompress(s), canvas, c, r)

    rows = []
    if streams:                     # a layer without blocks costs only its fill
        rows.append(("zlib.decompress", best(lambda: [zlib.decompress(s) for s, _ in pairs], repeat)))
        if deflate.lib:
            rows.append(("libdeflate (ctypes)", best(lambda: deflate.inflate_all(pairs, scratch), repeat)))
        rows.append(("zlib + numpy convert", best(zlib_convert, repeat)))
    rows.append(("layer_image", best(lambda: doc.layer_image(index, "image"), repeat)))
    buffer = np.empty((layer.height, layer.width, 4), np.uint8)    # reused: no fresh pages
    into = hasattr(doc, "layer_image_into")
    if into:
        rows.append(("layer_image_into", best(lambda: doc.layer_image_into(index, buffer, "image"), repeat)))
        # the layer as a numpy array: B, G, R, A bytes reordered by numpy (the old Layer.numpy)
        # against R, G, B, A written by the core straight into a new array (Layer.numpy now)
        from vellumio import facade
        view = facade.open(path).layers[index]
        rows.append(("numpy: bytes + reorder",
                     best(lambda: facade.bgra_to_array(doc.layer_image(index), layer.width, layer.height), repeat)))
        rows.append(("numpy: Layer.numpy()", best(view.numpy, repeat)))
    print("\n%s: layer %d '%s', %d x %d, %d blocks with data, %.1f MB compressed"
          % (label, index, layer.name, layer.width, layer.height, len(streams),
             sum(len(s) for s, _ in pairs) / 1e6))
    for name, t in rows:
        print("  %-22s %8.1f ms  %8.1f Mpx/s" % (name, t * 1e3, mpx / t))
    same = {"libdeflate": "libdeflate (ctypes)", "zlib": "zlib.decompress"}.get(CORE_CODEC)
    inflate = dict(rows).get(same)
    if inflate:
        print("  layer_image / inflate alone (%s): %.2f" % (CORE_CODEC, dict(rows)["layer_image"] / inflate))
        if into:
            print("  layer_image_into / inflate alone (%s): %.2f" % (CORE_CODEC, dict(rows)["layer_image_into"] / inflate))
    if into:
        print("  Layer.numpy() against bytes + reorder: %.2fx faster"
              % (dict(rows)["numpy: bytes + reorder"] / dict(rows)["numpy: Layer.numpy()"]))
    if streams and deflate.lib and CORE_CODEC == "libdeflate":
        # CPU time: a figure that other programs on a busy machine do not inflate
        inflate_cpu = best_cpu(lambda: deflate.inflate_all(pairs, scratch), repeat)
        image_cpu = best_cpu(lambda: doc.layer_image(index, "image"), repeat)
        print("  CPU time: inflate alone %.1f ms, layer_image %.1f ms: %.2fx"
              % (inflate_cpu * 1e3, image_cpu * 1e3, image_cpu / inflate_cpu))
        if into:
            into_cpu = best_cpu(lambda: doc.layer_image_into(index, buffer, "image"), repeat)
            print("  CPU time: layer_image_into a reused buffer %.1f ms: %.2fx the inflate"
                  % (into_cpu * 1e3, into_cpu / inflate_cpu))
    return dict(rows)


# ---------------------------------------------------------------- generated documents
def painted_tile(rng, seed):
    """A 256 x 256 R, G, B, A tile that compresses like the painted blocks of real documents
    (3 to 17 KB a block): a flat background, solid strokes with soft edges, one shaded disc."""
    y, x = np.mgrid[0:256, 0:256]
    rgb = np.empty((256, 256, 3), np.int32)
    rgb[:] = rng.integers(0, 256, 3)
    alpha = np.full((256, 256), 255, np.int32)
    for _ in range(10):                                   # strokes: thick segments
        x0, y0, x1, y1 = rng.integers(-20, 276, 4)
        width = int(rng.integers(4, 24))
        dx, dy = x1 - x0, y1 - y0
        t = np.clip(((x - x0) * dx + (y - y0) * dy) / max(dx * dx + dy * dy, 1), 0, 1)
        dist = np.hypot(x - (x0 + t * dx), y - (y0 + t * dy))
        cover = np.clip(width - dist, 0, 1)[..., None]    # one-pixel soft edge
        rgb = (rgb * (1 - cover) + rng.integers(0, 256, 3) * cover).astype(np.int32)
    cx, cy = rng.integers(64, 192, 2)
    disc = np.hypot(x - cx, y - cy) < 50                  # shaded disc: a smooth gradient
    shade = np.clip(255 - np.hypot(x - cx + 15, y - cy + 15) * 3, 0, 255).astype(np.int32)
    rgb[disc] = np.stack([shade, shade // 2, 255 - shade], -1)[disc]
    if seed % 4 == 0:                                     # some blocks are partly transparent
        alpha[:, :96] = np.clip((x[:, :96] - 32) * 4, 0, 255)
    return np.dstack([rgb, alpha]).astype(np.uint8).tobytes()


def generated(size, distinct, name):
    """A size x size canvas with one painted layer; `distinct` different tiles are compressed once
    each and their streams reused across the grid (records differ by index). Cached on disk."""
    path = Path(tempfile.gettempdir()) / ("vellumio-bench-%s-%d-%d.clip" % (name, size, distinct))
    if path.exists():
        return path
    rng = np.random.default_rng(size)
    streams = []
    for i in range(distinct):
        planes = cb.encode_planes(painted_tile(rng, i), "rgba")
        streams.append((zlib.compress(planes, 6), len(planes)))
    n = (size // 256) ** 2
    begin = struct.pack(">I", 19) + "BlockDataBeginChunk".encode("utf-16-be")
    end = struct.pack(">I", 17) + "BlockDataEndChunk".encode("utf-16-be")
    records = []
    for k in range(n):
        z, u = streams[(k * 7919) % distinct]
        body = begin + struct.pack(">5I", k, u, 256, 256, 1) + struct.pack(">I", len(z) + 4) \
            + struct.pack("<I", len(z)) + z + end
        records.append(struct.pack(">I", 4 + len(body)) + body)
    b = cb.ClipBuilder(size, size)
    b.add_layer("painted", None, levels=False, thumbnail=False)
    row = b.rows["Offscreen"][-1]
    row["Attribute"] = cb.attribute(size, size, [len(r) for r in records])
    b.add_external(row["BlockData"], b"".join(records) + cb.trailers(n))
    path.write_bytes(b.build())
    return path


def region_vs_whole(size, repeat):
    path = generated(size, 16, "huge")
    doc = vellumio.ClipFile()
    doc.load(str(path))
    whole = best(lambda: doc.layer_image(0, "image"), 1)
    aligned = best(lambda: doc.layer_region(0, 4096, 4096, 256, 256, "image"), repeat * 20)
    unaligned = best(lambda: doc.layer_region(0, 4000, 4000, 256, 256, "image"), repeat * 20)
    print("\n%d x %d layer (%d blocks): layer_image %.1f ms" % (size, size, (size // 256) ** 2, whole * 1e3))
    print("  256 x 256 region on one block   %8.3f ms  (1/%.0f of the whole layer)" % (aligned * 1e3, whole / aligned))
    print("  256 x 256 region over 4 blocks  %8.3f ms  (1/%.0f of the whole layer)" % (unaligned * 1e3, whole / unaligned))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[1])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--samples", default=str(ROOT.parent / "shared" / "samples"))
    ap.add_argument("--size", type=int, default=8192)
    ap.add_argument("--huge", type=int, default=16384)
    ap.add_argument("--no-huge", action="store_true", help="skip the HUGE x HUGE region figure (needs ~2.5 GB)")
    args = ap.parse_args()

    deflate = Libdeflate()
    print("core codec: %s (libraries mapped by the extension)" % CORE_CODEC)
    large = Path(args.samples) / "large-canvas.clip"
    results = []
    if large.exists():
        doc = vellumio.ClipFile()
        doc.load(str(large))
        for i, layer in enumerate(doc.layers):
            if not layer.is_group and layer.width:
                results.append(measure("large-canvas.clip", large, i, args.repeat, deflate))
    else:
        print("(large-canvas.clip not found in %s: skipped)" % args.samples)
    results.append(measure("generated", generated(args.size, 64, "painted"), 0, args.repeat, deflate))

    # timing cross-check: faster than zlib alone on the same blocks means the core does not use zlib
    last = results[-1]
    guess = "libdeflate" if last["layer_image"] < last["zlib.decompress"] * 0.9 else "zlib"
    print("\ncodec by timing: %s" % guess)
    if not args.no_huge:
        region_vs_whole(args.huge, args.repeat)


if __name__ == "__main__":
    main()
