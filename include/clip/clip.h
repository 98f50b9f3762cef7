/* The C interface of the vellumio core: opaque handles for a document being read and for a
** document being edited, status codes with a message per handle, and pixel results in caller
** buffers or in buffers the library allocates. Valid C99 and C++; no C++ exception ever leaves
** one of these functions. docs/C_API.md describes the same contract with examples.
**
** Ownership. clip_document_new and clip_writer_new return a handle owned by the caller and
** released by clip_document_free / clip_writer_free (null is accepted). A clip_image or
** clip_buffer filled by the library owns its bytes until clip_image_free / clip_buffer_free.
** Strings returned by the library (error text, layer names) belong to the handle: they stay
** valid until the next call on the same handle (layer names: until the next load or free).
**
** Threads. The library's only global state is the thread count of clip_set_threads and the
** memory budget of clip_set_memory_budget. A handle takes no lock: it may move between threads
** but must be used by one thread at a time (its message and the strings it hands out belong to
** the last call); different handles may be used from different threads at the same time. Inside
** one call the work may spread over the threads clip_set_threads allows.
**
** Errors. Every function that can fail returns a clip_status. On CLIP_OK the handle's error
** text is empty; otherwise it holds one English line. A null handle cannot hold a message:
** clip_status_text gives the fixed text of every code. Outputs are written only on CLIP_OK,
** except the `required` size of CLIP_E_BUFFER_TOO_SMALL (and CLIP_E_NULL for a null buffer) and
** the caller's buffer of clip_layer_image_into, clip_layer_region_into and
** clip_document_composite_into, which a failure during the read may leave partly written.
**
** Pixels are 4 bytes each: R, G, B, A, straight (not premultiplied) alpha, rows top to bottom,
** no padding between rows. */
#ifndef CLIP_CLIP_H
#define CLIP_CLIP_H

#include <stddef.h>
#include <stdint.h>

#include "clip/version.h"

#if defined(CLIP_BUILDING_CAPI) && (defined(__GNUC__) || defined(__clang__))
#define CLIP_CAPI __attribute__((visibility("default")))
#else
#define CLIP_CAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ---- */

typedef enum clip_status {
    CLIP_OK = 0,                  /* success */
    CLIP_E_NULL = 1,              /* a required pointer argument (or the handle) is null */
    CLIP_E_OPEN = 2,              /* the file cannot be opened or read */
    CLIP_E_FORMAT = 3,            /* the bytes are not a readable .clip document */
    CLIP_E_RANGE = 4,             /* an index (layer, comp, list entry) is outside its list */
    CLIP_E_BUFFER_TOO_SMALL = 5,  /* the caller's buffer holds fewer bytes than the result */
    CLIP_E_ARGUMENT = 6,          /* an argument has a value outside its documented range */
    CLIP_E_NO_MEMORY = 7,         /* an allocation failed */
    CLIP_E_FAILED = 8,            /* the operation itself failed (see the handle's message) */
    CLIP_E_INTERNAL = 9,          /* an unexpected failure inside the library */
    CLIP_E_CHANGED = 10           /* the document's file changed on disk since it was loaded */
} clip_status;

/* Pixel reads that need more canvas-size memory at once than this many bytes fail with
** CLIP_E_NO_MEMORY before allocating (the composite and the buffers of its folders and clipping
** groups). Process-wide, shared with the Python module in the same process; 0 restores the
** default (4 GiB). May be called from any thread at any time. */
CLIP_CAPI void clip_set_memory_budget(uint64_t bytes);
CLIP_CAPI uint64_t clip_get_memory_budget(void);

/* The fixed English text of a status code ("ok", "null argument", ...); "unknown status" for a
** value outside the enumeration (an int, so that any value is well defined to pass). The string
** is static. */
CLIP_CAPI const char* clip_status_text(int status);

/* CLIP_VERSION_STRING of the library actually linked (compare with the header's macro). */
CLIP_CAPI const char* clip_version(void);

/* ---- results owned by the library ---- */

/* Pixels allocated by the library. Zero-initialise before first use; release with
** clip_image_free, which accepts an image already freed or never filled. */
typedef struct clip_image {
    uint32_t width;      /* pixels */
    uint32_t height;     /* pixels */
    uint8_t* pixels;     /* width * height * 4 bytes; null when the image is empty */
    size_t size;         /* bytes at pixels */
} clip_image;

/* Bytes allocated by the library (a PNG file image, a report). Zero-initialise before first use;
** release with clip_buffer_free. A text result is followed by a terminating zero byte that
** `size` does not count. */
typedef struct clip_buffer {
    uint8_t* data;
    size_t size;
} clip_buffer;

/* Release what the library allocated and zero the structure. Null and zeroed structures are
** accepted. */
CLIP_CAPI void clip_image_free(clip_image* image);
CLIP_CAPI void clip_buffer_free(clip_buffer* buffer);

/* ---- documents (read) ---- */

typedef struct clip_document clip_document;

/* Which planes of a layer an image request returns. Functions take the mode as an int, so that
** any value a caller passes is well defined to check (CLIP_E_ARGUMENT outside this list). */
typedef enum clip_mode {
    CLIP_MODE_IMAGE = 0,   /* the layer's own pixels; its mask is ignored */
    CLIP_MODE_MASK = 1,    /* the layer's mask as an opaque grey image */
    CLIP_MODE_MASKED = 2   /* the layer's pixels with the mask multiplied into their alpha */
} clip_mode;

/* A new empty document handle (no layers, a 0 x 0 canvas). OUT: *out, null on failure.
** CLIP_E_NULL when out is null, CLIP_E_NO_MEMORY. */
CLIP_CAPI clip_status clip_document_new(clip_document** out);

/* Release a document handle and everything it holds. Null is accepted. */
CLIP_CAPI void clip_document_free(clip_document* doc);

/* Load a document from a file, replacing what the handle held. The metadata is read (and the
** database copied) now; pixels are read from the file when asked for. A read after the file was
** truncated or rewritten fails with CLIP_E_CHANGED (load it again); a file removed or renamed
** over keeps its bytes for the handle. CLIP_E_OPEN when the file cannot be opened, CLIP_E_FORMAT
** when its bytes are not a document; the handle is then empty. */
CLIP_CAPI clip_status clip_document_load(clip_document* doc, const char* path);

/* The same over `size` bytes at `data`, which are copied: the caller may release them on
** return. A null `data` with size 0 is a (failing) empty document. */
CLIP_CAPI clip_status clip_document_load_memory(clip_document* doc, const void* data, size_t size);

/* The message of the last call on this handle: "" after success. Never null for a non-null
** handle; "null document" for a null one. Valid until the next call on the handle. */
CLIP_CAPI const char* clip_document_error(const clip_document* doc);

/* Canvas size in pixels and resolution in dots per inch. Any output may be null. 0 x 0 for an
** empty handle. */
CLIP_CAPI clip_status clip_document_canvas(clip_document* doc, uint32_t* width, uint32_t* height,
                                           double* resolution);

/* What a layer is, decided at load from its row (clip_layer_info.kind). */
typedef enum clip_layer_kind {
    CLIP_KIND_UNKNOWN = 0,         /* none of the kinds below */
    CLIP_KIND_RASTER = 1,          /* pixels of its own */
    CLIP_KIND_PAPER = 2,           /* the paper: a plain colour under everything */
    CLIP_KIND_FILL = 3,            /* a single-colour fill */
    CLIP_KIND_GRADIENT = 4,        /* a gradient fill */
    CLIP_KIND_IMAGE_MATERIAL = 5,  /* a placed source image */
    CLIP_KIND_VECTOR = 6,          /* vector strokes */
    CLIP_KIND_TEXT = 7,            /* text */
    CLIP_KIND_BALLOON = 8,         /* text in a balloon shape */
    CLIP_KIND_FOLDER = 9,          /* a folder */
    CLIP_KIND_ADJUSTMENT = 10      /* an adjustment layer */
} clip_layer_kind;

/* The name of a kind as the Python module spells it: "raster", "paper", "fill", "gradient",
** "image_material", "vector", "text", "balloon", "folder", "adjustment"; "unknown" for
** CLIP_KIND_UNKNOWN and any value outside the enumeration. The string is static. */
CLIP_CAPI const char* clip_layer_kind_name(int kind);

/* Number of layers, folders included. */
CLIP_CAPI clip_status clip_layer_count(clip_document* doc, int32_t* count);

/* The properties of one layer. Set `struct_size` to sizeof(clip_layer_info) before the call:
** fields are only ever added at the end, and the library fills only what the caller's size
** holds (on return `struct_size` is the number of bytes it filled). */
typedef struct clip_layer_info {
    uint32_t struct_size;   /* IN: sizeof(clip_layer_info) as the caller was compiled */
    int32_t index;          /* position in the flat list, bottom to top, folder after its contents */
    int64_t main_id;        /* the document's id of the layer (Layer.MainId) */
    const char* name;       /* UTF-8 as stored, zero-terminated; owned by the handle */
    size_t name_length;     /* bytes of name, not counting the terminator */
    int32_t visible;        /* 1 when drawn (bit 0 of the stored visibility) */
    int32_t opacity;        /* 0..255 */
    int32_t opacity_raw;    /* the stored value, 0..256 */
    int32_t composite;      /* blend-mode code as stored (0 normal) */
    int32_t clipping;       /* 1 when clipped to the layer below */
    int32_t is_group;       /* 1 for a folder */
    int32_t is_filter;      /* 1 for an adjustment layer */
    int32_t is_text;        /* 1 for a text layer */
    int32_t has_mask;       /* 1 when the layer has a mask */
    int32_t left;           /* bounds in canvas pixels */
    int32_t top;
    int32_t width;
    int32_t height;
    int32_t parent_index;   /* index of the enclosing folder, -1 at the top level */
    int32_t child_count;    /* number of direct children (0 for a non-folder) */
    int32_t kind;           /* a clip_layer_kind: what the layer is */
    int32_t layer_color_on; /* 1 when the layer is drawn in layer_color (keeping its alpha) */
    const char* blend_mode; /* the blend mode's name: "normal", "multiply", ..., "pass through" on a
                            ** folder, "unknown (CODE)" for a code without a name; owned by the handle */
    uint8_t layer_color[4]; /* R, G, B of the layer colour, then 0 */
    int32_t surface_x;      /* canvas position of the render surface's top-left pixel */
    int32_t surface_y;
    int32_t mask_x;         /* canvas position of the mask surface's top-left pixel */
    int32_t mask_y;
} clip_layer_info;

/* OUT: *info for layer `index`. CLIP_E_RANGE when index is outside [0, count);
** CLIP_E_ARGUMENT when info->struct_size is smaller than the fields up to `name_length`. */
CLIP_CAPI clip_status clip_layer_get_info(clip_document* doc, int32_t index, clip_layer_info* info);

/* The direct children of layer `index`, bottom to top; a negative index gives the top-level
** layers. Writes min(count, capacity) indices to `children` (may be null when capacity is 0).
** OUT: *count, the number of children. CLIP_E_RANGE when index >= the layer count. */
CLIP_CAPI clip_status clip_layer_children(clip_document* doc, int32_t index, int32_t* children,
                                          size_t capacity, size_t* count);

/* Pixels of one layer, the size of its bounds (0 x 0 for a folder), into a new image.
** A layer that cannot be decoded gives transparent pixels of its size. */
CLIP_CAPI clip_status clip_layer_image(clip_document* doc, int32_t index, int mode, clip_image* out);

/* Pixels of the rectangle (x, y, width, height) of one layer's surface in canvas pixels; empty
** for a rectangle of width or height <= 0. Only the blocks overlapping it are decoded. */
CLIP_CAPI clip_status clip_layer_region(clip_document* doc, int32_t index, int32_t x, int32_t y,
                                        int32_t width, int32_t height, int mode, clip_image* out);

/* The composite of every layer, the canvas size. */
CLIP_CAPI clip_status clip_document_composite(clip_document* doc, clip_image* out);

/* The same three into a caller buffer of `capacity` bytes. OUT: *width, *height (may be null)
** and *required (may be null): the bytes the result needs, width * height * 4. The result is
** sized before anything is decoded and then written straight into the buffer (no second copy;
** every byte of the result is written, whatever the buffer held, and nothing past it). When
** capacity < required: CLIP_E_BUFFER_TOO_SMALL, nothing written except *required, nothing
** decoded. `buffer` may be null when capacity is 0 (a size query, which decodes nothing); a null
** buffer with capacity >= required > 0 is CLIP_E_NULL, *required set. Statuses, messages, sizes
** and bytes are those of the allocating forms, except that a read failing after it began writing
** (the file changed on disk under it, the memory budget of a folder's buffers in the composite)
** may leave the buffer partly written. */
CLIP_CAPI clip_status clip_layer_image_into(clip_document* doc, int32_t index, int mode, uint8_t* buffer,
                                            size_t capacity, uint32_t* width, uint32_t* height, size_t* required);
CLIP_CAPI clip_status clip_layer_region_into(clip_document* doc, int32_t index, int32_t x, int32_t y,
                                             int32_t width, int32_t height, int mode, uint8_t* buffer,
                                             size_t capacity, size_t* required);
CLIP_CAPI clip_status clip_document_composite_into(clip_document* doc, uint8_t* buffer, size_t capacity,
                                                   uint32_t* width, uint32_t* height, size_t* required);

/* The preview image stored in the document, as the PNG file image it is stored as.
** OUT: *out, *width, *height (the sizes may be null). CLIP_E_FAILED when there is none. */
CLIP_CAPI clip_status clip_document_preview_png(clip_document* doc, clip_buffer* out, int32_t* width,
                                                int32_t* height);

/* Decode every block of every offscreen and report anomalies as text lines, then a summary
** line. OUT: *report (text), *clean (may be null): 1 when no anomaly was found. */
CLIP_CAPI clip_status clip_document_check(clip_document* doc, clip_buffer* report, int32_t* clean);

/* ---- what a layer shows ---- */

/* The text of a text or balloon layer. Set `struct_size` as for clip_layer_info. The strings
** are UTF-8 as stored, zero-terminated, owned by the handle until the next clip_layer_get_text,
** load or free of the handle. */
typedef struct clip_text_info {
    uint32_t struct_size;           /* IN: sizeof(clip_text_info) as the caller was compiled */
    int32_t present;                /* 1 when the layer has text; 0: every field below is empty */
    const char* text;               /* the text shown, line breaks as "\n" */
    size_t text_length;             /* bytes of text */
    const char* const* strings;     /* every string of the layer (several for a string array) */
    const size_t* string_lengths;   /* bytes of each string */
    size_t string_count;
    int32_t has_font;               /* 1 when the first style record names a font */
    int32_t has_size;               /* 1 when it stores a size */
    int32_t has_color;              /* 1 when it stores a colour */
    uint8_t color[4];               /* R, G, B, then 0 */
    const char* font;               /* font name as stored ("" when none) */
    size_t font_length;
    double size;                    /* the size as stored / 100 (its unit reads as points) */
} clip_text_info;

/* OUT: *info for layer `index`; `present` 0 for a layer without text. CLIP_E_RANGE,
** CLIP_E_ARGUMENT when struct_size is below the whole structure. */
CLIP_CAPI clip_status clip_layer_get_text(clip_document* doc, int32_t index, clip_text_info* info);

/* The parameters of an adjustment layer. Set `struct_size` as for clip_layer_info. The arrays are
** owned by the handle until the next clip_layer_get_adjustment, load or free of the handle. */
typedef struct clip_adjustment_info {
    uint32_t struct_size;           /* IN: sizeof(clip_adjustment_info) as the caller was compiled */
    int32_t present;                /* 1 for an adjustment layer whose parameters are stored */
    uint32_t type;                  /* the stored type code */
    int32_t decoded;                /* 1 when the parameters below were read for this type */
    const char* name;               /* "brightness", "tone_curve", "hue_saturation_luminosity",
                                    ** "invert", "threshold", "gradient_map" or "unknown" (static) */
    size_t value_count;             /* named parameters, in stored order */
    const char* const* value_names;
    const double* values;
    size_t point_count;             /* tone curve control points */
    const double* points;           /* point_count (input, output) pairs, 0..255 */
} clip_adjustment_info;

/* OUT: *info for layer `index`; `present` 0 for other layers. CLIP_E_RANGE, CLIP_E_ARGUMENT
** when struct_size is below the whole structure. */
CLIP_CAPI clip_status clip_layer_get_adjustment(clip_document* doc, int32_t index, clip_adjustment_info* info);

/* The tight canvas box of the pixels with alpha above 0 in the layer's own image (its mask not
** applied). OUT: *found (1 when there is such a pixel, else 0 and the box 0), *x, *y, *width,
** *height (each may be null). Empty blocks are not decoded. */
CLIP_CAPI clip_status clip_layer_content_bounds(clip_document* doc, int32_t index, int32_t* found, int32_t* x,
                                                int32_t* y, int32_t* width, int32_t* height);

/* The same check for programs: decode every block of every surface and keep each anomaly in the
** handle (until the next check, load or free). OUT: *count, the anomalies found (0 for an intact
** document). */
CLIP_CAPI clip_status clip_document_check_findings(clip_document* doc, size_t* count);

/* What an anomaly is (clip_check_finding's code). */
typedef enum clip_check_code {
    CLIP_CHECK_ATTRIBUTE_UNPARSED = 1,  /* a surface's Attribute does not decode (block is -1) */
    CLIP_CHECK_BLOCK_UNREADABLE = 2,    /* a block cannot be read */
    CLIP_CHECK_EMPTY_BLOCK_SIZE = 3     /* an empty block recorded with a size other than 104 */
} clip_check_code;

/* Anomaly `i` of the last clip_document_check_findings. OUT (each may be null): *code, a
** clip_check_code; *offscreen, the surface's id; *block, the block's index (-1 for an Attribute);
** *size, the recorded size (CLIP_CHECK_EMPTY_BLOCK_SIZE, else 0); *layer_index, the layer the
** surface belongs to (-1 when none). CLIP_E_RANGE for i >= count. */
CLIP_CAPI clip_status clip_check_finding(clip_document* doc, size_t i, int32_t* code, int64_t* offscreen,
                                         int64_t* block, uint32_t* size, int32_t* layer_index);

/* ---- damaged blocks ---- */

/* Blocks that reads since the load met and could not decode; each was drawn as its surface's
** background, the read itself succeeded. OUT: *listed (may be null): the entries kept (the first
** 4096, repeats included, in the order met), *total (may be null): every one met. */
CLIP_CAPI clip_status clip_document_damage_count(clip_document* doc, size_t* listed, uint64_t* total);

/* Entry `i` of that list. OUT (each may be null): *offscreen, the surface's id; *layer_index, the
** index of the layer the surface belongs to (-1 when none); *block, its index in the surface's
** block grid, row by row; *reason, 1 when the block record is malformed, 2 when its data does not
** inflate. CLIP_E_RANGE for i >= listed. */
CLIP_CAPI clip_status clip_document_damaged_block(clip_document* doc, size_t i, int64_t* offscreen,
                                                  int32_t* layer_index, uint32_t* block, int32_t* reason);

/* ---- layer comps (named sets of layer visibility) ---- */

/* One layer comp. Set `struct_size` as for clip_layer_info. The strings and arrays are owned by
** the handle until the next load or free. */
typedef struct clip_comp_info {
    uint32_t struct_size;           /* IN: sizeof(clip_comp_info) as the caller was compiled */
    int32_t decoded;                /* 1 when its layer list was read to its end */
    int64_t main_id;                /* the document's id of the comp */
    const char* name;               /* UTF-8 as stored, zero-terminated (may be "") */
    size_t name_length;
    size_t layer_count;             /* entries, in stored order: */
    const int32_t* layer_indices;   /*   the layer's index, -1 when no layer has the entry's uuid */
    const uint32_t* layer_flags;    /*   bit 0: visible in the comp; the other bits are kept raw */
    const char* const* layer_uuids; /*   the layer's uuid, 32 lowercase hex digits */
} clip_comp_info;

/* Number of layer comps (0 when the document has none). */
CLIP_CAPI clip_status clip_comp_count(clip_document* doc, int32_t* count);

/* OUT: *info for comp `comp` (0-based, in id order). CLIP_E_RANGE outside [0, count);
** CLIP_E_ARGUMENT when struct_size is below the whole structure. */
CLIP_CAPI clip_status clip_comp_get_info(clip_document* doc, int32_t comp, clip_comp_info* info);

/* The composite of the canvas with each layer's visibility as comp `comp` sets it (a layer the
** comp does not list keeps its own). CLIP_E_RANGE for a comp outside the list. */
CLIP_CAPI clip_status clip_comp_composite(clip_document* doc, int32_t comp, clip_image* out);
/* The same into a caller buffer, with clip_document_composite_into's statuses and outputs; this
** one composites into a buffer of its own and copies it, so a size query composites too and a
** failure leaves the buffer untouched. */
CLIP_CAPI clip_status clip_comp_composite_into(clip_document* doc, int32_t comp, uint8_t* buffer, size_t capacity,
                                               uint32_t* width, uint32_t* height, size_t* required);

/* ---- partial composites ---- */

/* What clip_document_composite_with draws. A zero-filled structure with `struct_size` set draws
** what clip_document_composite draws. Layers are named by their main_id; ids that name no layer
** are ignored (except `root`). The arrays are read during the call only. */
typedef struct clip_composite_options {
    uint32_t struct_size;           /* IN: sizeof(clip_composite_options) as the caller was compiled */
    int32_t use_window;             /* 1: the result is the window below, else the whole canvas */
    int32_t x, y, width, height;    /* the window: non-empty and inside the canvas; only the blocks it
                                    ** overlaps are decoded */
    int64_t root;                   /* 0: the whole document; else one layer or folder drawn alone (shown) */
    int32_t use_layers;             /* 1: only `layers` take part (with everything inside a named folder;
                                    ** the folders holding them stay as containers), the rest is hidden */
    int32_t use_background;         /* 1: `background` is drawn under the result */
    const int64_t* layers;          /* layer_count ids */
    size_t layer_count;
    const int64_t* visible_ids;     /* visibility overrides: visible_count ids and values (0 hidden) */
    const int32_t* visible_values;
    size_t visible_count;
    const int64_t* opacity_ids;     /* opacity overrides: opacity_count ids and values 0..256 */
    const int32_t* opacity_values;
    size_t opacity_count;
    uint8_t background[4];          /* R, G, B, A */
} clip_composite_options;

/* The composite `options` select (null: the defaults), the window's size (the canvas by default).
** CLIP_E_ARGUMENT for a window that is empty or leaves the canvas, an opacity outside 0..256, a
** root that names no layer, a struct_size below the whole structure; CLIP_E_NULL for a null array
** with a non-zero count. */
CLIP_CAPI clip_status clip_document_composite_with(clip_document* doc, const clip_composite_options* options,
                                                   clip_image* out);
/* The same into a caller buffer, with clip_document_composite_into's statuses and outputs; as
** clip_comp_composite_into, it composites into a buffer of its own and copies it (a size query
** composites too; a failure leaves the buffer untouched). */
CLIP_CAPI clip_status clip_document_composite_with_into(clip_document* doc, const clip_composite_options* options,
                                                        uint8_t* buffer, size_t capacity, uint32_t* width,
                                                        uint32_t* height, size_t* required);

/* ---- export ---- */

/* The layered formats a document is exported to. Functions take the format as an int. */
typedef enum clip_export_format {
    CLIP_EXPORT_FROM_PATH = -1,     /* from the path's suffix: .psd, .psb or .ora, any letter case */
    CLIP_EXPORT_PSD = 0,            /* Photoshop; written as PSB when the canvas does not fit PSD */
    CLIP_EXPORT_PSB = 1,            /* Photoshop large document format */
    CLIP_EXPORT_ORA = 2             /* OpenRaster */
} clip_export_format;

/* Write the loaded document to `path` as a layered file. The file is written beside the target
** and renamed over it: a failure leaves no partial file and an existing target untouched.
** OUT: *warnings (text, may be null): one line per blend mode, adjustment layer or setting that
** did not carry over, each ended by "\n"; *warning_count (may be null). The bytes equal those of
** the Python module's ClipFile.export. CLIP_E_ARGUMENT for a format outside the enumeration or a
** path without a known suffix under CLIP_EXPORT_FROM_PATH; CLIP_E_FAILED when the export fails
** (nothing loaded, a missing or unwritable folder, a canvas too large for the format). */
CLIP_CAPI clip_status clip_document_export(clip_document* doc, const char* path, int format, clip_buffer* warnings,
                                           size_t* warning_count);

/* ---- threads ---- */

/* Threads one call may use, the calling thread included, for the whole process (clamped to 256;
** 1, the default, starts no thread). Decoding, compositing, export and the writer's compression
** then spread over that many threads; every result is the same bytes whatever the count. May be
** called from any thread at any time. CLIP_E_ARGUMENT below 1. */
CLIP_CAPI clip_status clip_set_threads(int32_t count);

/* The thread count in force (1 by default). */
CLIP_CAPI int32_t clip_get_threads(void);

/* ---- PNG ---- */

/* Encode width x height R, G, B, A pixels (width * height * 4 bytes at rgba) as a PNG file
** image (8-bit RGBA). CLIP_E_ARGUMENT for a zero side. */
CLIP_CAPI clip_status clip_png_encode(const uint8_t* rgba, uint32_t width, uint32_t height, clip_buffer* out);

/* ---- writers (edit and save) ---- */

typedef struct clip_writer clip_writer;

CLIP_CAPI clip_status clip_writer_new(clip_writer** out);
CLIP_CAPI void clip_writer_free(clip_writer* writer);

/* The message of the last call on this writer: "" after success; a load that succeeds with a
** warning (a size field that disagrees with the file) leaves the warning here. */
CLIP_CAPI const char* clip_writer_error(const clip_writer* writer);

/* Read a whole document into the writer, replacing what it held. CLIP_E_OPEN, CLIP_E_FORMAT. */
CLIP_CAPI clip_status clip_writer_load(clip_writer* writer, const char* path);

/* Write the edited document to `path` through a temporary file renamed over it (the target is
** untouched on failure). OUT: *bytes_written (may be null). CLIP_E_FAILED on failure. */
CLIP_CAPI clip_status clip_writer_save(clip_writer* writer, const char* path, uint64_t* bytes_written);

/* Fix the seed of new external chunk ids, for reproducible output. */
CLIP_CAPI clip_status clip_writer_set_seed(clip_writer* writer, uint64_t seed);

/* Change the attributes of the layer whose id (main_id) is given. A null name and negative
** numbers leave a field unchanged. opacity is the stored 0..256 value. CLIP_E_FAILED for an
** unknown layer. */
CLIP_CAPI clip_status clip_writer_set_layer_attr(clip_writer* writer, int64_t main_id, const char* name,
                                                 int64_t opacity, int64_t visible, int64_t composite,
                                                 int64_t clipping);

/* Set the stored LayerFolder value of a layer (bit 0: the layer is a folder; the other bits are
** kept as given); a negative value leaves it. CLIP_E_FAILED for an unknown layer. */
CLIP_CAPI clip_status clip_writer_set_layer_folder(clip_writer* writer, int64_t main_id, int64_t folder);

/* Replace a raster layer's pixels with width x height R, G, B, A pixels (the layer's surface
** size). CLIP_E_FAILED when the layer has no such surface or the size differs. */
CLIP_CAPI clip_status clip_writer_set_pixels(clip_writer* writer, int64_t main_id, const uint8_t* rgba,
                                             uint32_t width, uint32_t height);

/* Delete a layer (a folder with its contents). CLIP_E_FAILED for an unknown layer. */
CLIP_CAPI clip_status clip_writer_delete_layer(clip_writer* writer, int64_t main_id);

/* Add a layer cloned from the raster layer `copy_from` (its settings and surface size), named
** `name`, with width x height R, G, B, A pixels, the template's surface size (rgba null: a
** transparent layer; width and height are then ignored), into the folder `parent` (0: the top
** level) after the sibling `after` (negative: on top, 0: at the bottom). OUT: *new_id (may be
** null), the new layer's main_id. CLIP_E_FAILED for an unknown template, folder or sibling, or
** pixels of another size. */
CLIP_CAPI clip_status clip_writer_add_layer(clip_writer* writer, int64_t copy_from, const char* name,
                                            const uint8_t* rgba, uint32_t width, uint32_t height, int64_t after,
                                            int64_t parent, int64_t* new_id);

/* Move a layer (a folder with its contents) into the folder `parent` (0: the top level) after the
** sibling `after` (negative: on top, 0: at the bottom). CLIP_E_FAILED for an unknown layer or
** folder, a folder moved into itself, or an `after` that is not a child of `parent`. */
CLIP_CAPI clip_status clip_writer_move_layer(clip_writer* writer, int64_t main_id, int64_t parent, int64_t after);

/* Replace the preview image stored in the document (shown before the layers are drawn) with
** width x height R, G, B, A pixels. */
CLIP_CAPI clip_status clip_writer_set_canvas_preview(clip_writer* writer, const uint8_t* rgba, uint32_t width,
                                                     uint32_t height);

/* Rebuild the canvas at a new size in pixels (and resolution in dots per inch; 0 keeps it). Every
** layer's block data is dropped: the caller puts the pixels back with clip_writer_set_pixels.
** CLIP_E_ARGUMENT for a zero side or a negative resolution. */
CLIP_CAPI clip_status clip_writer_resize_canvas(clip_writer* writer, uint32_t width, uint32_t height,
                                                double resolution);

/* The zlib level (1 to 9, 9 by default) of the blocks that later edits compress. Every level reads
** back to the same pixels. CLIP_E_ARGUMENT outside 1..9. */
CLIP_CAPI clip_status clip_writer_set_compression_level(clip_writer* writer, int level);

/* ---- validation ---- */

/* Check the referential integrity of the file at `path` without changing it. OUT: *problems
** (text, one problem a line, empty when none; may be null), *count (may be null). CLIP_OK means
** the check ran: a document with problems is CLIP_OK with *count > 0. CLIP_E_NULL for a null
** path. */
CLIP_CAPI clip_status clip_validate(const char* path, clip_buffer* problems, size_t* count);

#ifdef __cplusplus
}
#endif

#endif /* CLIP_CLIP_H */
