/* Print a .clip document's layer tree and write its composite as a PNG file, through the C
** interface of the installed library (clip/clip.h). The same output as render.cpp:
**
**   clip-render-c DOCUMENT.clip [OUT.png]
**
** a line "canvas WxH", then one line per layer, top of the stack first, each folder's contents
** under it indented by two spaces:
**   INDEX KIND "NAME" LEFT,TOP WIDTHxHEIGHT opacity=RAW visible=0|1 blend=CODE clip=0|1 mask=0|1
** KIND is what the layer is (clip_layer_kind_name: raster, folder, text, vector, ...).
** Exit status 0 on success, 1 on failure (the handle's message on stderr). */
#include <clip/clip.h>

#include <stdio.h>
#include <stdlib.h>

/* Print the children of `parent` (-1: the top level), top first, and below each its own.
** Returns 1 on success, 0 when a call failed (the handle holds the message). */
static int print_layers(clip_document* doc, int32_t parent, int depth) {
    size_t count = 0, i;
    int32_t* children;
    int ok = 1;
    if (clip_layer_children(doc, parent, NULL, 0, &count) != CLIP_OK) return 0;
    if (count == 0) return 1;
    children = (int32_t*)malloc(count * sizeof *children);
    if (!children || clip_layer_children(doc, parent, children, count, &count) != CLIP_OK) {
        free(children);
        return 0;
    }
    for (i = count; ok && i > 0; --i) {
        clip_layer_info info = {0};
        info.struct_size = sizeof info;
        if (clip_layer_get_info(doc, children[i - 1], &info) != CLIP_OK) {
            ok = 0;
            break;
        }
        printf("%*s%d %s \"%s\" %d,%d %dx%d opacity=%d visible=%d blend=%d clip=%d mask=%d\n", depth * 2, "",
               (int)info.index, clip_layer_kind_name(info.kind), info.name, (int)info.left, (int)info.top, (int)info.width,
               (int)info.height, (int)info.opacity_raw, (int)info.visible, (int)info.composite, (int)info.clipping,
               (int)info.has_mask);
        ok = print_layers(doc, info.index, depth + 1);
    }
    free(children);
    return ok;
}

static int write_png(const char* path, const clip_image* image) {
    clip_buffer png = {0};
    FILE* out;
    int ok;
    if (clip_png_encode(image->pixels, image->width, image->height, &png) != CLIP_OK) return 0;
    out = fopen(path, "wb");
    ok = out && fwrite(png.data, 1, png.size, out) == png.size;
    if (out && fclose(out) != 0) ok = 0;
    clip_buffer_free(&png);
    return ok;
}

int main(int argc, char** argv) {
    clip_document* doc = NULL;
    clip_image composite = {0};
    uint32_t width = 0, height = 0;
    int status = 1;

    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s DOCUMENT.clip [OUT.png]   (vellumio %s)\n", argv[0], clip_version());
        return 1;
    }
    if (clip_document_new(&doc) != CLIP_OK) return 1;
    if (clip_document_load(doc, argv[1]) != CLIP_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], clip_document_error(doc));
        goto done;
    }
    clip_document_canvas(doc, &width, &height, NULL);
    printf("canvas %ux%u\n", (unsigned)width, (unsigned)height);
    if (!print_layers(doc, -1, 0)) {
        fprintf(stderr, "%s: %s\n", argv[1], clip_document_error(doc));
        goto done;
    }
    if (argc == 3) {
        if (clip_document_composite(doc, &composite) != CLIP_OK) {
            fprintf(stderr, "%s: %s\n", argv[1], clip_document_error(doc));
            goto done;
        }
        if (!write_png(argv[2], &composite)) {
            fprintf(stderr, "%s: cannot write\n", argv[2]);
            goto done;
        }
    }
    status = 0;
done:
    clip_image_free(&composite);
    clip_document_free(doc);
    return status;
}
