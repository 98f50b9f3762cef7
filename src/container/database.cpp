// The hardened opening of a document's embedded database: connection settings first, then the
// image, then a look at the schema for views standing where tables belong.
#include "container/database.h"

#include <cstring>

namespace clip {
namespace database {

namespace {

// The tables of a document: those the reader, the writer and the validator read or change, and
// the other tables the application keeps. A view under one of these names would make this
// system's statements run the file's own SQL (or, views being off, fail).
constexpr const char* kDocumentTables[] = {
    "AnimationCutBank", "BrushEffectorGraphData", "BrushPatternImage", "BrushPatternStyle", "BrushStyle",
    "BrushStyleManager", "Canvas", "CanvasItem", "CanvasItemBank", "CanvasPreview", "ElemScheme",
    "ExternalChunk", "ExternalTableAndColumnName", "FillStyle", "Layer", "LayerComp", "LayerCompManager",
    "LayerThumbnail", "Mipmap", "MipmapInfo", "Offscreen", "ParamScheme", "Project", "RemovedExternal",
    "RulerGuide", "RulerSymmetry", "SpecialRulerManager", "VectorObjectList",
};

// The work budget: a count of progress-handler calls since the running statement started on
// this thread. A statement runs on the thread that steps it, and SQLite tells when one starts
// (SQLITE_TRACE_STMT), so a per-thread counter needs no state tied to the connection.
constexpr int kTickInstructions = 1000;
thread_local uint64_t tStatementTicks = 0;

int onProgress(void*) {
    return ++tStatementTicks > kStatementBudget / kTickInstructions ? 1 : 0;
}

int onTrace(unsigned event, void*, void*, void*) {
    if (event == SQLITE_TRACE_STMT) tStatementTicks = 0;
    return 0;
}

bool setFlag(sqlite3* db, int option, int value) {
    int now = -1;
    return sqlite3_db_config(db, option, value, &now) == SQLITE_OK && now == value;
}

}  // namespace

unsigned char* allocateImage(int64_t size) {
    if (size <= 0) return nullptr;
    return static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
}

bool openImage(unsigned char* image, int64_t size, Access access, sqlite3*& db, std::string& error) {
    db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        sqlite3_free(image);
        error = "sqlite3_open failed";
        return false;
    }
    // SQLite's advice for database files from outside ("defense against the dark arts"): the
    // file's triggers and views never run, functions called from its schema must be innocuous,
    // ordinary SQL cannot corrupt the image, nothing else can be attached.
    const bool hardened = setFlag(db, SQLITE_DBCONFIG_DEFENSIVE, 1) && setFlag(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0) &&
                          setFlag(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0) &&
                          setFlag(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0) &&
                          setFlag(db, SQLITE_DBCONFIG_ENABLE_FKEY, 0) &&
                          setFlag(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0) &&
                          // a double-quoted name is only ever an identifier, never a string, so a
                          // column missing from the schema fails the statement
                          setFlag(db, SQLITE_DBCONFIG_DQS_DML, 0) && setFlag(db, SQLITE_DBCONFIG_DQS_DDL, 0);
    if (!hardened) {
        sqlite3_free(image);
        error = "cannot configure the database connection";
        return false;
    }
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
    sqlite3_progress_handler(db, kTickInstructions, onProgress, nullptr);
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onTrace, nullptr);

    const unsigned flags = SQLITE_DESERIALIZE_FREEONCLOSE |
                           (access == Access::Writable ? SQLITE_DESERIALIZE_RESIZEABLE : SQLITE_DESERIALIZE_READONLY);
    // with FREEONCLOSE, the image belongs to the connection even when deserialize fails
    if (sqlite3_deserialize(db, "main", image, size, size, flags) != SQLITE_OK) {
        error = std::string("sqlite3_deserialize failed: ") + sqlite3_errmsg(db);
        return false;
    }

    // A table this system reads must be a table. A schema that cannot be read is left to the
    // first statement to report, as before.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT type, name FROM sqlite_schema WHERE type='view'", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            const char* type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            if (!type || !name) continue;
            for (const char* table : kDocumentTables) {
                if (sqlite3_stricmp(name, table) != 0) continue;
                error = std::string("the document's database defines ") + table + " as a " + type +
                        ", not a table: a document whose data needs its own views or triggers to be read is "
                        "refused";
                sqlite3_finalize(st);
                return false;
            }
        }
    }
    sqlite3_finalize(st);
    return true;
}

}  // namespace database
}  // namespace clip
