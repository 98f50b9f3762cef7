"""Usage: python bench/bench_threads.py [--repeat N] [--quick] [--before DIR] [--only SECTION ...]

Threads, in one run (every ratio below is measured in this run):

  calls     two Python threads on two documents against one thread doing both, for merged_image,
            layer_image (every layer) and ClipWriter.save; and two threads on ONE document (the
            calls are serialised by the document's lock: about 1.0x, no crash)
  decode    layer_image of a painted 8192 x 8192 layer against libdeflate inflating the same
            blocks alone (through ctypes, one thread), with set_threads(1) and set_threads(2);
            also the floor of any decoder that hands over a new result: the inflate plus one
            pass of writes over a fresh buffer of the result's size (the kernel zero-fills it);
            layer_image_into one reused buffer (CPU time on one thread, wall on 1 and 2 threads,
            against the inflate); the floor of any decoder into such a buffer, from
            bench/decode_floor.c when a C compiler and libdeflate's headers are there: each block
            inflated and only copied to its place with streaming stores, into an aligned buffer
            and one placed as the into buffer is; the layer as a numpy array: bytes reordered by
            numpy (the old Layer.numpy) against Layer.numpy() and Layer.numpy(out=) now
  composite merged_image and merged_image_into of a generated 6000 x 6000, 20-layer document
            (one clipping group) with 1 and 2 threads in turns (2000 x 2000 with --quick), and
            psd-tools compositing the same layers
  sparse    merged_image of a 2480 x 3508 document of 1,000 canvas-size layers that each paint one
            small area (a block or two), in CPU time on one thread, and against libdeflate
            inflating the same blocks alone (timed in turns with merged_image and
            merged_image_into); with --before DIR the same is
            timed with the vellumio package found in DIR (an older build: a folder holding
            vellumio/__init__.py and its _core extension) for the before/after
  samples   every sample document (../shared/samples): merged_image against layer_image of every
            layer that is not a folder (the decoding the composite also pays), in CPU time on one
            thread, and their ratio (the composite's own cost); with --before DIR the same figures
            from the older build, measured in the same run
  save      set_pixels + save of a noisy 4096 x 4096 layer and a painted 8192 x 8192 layer at
            compression levels 1, 6 and 9, on 1 and 2 threads, with the file sizes
            (--quick: 2048 and 4096)

Generated documents are cached in the temporary directory (vellumio-bench/). Figures are the best
of N runs (3 by default). Thread-count invariance of every output is checked by
tests/test_threads.py, not timed here.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

import numpy as np  # noqa: E402

import clipbuild as cb  # noqa: E402
import vellumio  # noqa: E402
from bench_decode import best, best_cpu  # noqa: E402  (the shared timing helpers)

CACHE = Path(tempfile.gettempdir()) / "vellumio-bench"
HAS_THREADS = hasattr(vellumio, "set_threads")


def in_turns(fns, repeat):
    """(best wall-clock seconds, best CPU seconds) of each callable over `repeat` rounds, each round
    calling them all in turn, so that a slower spell of a shared machine weighs on all of them."""
    wall, cpu = [float("inf")] * len(fns), [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            t, c = time.perf_counter(), time.process_time()
            fn()
            wall[k] = min(wall[k], time.perf_counter() - t)
            cpu[k] = min(cpu[k], time.process_time() - c)
    return list(zip(wall, cpu))


def set_threads(n):
    if HAS_THREADS:
        vellumio.set_threads(n)


def on_threads(n, fn):
    """fn, called after set_threads(n)."""
    return lambda: (set_threads(n), fn())


def in_threads(fns):
    """Run the callables on one Python thread each, all at once; seconds until all are done."""
    threads = [threading.Thread(target=f) for f in fns]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return time.perf_counter() - t


def load(path):
    doc = vellumio.ClipFile()
    if not doc.load(str(path)):
        raise SystemExit("%s: %s" % (path, doc.error))
    return doc


# ---------------------------------------------------------------- generated documents
def layered(size, count):
    """A size x size document of `count` layers (bench_composite's 12 painted layers, then shifted
    copies of them in other blend modes), 100% level only, level-1 streams. Cached."""
    import bench_composite as bc
    path = CACHE / ("layered-%d-%d.clip" % (size, count))
    if path.exists():
        return path, None
    CACHE.mkdir(parents=True, exist_ok=True)
    base = bc.generated_layers(size)
    modes = [("multiply", 2), ("screen", 8), ("overlay", 14), ("normal", 0), ("darken", 1),
             ("lighten", 7), ("difference", 21), ("soft light", 15)]
    layers = list(base)
    k = 0
    while len(layers) < count:
        name, px, _, _, opacity, _ = base[1 + k % (len(base) - 1)]
        mode, code = modes[k % len(modes)]
        layers.append(("%s-%d" % (name, k), np.roll(px, (size // 7 * (k + 1), size // 5 * (k + 1)), (0, 1)),
                       mode, code, opacity, False))
        k += 1
    layers = layers[:count]
    b = cb.ClipBuilder(size, size, level=1)
    for name, px, _, code, opacity, clipped in layers:
        b.add_layer(name, px.tobytes(), composite=code, opacity=opacity, clip=1 if clipped else 0,
                    levels=False, thumbnail=False)
    tmp = path.with_suffix(".tmp")
    tmp.write_bytes(b.build())
    os.replace(tmp, path)
    return path, layers


def sparse(count=1000, width=2480, height=3508):
    """`count` canvas-size layers; each paints one small disc (one or two blocks hold data, every
    other block is an empty record). Cached."""
    path = CACHE / ("sparse-%d-%dx%d.clip" % (count, width, height))
    if path.exists():
        return path
    CACHE.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(3)
    cols, rows = (width + 255) // 256, (height + 255) // 256
    n = cols * rows
    empty = [cb.block_record(k, None) for k in range(n)]
    y, x = np.mgrid[0:256, 0:256]
    b = cb.ClipBuilder(width, height, level=1)
    for i in range(count):
        records = list(empty)
        cx, cy = int(rng.integers(0, cols)), int(rng.integers(0, rows))
        for c in {cx, min(cols - 1, cx + int(rng.integers(0, 2)))}:
            tile = np.zeros((256, 256, 4), np.uint8)
            tile[..., :3] = rng.integers(0, 256, 3)
            tile[..., 3] = np.where(np.hypot(x - 128, y - 128) < 90, 255, 0)
            k = cy * cols + c
            records[k] = cb.block_record(k, cb.encode_planes(tile.tobytes(), "rgba"), level=1)
        b.add_layer("spot %d" % i, None, levels=False, thumbnail=False, composite=[0, 2, 8][i % 3])
        row = b.rows["Offscreen"][-1]
        row["Attribute"] = cb.attribute(width, height, [len(r) for r in records])
        b.add_external(row["BlockData"], b"".join(records) + cb.trailers(n))
    tmp = path.with_suffix(".tmp")
    tmp.write_bytes(b.build())
    os.replace(tmp, path)
    return path


def blank(size):
    """A size x size document with one layer (no pixels yet) to write into. Cached."""
    path = CACHE / ("blank-%d.clip" % size)
    if not path.exists():
        CACHE.mkdir(parents=True, exist_ok=True)
        b = cb.ClipBuilder(size, size)
        b.add_layer("target", None, levels=False, thumbnail=False)
        path.write_bytes(b.build())
    return path


# ---------------------------------------------------------------- sections
def section_calls(args):
    size = 2000 if args.quick else 3000
    path, _ = layered(size, 12)
    copy = CACHE / ("layered-%d-12-copy.clip" % size)
    if not copy.exists():
        copy.write_bytes(path.read_bytes())
    set_threads(1)
    docs = [load(path), load(copy)]
    writers = []
    for p in (path, copy):
        w = vellumio.ClipWriter()
        w.load(str(p))
        writers.append(w)
    out = [CACHE / "calls-out-0.clip", CACHE / "calls-out-1.clip"]

    def every_layer(d):
        return lambda: [d.layer_image(i) for i in range(len(d.layers))]

    ops = {
        "merged_image": [d.merged_image for d in docs],
        "layer_image": [every_layer(d) for d in docs],
        "save": [lambda w=w, o=o: w.save(str(o)) for w, o in zip(writers, out)],
    }
    print("\n== calls: two Python threads against one (%d x %d, 12 layers, set_threads(1))" % (size, size))
    print("  %-14s %10s %12s %8s   %12s %8s" % ("", "1 thread", "2 thr/2 docs", "speed-up", "2 thr/1 doc", "ratio"))
    for name, (a, b) in ops.items():
        serial = best(lambda: (a(), b()), args.repeat)
        two = min(in_threads([a, b]) for _ in range(args.repeat))
        same = min(in_threads([a, a]) for _ in range(args.repeat))
        print("  %-14s %8.0f ms %9.0f ms %7.2fx   %9.0f ms %7.2fx"
              % (name, serial * 1e3, two * 1e3, serial / two, same * 1e3, serial / same))


def section_decode(args):
    import bench_decode as bd
    size = 4096 if args.quick else 8192
    path = bd.generated(size, 64, "painted")
    data = path.read_bytes()
    doc = load(path)
    streams, _ = bd.layer_streams(data, doc, 0)
    pairs = [(s, u) for s, u, _, _ in streams]
    lib = bd.Libdeflate()
    print("\n== decode: painted %d x %d layer, %d blocks, codec %s" % (size, size, len(pairs), vellumio.codec
                                                                       if HAS_THREADS else "?"))
    if not lib.lib:
        print("  libdeflate shared library not found: no reference figure")
        return
    scratch = np.empty(max(u for _, u in pairs), np.uint8)
    # the into buffer starts on a 64-byte line, as the floor's first buffer does (np.empty's data
    # lies 16 bytes past one: see the floor's second figure for what that costs)
    spare = np.empty(size * size * 4 + 64, np.uint8)
    buffer = spare[-spare.ctypes.data % 64:][:size * size * 4].reshape(size, size, 4)
    mpx = size * size / 1e6

    def inflate_alone():
        lib.inflate_all(pairs, scratch)

    def image():
        doc.layer_image(0, "image")

    def into():
        # one buffer reused from call to call: no fresh pages, no zero fill by the kernel
        doc.layer_image_into(0, buffer, "image")

    # the forms compared are timed in turns
    set_threads(1)
    (inflate, inflate_cpu), (_, image_cpu), (_, into_cpu) = in_turns([inflate_alone, image, into], args.repeat)
    print("  %-30s %8.1f ms %8.1f Mpx/s" % ("libdeflate inflate alone", inflate * 1e3, mpx / inflate))
    print("  CPU time, one thread: inflate alone %.1f ms, layer_image %.1f ms: %.2fx,"
          " layer_image_into a reused buffer %.1f ms: %.2fx"
          % (inflate_cpu * 1e3, image_cpu * 1e3, image_cpu / inflate_cpu, into_cpu * 1e3, into_cpu / inflate_cpu))
    # what any decoder handing over a new result pays on top of the inflate: the kernel's zero
    # fill of the fresh pages and one pass of writes over them (numpy asks for huge pages too)
    fresh_cpu = best_cpu(lambda: np.ones(size * size * 4, np.uint8), args.repeat)
    print("  CPU time, a fresh result of the same size written once (numpy): %.1f ms"
          % (fresh_cpu * 1e3))
    print("    inflate + that: %.1f ms, layer_image against it: %.2fx"
          % ((inflate_cpu + fresh_cpu) * 1e3, image_cpu / (inflate_cpu + fresh_cpu)))
    copy_floor(streams, size, args.repeat, into_cpu / inflate_cpu)

    for name, fn in (("layer_image", image),
                     ("layer_region (inner)", lambda: doc.layer_region(0, 100, 100, size - 200, size - 200, "image")),
                     ("layer_image_into", into)):
        (one, _), (two, _) = in_turns([on_threads(1, fn), on_threads(2, fn)], args.repeat)
        print("  %-22s 1 thread %7.1f ms (%.2fx the inflate), 2 threads %7.1f ms (%.2fx): %.2fx"
              % (name, one * 1e3, one / inflate, two * 1e3, two / inflate, one / two))
    # the numpy array of the layer: the B, G, R, A bytes reordered by numpy (before), against
    # the core writing R, G, B, A straight into a new array (Layer.numpy now)
    from vellumio import facade
    layer = facade.open(path).layers[0]
    for n in (1, 2):
        set_threads(n)
        before = best(lambda: facade.bgra_to_array(doc.layer_image(0, "masked"), size, size), args.repeat)
        after = best(lambda: layer.numpy(), args.repeat)
        reused = best(lambda: layer.numpy(out=buffer), args.repeat)
        print("  numpy array, %d thread%s: bytes + reorder %.1f ms, Layer.numpy() %.1f ms (%.2fx faster), "
              "numpy(out=) %.1f ms" % (n, "s" if n > 1 else " ", before * 1e3, after * 1e3, before / after,
                                       reused * 1e3))
    set_threads(1)


def copy_floor(streams, size, repeat, into_ratio):
    """The least a decode into a reused buffer costs on this machine beside the inflate:
    bench/decode_floor.c inflates each block and only copies its colour plane to its place with
    streaming stores (no conversion), into a 64-byte aligned buffer (as the into buffer above)
    and into one 16 bytes past a line (where np.empty puts a large array's data). Built with the
    C compiler and libdeflate's headers when both are there."""
    here = Path(__file__).resolve().parent
    with tempfile.TemporaryDirectory() as tmp:
        program = Path(tmp) / "decode_floor"
        built = subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", str(program), str(here / "decode_floor.c"),
                                "-ldeflate"], capture_output=True)
        if built.returncode != 0:
            print("  (no C compiler or libdeflate headers: no floor figure)")
            return
        data = Path(tmp) / "streams"
        data.write_bytes(b"".join(len(s).to_bytes(4, "little") + bytes(s) for s, _, _, _ in streams))
        for at in (0, 16):
            out = subprocess.run([str(program), str(data), str(size // 256), "256", str(repeat), str(at)],
                                 capture_output=True, text=True)
            if out.returncode != 0:
                print("  (decode_floor failed: %s)" % out.stderr.strip())
                return
            alone, copied = (float(v) for v in out.stdout.split())
            print("  the floor (bench/decode_floor.c, its own run): each block inflated, then only copied to its"
                  " place with streaming stores, buffer %d bytes past a 64-byte line: %.1f ms against the"
                  " inflate's %.1f ms: %.2fx%s" % (at, copied, alone, copied / alone,
                                                 " (layer_image_into above: %.2fx)" % into_ratio if at == 0 else ""))


def section_composite(args):
    size = 2000 if args.quick else 6000
    path, _ = layered(size, 20)
    doc = load(path)
    print("\n== composite: %d x %d, 20 layers" % (size, size))
    decode = best(lambda: [doc.layer_image(i) for i in range(len(doc.layers))], 1)
    # one and two threads taken in turns, so that a slower spell of a shared machine weighs on
    # both; merged_image hands over a new result (its pages faulted in by each call),
    # merged_image_into writes one reused buffer
    out = bytearray(size * size * 4)
    forms = {"merged_image": doc.merged_image, "merged_image_into": lambda: doc.merged_image_into(out)}
    for name, fn in forms.items():
        (wall1, cpu1), (wall2, cpu2) = in_turns([on_threads(1, fn), on_threads(2, fn)], args.repeat)
        print("  %-18s 1 thread %6.0f ms, 2 threads %6.0f ms (CPU %.0f and %.0f ms): %.2fx"
              % (name, wall1 * 1e3, wall2 * 1e3, cpu1 * 1e3, cpu2 * 1e3, wall1 / wall2))
    print("  decoding every layer (1 thread): %.0f ms" % (decode * 1e3))
    set_threads(1)
    if args.no_psd:
        return
    try:
        from psd_tools import PSDImage
        import bench_composite as bc
    except ImportError:
        print("  psd-tools not installed: no comparison")
        return
    psd_size = min(size, 2000)
    layers = bc.generated_layers(psd_size)
    clip_path = bc.generated_clip(psd_size, layers)
    psd_path = bc.generated_psd(psd_size, layers)
    clip_doc = load(clip_path)
    psd = PSDImage.open(str(psd_path))
    ours = best(clip_doc.merged_image, args.repeat)
    theirs = best(lambda: psd.composite(force=True), 1)
    print("  same %d layers at %d x %d: vellumio %.0f ms (1 thread), psd-tools composite %.0f ms (%.0fx)"
          % (len(layers), psd_size, psd_size, ours * 1e3, theirs * 1e3, theirs / ours))


def section_sparse(args):
    path = sparse()
    doc = load(path)
    set_threads(1)
    t = best_cpu(doc.merged_image, args.repeat)
    print("\n== sparse: 2480 x 3508, 1,000 layers of one small area each")
    print("  merged_image (this build, 1 thread)  %8.1f ms CPU" % (t * 1e3))
    sparse_floor(path, doc, args.repeat)
    if HAS_THREADS:
        set_threads(2)
        t2 = best(doc.merged_image, args.repeat)
        set_threads(1)
        print("  merged_image (this build, 2 threads) %8.1f ms" % (t2 * 1e3))
    if args.before:
        # the older build alone on the path: no site packages, so no installed vellumio in the way
        code = ("import time, vellumio\n"
                "d = vellumio.ClipFile(); assert d.load(%r)\n"
                "best = min((lambda t: (d.merged_image(), time.process_time() - t)[1])(time.process_time())"
                " for _ in range(%d))\n"
                "print(best)\n" % (str(path), args.repeat))
        env = dict(os.environ, PYTHONPATH=args.before)
        out = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True, text=True, env=env,
                             cwd=tempfile.gettempdir())
        if out.returncode != 0:
            print("  --before failed: %s" % out.stderr.strip().splitlines()[-1:])
            return
        before = float(out.stdout.strip().splitlines()[-1])
        print("  merged_image (vellumio from %s)  %8.1f ms CPU  -> %.2fx faster now"
              % (args.before, before * 1e3, before / t))


def sparse_floor(path, doc, repeat):
    """Where the sparse composite's time goes on one thread: libdeflate inflating the same blocks
    alone (through ctypes, into one reused buffer), timed in turns with merged_image and
    merged_image_into one reused buffer; what is left is the merge of the painted areas, the
    reads of the records and the result's own writes."""
    import bench_decode as bd
    lib = bd.Libdeflate()
    if not lib.lib:
        print("  libdeflate shared library not found: no inflate figure")
        return
    data = path.read_bytes()
    pairs = [(s, u) for i in range(len(doc.layers)) for s, u, _, _ in bd.layer_streams(data, doc, i)[0]]
    scratch = np.empty(max(u for _, u in pairs), np.uint8)
    out = np.empty((doc.height, doc.width, 4), np.uint8)
    set_threads(1)
    (_, inflate), (_, image), (_, into) = in_turns(
        [lambda: lib.inflate_all(pairs, scratch), doc.merged_image, lambda: doc.merged_image_into(out)], repeat)
    print("  CPU time, one thread, in turns: libdeflate inflating the %d blocks alone %.1f ms;"
          " merged_image %.1f ms (%.2fx the inflate), merged_image_into a reused buffer %.1f ms (%.2fx)"
          % (len(pairs), inflate * 1e3, image * 1e3, image / inflate, into * 1e3, into / inflate))


SAMPLES = ROOT.parent / "shared" / "samples"

# merged_image and the decode of every layer of one document, best CPU seconds of N runs each
SAMPLE_CODE = """
import sys, time, vellumio
if hasattr(vellumio, "set_threads"):
    vellumio.set_threads(1)
def best(fn, n):
    # at least n runs, and at least a quarter of a second in all for the small documents
    b, spent, k = float("inf"), 0.0, 0
    while k < n or (spent < 0.25 and k < 500):
        t = time.process_time(); fn(); dt = time.process_time() - t
        b, spent, k = min(b, dt), spent + dt, k + 1
    return b
d = vellumio.ClipFile(); assert d.load(sys.argv[1])
layers = [i for i, l in enumerate(d.layers) if not l.is_group]
n = int(sys.argv[2])
print(best(d.merged_image, n), best(lambda: [d.layer_image(i) for i in layers], n))
"""


def sample_figures(path, repeat, before=None):
    """(merged_image, decode) CPU seconds of one document, in a fresh interpreter (this build, or
    the older one in `before` alone on the path)."""
    env = dict(os.environ)
    cmd = [sys.executable, "-c", SAMPLE_CODE, str(path), str(repeat)]
    if before:
        env["PYTHONPATH"] = before
        cmd.insert(1, "-S")
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=tempfile.gettempdir())
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1:] or "failed")
    merged, decode = (float(v) for v in out.stdout.split())
    return merged, decode


def section_samples(args):
    paths = sorted(SAMPLES.glob("*.clip")) if SAMPLES.is_dir() else []
    print("\n== samples: merged_image against decoding every layer, CPU time, one thread (target: at most 2x)")
    if not paths:
        print("  sample documents are absent (%s)" % SAMPLES)
        return
    repeat = max(args.repeat, 5)
    head = "  %-28s %10s %10s %7s" % ("document", "merged ms", "decode ms", "ratio")
    if args.before:
        head += "   %10s %10s %7s" % ("before ms", "decode ms", "ratio")
    print(head)
    over = []
    for path in paths:
        merged, decode = sample_figures(path, repeat)
        line = "  %-28s %10.2f %10.2f %6.2fx" % (path.name, merged * 1e3, decode * 1e3, merged / decode)
        if args.before:
            try:
                m0, d0 = sample_figures(path, repeat, args.before)
                line += "   %10.2f %10.2f %6.2fx" % (m0 * 1e3, d0 * 1e3, m0 / d0)
            except RuntimeError as exc:
                line += "   (older build failed: %s)" % exc
        print(line)
        if merged > 2 * decode:
            over.append(path.name)
    print("  above 2x: %s" % (", ".join(over) or "none"))


def section_save(args):
    sizes = (2048, 4096) if args.quick else (4096, 8192)
    rng = np.random.default_rng(5)
    import bench_save as bs
    images = [("noisy", sizes[0], rng.integers(0, 256, (sizes[0], sizes[0], 4), np.uint8).tobytes()),
              ("painted", sizes[1], bs.painted(sizes[1], sizes[1]))]
    print("\n== save: set_pixels + save")
    print("  %-20s %5s %12s %12s %8s %12s" % ("", "level", "1 thread", "2 threads", "speed-up", "file"))
    for name, size, pixels in images:
        template = blank(size)
        for level in (1, 6, 9):
            times = {}
            for n in (1, 2):
                set_threads(n)
                out = CACHE / ("save-%s-%d.clip" % (name, level))

                def run():
                    w = vellumio.ClipWriter()
                    w.load(str(template))
                    if hasattr(w, "compression_level"):
                        w.compression_level = level
                    w.set_pixels(2, pixels, size, size)
                    w.save(str(out))
                times[n] = best(run, 1 if size >= 8192 else args.repeat)
            print("  %-20s %5d %9.2f s %9.2f s %7.2fx %9.1f MB"
                  % ("%s %dx%d" % (name, size, size), level, times[1], times[2], times[1] / times[2],
                     out.stat().st_size / 1e6))
    set_threads(1)


SECTIONS = {"calls": section_calls, "decode": section_decode, "composite": section_composite,
            "sparse": section_sparse, "samples": section_samples, "save": section_save}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="smaller documents")
    ap.add_argument("--no-psd", action="store_true", help="skip the psd-tools comparison")
    ap.add_argument("--before", metavar="DIR", help="folder holding an older vellumio package (the 'before' figure)")
    ap.add_argument("--only", nargs="+", choices=sorted(SECTIONS), help="run only these sections")
    args = ap.parse_args(argv)
    print("vellumio %s, codec %s, %d cores, load average %.1f (wall-clock ratios between thread "
          "counts need an otherwise idle machine)" % (getattr(vellumio, "__version__", "?"),
                                                       getattr(vellumio, "codec", "?"), os.cpu_count(),
                                                       os.getloadavg()[0]))
    for name in args.only or list(SECTIONS):
        SECTIONS[name](args)


if __name__ == "__main__":
    main()
