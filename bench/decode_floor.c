/* What decoding a layer costs at the least on this machine, beside the inflate: each block's zlib
** stream inflated with libdeflate, and then only its colour plane copied to the block's place in
** a canvas-size buffer with streaming stores (16 bytes at a time), reused from round to round. No
** conversion of any kind: any decoder that hands the pixels over in such a buffer writes at least
** these bytes. bench_threads.py builds and runs it (decode section).
**
**   decode_floor STREAMS COLUMNS SIDE REPEAT [OFFSET]
**
** STREAMS: the blocks in grid order, each a 4-byte little-endian length and a zlib stream of the
** RGBA plane layout (alpha plane of 256 x SIDE bytes, then SIDE x SIDE colour entries of 4 bytes);
** COLUMNS blocks a row, SIDE x SIDE pixels each. Prints the best CPU milliseconds of the inflate
** alone and of the inflate with the copy, timed in turns over REPEAT rounds. OFFSET (0, 16, 32 or
** 48; default 0) puts the buffer that many bytes past a 64-byte boundary, as a caller's buffer may
** lie: rows that start inside a cache line end inside one, and those lines are streamed in two
** parts, which costs more. */
#include <libdeflate.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static double cpuMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* n bytes (a multiple of 64) from s to d, d 16-byte aligned, around the caches */
static void streamCopy(uint8_t* d, const uint8_t* s, size_t n) {
#if defined(__SSE2__)
    for (size_t i = 0; i < n; i += 64) {
        _mm_stream_si128((__m128i*)(d + i), _mm_loadu_si128((const __m128i*)(s + i)));
        _mm_stream_si128((__m128i*)(d + i + 16), _mm_loadu_si128((const __m128i*)(s + i + 16)));
        _mm_stream_si128((__m128i*)(d + i + 32), _mm_loadu_si128((const __m128i*)(s + i + 32)));
        _mm_stream_si128((__m128i*)(d + i + 48), _mm_loadu_si128((const __m128i*)(s + i + 48)));
    }
#else
    memcpy(d, s, n);
#endif
}

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: decode_floor STREAMS COLUMNS SIDE REPEAT [OFFSET]\n");
        return 2;
    }
    const size_t columns = strtoul(argv[2], NULL, 10), side = strtoul(argv[3], NULL, 10);
    const int repeat = atoi(argv[4]);
    const size_t offset = argc == 6 ? strtoul(argv[5], NULL, 10) : 0;
    FILE* f = fopen(argv[1], "rb");
    if (!f || columns == 0 || side == 0 || side % 16 || repeat < 1 || offset % 16 || offset >= 64) return 2;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t* data = malloc((size_t)size + 1);
    if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) return 2;
    fclose(f);

    size_t blocks = 0;
    for (long p = 0; p + 4 <= size; ++blocks) {
        uint32_t length;
        memcpy(&length, data + p, 4);
        p += 4 + (long)length;
    }
    const size_t rows = (blocks + columns - 1) / columns;
    const size_t plane = 256 * side + side * side * 4, width = columns * side;
    uint8_t* out = aligned_alloc(64, (plane + 63) / 64 * 64);
    uint8_t* memory = aligned_alloc(64, width * rows * side * 4 + 64);
    if (!out || !memory) return 2;
    uint8_t* canvas = memory + offset;
    memset(canvas, 0, width * rows * side * 4);
    struct libdeflate_decompressor* d = libdeflate_alloc_decompressor();

    double best[2] = {1e300, 1e300};
    for (int r = 0; r < repeat; ++r) {
        for (int copy = 0; copy < 2; ++copy) {
            const double t = cpuMs();
            long p = 0;
            for (size_t k = 0; k < blocks; ++k) {
                uint32_t length;
                memcpy(&length, data + p, 4);
                size_t got = 0;
                if (libdeflate_zlib_decompress(d, data + p + 4, length, out, plane, &got) != LIBDEFLATE_SUCCESS ||
                    got != plane) {
                    fprintf(stderr, "block %zu: not a whole RGBA plane layout\n", k);
                    return 1;
                }
                p += 4 + (long)length;
                if (!copy) continue;
                const size_t bx = k % columns, by = k / columns;
                for (size_t y = 0; y < side; ++y)
                    streamCopy(canvas + ((by * side + y) * width + bx * side) * 4, out + 256 * side + y * side * 4,
                               side * 4);
            }
#if defined(__SSE2__)
            _mm_sfence();
#endif
            const double spent = cpuMs() - t;
            if (spent < best[copy]) best[copy] = spent;
        }
    }
    printf("%.3f %.3f\n", best[0], best[1]);
    libdeflate_free_decompressor(d);
    free(memory);
    free(out);
    free(data);
    return 0;
}
