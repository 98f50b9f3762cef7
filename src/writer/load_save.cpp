// Loading and saving of the writer. Load reads the whole container into memory (CHNKHead payload,
// every CHNKExta as id + data, the CHNKSQLi image deserialized into a writable in-memory
// database). Save lays the chunks out again, brings the ExternalChunk rows in line with them,
// builds the complete file in memory and replaces the target through a temporary file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <set>

#include "clip/clip_writer.h"
#include "container/database.h"
#include "writer/sql.h"

namespace clip {

namespace {

uint64_t getU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void putU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void setU64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

void putBytes(std::vector<uint8_t>& out, const void* data, size_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    out.insert(out.end(), b, b + n);
}

// Read the whole file into `out` with one read. A folder cannot be read.
enum class ReadResult { Ok, CannotRead, Empty, OutOfMemory };
ReadResult readWholeFile(const char* path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return ReadResult::CannotRead;
    struct Closer { FILE* f; ~Closer() { std::fclose(f); } } closer{f};
    struct stat st;
    if (::fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) return ReadResult::CannotRead;
    if (fseeko(f, 0, SEEK_END) != 0) return ReadResult::CannotRead;
    const off_t end = ftello(f);
    if (end < 0) return ReadResult::CannotRead;
    if (end == 0) return ReadResult::Empty;
    if (static_cast<uint64_t>(end) > SIZE_MAX) return ReadResult::OutOfMemory;
    if (fseeko(f, 0, SEEK_SET) != 0) return ReadResult::CannotRead;
    try {
        out.resize(static_cast<size_t>(end));
    } catch (const std::bad_alloc&) {
        return ReadResult::OutOfMemory;
    }
    if (std::fread(out.data(), 1, out.size(), f) != out.size()) return ReadResult::CannotRead;
    return ReadResult::Ok;
}

// Write all of [data, data + size) to `fd`, resuming after partial writes and interrupts.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The file a save replaces: a symbolic link is followed so that the link itself stays a link.
std::string resolveTarget(const char* path) {
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path, nullptr)) {
            std::string resolved(real);
            std::free(real);
            return resolved;
        }
    }
    return path;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

constexpr char kTemporaryPrefix[] = ".clip-save-";

// Create a new file in the folder of `target` under a unique name ".clip-save-<pid>-<n>" (short,
// so a target name near the length limit still leaves room), created exclusively with mode 0666
// so that the process umask applies as it would to any new file. A process killed between this
// and the rename leaves the file behind; a later save into the same folder removes it
// (removeStaleTemporaries).
int createTemporary(const std::string& target, std::string& tmpPath) {
    static std::atomic<unsigned> counter{0};
    const std::string folder = folderOf(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmpPath = folder + "/" + kTemporaryPrefix + std::to_string(static_cast<long>(::getpid())) + "-" +
                  std::to_string(++counter);
        const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

/* The process id in a temporary's name ".clip-save-<pid>-<n>", or 0 when `name` is not exactly
** of that form. */
long temporaryOwner(const char* name) {
    const size_t prefix = sizeof kTemporaryPrefix - 1;
    if (std::strncmp(name, kTemporaryPrefix, prefix) != 0) return 0;
    const char* p = name + prefix;
    long pid = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits) pid = pid * 10 + (*p - '0');
    if (digits == 0 || *p != '-') return 0;
    ++p;
    int counter = 0;
    for (; *p >= '0' && *p <= '9' && counter < 11; ++p) ++counter;
    return counter > 0 && *p == '\0' ? pid : 0;
}

/* Remove the temporaries an earlier save left in `folder` when its process died before the
** rename: files named exactly ".clip-save-<pid>-<n>", regular, owned by this user, whose process
** no longer runs and which were last written more than kStaleSeconds ago (a save of another
** process that this one cannot see, on a shared folder, is never in the middle of being
** written). Nothing else in the folder is touched; every failure is ignored. */
constexpr time_t kStaleSeconds = 60;
void removeStaleTemporaries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const long pid = temporaryOwner(entry->d_name);
        if (pid <= 0 || pid == static_cast<long>(::getpid())) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;   // still running
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || now - st.st_mtime < kStaleSeconds)
            continue;
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

ClipWriter::~ClipWriter() {
    if (db) sqlite3_close(db);
    db = nullptr;
}

void ClipWriter::clear() {
    if (db) sqlite3_close(db);
    db = nullptr;
    head.clear();
    externals.clear();
    header_size = 0;
    footer_size = 0;
    error.clear();
}

bool ClipWriter::load(const char* path) {
    clear();

    std::vector<uint8_t> file;
    switch (readWholeFile(path, file)) {
        case ReadResult::Ok: break;
        case ReadResult::CannotRead: return fail("cannot read file");
        case ReadResult::Empty: return fail("not a .clip file");
        case ReadResult::OutOfMemory: return fail("out of memory");
    }
    const uint8_t* p = file.data();
    const uint64_t size = file.size();

    // header: magic, total size (u64), offset of the first chunk (u64)
    if (size < 64 || std::memcmp(p, "CSFCHUNK", 8) != 0) return fail("not a .clip file");
    header_size = getU64(p + 16);
    if (getU64(p + 8) != size) error = "warning: header size mismatch";

    // Walk the chunks. Every length is compared with what is left of the file (by subtraction),
    // so a length past the end fails the load instead of reading outside the buffer.
    const uint8_t* image = nullptr;
    uint64_t imageSize = 0;
    uint64_t pos = header_size;
    try {
        while (pos <= size && size - pos >= 16) {
            const uint8_t* tag = p + pos;
            const uint64_t len = getU64(p + pos + 8);
            const uint64_t left = size - pos - 16;  // bytes after the chunk header
            if (std::memcmp(tag, "CHNKHead", 8) == 0) {
                if (len > left) return fail("truncated chunk");
                head.assign(p + pos + 16, p + pos + 16 + len);
                pos += 16 + len;
            } else if (std::memcmp(tag, "CHNKExta", 8) == 0) {
                // payload: id length (u64, not read), 40-byte id, data size N (u64), N data bytes
                if (left < 56) return fail("truncated chunk");
                const uint64_t dlen = getU64(p + pos + 64);
                if (dlen > left - 56) return fail("truncated chunk");
                ExternalChunkEntry entry;
                entry.id.assign(reinterpret_cast<const char*>(p + pos + 24), 40);
                entry.data.assign(p + pos + 72, p + pos + 72 + dlen);
                externals.push_back(std::move(entry));
                pos += 72 + dlen;
            } else if (std::memcmp(tag, "CHNKSQLi", 8) == 0) {
                if (len > left) return fail("truncated chunk");
                image = p + pos + 16;
                imageSize = len;
                pos += 16 + len;
            } else if (std::memcmp(tag, "CHNKFoot", 8) == 0) {
                footer_size = len;
                break;
            } else {
                return fail("unknown chunk");
            }
        }
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    if (!image || imageSize == 0) return fail("no CHNKSQLi chunk");

    // the database: a writable in-memory copy that SQLite owns and may grow, on a hardened
    // connection (no trigger or view of the file ever runs on the writer's statements)
    auto* copy = database::allocateImage(static_cast<int64_t>(imageSize));
    if (!copy) return fail("out of memory");
    std::memcpy(copy, image, static_cast<size_t>(imageSize));
    std::string message;
    if (!database::openImage(copy, static_cast<int64_t>(imageSize), database::Access::Writable, db, message))
        return fail(message);
    return true;
}

uint64_t ClipWriter::save(const char* path) {
    if (!db) {
        fail("not loaded");
        return 0;
    }

    // chunk offsets: CHNKHead, then every CHNKExta in table order, then CHNKSQLi
    std::vector<int64_t> offsets;
    offsets.reserve(externals.size());
    uint64_t off = 0;
    if (__builtin_add_overflow(header_size, 16 + uint64_t{head.size()}, &off)) {
        fail("internal: binary section size mismatch");
        return 0;
    }
    for (const ExternalChunkEntry& entry : externals) {
        offsets.push_back(static_cast<int64_t>(off));
        if (__builtin_add_overflow(off, uint64_t{entry.data.size()} + 72, &off)) {
            fail("internal: binary section size mismatch");
            return 0;
        }
    }
    const uint64_t sqlOffset = off;

    // identifiers the database already lists, as raw bytes (TEXT and BLOB alike)
    std::set<std::string> known;
    {
        Stmt st(db, "SELECT ExternalID FROM ExternalChunk");
        while (st.ok() && sqlite3_step(st.p) == SQLITE_ROW) {
            const void* bytes = sqlite3_column_blob(st.p, 0);
            const int n = sqlite3_column_bytes(st.p, 0);
            known.emplace(bytes ? static_cast<const char*>(bytes) : "", static_cast<size_t>(n));
        }
    }
    std::set<std::string> listed;
    for (const ExternalChunkEntry& entry : externals) listed.insert(entry.id);

    // Row reconciliation: UPDATE the Offset of every known identifier, INSERT a row for every new
    // one, DELETE the rows of identifiers without a chunk, in one transaction. An UPDATE that
    // would leave every matching row as it is is skipped, and with nothing to change no
    // transaction is opened at all: any write bumps the database header's change counter, and
    // an unedited document must save byte for byte as it was loaded.
    Stmt differs(db, "SELECT COUNT(*) FROM ExternalChunk WHERE ExternalID=?1 AND Offset IS NOT ?2");
    auto offsetDiffers = [&](const std::string& id, int64_t offset) {
        if (!differs.ok()) return true;
        sqlite3_reset(differs.p);
        sqlite3_bind_text(differs.p, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(differs.p, 2, offset);
        const bool changed = sqlite3_step(differs.p) == SQLITE_ROW && sqlite3_column_int64(differs.p, 0) != 0;
        sqlite3_reset(differs.p);
        return changed;
    };
    bool anyChange = false;
    for (size_t i = 0; i < externals.size() && !anyChange; ++i) {
        anyChange = !known.count(externals[i].id) || offsetDiffers(externals[i].id, offsets[i]);
    }
    for (auto it = known.begin(); it != known.end() && !anyChange; ++it) anyChange = !listed.count(*it);

    if (anyChange) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (size_t i = 0; i < externals.size(); ++i) {
            const std::string& id = externals[i].id;
            const bool update = known.count(id) != 0;
            if (update && !offsetDiffers(id, offsets[i])) continue;
            Stmt st(db, update ? "UPDATE ExternalChunk SET Offset=? WHERE ExternalID=?"
                               : "INSERT INTO ExternalChunk (Offset, ExternalID) VALUES (?, ?)");
            if (!st.ok()) {
                fail(sqlite3_errmsg(db));
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                return 0;
            }
            sqlite3_bind_int64(st.p, 1, offsets[i]);
            sqlite3_bind_text(st.p, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
            sqlite3_step(st.p);
        }
        for (const std::string& id : known) {
            if (listed.count(id)) continue;
            Stmt st(db, "DELETE FROM ExternalChunk WHERE ExternalID=?");
            if (!st.ok()) continue;
            sqlite3_bind_text(st.p, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
            sqlite3_step(st.p);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }

    const int64_t rows = queryInt(db, "SELECT COUNT(*) FROM ExternalChunk", -1);
    if (rows < 0 || static_cast<uint64_t>(rows) != externals.size()) {
        char message[128];
        std::snprintf(message, sizeof message, "ExternalChunk rows %lld != chunks %zu",
                      static_cast<long long>(rows), externals.size());
        fail(message);
        return 0;
    }

    // the database image
    sqlite3_int64 imageSize = 0;
    unsigned char* image = sqlite3_serialize(db, "main", &imageSize, 0);
    if (!image) {
        fail("sqlite3_serialize failed");
        return 0;
    }
    struct ImageRelease { unsigned char* p; ~ImageRelease() { sqlite3_free(p); } } release{image};

    // the whole file in one buffer that never grows
    std::vector<uint8_t> out;
    try {
        out.reserve(static_cast<size_t>(imageSize) + static_cast<size_t>(sqlOffset) + 64);
        putBytes(out, "CSFCHUNK", 8);
        putU64(out, 0);  // total size, written last
        putU64(out, header_size);

        putBytes(out, "CHNKHead", 8);
        putU64(out, head.size());
        const size_t headAt = out.size();
        putBytes(out, head.data(), head.size());
        if (head.size() >= 16) setU64(out.data() + headAt + 8, sqlOffset);  // head bytes 8..15: CHNKSQLi offset

        for (const ExternalChunkEntry& entry : externals) {
            putBytes(out, "CHNKExta", 8);
            putU64(out, entry.data.size() + 56);
            putU64(out, 40);
            putBytes(out, entry.id.data(), entry.id.size());
            putU64(out, entry.data.size());
            putBytes(out, entry.data.data(), entry.data.size());
        }
        if (out.size() != sqlOffset) {
            fail("internal: binary section size mismatch");
            return 0;
        }

        putBytes(out, "CHNKSQLi", 8);
        putU64(out, static_cast<uint64_t>(imageSize));
        putBytes(out, image, static_cast<size_t>(imageSize));
        putBytes(out, "CHNKFoot", 8);
        putU64(out, footer_size);
        setU64(out.data() + 8, out.size());
    } catch (const std::bad_alloc&) {
        fail("out of memory");
        return 0;
    }
    sqlite3_free(image);
    release.p = nullptr;

    // Write a temporary file beside the target, flush it to the disk, then rename it over the
    // target. Any failure removes the temporary and leaves the target as it was; the file's own
    // writer truncates the target in place instead, which loses the document when a save fails.
    const std::string target = resolveTarget(path);
    removeStaleTemporaries(folderOf(target));
    std::string tmpPath;
    const int fd = createTemporary(target, tmpPath);
    if (fd < 0) {
        fail("cannot write file");
        return 0;
    }
    auto abandon = [&](const char* message) {
        ::close(fd);
        ::unlink(tmpPath.c_str());
        fail(message);
        return uint64_t{0};
    };
    if (!writeAll(fd, out.data(), out.size())) return abandon("short write");
    // keep the permissions of the file being replaced
    struct stat old;
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
    if (::fsync(fd) != 0) return abandon("cannot write file");
    if (::close(fd) != 0) {
        ::unlink(tmpPath.c_str());
        fail("cannot write file");
        return 0;
    }
    if (::rename(tmpPath.c_str(), target.c_str()) != 0) {
        ::unlink(tmpPath.c_str());
        fail("cannot write file");
        return 0;
    }
    // make the rename itself durable (best effort: not every file system can sync a folder)
    const int dirFd = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return out.size();
}

}  // namespace clip
