// The reader's self-check of pixel storage: every Offscreen row's attribute is decoded, every
// block of every offscreen with pixel data is read and inflated, and every empty block must be
// recorded with the 104-byte size of a record without data. One report line per anomaly, then a
// summary line. The report's fixed fragments are Japanese text (UTF-8).
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "clip/clip_file.h"
#include "clip/layer_details.h"
#include "writer/sql.h"

namespace clip {

namespace {

// Size of a block record without pixel data.
constexpr uint32_t kEmptyRecordSize = 104;

// A counter written as the signed 32-bit value it stands for.
std::string counter(uint32_t n) { return std::to_string(static_cast<int32_t>(n)); }

}  // namespace

bool ClipFile::checkAll(std::string* report) { return checkAll(report, nullptr); }

bool ClipFile::checkAll(std::string* report, std::vector<CheckFinding>* findings) {
    // Ids first, statement finalized before any block is read.
    std::vector<int64_t> ids;
    {
        Stmt st(db, "SELECT MainId FROM Offscreen");
        if (!st.ok()) return false;  // never loaded, or no Offscreen table: report untouched
        while (sqlite3_step(st.p) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st.p, 0));
    }

    // Signed 32-bit counters in the report; counted unsigned so a document with more than 2^31
    // blocks wraps instead of overflowing.
    uint32_t rows = 0;
    uint32_t bodies = 0;
    uint32_t blocks = 0;
    uint32_t pixelBlocks = 0;
    uint32_t anomalies = 0;
    std::string text;
    Block block;  // reused for every read

    for (const int64_t id : ids) {
        const OffscreenAttr* attr = attribute(id);
        if (!attr) {
            text += "  Attribute のパース失敗: offscreen " + std::to_string(id) + "\n";
            if (findings) findings->push_back(CheckFinding{CheckFinding::AttributeUnparsed, id, -1, 0});
            ++anomalies;
        } else if (hasPixels(id)) {
            ++bodies;
            // attr_cache never moves its entries, so `attr` stays valid while blocks are read.
            const std::vector<uint32_t>& sizes = attr->block_sizes;
            for (size_t k = 0; k < sizes.size(); ++k) {
                const uint32_t j = static_cast<uint32_t>(k);
                if (!readBlock(id, j, block)) {
                    // a file changed on disk is no anomaly of the document: the check stops
                    if (changedOnDisk()) return false;
                    text += "  ブロック展開失敗: offscreen " + std::to_string(id) + " block " + std::to_string(j) + "\n";
                    if (findings) findings->push_back(CheckFinding{CheckFinding::BlockUnreadable, id, int64_t(j), 0});
                    ++anomalies;
                } else if (!block.empty) {
                    ++pixelBlocks;
                } else if (sizes[k] != kEmptyRecordSize) {
                    text += "  空ブロックのサイズが 104 でない: offscreen " + std::to_string(id) + " block " +
                            std::to_string(j) + " size " + std::to_string(sizes[k]) + "\n";
                    if (findings) findings->push_back(CheckFinding{CheckFinding::EmptyBlockSize, id, int64_t(j), sizes[k]});
                    ++anomalies;
                }
                ++blocks;
            }
        }
        ++rows;
    }

    text += "  Offscreen " + counter(rows) + " 行 / 実体あり " + counter(bodies) + " / ブロック " + counter(blocks) +
            " (画素あり " + counter(pixelBlocks) + ")" + " / 異常 " + counter(anomalies) + "\n";
    if (changedOnDisk()) return false;
    if (report) *report = std::move(text);
    return anomalies == 0;
}

}  // namespace clip
