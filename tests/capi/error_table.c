/* The C interface's error table, run as a program: every failure a caller can provoke (null
** pointers, a missing file, bytes that are not a document, indices out of range, buffers that
** are too small, bad arguments) gives its documented status and message and never crashes.
** Prints one line per case, "NAME<TAB>STATUS<TAB>MESSAGE", and exits 1 when a status differs
** from the expected one. A few round trips close the table: a memory load, caller buffers and a
** writer's save give what the plain calls give.
**
**   capi_errors DOCUMENT.clip SCRATCH_FOLDER
**
** DOCUMENT is any readable document with at least one layer; the scratch folder receives a
** small text file and an empty file. */
#include <clip/clip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Count of rows whose status missed the expected one. It only grows, so one mismatch does not stop
   the run; main turns it into the exit code at the very end. */
static int failures = 0;

/* The table row goes to stdout and the explanation of a mismatch to stderr, so the table keeps its
   shape even when cases fail. Only the status is judged here: a changed message still counts as a
   pass in this program and shows up only in the printed text. */
static void row(const char* name, clip_status got, clip_status expected, const char* message) {
    /* A null message prints as an empty third column, because handing NULL to %s is undefined. */
    printf("%s\t%d\t%s\n", name, (int)got, message ? message : "");
    if (got != expected) {
        fprintf(stderr, "%s: status %d (%s), expected %d (%s)\n", name, (int)got, clip_status_text(got),
                (int)expected, clip_status_text(expected));
        ++failures;
    }
}

/* The call runs before its handle's message is read (argument order is unspecified in C). */
#define CASE(name, call, expected, message)     \
    do {                                        \
        const clip_status got_ = (call);        \
        row(name, got_, expected, message);     \
    } while (0)

/* Creates or truncates the file, so an empty text leaves a file of zero bytes; main relies on that
   both for empty.clip and for emptying changing.clip after a load. Exit code 2 means the test
   could not be set up, as opposed to 1 for a wrong status. */
static void write_file(const char* path, const char* text) {
    FILE* f = fopen(path, "wb");
    if (!f) {
        perror(path);
        exit(2);
    }
    fputs(text, f);
    fclose(f);
}

/* Copies in chunks of 64 KiB, so the size of the document does not matter. Binary mode on both
   sides keeps the bytes identical on platforms that translate line ends. */
static void copy_file(const char* from, const char* to) {
    char chunk[65536];
    size_t n;
    FILE* in = fopen(from, "rb");
    FILE* out = fopen(to, "wb");
    if (!in || !out) {
        /* Names the path that could not be opened: the source if `in` is null, otherwise the
           destination. */
        perror(in ? to : from);
        exit(2);
    }
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) {
        if (fwrite(chunk, 1, n, out) != n) exit(2);
    }
    fclose(in);
    /* Buffered bytes may reach the disk only at fclose, so a full disk can first show up here; the
       copy must be complete before main loads it. */
    if (fclose(out) != 0) exit(2);
}

/* 1 when the two images hold the same pixels. */
static int same_image(const clip_image* a, const uint8_t* pixels, size_t size) {
    /* Sizes are compared first so that memcmp never reads past the shorter block. Two empty images
       match without a memcmp call, since their pixel pointers may be null. Width and height are
       not compared, only the bytes. */
    return a->size == size && (size == 0 || memcmp(a->pixels, pixels, size) == 0);
}

/* Round trips over the loaded document `doc` read from `path`. */
static void round_trips(clip_document* doc, const char* path, const char* scratch) {
    /* Holds the path of each saved file in turn; a path is rebuilt here just before the save that
       uses it, and the read back takes the same string. */
    char saved[4096];
    clip_document* mem = NULL;
    clip_writer* writer = NULL;
    clip_image a = {0}, b = {0};
    clip_buffer problems = {0};
    clip_layer_info info;
    uint8_t* bytes = NULL;
    size_t length = 0, required = 0, n = 0;
    int32_t count = 0, i;
    int same = 1;
    FILE* f = fopen(path, "rb");

    /* a memory load composites like the file load */
    if (!f || fseek(f, 0, SEEK_END) != 0 || (length = (size_t)ftell(f)) == 0 || fseek(f, 0, SEEK_SET) != 0 ||
        !(bytes = (uint8_t*)malloc(length)) || fread(bytes, 1, length, f) != length || clip_document_new(&mem) != CLIP_OK) {
        /* Reached when any link of the chain above fails, including a file of length zero. The
           links run left to right, so `length` is known before malloc and `bytes` is valid before
           fread. */
        fprintf(stderr, "cannot read %s\n", path);
        exit(2);
    }
    fclose(f);
    CASE("memory_load", clip_document_load_memory(mem, bytes, length), CLIP_OK, clip_document_error(mem));
    free(bytes);   /* the handle holds its own copy */
    /* `a` becomes the reference for the comparisons that follow and stays allocated until the
       caller-buffer case is done; `b` is filled and freed once per comparison. */
    clip_document_composite(doc, &a);
    clip_document_composite(mem, &b);
    /* Turns a yes or no answer into a status so that row can count it: equal images give CLIP_OK,
       different ones CLIP_E_FAILED against an expected CLIP_OK. */
    CASE("memory_composite_same", same_image(&a, b.pixels, b.size) ? CLIP_OK : CLIP_E_FAILED, CLIP_OK, "");
    clip_image_free(&b);

    /* default options composite what clip_document_composite does, with or without a structure */
    {
        clip_composite_options options;
        /* Zeroing every field and then setting struct_size is what gives the default options; a
           structure left uninitialised would carry random windows, counts and pointers. */
        memset(&options, 0, sizeof options);
        options.struct_size = sizeof options;
        /* The && compares pixels only after the call has succeeded, so `b` is not read after a
           failed composite. */
        CASE("composite_with_default_same",
             clip_document_composite_with(doc, &options, &b) == CLIP_OK && same_image(&a, b.pixels, b.size) ? CLIP_OK
                                                                                                           : CLIP_E_FAILED,
             CLIP_OK, clip_document_error(doc));
        clip_image_free(&b);
        CASE("composite_with_null_same",
             clip_document_composite_with(doc, NULL, &b) == CLIP_OK && same_image(&a, b.pixels, b.size) ? CLIP_OK
                                                                                                       : CLIP_E_FAILED,
             CLIP_OK, clip_document_error(doc));
        clip_image_free(&b);
    }

    /* caller buffers receive what the allocating calls return */
    bytes = (uint8_t*)malloc(a.size ? a.size : 1);
    /* `required` comes back as the number of bytes written and serves as the length to compare, so
       a wrong count fails the case just as wrong pixels do. */
    CASE("composite_into_same",
         clip_document_composite_into(doc, bytes, a.size, NULL, NULL, &required) == CLIP_OK &&
                 same_image(&a, bytes, required) ? CLIP_OK : CLIP_E_FAILED,
         CLIP_OK, "");
    free(bytes);
    clip_image_free(&a);
    clip_layer_count(doc, &count);
    /* Stops at the first layer that differs, because the single row below reports one result for
       all layers. */
    for (i = 0; i < count && same; ++i) {
        /* A null buffer with capacity 0 asks for the size only. Its status is not looked at, as a
           size query answers CLIP_E_BUFFER_TOO_SMALL whenever there are bytes to return. */
        clip_layer_image_into(doc, i, CLIP_MODE_MASKED, NULL, 0, NULL, NULL, &required);
        /* malloc(0) may return null, so a layer without pixels still asks for one byte and passes
           a real pointer below. */
        bytes = (uint8_t*)malloc(required ? required : 1);
        /* The allocating call fills `a` first, then the caller-buffer call fills `bytes` with
           exactly `required` bytes of room. `n` is the size reported by that second call, so the
           two sizes are checked against each other too. */
        same = clip_layer_image(doc, i, CLIP_MODE_MASKED, &a) == CLIP_OK &&
               clip_layer_image_into(doc, i, CLIP_MODE_MASKED, bytes, required, NULL, NULL, &n) == CLIP_OK &&
               same_image(&a, bytes, n);
        /* Both blocks are released on every pass, also on the one that finds a difference, since
           the loop condition is tested only afterwards. */
        clip_image_free(&a);
        free(bytes);
    }
    CASE("layer_image_into_same", same ? CLIP_OK : CLIP_E_FAILED, CLIP_OK, "");

    /* a writer renames the first layer, saves, and the saved file validates and reads back */
    snprintf(saved, sizeof saved, "%s/saved.clip", scratch);
    memset(&info, 0, sizeof info);
    /* The library refuses a structure whose struct_size is too small, so this has to be set before
       the call. The main_id read here is how the writer addresses the layer; the writer takes ids,
       not indices. */
    info.struct_size = sizeof info;
    clip_layer_get_info(doc, 0, &info);
    if (clip_writer_new(&writer) != CLIP_OK) exit(2);
    clip_writer_load(writer, path);
    clip_writer_set_seed(writer, 1);
    CASE("writer_rename", clip_writer_set_layer_attr(writer, info.main_id, "Renamed", -1, -1, -1, -1), CLIP_OK,
         clip_writer_error(writer));
    CASE("writer_save", clip_writer_save(writer, saved, NULL), CLIP_OK, clip_writer_error(writer));
    /* A CLIP_OK status alone is not enough: the count of problems must be zero as well. If there
       are any, their text becomes the message of the row. */
    CASE("saved_validates", clip_validate(saved, &problems, &n) == CLIP_OK && n == 0 ? CLIP_OK : CLIP_E_FAILED,
         CLIP_OK, problems.data ? (const char*)problems.data : "");
    clip_buffer_free(&problems);
    /* Reuses the handle that held the memory load; from here on `mem` shows whichever saved file
       was loaded last, while `doc` keeps the original. */
    CASE("saved_reads_back", clip_document_load(mem, saved), CLIP_OK, clip_document_error(mem));
    /* `info` now describes layer 0 of the saved copy. Its main_id is also the template id given to
       the second writer, which loads the original file, so the step depends on a save keeping
       layer ids. */
    clip_layer_get_info(mem, 0, &info);
    CASE("saved_name", strcmp(info.name, "Renamed") == 0 ? CLIP_OK : CLIP_E_FAILED, CLIP_OK, info.name);
    /* The first writer must be freed here, as the same variable receives the second one below. */
    clip_writer_free(writer);

    /* a second writer adds a layer cloned from layer 0, moves it to the bottom, replaces the
    ** preview and saves: the saved file has one layer more and reads back */
    {
        int32_t before = 0, after = 0;
        int64_t added = 0;
        /* Four rows of four pixels with four bytes each, 64 bytes in all, matching the 4 by 4 size
           passed with it. */
        uint8_t preview[4 * 4 * 4];
        memset(preview, 200, sizeof preview);
        /* Counted on the untouched original, so the comparison after the save is against the
           document the writer started from. */
        clip_layer_count(doc, &before);
        snprintf(saved, sizeof saved, "%s/added.clip", scratch);
        if (clip_writer_new(&writer) != CLIP_OK) exit(2);
        clip_writer_load(writer, path);
        clip_writer_set_seed(writer, 2);
        /* The id of the new layer comes back in `added`; the move, the check of the bottom layer
           and the folder flag below all address the layer by it. */
        CASE("writer_add_layer", clip_writer_add_layer(writer, info.main_id, "Added", NULL, 0, 0, -1, 0, &added),
             CLIP_OK, clip_writer_error(writer));
        CASE("writer_move_layer", clip_writer_move_layer(writer, added, 0, 0), CLIP_OK, clip_writer_error(writer));
        CASE("writer_set_preview", clip_writer_set_canvas_preview(writer, preview, 4, 4), CLIP_OK,
             clip_writer_error(writer));
        CASE("writer_save_added", clip_writer_save(writer, saved, NULL), CLIP_OK, clip_writer_error(writer));
        CASE("added_reads_back", clip_document_load(mem, saved), CLIP_OK, clip_document_error(mem));
        clip_layer_count(mem, &after);
        clip_layer_get_info(mem, 0, &info);
        /* Three conditions must hold together: with 3 layers in the original the saved file must
           have 4, index 0 must carry the id handed out by the writer, and that layer must have the
           new name. Index 0 is the bottom of the stack. */
        CASE("added_at_bottom", after == before + 1 && info.main_id == added && strcmp(info.name, "Added") == 0
                                    ? CLIP_OK : CLIP_E_FAILED, CLIP_OK, info.name);
        /* The writer stays usable after a save and keeps its edits, so folder.clip holds the added
           layer as well as the flag, and resized.clip holds both plus the new canvas size. */
        CASE("writer_folder_flag", clip_writer_set_layer_folder(writer, added, 1), CLIP_OK, clip_writer_error(writer));
        snprintf(saved, sizeof saved, "%s/folder.clip", scratch);
        CASE("writer_save_folder", clip_writer_save(writer, saved, NULL), CLIP_OK, clip_writer_error(writer));
        CASE("folder_reads_back", clip_document_load(mem, saved), CLIP_OK, clip_document_error(mem));
        clip_layer_get_info(mem, 0, &info);
        /* Both views of the layer must agree after the reload: the group flag and the kind. */
        CASE("folder_is_group", info.is_group && info.kind == CLIP_KIND_FOLDER ? CLIP_OK : CLIP_E_FAILED, CLIP_OK,
             clip_layer_kind_name(info.kind));
        CASE("writer_resize", clip_writer_resize_canvas(writer, 64, 48, 0), CLIP_OK, clip_writer_error(writer));
        snprintf(saved, sizeof saved, "%s/resized.clip", scratch);
        CASE("writer_save_resized", clip_writer_save(writer, saved, NULL), CLIP_OK, clip_writer_error(writer));
        CASE("resized_reads_back", clip_document_load(mem, saved), CLIP_OK, clip_document_error(mem));
        {
            uint32_t w = 0, h = 0;
            /* Reads the size from the reloaded file, not from the writer, so the case proves that
               the new size was stored. */
            clip_document_canvas(mem, &w, &h, NULL);
            CASE("resized_canvas", w == 64 && h == 48 ? CLIP_OK : CLIP_E_FAILED, CLIP_OK, "");
        }
        clip_writer_free(writer);
    }
    /* Only what this function created is freed; `doc` still belongs to main. */
    clip_document_free(mem);
}

/* Runs the cases in an order that matters. `doc` holds the real document from its load to the end,
   while `bad` is empty at first, later holds a file that changes under it, and is emptied again.
   Indices, sizes and option fields set by one case are often the input of the next, so cases
   should not be moved without checking those values. Returns 2 when the set-up fails. */
int main(int argc, char** argv) {
    char missing[4096], text[4096], empty[4096];
    clip_document* doc = NULL;
    clip_document* bad = NULL;
    clip_writer* writer = NULL;
    clip_layer_info info;
    clip_text_info text_info;
    clip_adjustment_info adjustment;
    clip_composite_options options;
    clip_comp_info comp;
    int32_t comps = 0;
    clip_image image = {0};
    clip_buffer buffer = {0};
    /* Sixteen bytes hold exactly 2 by 2 pixels of four bytes; the buffer cases below use this as
       the border between fitting and too small. */
    uint8_t small[16] = {0};
    int64_t some_id = 1;
    int32_t bad_opacity = 300;
    char exported[4096], nowhere[4096], changing[4096];
    int32_t count = 0, children[4];
    size_t required = 0, n = 0;
    uint32_t width = 0, height = 0;
    clip_status s;

    if (argc != 3) {
        fprintf(stderr, "usage: %s DOCUMENT.clip SCRATCH_FOLDER\n", argv[0]);
        return 2;
    }
    /* This path is never created by the program, so the scratch folder must not already contain a
       missing.clip. */
    snprintf(missing, sizeof missing, "%s/missing.clip", argv[2]);
    snprintf(text, sizeof text, "%s/text.clip", argv[2]);
    snprintf(empty, sizeof empty, "%s/empty.clip", argv[2]);
    snprintf(exported, sizeof exported, "%s/exported.psd", argv[2]);
    /* The subfolder is not created either, which is what makes the export to this path fail. */
    snprintf(nowhere, sizeof nowhere, "%s/nowhere/exported.psd", argv[2]);
    snprintf(changing, sizeof changing, "%s/changing.clip", argv[2]);
    /* the sizes that messages name, for the test to fill in */
    printf("sizeof_text_info\t0\t%u\n", (unsigned)sizeof(clip_text_info));
    printf("sizeof_adjustment_info\t0\t%u\n", (unsigned)sizeof(clip_adjustment_info));
    printf("sizeof_composite_options\t0\t%u\n", (unsigned)sizeof(clip_composite_options));
    write_file(text, "this is not a document\n");
    write_file(empty, "");

    /* ---- handles and null pointers ---- */
    CASE("new_null_out", clip_document_new(NULL), CLIP_E_NULL, clip_status_text(CLIP_E_NULL));
    /* Asks for the error text of a null handle as well, so this row covers two calls that must
       withstand NULL. */
    CASE("load_null_handle", clip_document_load(NULL, argv[1]), CLIP_E_NULL, clip_document_error(NULL));
    /* Without both handles no later case means anything, so the run ends here with the set-up
       code. */
    if (clip_document_new(&doc) != CLIP_OK || clip_document_new(&bad) != CLIP_OK) return 2;
    CASE("load_null_path", clip_document_load(bad, NULL), CLIP_E_NULL, clip_document_error(bad));
    /* Null data with a length of 5 is a bad pointer. Null data with length 0, tried further down,
       is an empty input and gives CLIP_E_FORMAT instead. */
    CASE("load_memory_null_data", clip_document_load_memory(bad, NULL, 5), CLIP_E_NULL, clip_document_error(bad));

    /* ---- files that are not documents ---- */
    CASE("load_missing", clip_document_load(bad, missing), CLIP_E_OPEN, clip_document_error(bad));
    /* A folder exists but cannot be read as a file, and must count as an open failure, not as a
       bad format. */
    CASE("load_folder", clip_document_load(bad, argv[2]), CLIP_E_OPEN, clip_document_error(bad));
    CASE("load_empty", clip_document_load(bad, empty), CLIP_E_FORMAT, clip_document_error(bad));
    CASE("load_text", clip_document_load(bad, text), CLIP_E_FORMAT, clip_document_error(bad));
    /* The length of 8 leaves out the terminating zero of the string, so the loader sees just these
       eight bytes. */
    CASE("load_memory_text", clip_document_load_memory(bad, "CSFCHUNK", 8), CLIP_E_FORMAT, clip_document_error(bad));
    CASE("load_memory_nothing", clip_document_load_memory(bad, NULL, 0), CLIP_E_FORMAT, clip_document_error(bad));
    /* After failed loads the handle must still answer as a document with no layers, not report an
       error or show stale ones. */
    s = clip_layer_count(bad, &count);
    CASE("failed_load_is_empty", s == CLIP_OK && count == 0 ? CLIP_OK : CLIP_E_INTERNAL, CLIP_OK, clip_document_error(bad));
    /* Compositing an empty document succeeds with no pixels, while asking for its preview fails.
       The options form, tried later on the same kind of handle, fails too. */
    CASE("empty_composite", clip_document_composite(bad, &image), CLIP_OK, clip_document_error(bad));
    CASE("empty_composite_size", image.size == 0 && image.pixels == NULL ? CLIP_OK : CLIP_E_INTERNAL, CLIP_OK, "");
    clip_image_free(&image);
    CASE("empty_preview", clip_document_preview_png(bad, &buffer, NULL, NULL), CLIP_E_FAILED, clip_document_error(bad));

    /* ---- indices and arguments on a real document ---- */
    CASE("load_document", clip_document_load(doc, argv[1]), CLIP_OK, clip_document_error(doc));
    /* `count` is the first index past the end, so it serves below as the smallest index that must
       be refused, whatever the document holds. */
    clip_layer_count(doc, &count);
    CASE("count_null", clip_layer_count(doc, NULL), CLIP_E_NULL, clip_document_error(doc));
    memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    /* struct_size is right and the output is valid for these calls, so the index is the only thing
       wrong. */
    CASE("info_negative", clip_layer_get_info(doc, -1, &info), CLIP_E_RANGE, clip_document_error(doc));
    CASE("info_past_end", clip_layer_get_info(doc, count, &info), CLIP_E_RANGE, clip_document_error(doc));
    CASE("info_null", clip_layer_get_info(doc, 0, NULL), CLIP_E_NULL, clip_document_error(doc));
    /* From here the index is valid and only the structure size is wrong, which must be reported as
       a bad argument. */
    info.struct_size = 4;
    CASE("info_struct_size", clip_layer_get_info(doc, 0, &info), CLIP_E_ARGUMENT, clip_document_error(doc));
    CASE("children_past_end", clip_layer_children(doc, count, children, 4, &n), CLIP_E_RANGE, clip_document_error(doc));
    CASE("children_null_count", clip_layer_children(doc, -1, children, 4, NULL), CLIP_E_NULL, clip_document_error(doc));
    CASE("children_null_list", clip_layer_children(doc, -1, NULL, 4, &n), CLIP_E_NULL, clip_document_error(doc));
    CASE("image_past_end", clip_layer_image(doc, count, CLIP_MODE_MASKED, &image), CLIP_E_RANGE, clip_document_error(doc));
    CASE("image_bad_mode", clip_layer_image(doc, 0, 7, &image), CLIP_E_ARGUMENT, clip_document_error(doc));
    CASE("image_null_out", clip_layer_image(doc, 0, CLIP_MODE_MASKED, NULL), CLIP_E_NULL, clip_document_error(doc));
    CASE("region_negative", clip_layer_region(doc, -1, 0, 0, 4, 4, CLIP_MODE_IMAGE, &image), CLIP_E_RANGE,
        clip_document_error(doc));
    /* A region of width 0 is a valid request that yields an empty image, not an argument error. */
    CASE("region_empty_rect", clip_layer_region(doc, 0, 0, 0, 0, 10, CLIP_MODE_IMAGE, &image), CLIP_OK,
        clip_document_error(doc));
    CASE("region_empty_rect_size", image.size == 0 ? CLIP_OK : CLIP_E_INTERNAL, CLIP_OK, "");
    clip_image_free(&image);

    /* ---- caller buffers ---- */
    CASE("composite_into_small", clip_document_composite_into(doc, small, sizeof small, &width, &height, &required),
        CLIP_E_BUFFER_TOO_SMALL, clip_document_error(doc));
    /* The size query: null with capacity 0 is reported as too small but still fills `required`.
       The next case passes that value as its capacity. */
    CASE("composite_into_query", clip_document_composite_into(doc, NULL, 0, NULL, NULL, &required),
        CLIP_E_BUFFER_TOO_SMALL, clip_document_error(doc));
    /* Null with a capacity above zero claims room that does not exist, so it is a null error and
       not a query. */
    CASE("composite_into_null", clip_document_composite_into(doc, NULL, required, NULL, NULL, NULL), CLIP_E_NULL,
        clip_document_error(doc));
    /* 3 by 2 pixels of four bytes need 24 bytes, more than the 16 in `small`; the next case needs
       2 * 2 * 4 = 16 and fits exactly. */
    CASE("region_into_small", clip_layer_region_into(doc, 0, 0, 0, 3, 2, CLIP_MODE_IMAGE, small, sizeof small, &required),
        CLIP_E_BUFFER_TOO_SMALL, clip_document_error(doc));
    CASE("region_into_fits", clip_layer_region_into(doc, 0, 0, 0, 2, 2, CLIP_MODE_IMAGE, small, sizeof small, &required),
        CLIP_OK, clip_document_error(doc));
    CASE("image_into_past_end", clip_layer_image_into(doc, count, CLIP_MODE_IMAGE, small, sizeof small, NULL, NULL, NULL),
        CLIP_E_RANGE, clip_document_error(doc));
    /* The mode is checked even when only the size is asked for. */
    CASE("image_into_bad_mode", clip_layer_image_into(doc, 0, 7, NULL, 0, NULL, NULL, &required), CLIP_E_ARGUMENT,
        clip_document_error(doc));
    CASE("region_into_query", clip_layer_region_into(doc, 0, 0, 0, 3, 2, CLIP_MODE_IMAGE, NULL, 0, &required),
        CLIP_E_BUFFER_TOO_SMALL, clip_document_error(doc));
    /* Checks the value left by the query just above: 3 * 2 * 4 = 24. A call placed between the two
       would overwrite `required`. */
    CASE("region_into_query_required", required == 24 ? CLIP_OK : CLIP_E_FAILED, CLIP_OK, "");
    /* The claimed 16 bytes would be enough for this region, so only the null pointer can be the
       reason for the refusal. */
    CASE("region_into_null", clip_layer_region_into(doc, 0, 0, 0, 2, 2, CLIP_MODE_IMAGE, NULL, sizeof small, &required),
        CLIP_E_NULL, clip_document_error(doc));
    /* Zero bytes fit into a capacity of zero, so this query returns CLIP_OK where the others
       report a buffer that is too small. */
    CASE("region_into_empty_query", clip_layer_region_into(doc, 0, 0, 0, 0, 10, CLIP_MODE_IMAGE, NULL, 0, &required),
        CLIP_OK, clip_document_error(doc));
    CASE("check_null", clip_document_check(doc, NULL, NULL), CLIP_E_NULL, clip_document_error(doc));
    CASE("preview_null", clip_document_preview_png(doc, NULL, NULL, NULL), CLIP_E_NULL, clip_document_error(doc));

    /* ---- layer details ---- */
    CASE("kind_name_unknown", CLIP_OK, CLIP_OK, clip_layer_kind_name(99));
    /* The status in these name rows is a constant and cannot fail; they exist to print the text
       the library returns. */
    CASE("kind_name_folder", CLIP_OK, CLIP_OK, clip_layer_kind_name(CLIP_KIND_FOLDER));
    memset(&text_info, 0, sizeof text_info);
    text_info.struct_size = sizeof text_info;
    CASE("text_past_end", clip_layer_get_text(doc, count, &text_info), CLIP_E_RANGE, clip_document_error(doc));
    CASE("text_null", clip_layer_get_text(doc, 0, NULL), CLIP_E_NULL, clip_document_error(doc));
    text_info.struct_size = 4;
    CASE("text_struct_size", clip_layer_get_text(doc, 0, &text_info), CLIP_E_ARGUMENT, clip_document_error(doc));
    /* Puts the right size back before the one call in this group that must succeed. */
    text_info.struct_size = sizeof text_info;
    /* Needs a document whose bottom layer is not a text layer. Absent text is a success with
       `present` unset and an empty string, so callers may read `text` without a null test. */
    CASE("text_absent", clip_layer_get_text(doc, 0, &text_info) == CLIP_OK && !text_info.present &&
         text_info.string_count == 0 && text_info.text && text_info.text[0] == 0 ? CLIP_OK : CLIP_E_FAILED,
         CLIP_OK, clip_document_error(doc));
    memset(&adjustment, 0, sizeof adjustment);
    adjustment.struct_size = sizeof adjustment;
    CASE("adjustment_negative", clip_layer_get_adjustment(doc, -1, &adjustment), CLIP_E_RANGE, clip_document_error(doc));
    CASE("adjustment_null", clip_layer_get_adjustment(doc, 0, NULL), CLIP_E_NULL, clip_document_error(doc));
    adjustment.struct_size = 8;
    CASE("adjustment_struct_size", clip_layer_get_adjustment(doc, 0, &adjustment), CLIP_E_ARGUMENT,
         clip_document_error(doc));
    CASE("content_bounds_past_end", clip_layer_content_bounds(doc, count, NULL, NULL, NULL, NULL, NULL), CLIP_E_RANGE,
         clip_document_error(doc));
    /* The outputs are optional: the same nulls as in the case above now succeed, because the index
       is valid. */
    CASE("content_bounds_null_outputs", clip_layer_content_bounds(doc, 0, NULL, NULL, NULL, NULL, NULL), CLIP_OK,
         clip_document_error(doc));

    /* ---- damaged blocks (the demo has none) ---- */
    CASE("damage_none", clip_document_damage_count(doc, &n, NULL) == CLIP_OK && n == 0 ? CLIP_OK : CLIP_E_FAILED,
         CLIP_OK, clip_document_error(doc));
    /* Index 0 is already past the end, since the case above requires a document with no damaged
       blocks. */
    CASE("damaged_block_past_end", clip_document_damaged_block(doc, 0, NULL, NULL, NULL, NULL), CLIP_E_RANGE,
         clip_document_error(doc));
    CASE("damage_null_handle", clip_document_damage_count(NULL, &n, NULL), CLIP_E_NULL, clip_document_error(NULL));

    CASE("findings_null", clip_document_check_findings(doc, NULL), CLIP_E_NULL, clip_document_error(doc));
    CASE("findings_none", clip_document_check_findings(doc, &n) == CLIP_OK && n == 0 ? CLIP_OK : CLIP_E_FAILED, CLIP_OK,
         clip_document_error(doc));
    /* Works like the damaged block case: with no findings, index 0 is the first one out of range. */
    CASE("finding_past_end", clip_check_finding(doc, 0, NULL, NULL, NULL, NULL, NULL), CLIP_E_RANGE,
         clip_document_error(doc));

    /* ---- layer comps ---- */
    CASE("comp_count_null", clip_comp_count(doc, NULL), CLIP_E_NULL, clip_document_error(doc));
    /* The count is then used as the first index past the end, so the comp cases hold for a
       document with no comps as well. */
    CASE("comp_count", clip_comp_count(doc, &comps), CLIP_OK, clip_document_error(doc));
    memset(&comp, 0, sizeof comp);
    comp.struct_size = sizeof comp;
    CASE("comp_past_end", clip_comp_get_info(doc, comps, &comp), CLIP_E_RANGE, clip_document_error(doc));
    CASE("comp_negative_composite", clip_comp_composite(doc, -1, &image), CLIP_E_RANGE, clip_document_error(doc));
    CASE("comp_composite_into_past_end", clip_comp_composite_into(doc, comps, NULL, 0, NULL, NULL, &required),
         CLIP_E_RANGE, clip_document_error(doc));

    /* ---- partial composites ---- */
    memset(&options, 0, sizeof options);
    options.struct_size = 4;
    CASE("composite_with_struct_size", clip_document_composite_with(doc, &options, &image), CLIP_E_ARGUMENT,
         clip_document_error(doc));
    /* From here the structure is valid except for one field at a time. Each case undoes the change
       of the one before, so that its status has a single cause. */
    options.struct_size = sizeof options;
    options.use_window = 1;
    options.x = -1;
    options.width = options.height = 4;
    CASE("window_outside", clip_document_composite_with(doc, &options, &image), CLIP_E_ARGUMENT, clip_document_error(doc));
    clip_document_canvas(doc, &width, &height, NULL);
    /* Starts two pixels before the right edge with a width of 4. On a canvas 100 wide the window
       would run from 98 to 102, two pixels outside, and it is refused rather than clipped. */
    options.x = (int32_t)width - 2;
    CASE("window_past_edge", clip_document_composite_with(doc, &options, &image), CLIP_E_ARGUMENT,
         clip_document_error(doc));
    options.x = 0;
    options.width = 0;
    CASE("window_empty", clip_document_composite_with(doc, &options, &image), CLIP_E_ARGUMENT, clip_document_error(doc));
    /* The window is now a valid 4 by 4 at the origin and needs 64 bytes, more than the 16 offered. */
    options.width = 4;
    CASE("composite_with_into_small",
         clip_document_composite_with_into(doc, &options, small, sizeof small, NULL, NULL, &required),
         CLIP_E_BUFFER_TOO_SMALL, clip_document_error(doc));
    /* Claims two layer ids while the pointer is still null from the memset. */
    options.use_layers = 1;
    options.layer_count = 2;
    CASE("composite_with_null_layers", clip_document_composite_with(doc, &options, &image), CLIP_E_NULL,
         clip_document_error(doc));
    options.use_layers = 0;
    options.opacity_ids = &some_id;
    options.opacity_values = &bad_opacity;
    options.opacity_count = 1;
    CASE("composite_with_opacity", clip_document_composite_with(doc, &options, &image), CLIP_E_ARGUMENT,
         clip_document_error(doc));
    /* A count of zero switches the opacity list off, so its two pointers can stay set for the
       cases below. */
    options.opacity_count = 0;
    options.visible_count = 1;
    CASE("composite_with_null_visible", clip_document_composite_with(doc, &options, &image), CLIP_E_NULL,
         clip_document_error(doc));
    options.visible_count = 0;
    /* An id assumed not to occur in the document; the writer cases use the same number for their
       unknown layers. */
    options.root = 987654321;
    CASE("composite_with_unknown_root", clip_document_composite_with(doc, &options, &image), CLIP_E_ARGUMENT,
         clip_document_error(doc));
    CASE("composite_with_null_out", clip_document_composite_with(doc, NULL, NULL), CLIP_E_NULL, clip_document_error(doc));
    /* Null options are allowed, as the round trips show, so the failure comes from the empty
       document left by the earlier loads. */
    CASE("composite_with_empty_document", clip_document_composite_with(bad, NULL, &image), CLIP_E_FAILED,
         clip_document_error(bad));

    /* ---- export ---- */
    CASE("export_null_path", clip_document_export(doc, NULL, CLIP_EXPORT_PSD, NULL, NULL), CLIP_E_NULL,
         clip_document_error(doc));
    CASE("export_bad_format", clip_document_export(doc, exported, 7, NULL, NULL), CLIP_E_ARGUMENT, clip_document_error(doc));
    /* The format is to be taken from the suffix, and .clip is not one it can export to. The
       refusal also has to leave text.clip alone, since a later case loads it as a file that is not
       a document. */
    CASE("export_unknown_suffix", clip_document_export(doc, text, CLIP_EXPORT_FROM_PATH, NULL, NULL), CLIP_E_ARGUMENT,
         clip_document_error(doc));
    CASE("export_missing_folder", clip_document_export(doc, nowhere, CLIP_EXPORT_PSD, NULL, NULL), CLIP_E_FAILED,
         clip_document_error(doc));
    CASE("export_empty_document", clip_document_export(bad, exported, CLIP_EXPORT_PSD, NULL, NULL), CLIP_E_FAILED,
         clip_document_error(bad));
    CASE("export_psd", clip_document_export(doc, exported, CLIP_EXPORT_FROM_PATH, &buffer, &n), CLIP_OK,
         clip_document_error(doc));
    /* The byte just past `size` must be zero, which is what allows the text to be printed as a C
       string here and in the other rows that show a buffer. */
    CASE("export_warnings_text", buffer.data && buffer.data[buffer.size] == 0 ? CLIP_OK : CLIP_E_FAILED, CLIP_OK,
         (const char*)buffer.data);
    /* Emptied here because the same buffer is handed to the validation cases later. */
    clip_buffer_free(&buffer);
    CASE("export_written", clip_validate(exported, NULL, NULL) == CLIP_OK ? CLIP_OK : CLIP_E_FAILED, CLIP_OK, "");

    /* ---- threads ---- */
    CASE("threads_zero", clip_set_threads(0), CLIP_E_ARGUMENT, clip_status_text(CLIP_E_ARGUMENT));
    CASE("threads_set", clip_set_threads(3) == CLIP_OK && clip_get_threads() == 3 ? CLIP_OK : CLIP_E_FAILED, CLIP_OK, "");
    /* A count that is too large is accepted and lowered to 256, while zero is refused. */
    CASE("threads_clamped", clip_set_threads(100000) == CLIP_OK && clip_get_threads() == 256 ? CLIP_OK : CLIP_E_FAILED,
         CLIP_OK, "");
    /* The remaining cases run with one thread. */
    clip_set_threads(1);

    /* ---- memory budget ---- */
    /* the failed reads below leave a clip_image as it was */
    image.width = 7, image.height = 9, image.pixels = small, image.size = 3;
    /* Low enough that any composite of the document must be refused. The marker values set just
       above are checked only after the changed-file cases, so they cover the failures of both
       groups. */
    clip_set_memory_budget(1024);
    CASE("budget_composite", clip_document_composite(doc, &image), CLIP_E_NO_MEMORY, clip_document_error(doc));
    CASE("budget_composite_with", clip_document_composite_with(doc, NULL, &image), CLIP_E_NO_MEMORY,
         clip_document_error(doc));
    CASE("budget_composite_into_query", clip_document_composite_into(doc, NULL, 0, NULL, NULL, &required),
         CLIP_E_NO_MEMORY, clip_document_error(doc));
    /* Zero brings back the default rather than forbidding all memory; without this the later loads
       and composites would run under the tiny budget. */
    clip_set_memory_budget(0);
    /* The default is 4 * 2^30 = 4294967296. The cast comes before the shift because that value
       does not fit a 32-bit int. */
    CASE("budget_restored", clip_get_memory_budget() == ((uint64_t)4 << 30) ? CLIP_OK : CLIP_E_FAILED, CLIP_OK, "");

    /* ---- a file emptied by another program after the load ---- */
    copy_file(argv[1], changing);
    /* The load must succeed while the file is still whole; otherwise the cases below would test a
       failed load and not a changed file. */
    if (clip_document_load(bad, changing) != CLIP_OK) return 2;
    /* Empties the file behind the loaded handle. The composites and layer reads that follow go
       back to the file and have to notice. */
    write_file(changing, "");
    CASE("changed_composite", clip_document_composite(bad, &image), CLIP_E_CHANGED, clip_document_error(bad));
    CASE("changed_layer_image", clip_layer_image(bad, 0, CLIP_MODE_IMAGE, &image), CLIP_E_CHANGED,
         clip_document_error(bad));
    CASE("changed_layer_region", clip_layer_region(bad, 0, 0, 0, 3, 2, CLIP_MODE_IMAGE, &image), CLIP_E_CHANGED,
         clip_document_error(bad));
    CASE("failed_reads_keep_image",
         image.width == 7 && image.height == 9 && image.pixels == small && image.size == 3 ? CLIP_OK : CLIP_E_FAILED,
         CLIP_OK, "");
    /* Drops the pointer to `small`, which lives on the stack and must never reach clip_image_free. */
    memset(&image, 0, sizeof image);
    /* the caller-buffer forms find the change before refusing a buffer, as the decode did */
    CASE("changed_composite_into_query", clip_document_composite_into(bad, NULL, 0, NULL, NULL, &required),
         CLIP_E_CHANGED, clip_document_error(bad));
    CASE("changed_layer_image_into_query", clip_layer_image_into(bad, 0, CLIP_MODE_IMAGE, NULL, 0, NULL, NULL, &required),
         CLIP_E_CHANGED, clip_document_error(bad));
    /* The buffer is also too small here, 16 bytes for 24, yet the change in the file is the error
       that must be reported. */
    CASE("changed_region_into_small",
         clip_layer_region_into(bad, 0, 0, 0, 3, 2, CLIP_MODE_IMAGE, small, sizeof small, &required), CLIP_E_CHANGED,
         clip_document_error(bad));
    CASE("changed_status_text", CLIP_OK, CLIP_OK, clip_status_text(CLIP_E_CHANGED));
    /* Returns `bad` to an empty document. The status is ignored: the same call gave CLIP_E_FORMAT
       in the load cases. */
    clip_document_load_memory(bad, NULL, 0);

    /* ---- PNG, status text ---- */
    CASE("png_null", clip_png_encode(NULL, 1, 1, &buffer), CLIP_E_NULL, clip_status_text(CLIP_E_NULL));
    /* Encoding has no handle to keep a message, so the general text of the status is printed, as
       for the other calls without a handle. */
    CASE("png_zero_side", clip_png_encode(small, 0, 1, &buffer), CLIP_E_ARGUMENT, clip_status_text(CLIP_E_ARGUMENT));
    CASE("status_unknown", CLIP_OK, CLIP_OK, clip_status_text(99));

    /* ---- writer and validation ---- */
    CASE("writer_new_null", clip_writer_new(NULL), CLIP_E_NULL, clip_status_text(CLIP_E_NULL));
    if (clip_writer_new(&writer) != CLIP_OK) return 2;
    /* Nothing has been loaded into the writer yet. The save must fail without touching text.clip,
       which the load cases below still need as it is. */
    CASE("writer_save_empty", clip_writer_save(writer, text, NULL), CLIP_E_FAILED, clip_writer_error(writer));
    CASE("writer_add_empty", clip_writer_add_layer(writer, 1, "x", NULL, 0, 0, -1, 0, NULL), CLIP_E_FAILED,
         clip_writer_error(writer));
    CASE("writer_load_missing", clip_writer_load(writer, missing), CLIP_E_OPEN, clip_writer_error(writer));
    CASE("writer_load_text", clip_writer_load(writer, text), CLIP_E_FORMAT, clip_writer_error(writer));
    CASE("writer_load_null", clip_writer_load(writer, NULL), CLIP_E_NULL, clip_writer_error(writer));
    /* Loads on the same writer that has just refused three loads, so a failed load must leave it
       usable. */
    CASE("writer_load", clip_writer_load(writer, argv[1]), CLIP_OK, clip_writer_error(writer));
    CASE("writer_attr_unknown", clip_writer_set_layer_attr(writer, 987654321, "x", -1, -1, -1, -1), CLIP_E_FAILED,
        clip_writer_error(writer));
    /* The id 1 is not looked up in the document, so the expected status relies on the null pointer
       being reported whether or not such a layer exists. */
    CASE("writer_pixels_null", clip_writer_set_pixels(writer, 1, NULL, 1, 1), CLIP_E_NULL, clip_writer_error(writer));
    CASE("writer_delete_unknown", clip_writer_delete_layer(writer, 987654321), CLIP_E_FAILED, clip_writer_error(writer));
    CASE("writer_save_null", clip_writer_save(writer, NULL, NULL), CLIP_E_NULL, clip_writer_error(writer));
    CASE("writer_null_handle", clip_writer_save(NULL, text, NULL), CLIP_E_NULL, clip_writer_error(NULL));
    /* Level 0 is below the accepted range; level 1 is accepted in the next case. */
    CASE("writer_compression_bad", clip_writer_set_compression_level(writer, 0), CLIP_E_ARGUMENT, clip_writer_error(writer));
    CASE("writer_compression", clip_writer_set_compression_level(writer, 1), CLIP_OK, clip_writer_error(writer));
    CASE("writer_add_unknown_template", clip_writer_add_layer(writer, 987654321, "x", NULL, 0, 0, -1, 0, NULL),
         CLIP_E_FAILED, clip_writer_error(writer));
    CASE("writer_add_null_name", clip_writer_add_layer(writer, 1, NULL, NULL, 0, 0, -1, 0, NULL), CLIP_E_NULL,
         clip_writer_error(writer));
    CASE("writer_folder_unknown", clip_writer_set_layer_folder(writer, 987654321, 1), CLIP_E_FAILED,
         clip_writer_error(writer));
    CASE("writer_move_unknown", clip_writer_move_layer(writer, 987654321, 0, -1), CLIP_E_FAILED, clip_writer_error(writer));
    CASE("writer_preview_null", clip_writer_set_canvas_preview(writer, NULL, 1, 1), CLIP_E_NULL, clip_writer_error(writer));
    CASE("writer_preview_zero", clip_writer_set_canvas_preview(writer, small, 0, 1), CLIP_E_ARGUMENT,
         clip_writer_error(writer));
    CASE("writer_resize_zero", clip_writer_resize_canvas(writer, 0, 10, 0), CLIP_E_ARGUMENT, clip_writer_error(writer));
    /* A negative resolution is refused, while the 0 passed in the round trips is accepted. */
    CASE("writer_resize_resolution", clip_writer_resize_canvas(writer, 10, 10, -1), CLIP_E_ARGUMENT,
         clip_writer_error(writer));
    CASE("validate_null", clip_validate(NULL, &buffer, &n), CLIP_E_NULL, clip_status_text(CLIP_E_NULL));
    CASE("validate_missing", clip_validate(missing, &buffer, &n), CLIP_E_OPEN, clip_status_text(CLIP_E_OPEN));
    /* Validation can return CLIP_OK and still list problems, so the text is shown whenever the
       count is not zero. */
    CASE("validate_document", clip_validate(argv[1], &buffer, &n), CLIP_OK, n == 0 ? "" : (const char*)buffer.data);
    clip_buffer_free(&buffer);

    /* Runs last because it needs `doc` intact after all the refused calls, along with the restored
       memory budget. */
    round_trips(doc, argv[1], argv[2]);

    /* The free functions must accept null. These calls have no status and no row; a crash is the
       only way they can fail. */
    clip_image_free(NULL);
    clip_buffer_free(NULL);
    clip_writer_free(writer);
    clip_document_free(bad);
    clip_document_free(doc);
    clip_document_free(NULL);
    clip_writer_free(NULL);
    return failures ? 1 : 0;
}
