// External chunk identities of the writer: the generator of new "extrnlid" names (xorshift64,
// seeded from /dev/urandom unless a caller fixed the seed) and the two operations through which
// every edit changes the table of external chunks.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "clip/clip_writer.h"

namespace clip {

namespace {

// 2^64 divided by the golden ratio: mixed into the random seed, and the state that replaces a zero
// state (xorshift maps 0 to 0, which would repeat one identifier for ever).
constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

// Two 32-bit words from the system's random device, first the high then the low half. When the
// device cannot be read the clock and an address stand in: identifiers only need to differ
// between documents, not to be secret.
uint64_t randomSeed() {
    uint64_t value = 0;
    if (FILE* f = std::fopen("/dev/urandom", "rb")) {
        unsigned char bytes[8];
        const bool ok = std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
        std::fclose(f);
        if (ok) {
            for (unsigned char b : bytes) value = (value << 8) | b;
            return value;
        }
    }
    value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    value ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&value)) << 17;
    return value;
}

}  // namespace

void ClipWriter::setExternalIdSeed(uint64_t seed) {
    id_state = seed;
    id_seeded = true;
}

std::string ClipWriter::newExternalId() {
    static const char kHex[] = "0123456789ABCDEF";
    if (!id_seeded) {
        id_state = randomSeed() ^ kGoldenGamma;
        id_seeded = true;
    }
    // A zero state is a fixed point of xorshift: seed 0 continues as the golden-ratio state, so
    // it yields the same distinct sequence as the seed 0x9E3779B97F4A7C15.
    if (id_state == 0) id_state = kGoldenGamma;

    std::string id = "extrnlid";
    id.reserve(40);
    uint64_t s = id_state;
    for (int i = 0; i < 32; ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // bits 28..31 of the new state pick the digit
        id.push_back(kHex[(static_cast<uint32_t>(s) >> 28) & 0xF]);
    }
    id_state = s;
    return id;
}

void ClipWriter::replaceExternal(const std::string& id, std::vector<uint8_t>&& data) {
    for (ExternalChunkEntry& entry : externals) {
        if (entry.id == id) {
            entry.data = std::move(data);
            data.clear();
            return;
        }
    }
    externals.push_back(ExternalChunkEntry{id, std::move(data)});
    data.clear();
}

void ClipWriter::removeExternal(const std::string& id) {
    externals.erase(std::remove_if(externals.begin(), externals.end(),
                                   [&id](const ExternalChunkEntry& entry) { return entry.id == id; }),
                    externals.end());
}

}  // namespace clip
