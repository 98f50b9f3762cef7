// Fuzz target: the exporters. A document loaded from memory is exported to a private folder as
// PSD, PSB or OpenRaster (chosen by the input's length, so every format sees every sort of
// input), and what was written is walked:
//   - on failure: an error message, and nothing left in the folder (no partial or temporary file),
//     also when one input in eight runs out of a tight memory budget part-way through;
//   - on success: only the target in the folder, and
//     PSD / PSB: header (version, 4 channels, the canvas size, 8 bits, RGB), the image resources,
//     every layer record, every channel's data (compression, row byte counts adding up to the
//     channel's length, raw sizes matching the record's rectangle), the padding and lengths of
//     the layer and mask section, the merged image's row byte counts running exactly to the end;
//     OpenRaster: `mimetype` stored first, the central directory matching each local header,
//     stored entries' CRC-32, every `src` of stack.xml present in the archive.
// Canvases up to 512 x 512 only, as the other targets' whole reads.
#include <dirent.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "clip/clip_file.h"
#include "fuzz_check.h"
#include "clip/export.h"

namespace {

constexpr uint64_t kMaxPixels = uint64_t(512) * 512;

/* Big- or little-endian reads that trap past the end. */
class Reader {
public:
    Reader(const std::vector<uint8_t>& b, bool little = false) : b_(b), little_(little) {}
    uint64_t pos = 0;
    uint64_t size() const { return b_.size(); }
    uint64_t get(unsigned n) {
        CHECK(pos + n <= b_.size());
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v = little_ ? v | (uint64_t(b_[pos + i]) << (8 * i)) : (v << 8) | b_[pos + i];
        pos += n;
        return v;
    }
    void skip(uint64_t n) {
        CHECK(n <= b_.size() - pos);
        pos += n;
    }
    bool at(uint64_t p, const char* text) const {
        const size_t n = std::strlen(text);
        return p + n <= b_.size() && std::memcmp(b_.data() + p, text, n) == 0;
    }
    const uint8_t* data(uint64_t p) const { return b_.data() + p; }

private:
    const std::vector<uint8_t>& b_;
    bool little_;
};

/* The channel data at r.pos of `length` bytes for a w x h rectangle. */
void psdChannel(Reader& r, uint64_t length, uint64_t w, uint64_t h, bool psb) {
    CHECK(length >= 2);
    const uint64_t end = r.pos + length;
    CHECK(end <= r.size());
    const uint64_t compression = r.get(2);
    if (compression == 0) {
        CHECK(length - 2 == w * h);
    } else {
        CHECK(compression == 1 && w > 0 && h > 0);
        uint64_t sum = 0;
        for (uint64_t y = 0; y < h; ++y) sum += r.get(psb ? 4 : 2);
        CHECK(r.pos + sum == end);
    }
    r.pos = end;
}

struct PsdRecord {
    int64_t top, left, bottom, right;
    int64_t mtop = 0, mleft = 0, mbottom = 0, mright = 0;
    std::vector<std::pair<int, uint64_t>> channels;   // id, length
};

void checkPsd(const std::vector<uint8_t>& f, const clip::ClipFile& doc, bool psb, size_t layers) {
    Reader r(f);
    CHECK(r.at(0, "8BPS"));
    r.skip(4);
    CHECK(r.get(2) == (psb ? 2u : 1u));
    for (int i = 0; i < 6; ++i) CHECK(r.get(1) == 0);
    CHECK(r.get(2) == 4);
    CHECK(r.get(4) == doc.pixel_height && r.get(4) == doc.pixel_width);
    CHECK(r.get(2) == 8 && r.get(2) == 3);
    r.skip(r.get(4));   // colour mode data
    // image resources
    const uint64_t resources = r.get(4), resEnd = r.pos + resources;
    CHECK(resEnd <= r.size());
    while (r.pos < resEnd) {
        CHECK(r.at(r.pos, "8BIM"));
        r.skip(6);
        const uint64_t name = r.get(1);
        r.skip(name + ((name + 1) & 1));
        const uint64_t n = r.get(4);
        r.skip(n + (n & 1));
    }
    CHECK(r.pos == resEnd);
    // layer and mask information
    const unsigned lengthSize = psb ? 8 : 4;
    const uint64_t section = r.get(lengthSize), sectionEnd = r.pos + section;
    CHECK(sectionEnd <= r.size());
    const uint64_t info = r.get(lengthSize), infoStart = r.pos, infoEnd = r.pos + info;
    CHECK(infoEnd <= sectionEnd && info % 4 == 0);
    if (info > 0) {
        const int16_t count = int16_t(r.get(2));
        const uint64_t n = uint64_t(count < 0 ? -int32_t(count) : count);
        // one record per layer, two per folder (group and divider)
        CHECK(n <= 2 * layers);
        std::vector<PsdRecord> records(n);
        for (PsdRecord& rec : records) {
            rec.top = int32_t(r.get(4));
            rec.left = int32_t(r.get(4));
            rec.bottom = int32_t(r.get(4));
            rec.right = int32_t(r.get(4));
            CHECK(rec.bottom >= rec.top && rec.right >= rec.left);
            const uint64_t channels = r.get(2);
            CHECK(channels == 4 || channels == 5);
            for (uint64_t c = 0; c < channels; ++c) {
                const int id = int16_t(r.get(2));
                rec.channels.emplace_back(id, r.get(lengthSize));
            }
            CHECK(r.at(r.pos, "8BIM"));
            r.skip(8);
            r.skip(4);   // opacity, clipping, flags, filler
            const uint64_t extra = r.get(4), extraEnd = r.pos + extra;
            CHECK(extraEnd <= infoEnd);
            const uint64_t mask = r.get(4);
            if (mask >= 16) {
                rec.mtop = int32_t(r.get(4));
                rec.mleft = int32_t(r.get(4));
                rec.mbottom = int32_t(r.get(4));
                rec.mright = int32_t(r.get(4));
                CHECK(rec.mbottom >= rec.mtop && rec.mright >= rec.mleft);
                r.skip(mask - 16);
            } else {
                r.skip(mask);
            }
            r.skip(r.get(4));   // blending ranges
            const uint64_t name = r.get(1);
            r.skip(name);
            CHECK(r.pos <= extraEnd);
            r.pos = extraEnd;
        }
        for (const PsdRecord& rec : records)
            for (const auto& [id, length] : rec.channels) {
                if (id == -2)
                    psdChannel(r, length, uint64_t(rec.mright - rec.mleft), uint64_t(rec.mbottom - rec.mtop), psb);
                else
                    psdChannel(r, length, uint64_t(rec.right - rec.left), uint64_t(rec.bottom - rec.top), psb);
            }
        CHECK(r.pos <= infoEnd && infoEnd - r.pos < 4);
        r.pos = infoEnd;
    }
    CHECK(r.pos == infoStart + info);
    r.skip(r.get(4));   // global layer mask information
    CHECK(r.pos == sectionEnd);
    // merged image: PackBits, the row byte counts of four channels, then the rows
    CHECK(r.get(2) == 1);
    uint64_t sum = 0;
    for (uint64_t y = 0; y < 4 * doc.pixel_height; ++y) sum += r.get(psb ? 4 : 2);
    CHECK(r.pos + sum == r.size());
}

/* A raw deflate stream of `size` bytes inflated. */
bool inflateRaw(const uint8_t* p, size_t n, std::vector<uint8_t>& out, size_t size) {
    out.assign(size, 0);
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -15) != Z_OK) return false;
    zs.next_in = const_cast<uint8_t*>(p);
    zs.avail_in = uInt(n);
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && zs.avail_out == 0;
    inflateEnd(&zs);
    return ok;
}

void checkOra(const std::vector<uint8_t>& f) {
    static const char kMime[] = "image/openraster";
    Reader r(f, true);
    // mimetype: the first entry, stored, uncompressed
    CHECK(r.get(4) == 0x04034b50);
    r.skip(4);
    CHECK(r.get(2) == 0);
    r.skip(16);   // time, date, CRC-32, sizes
    const uint64_t nameLength = r.get(2), extraLength = r.get(2);
    CHECK(nameLength == 8 && r.at(r.pos, "mimetype") && extraLength == 0);
    r.skip(8);
    CHECK(r.at(r.pos, kMime));
    // end of central directory: the last 22 bytes (no comment)
    CHECK(f.size() >= 22);
    r.pos = f.size() - 22;
    CHECK(r.get(4) == 0x06054b50);
    r.skip(4);
    const uint64_t entries = r.get(2);
    CHECK(r.get(2) == entries);
    const uint64_t dirSize = r.get(4), dirAt = r.get(4);
    CHECK(dirAt + dirSize == f.size() - 22);
    std::set<std::string> names;
    std::vector<uint8_t> stack;
    r.pos = dirAt;
    for (uint64_t k = 0; k < entries; ++k) {
        CHECK(r.get(4) == 0x02014b50);
        r.skip(6);
        const uint64_t method = r.get(2);
        CHECK(method == 0 || method == 8);
        r.skip(4);
        const uint64_t crc = r.get(4), compressed = r.get(4), size = r.get(4);
        const uint64_t n = r.get(2);
        CHECK(r.get(2) == 0 && r.get(2) == 0);
        r.skip(8);
        const uint64_t offset = r.get(4);
        const std::string name(reinterpret_cast<const char*>(r.data(r.pos)), n);
        r.skip(n);
        CHECK(!name.empty() && names.insert(name).second);
        if (k == 0) CHECK(name == "mimetype" && offset == 0);
        // the local header says the same
        Reader l(f, true);
        l.pos = offset;
        CHECK(l.get(4) == 0x04034b50);
        l.skip(4);
        CHECK(l.get(2) == method);
        l.skip(4);
        CHECK(l.get(4) == crc && l.get(4) == compressed && l.get(4) == size);
        CHECK(l.get(2) == n && l.get(2) == 0);
        CHECK(std::memcmp(l.data(l.pos), name.data(), n) == 0);
        l.skip(n);
        const uint64_t body = l.pos;
        l.skip(compressed);
        CHECK(l.pos <= dirAt);
        if (method == 0) {
            CHECK(compressed == size);
            CHECK(crc32(crc32(0L, Z_NULL, 0), l.data(body), uInt(size)) == crc);
            if (name != "mimetype") CHECK(size >= 8 && std::memcmp(l.data(body), "\x89PNG\r\n\x1a\n", 8) == 0);
        }
        if (name == "stack.xml") {
            CHECK(method == 8 && inflateRaw(l.data(body), compressed, stack, size));
            CHECK(crc32(crc32(0L, Z_NULL, 0), stack.data(), uInt(stack.size())) == crc);
        }
    }
    CHECK(r.pos == f.size() - 22);
    CHECK(names.count("stack.xml") && names.count("mergedimage.png"));
    // every layer's source is in the archive
    const std::string xml(stack.begin(), stack.end());
    for (size_t at = xml.find(" src=\""); at != std::string::npos; at = xml.find(" src=\"", at + 1)) {
        const size_t begin = at + 6, end = xml.find('"', begin);
        CHECK(end != std::string::npos && names.count(xml.substr(begin, end - begin)));
    }
}

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

bool readWhole(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

/* A private folder under $TMPDIR (or /tmp), made on first use and removed at exit. */
std::string folder;
void removeFolder() {
    for (const std::string& name : listing(folder)) unlink((folder + "/" + name).c_str());
    rmdir(folder.c_str());
}
const std::string& privateFolder() {
    if (folder.empty()) {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/clip-fuzz-export-XXXXXX";
        if (!mkdtemp(&pattern[0])) std::abort();
        folder = pattern;
        std::atexit(removeFolder);
    }
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (8u << 20)) return 0;
    clip::ClipFile doc;
    if (!doc.loadFromMemory(data, static_cast<int64_t>(size))) return 0;
    if (doc.pixel_width > 65536 || doc.pixel_height > 65536 || doc.pixel_width * doc.pixel_height > kMaxPixels)
        return 0;
    static const struct {
        clip::ExportFormat format;
        const char* name;
    } kFormats[] = {{clip::ExportFormat::Psd, "out.psd"}, {clip::ExportFormat::Psb, "out.psb"},
                    {clip::ExportFormat::Ora, "out.ora"}};
    const auto& which = kFormats[size % 3];
    const std::string& dir = privateFolder();
    const std::string path = dir + "/" + which.name;

    // one input in eight is exported under a memory budget of 1 KiB: the composite gives up
    // (BudgetExceeded) part-way through the file, which must not stay behind
    const bool tight = size % 8 == 5;
    if (tight) clip::setMemoryBudget(1024);
    clip::ExportReport report;
    bool ok = false, refused = false;
    try {
        ok = clip::exportDocument(doc, path, which.format, report);
    } catch (const clip::BudgetExceeded&) {
        refused = true;
    }
    if (tight) clip::setMemoryBudget(0);
    const std::vector<std::string> left = listing(dir);
    if (refused) {
        CHECK(tight && left.empty());
        return 0;
    }
    if (!ok) {
        CHECK(!report.error.empty() && left.empty());
        return 0;
    }
    CHECK(report.error.empty() && left.size() == 1 && left[0] == which.name);
    CHECK(!report.wrote_psb);   // a small canvas fits PSD
    std::vector<uint8_t> file;
    CHECK(readWhole(path, file));
    unlink(path.c_str());
    if (which.format == clip::ExportFormat::Ora)
        checkOra(file);
    else
        checkPsd(file, doc, which.format == clip::ExportFormat::Psb, doc.layers.size());
    return 0;
}
