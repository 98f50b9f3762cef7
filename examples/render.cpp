// Print a .clip document's layer tree and write its composite as a PNG file, with the C++
// classes of the installed library.
//
//   clip-render DOCUMENT.clip [OUT.png]
//
// Output: a line "canvas WxH", then one line per layer, top of the stack first, each folder's
// contents under it indented by two spaces:
//   INDEX KIND "NAME" LEFT,TOP WIDTHxHEIGHT opacity=RAW visible=0|1 blend=CODE clip=0|1 mask=0|1
// KIND is what the layer is: raster, paper, fill, gradient, image_material, vector, text,
// balloon, folder, adjustment or unknown. Exit status 0 on success, 1 on failure.
#include <clip/clip_file.h>
#include <clip/format.h>
#include <clip/layer_details.h>
#include <clip/version.h>

#include <cstdio>
#include <vector>

namespace {

void printLayers(const clip::ClipFile& doc, const std::vector<int32_t>& indices, int depth) {
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
        const clip::LayerInfo& layer = doc.layers[static_cast<size_t>(*it)];
        std::printf("%*s%d %s \"%s\" %d,%d %dx%d opacity=%lld visible=%d blend=%lld clip=%d mask=%d\n", depth * 2, "",
                    *it, clip::layerKindName(layer.kind), layer.name.c_str(), layer.bounds.x, layer.bounds.y, layer.bounds.width,
                    layer.bounds.height, static_cast<long long>(layer.opacity), (layer.visibility & 1) != 0 ? 1 : 0,
                    static_cast<long long>(layer.composite), layer.clip != 0 ? 1 : 0, layer.has_mask ? 1 : 0);
        printLayers(doc, layer.children, depth + 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s DOCUMENT.clip [OUT.png]   (vellumio %s)\n", argv[0], CLIP_VERSION_STRING);
        return 1;
    }
    clip::ClipFile doc;
    if (!doc.load(argv[1])) {
        std::fprintf(stderr, "%s: %s\n", argv[1], doc.error.c_str());
        return 1;
    }
    std::printf("canvas %llux%llu\n", static_cast<unsigned long long>(doc.pixel_width),
                static_cast<unsigned long long>(doc.pixel_height));
    printLayers(doc, doc.roots, 0);

    if (argc == 3) {
        clip::Image image;
        std::vector<uint8_t> png;
        if (!doc.mergedImage(image) || !clip::encodePng(image.pixels.data(), image.width, image.height, png)) {
            std::fprintf(stderr, "%s: cannot render the composite\n", argv[1]);
            return 1;
        }
        std::FILE* out = std::fopen(argv[2], "wb");
        const bool written = out && std::fwrite(png.data(), 1, png.size(), out) == png.size();
        if (out && std::fclose(out) != 0) return 1;
        if (!written) {
            std::fprintf(stderr, "%s: cannot write\n", argv[2]);
            return 1;
        }
    }
    return 0;
}
