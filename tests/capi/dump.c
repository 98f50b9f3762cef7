/* What the C interface reports about a document beyond its layer rows, written to files that a
** test compares with the Python module's answers: the details of every layer, the layer comps,
** four partial composites, the three exports and two writers' saved edits.
**
**   capi_dump DOCUMENT.clip OUT_FOLDER
**
** OUT_FOLDER receives
**   details.txt       one line per layer, index order:
**                       layer INDEX KIND BLEND COLOR SURFACE MASK CONTENT
**                     then per text layer:
**                       text INDEX HEX(TEXT) HEX(STRING),... FONT SIZE COLOR
**                     then per adjustment layer:
**                       adjust INDEX TYPE NAME DECODED NAME=INT,... IN:OUT;...
**                     fields separated by tabs; "-" for a value that is absent; hexadecimal of the
**                     UTF-8 bytes for text, numbers %.17g
**   default.rgba      the composite of zeroed options (the whole canvas)
**   window.rgba       the window (W/4, H/4, max(1, W/2), max(1, H/2))
**   mixed.rgba        the same window with the even-indexed layers taking part, layer 0 hidden,
**                     the last layer at opacity 128 and an opaque white background
**   root.rgba         the first folder drawn alone (layer 0 when there is none)
**   comps.txt         per layer comp: comp K MAIN_ID DECODED HEX(NAME) INDEX:FLAGS:UUID,...
**   comp-K.rgba       the composite under comp K
**   export.psd/.psb/.ora and warnings-psd/-psb/-ora.txt
**   damage.txt        the damaged blocks those reads met: LAYER_INDEX OFFSCREEN BLOCK REASON,
**                     then "total N"
**   findings.txt      the block check's anomalies: CODE OFFSCREEN BLOCK SIZE LAYER_INDEX
**   edited.clip       a writer's edits saved: a layer cloned from the first raster layer (when
**                     there is one), moved to the bottom, renamed "Renamed", opacity 128; an
**                     8 x 8 preview of bytes 0..255; compression level 1; external id seed 7
**   resized.clip      the canvas resized to (max(1, W/2), max(1, H/2)), seed 7
** The thread count is set to 2 first: the results do not depend on it. Exit status 0 on success,
** 1 on the first failing call (its message on stderr). */
#include <clip/clip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static clip_document* doc = NULL;
static const char* out_dir = NULL;

static void die(const char* what) {
    fprintf(stderr, "%s: %s\n", what, clip_document_error(doc));
    exit(1);
}

static FILE* open_out(const char* name) {
    char path[4096];
    FILE* f;
    snprintf(path, sizeof path, "%s/%s", out_dir, name);
    f = fopen(path, "wb");
    if (!f) {
        perror(path);
        exit(1);
    }
    return f;
}

static void hex(FILE* f, const char* bytes, size_t length) {
    size_t i;
    if (length == 0) fputs("''", f);
    for (i = 0; i < length; ++i) fprintf(f, "%02x", (unsigned)(unsigned char)bytes[i]);
}

static void write_bytes(const char* name, const void* data, size_t size) {
    FILE* f = open_out(name);
    if (size > 0 && fwrite(data, 1, size, f) != size) exit(1);
    fclose(f);
}

static void details(int32_t count) {
    FILE* f = open_out("details.txt");
    int32_t i;
    size_t k;
    for (i = 0; i < count; ++i) {
        clip_layer_info info;
        int32_t found = 0, x = 0, y = 0, w = 0, h = 0;
        memset(&info, 0, sizeof info);
        info.struct_size = sizeof info;
        if (clip_layer_get_info(doc, i, &info) != CLIP_OK) die("clip_layer_get_info");
        if (clip_layer_content_bounds(doc, i, &found, &x, &y, &w, &h) != CLIP_OK) die("clip_layer_content_bounds");
        fprintf(f, "layer\t%d\t%s\t%s\t", (int)i, clip_layer_kind_name(info.kind), info.blend_mode);
        if (info.layer_color_on)
            fprintf(f, "%d,%d,%d", info.layer_color[0], info.layer_color[1], info.layer_color[2]);
        else
            fputs("-", f);
        fprintf(f, "\t%d,%d\t%d,%d\t", (int)info.surface_x, (int)info.surface_y, (int)info.mask_x, (int)info.mask_y);
        if (found)
            fprintf(f, "%d,%d,%lld,%lld\n", (int)x, (int)y, (long long)x + w, (long long)y + h);
        else
            fputs("-\n", f);
    }
    for (i = 0; i < count; ++i) {
        clip_text_info text;
        memset(&text, 0, sizeof text);
        text.struct_size = sizeof text;
        if (clip_layer_get_text(doc, i, &text) != CLIP_OK) die("clip_layer_get_text");
        if (!text.present) continue;
        fprintf(f, "text\t%d\t", (int)i);
        hex(f, text.text, text.text_length);
        fputs("\t", f);
        for (k = 0; k < text.string_count; ++k) {
            if (k > 0) fputs(",", f);
            hex(f, text.strings[k], text.string_lengths[k]);
        }
        fputs("\t", f);
        if (text.has_font) hex(f, text.font, text.font_length); else fputs("-", f);
        if (text.has_size) fprintf(f, "\t%.17g", text.size); else fputs("\t-", f);
        if (text.has_color) fprintf(f, "\t%d,%d,%d\n", text.color[0], text.color[1], text.color[2]);
        else fputs("\t-\n", f);
    }
    for (i = 0; i < count; ++i) {
        clip_adjustment_info adj;
        memset(&adj, 0, sizeof adj);
        adj.struct_size = sizeof adj;
        if (clip_layer_get_adjustment(doc, i, &adj) != CLIP_OK) die("clip_layer_get_adjustment");
        if (!adj.present) continue;
        fprintf(f, "adjust\t%d\t%u\t%s\t%d\t", (int)i, (unsigned)adj.type, adj.name, (int)adj.decoded);
        for (k = 0; k < adj.value_count; ++k)
            fprintf(f, "%s%s=%lld", k ? "," : "", adj.value_names[k], (long long)adj.values[k]);
        fputs("\t", f);
        for (k = 0; k < adj.point_count; ++k)
            fprintf(f, "%s%.17g:%.17g", k ? ";" : "", adj.points[2 * k], adj.points[2 * k + 1]);
        fputs("\n", f);
    }
    fclose(f);
}

/* comps.txt: per comp "comp K MAIN_ID DECODED HEX(NAME) INDEX:FLAGS:UUID,...", and comp-K.rgba */
static void comps(void) {
    FILE* f = open_out("comps.txt");
    int32_t count = 0, k;
    size_t j;
    if (clip_comp_count(doc, &count) != CLIP_OK) die("clip_comp_count");
    for (k = 0; k < count; ++k) {
        clip_comp_info comp;
        clip_image image = {0};
        char name[64];
        memset(&comp, 0, sizeof comp);
        comp.struct_size = sizeof comp;
        if (clip_comp_get_info(doc, k, &comp) != CLIP_OK) die("clip_comp_get_info");
        fprintf(f, "comp\t%d\t%lld\t%d\t", (int)k, (long long)comp.main_id, (int)comp.decoded);
        hex(f, comp.name, comp.name_length);
        fputs("\t", f);
        for (j = 0; j < comp.layer_count; ++j)
            fprintf(f, "%s%d:%u:%s", j ? "," : "", (int)comp.layer_indices[j], (unsigned)comp.layer_flags[j],
                    comp.layer_uuids[j]);
        fputs("\n", f);
        if (clip_comp_composite(doc, k, &image) != CLIP_OK) die("clip_comp_composite");
        snprintf(name, sizeof name, "comp-%d.rgba", (int)k);
        write_bytes(name, image.pixels, image.size);
        clip_image_free(&image);
    }
    fclose(f);
}

static void composite(const char* name, const clip_composite_options* options) {
    clip_image image = {0};
    if (clip_document_composite_with(doc, options, &image) != CLIP_OK) die(name);
    write_bytes(name, image.pixels, image.size);
    clip_image_free(&image);
}

static void composites(int32_t count, uint32_t width, uint32_t height) {
    clip_composite_options options;
    int64_t* ids = (int64_t*)malloc(((size_t)count + 1) * sizeof *ids);
    int64_t hidden = 0, faded = 0;
    int32_t off = 0, half = 128, root = -1, i;
    size_t n = 0;
    clip_layer_info info;
    if (!ids) exit(1);
    for (i = 0; i < count; ++i) {
        memset(&info, 0, sizeof info);
        info.struct_size = sizeof info;
        if (clip_layer_get_info(doc, i, &info) != CLIP_OK) die("clip_layer_get_info");
        if (i % 2 == 0) ids[n++] = info.main_id;
        if (i == 0) hidden = info.main_id;
        if (i == count - 1) faded = info.main_id;
        if (root < 0 && info.kind == CLIP_KIND_FOLDER) root = i;
    }

    memset(&options, 0, sizeof options);
    options.struct_size = sizeof options;
    composite("default.rgba", &options);

    options.use_window = 1;
    options.x = (int32_t)(width / 4);
    options.y = (int32_t)(height / 4);
    options.width = width / 2 > 0 ? (int32_t)(width / 2) : 1;
    options.height = height / 2 > 0 ? (int32_t)(height / 2) : 1;
    composite("window.rgba", &options);

    options.use_layers = 1;
    options.layers = ids;
    options.layer_count = n;
    options.visible_ids = &hidden;
    options.visible_values = &off;
    options.visible_count = 1;
    options.opacity_ids = &faded;
    options.opacity_values = &half;
    options.opacity_count = 1;
    options.use_background = 1;
    memset(options.background, 255, 4);
    composite("mixed.rgba", &options);

    memset(&options, 0, sizeof options);
    options.struct_size = sizeof options;
    memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    if (clip_layer_get_info(doc, root < 0 ? 0 : root, &info) != CLIP_OK) die("clip_layer_get_info");
    options.root = info.main_id;
    composite("root.rgba", &options);
    free(ids);
}

static void export_as(const char* file, int format, const char* warnings_file) {
    char path[4096];
    clip_buffer warnings = {0};
    size_t count = 0;
    snprintf(path, sizeof path, "%s/%s", out_dir, file);
    if (clip_document_export(doc, path, format, &warnings, &count) != CLIP_OK) die(path);
    write_bytes(warnings_file, warnings.data, warnings.size);
    clip_buffer_free(&warnings);
}

static void writer_fail(clip_writer* writer, const char* what) {
    fprintf(stderr, "%s: %s\n", what, clip_writer_error(writer));
    exit(1);
}

/* edited.clip: a layer cloned from the first raster layer (when there is one), moved to the
** bottom, renamed and at half opacity, with a new 8 x 8 preview, compressed at level 1;
** resized.clip: the canvas resized to half its sides. Both with the external id seed 7. */
static void edits(const char* path, int32_t count, uint32_t width, uint32_t height) {
    char out[4096];
    clip_writer* writer = NULL;
    uint8_t preview[8 * 8 * 4];
    int64_t template_id = 0, added = 0;
    int32_t i;
    for (i = 0; i < (int32_t)sizeof preview; ++i) preview[i] = (uint8_t)i;
    for (i = 0; i < count && template_id == 0; ++i) {
        clip_layer_info info;
        memset(&info, 0, sizeof info);
        info.struct_size = sizeof info;
        if (clip_layer_get_info(doc, i, &info) == CLIP_OK && info.kind == CLIP_KIND_RASTER) template_id = info.main_id;
    }
    if (clip_writer_new(&writer) != CLIP_OK) exit(1);
    if (clip_writer_load(writer, path) != CLIP_OK) writer_fail(writer, path);
    clip_writer_set_seed(writer, 7);
    if (clip_writer_set_compression_level(writer, 1) != CLIP_OK) writer_fail(writer, "compression");
    if (template_id != 0) {
        if (clip_writer_add_layer(writer, template_id, "Added", NULL, 0, 0, -1, 0, &added) != CLIP_OK)
            writer_fail(writer, "clip_writer_add_layer");
        if (clip_writer_move_layer(writer, added, 0, 0) != CLIP_OK) writer_fail(writer, "clip_writer_move_layer");
        if (clip_writer_set_layer_attr(writer, added, "Renamed", 128, -1, -1, -1) != CLIP_OK)
            writer_fail(writer, "clip_writer_set_layer_attr");
    }
    if (clip_writer_set_canvas_preview(writer, preview, 8, 8) != CLIP_OK) writer_fail(writer, "preview");
    snprintf(out, sizeof out, "%s/edited.clip", out_dir);
    if (clip_writer_save(writer, out, NULL) != CLIP_OK) writer_fail(writer, out);
    clip_writer_free(writer);

    if (clip_writer_new(&writer) != CLIP_OK) exit(1);
    if (clip_writer_load(writer, path) != CLIP_OK) writer_fail(writer, path);
    clip_writer_set_seed(writer, 7);
    if (clip_writer_resize_canvas(writer, width / 2 > 0 ? width / 2 : 1, height / 2 > 0 ? height / 2 : 1, 0) !=
        CLIP_OK)
        writer_fail(writer, "clip_writer_resize_canvas");
    snprintf(out, sizeof out, "%s/resized.clip", out_dir);
    if (clip_writer_save(writer, out, NULL) != CLIP_OK) writer_fail(writer, out);
    clip_writer_free(writer);
}

/* damage.txt: the damaged blocks the reads above met, "LAYER_INDEX OFFSCREEN BLOCK REASON" a line,
** in the order met, then "total N". */
static void damage(void) {
    FILE* f = open_out("damage.txt");
    size_t listed = 0, i;
    uint64_t total = 0;
    if (clip_document_damage_count(doc, &listed, &total) != CLIP_OK) die("clip_document_damage_count");
    for (i = 0; i < listed; ++i) {
        int64_t offscreen = 0;
        int32_t layer = 0, reason = 0;
        uint32_t block = 0;
        if (clip_document_damaged_block(doc, i, &offscreen, &layer, &block, &reason) != CLIP_OK)
            die("clip_document_damaged_block");
        fprintf(f, "%d\t%lld\t%u\t%d\n", (int)layer, (long long)offscreen, (unsigned)block, (int)reason);
    }
    fprintf(f, "total\t%llu\n", (unsigned long long)total);
    fclose(f);
}

/* findings.txt: the block check's anomalies, "CODE OFFSCREEN BLOCK SIZE LAYER_INDEX" a line. */
static void findings(void) {
    FILE* f = open_out("findings.txt");
    size_t count = 0, i;
    if (clip_document_check_findings(doc, &count) != CLIP_OK) die("clip_document_check_findings");
    for (i = 0; i < count; ++i) {
        int32_t code = 0, layer = 0;
        int64_t offscreen = 0, block = 0;
        uint32_t size = 0;
        if (clip_check_finding(doc, i, &code, &offscreen, &block, &size, &layer) != CLIP_OK) die("clip_check_finding");
        fprintf(f, "%d\t%lld\t%lld\t%u\t%d\n", (int)code, (long long)offscreen, (long long)block, (unsigned)size,
                (int)layer);
    }
    fclose(f);
}

int main(int argc, char** argv) {
    uint32_t width = 0, height = 0;
    int32_t count = 0;
    if (argc != 3) {
        fprintf(stderr, "usage: %s DOCUMENT.clip OUT_FOLDER\n", argv[0]);
        return 2;
    }
    out_dir = argv[2];
    if (clip_set_threads(2) != CLIP_OK || clip_get_threads() != 2) {
        fprintf(stderr, "clip_set_threads(2) did not take\n");
        return 1;
    }
    if (clip_document_new(&doc) != CLIP_OK) return 1;
    if (clip_document_load(doc, argv[1]) != CLIP_OK) die(argv[1]);
    clip_document_canvas(doc, &width, &height, NULL);
    clip_layer_count(doc, &count);
    if (count == 0) die("no layers");
    details(count);
    comps();
    composites(count, width, height);
    export_as("export.psd", CLIP_EXPORT_FROM_PATH, "warnings-psd.txt");
    export_as("export.psb", CLIP_EXPORT_PSB, "warnings-psb.txt");
    export_as("export.ora", CLIP_EXPORT_ORA, "warnings-ora.txt");
    damage();
    findings();
    edits(argv[1], count, width, height);
    clip_document_free(doc);
    return 0;
}
