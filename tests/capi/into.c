/* The caller-buffer reads against the allocating ones, run as a program. For every layer in the
** three modes (and two indices outside the list and a bad mode), regions of every layer inside,
** across and outside the canvas (empty, negative and over the surface limit too), the composite,
** a window of the composite and each layer comp:
**   - the into-form over a buffer filled with 0xA5, of exactly the bytes needed and of more,
**     gives the allocating form's status and message, its bytes, sizes and *required, writes
**     nothing past the result, and notes the same damaged blocks;
**   - a size query (capacity 0, null buffer) answers the allocating form's byte count in
**     *required with CLIP_E_BUFFER_TOO_SMALL (CLIP_OK for an empty result), or its failure;
**   - a buffer one byte short, and a null buffer with enough capacity, are refused with the
**     documented message and *required, the buffer and *width / *height left as they were.
** The layer image, region and composite forms decode nothing for a size query or a refused
** buffer: no damaged block is noted then. The allocating forms themselves leave the clip_image
** as it was when they fail and fill it consistently when they succeed (size width * height * 4,
** pixels null exactly when the size is 0, sides 0 then), and each line carries the CRC-32 of
** their bytes for the caller to check against another reader of the same pixels.
**
**   capi_into DOCUMENT.clip [THREADS]
**
** Prints one line per read:
**   image   INDEX MODE STATUS REQUIRED WIDTH HEIGHT CRC
**   region  INDEX MODE X,Y,W,H STATUS REQUIRED CRC
**   composite | window | comp K   STATUS REQUIRED WIDTH HEIGHT CRC
**   query   INDEX X,Y,W,H STATUS REQUIRED      (a region size query too large to read whole)
** tab-separated, REQUIRED and CRC (8 hex digits, zlib's crc32 of the allocating form's bytes)
** "-" when the read fails; each difference on stderr, exit status 1 when
** there was one. */
#include <clip/clip.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum read_kind { LAYER_IMAGE, LAYER_REGION, COMPOSITE, WINDOW, COMP };

typedef struct read_spec {
    int kind;
    int32_t index;   /* the layer, or the comp */
    int mode;
    int32_t x, y, w, h;
} read_spec;

#define DIRT 0xA5
#define SLACK 64
#define UNSET_SIZE ((size_t)0x5A5A5A5A)
#define UNSET_SIDE 0x5A5A5A5Au

static clip_document* doc = NULL;
static uint32_t canvas_w = 0, canvas_h = 0;
static int failures = 0;

static void differs(const char* what, const read_spec* r, const char* detail) {
    fprintf(stderr, "%s (kind %d, index %d, mode %d, rect %d,%d,%d,%d): %s\n", what, r->kind, (int)r->index,
            r->mode, (int)r->x, (int)r->y, (int)r->w, (int)r->h, detail);
    ++failures;
}

static clip_status allocating(const read_spec* r, clip_image* out) {
    clip_composite_options options;
    switch (r->kind) {
        case LAYER_IMAGE: return clip_layer_image(doc, r->index, r->mode, out);
        case LAYER_REGION: return clip_layer_region(doc, r->index, r->x, r->y, r->w, r->h, r->mode, out);
        case COMPOSITE: return clip_document_composite(doc, out);
        case COMP: return clip_comp_composite(doc, r->index, out);
        default:
            memset(&options, 0, sizeof options);
            options.struct_size = sizeof options;
            options.use_window = 1;
            options.x = r->x, options.y = r->y, options.width = r->w, options.height = r->h;
            return clip_document_composite_with(doc, &options, out);
    }
}

static clip_status into(const read_spec* r, uint8_t* buffer, size_t capacity, uint32_t* width, uint32_t* height,
                        size_t* required) {
    clip_composite_options options;
    switch (r->kind) {
        case LAYER_IMAGE: return clip_layer_image_into(doc, r->index, r->mode, buffer, capacity, width, height, required);
        case LAYER_REGION:
            return clip_layer_region_into(doc, r->index, r->x, r->y, r->w, r->h, r->mode, buffer, capacity, required);
        case COMPOSITE: return clip_document_composite_into(doc, buffer, capacity, width, height, required);
        case COMP: return clip_comp_composite_into(doc, r->index, buffer, capacity, width, height, required);
        default:
            memset(&options, 0, sizeof options);
            options.struct_size = sizeof options;
            options.use_window = 1;
            options.x = r->x, options.y = r->y, options.width = r->w, options.height = r->h;
            return clip_document_composite_with_into(doc, &options, buffer, capacity, width, height, required);
    }
}

static uint64_t damage_total(void) {
    uint64_t total = 0;
    clip_document_damage_count(doc, NULL, &total);
    return total;
}

/* zlib's crc32 of n bytes at p (reflected polynomial 0xEDB88320, from 0) */
static uint32_t crc32_of(const uint8_t* p, size_t n) {
    static uint32_t table[256];
    static int made = 0;
    uint32_t crc = 0xFFFFFFFFu, c;
    size_t i;
    int k;
    if (!made) {
        for (i = 0; i < 256; ++i) {
            c = (uint32_t)i;
            for (k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = 1;
    }
    for (i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

static int all_dirt(const uint8_t* p, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i)
        if (p[i] != DIRT) return 0;
    return 1;
}

/* A call refused before anything is written: `status` and `message`, *required `want_required`,
** the buffer (`size` bytes) still dirt, *width / *height unset; with `decodes_nothing` no damaged
** block noted since `damage_before`. */
static void refused(const read_spec* r, const char* what, clip_status got, clip_status status, const char* message,
                    size_t required, size_t want_required, const uint8_t* buffer, size_t size, uint32_t w, uint32_t h,
                    int decodes_nothing, uint64_t damage_before) {
    char detail[512];
    if (got != status) {
        snprintf(detail, sizeof detail, "status %d, expected %d (%s)", (int)got, (int)status, clip_document_error(doc));
        differs(what, r, detail);
    } else if (strcmp(clip_document_error(doc), message) != 0) {
        snprintf(detail, sizeof detail, "message \"%s\", expected \"%s\"", clip_document_error(doc), message);
        differs(what, r, detail);
    }
    if (required != want_required) {
        snprintf(detail, sizeof detail, "*required %lu, expected %lu", (unsigned long)required,
                 (unsigned long)want_required);
        differs(what, r, detail);
    }
    if (buffer && !all_dirt(buffer, size)) differs(what, r, "the buffer was written");
    if (w != UNSET_SIDE || h != UNSET_SIDE) differs(what, r, "*width or *height was written");
    if (decodes_nothing && damage_total() != damage_before) differs(what, r, "damaged blocks were noted");
}

/* One read compared in its forms; prints its line. */
static void check(const read_spec* r) {
    static uint8_t unset_pixels;
    clip_image a;
    clip_status sa, s;
    char message[1024], detail[512];
    uint64_t before, noted;
    uint8_t* buffer;
    size_t required, size, capacity;
    uint32_t w, h;
    int k;
    /* the layer image, region and composite forms size the result before decoding anything */
    const int sized_first = r->kind == LAYER_IMAGE || r->kind == LAYER_REGION || r->kind == COMPOSITE;

    /* the allocating form over a clip_image holding something else */
    a.width = a.height = UNSET_SIDE, a.pixels = &unset_pixels, a.size = UNSET_SIZE;
    before = damage_total();
    sa = allocating(r, &a);
    snprintf(message, sizeof message, "%s", clip_document_error(doc));
    noted = damage_total() - before;
    if (sa != CLIP_OK) {
        if (a.width != UNSET_SIDE || a.height != UNSET_SIDE || a.pixels != &unset_pixels || a.size != UNSET_SIZE)
            differs("allocating", r, "a failed read wrote the clip_image");
        memset(&a, 0, sizeof a);    /* nothing to free */
    } else if (a.size != (size_t)a.width * a.height * 4 || (a.size == 0) != (a.pixels == NULL) ||
               (a.size == 0 && (a.width != 0 || a.height != 0))) {
        snprintf(detail, sizeof detail, "%u x %u, %lu bytes, pixels %s", (unsigned)a.width, (unsigned)a.height,
                 (unsigned long)a.size, a.pixels ? "set" : "null");
        differs("allocating", r, detail);
    }
    size = a.size;

    /* the size query */
    required = UNSET_SIZE, w = h = UNSET_SIDE;
    before = damage_total();
    s = into(r, NULL, 0, &w, &h, &required);
    if (sa != CLIP_OK) {
        refused(r, "size query", s, sa, message, required, UNSET_SIZE, NULL, 0, w, h, 0, before);
    } else if (size > 0) {
        snprintf(detail, sizeof detail, "buffer holds 0 bytes, the image needs %lu", (unsigned long)size);
        refused(r, "size query", s, CLIP_E_BUFFER_TOO_SMALL, detail, required, size, NULL, 0, w, h, sized_first, before);
    } else if (s != CLIP_OK || required != 0 || (r->kind != LAYER_REGION && (w != 0 || h != 0))) {
        snprintf(detail, sizeof detail, "status %d, *required %lu, %u x %u for an empty result", (int)s,
                 (unsigned long)required, (unsigned)w, (unsigned)h);
        differs("size query", r, detail);
    }

    /* buffers of exactly the size and roomier, over dirt */
    buffer = (uint8_t*)malloc(size + SLACK);
    if (!buffer) exit(2);
    for (k = 0; k < 2; ++k) {
        capacity = size + (k ? SLACK : 0);
        memset(buffer, DIRT, size + SLACK);
        required = UNSET_SIZE, w = h = UNSET_SIDE;
        before = damage_total();
        s = into(r, buffer, capacity, &w, &h, &required);
        if (sa != CLIP_OK) {
            refused(r, "into", s, sa, message, required, UNSET_SIZE, buffer, size + SLACK, w, h, 0, before);
            continue;
        }
        if (s != CLIP_OK) {
            snprintf(detail, sizeof detail, "status %d (%s)", (int)s, clip_document_error(doc));
            differs("into", r, detail);
            continue;
        }
        if (clip_document_error(doc)[0] != 0) differs("into", r, "a message after success");
        if (size > 0 && memcmp(buffer, a.pixels, size) != 0) differs("into", r, "other bytes");
        if (!all_dirt(buffer + size, SLACK)) differs("into", r, "bytes past the result were written");
        if (required != size) differs("into", r, "another *required");
        if (r->kind != LAYER_REGION && (w != a.width || h != a.height)) differs("into", r, "another width or height");
        if (damage_total() - before != noted) differs("into", r, "other damaged blocks noted");
    }

    if (sa == CLIP_OK && size > 0) {
        /* one byte short */
        memset(buffer, DIRT, size + SLACK);
        required = UNSET_SIZE, w = h = UNSET_SIDE;
        before = damage_total();
        s = into(r, buffer, size - 1, &w, &h, &required);
        snprintf(detail, sizeof detail, "buffer holds %lu bytes, the image needs %lu", (unsigned long)(size - 1),
                 (unsigned long)size);
        refused(r, "one byte short", s, CLIP_E_BUFFER_TOO_SMALL, detail, required, size, buffer, size + SLACK, w, h,
                sized_first, before);
        /* a null buffer that claims room */
        required = UNSET_SIZE, w = h = UNSET_SIDE;
        before = damage_total();
        s = into(r, NULL, size, &w, &h, &required);
        refused(r, "null buffer", s, CLIP_E_NULL, "null argument: buffer", required, size, NULL, 0, w, h, sized_first,
                before);
    }
    free(buffer);

    switch (r->kind) {
        case LAYER_IMAGE: printf("image\t%d\t%d\t", (int)r->index, r->mode); break;
        case LAYER_REGION:
            printf("region\t%d\t%d\t%d,%d,%d,%d\t", (int)r->index, r->mode, (int)r->x, (int)r->y, (int)r->w, (int)r->h);
            break;
        case COMPOSITE: printf("composite\t"); break;
        case WINDOW: printf("window\t"); break;
        default: printf("comp\t%d\t", (int)r->index); break;
    }
    printf("%d\t", (int)sa);
    if (sa == CLIP_OK) printf("%lu", (unsigned long)size); else printf("-");
    if (r->kind != LAYER_REGION) {
        if (sa == CLIP_OK) printf("\t%u\t%u", (unsigned)a.width, (unsigned)a.height);
        else printf("\t-\t-");
    }
    if (sa == CLIP_OK) printf("\t%08lx\n", (unsigned long)crc32_of(a.pixels, size));
    else printf("\t-\n");
    clip_image_free(&a);
}

int main(int argc, char** argv) {
    int32_t count = 0, comps = 0, i, k, x, y, big = -1;
    int mode;
    read_spec r;
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s DOCUMENT.clip [THREADS]\n", argv[0]);
        return 2;
    }
    if (argc == 3 && clip_set_threads(atoi(argv[2])) != CLIP_OK) return 2;
    if (clip_document_new(&doc) != CLIP_OK) return 2;
    if (clip_document_load(doc, argv[1]) != CLIP_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], clip_document_error(doc));
        return 2;
    }
    clip_document_canvas(doc, &canvas_w, &canvas_h, NULL);
    clip_layer_count(doc, &count);
    clip_comp_count(doc, &comps);
    x = (int32_t)canvas_w, y = (int32_t)canvas_h;
    {
        /* inside, across, partly and wholly outside the canvas, empty, over the surface limit */
        const int32_t rects[][4] = {
            {0, 0, x, y},          {x / 3, y / 4, 20, y / 2},  {-40, y / 3, x + 100, y / 2},
            {x - 5, y - 7, 64, 64}, {x + 10, 5, 50, 40},       {-100, -100, 30, 30},
            {10, 10, 0, 5},        {5, 5, -3, 4},              {0, 0, 30000, 30000},
        };
        memset(&r, 0, sizeof r);
        for (i = -1; i <= count; ++i) {
            r.index = i;
            for (mode = 0; mode < 3; ++mode) {
                r.mode = mode;
                r.kind = LAYER_IMAGE;
                check(&r);
                if (i < 0 || i == count) continue;
                r.kind = LAYER_REGION;
                for (k = 0; k < (int)(sizeof rects / sizeof rects[0]); ++k) {
                    r.x = rects[k][0], r.y = rects[k][1], r.w = rects[k][2], r.h = rects[k][3];
                    check(&r);
                }
            }
            if (i >= 0 && i < count) {
                size_t required = 0;
                /* the first layer with pixels of its own answers the size query of a large region */
                if (big < 0 && clip_layer_region_into(doc, i, 0, 0, 1, 1, CLIP_MODE_IMAGE, NULL, 0, &required) ==
                                   CLIP_E_BUFFER_TOO_SMALL)
                    big = i;
            }
        }
        r.index = 0, r.kind = LAYER_IMAGE, r.mode = 7;
        check(&r);
    }
    memset(&r, 0, sizeof r);
    r.kind = COMPOSITE;
    check(&r);
    if (canvas_w > 0 && canvas_h > 0) {
        r.kind = WINDOW;
        r.x = x / 4, r.y = y / 4, r.w = x / 2 > 0 ? x / 2 : 1, r.h = y / 2 > 0 ? y / 2 : 1;
        check(&r);
    }
    memset(&r, 0, sizeof r);
    r.kind = COMP;
    for (k = 0; k <= comps; ++k) {
        r.index = k;
        check(&r);
    }
    if (big >= 0) {
        /* 1.6 GB: answered without allocating or decoding anything */
        size_t required = 0;
        uint64_t before = damage_total();
        const clip_status s = clip_layer_region_into(doc, big, 0, 0, 20000, 20000, CLIP_MODE_MASKED, NULL, 0, &required);
        printf("query\t%d\t0,0,20000,20000\t%d\t%lu\n", (int)big, (int)s, (unsigned long)required);
        if (damage_total() != before) {
            fprintf(stderr, "the large size query noted damaged blocks\n");
            ++failures;
        }
    }
    clip_document_free(doc);
    return failures ? 1 : 0;
}
