// The ledger as one SQLite file in WAL mode: a writer every few seconds and
// at exit, and readers (an operator's sqlite3, a monitoring script) never
// blocked by it.

#include <sqlite3.h>

#include "server/ledger.h"

namespace tarn {

// Holds one open connection and the upsert statement, which ledger_open prepares once and every
// ledger_store reuses until ledger_close finalizes it.
struct Ledger {
    sqlite3* db = nullptr;
    sqlite3_stmt* upsert = nullptr;
};

namespace {

// Each version's step, applied in order from the file's user_version.
constexpr const char* kMigrations[] = {
    // 1: one row per client address.
    "CREATE TABLE usage ("
    " address TEXT PRIMARY KEY,"
    " window_start INTEGER NOT NULL,"
    " uploaded INTEGER NOT NULL,"
    " downloaded INTEGER NOT NULL,"
    " exhausted INTEGER NOT NULL DEFAULT 0"
    ") WITHOUT ROWID;",
};
// The schema version equals the number of steps, so appending a step raises it; a file at
// user_version v still needs steps v onward.
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// Turns a host-order address into the dotted text used as the table key: 0x0A000002 gives
// 10.0.0.2.
std::string address_text(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

bool parse_address(const unsigned char* text, std::uint32_t* out) {
    if (text == nullptr) {
        return false;
    }
    std::uint32_t value = 0;
    int parts = 0;
    const unsigned char* p = text;
    while (parts < 4) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        std::uint32_t part = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            part = part * 10 + static_cast<std::uint32_t>(*p - '0');
            ++p;
            ++digits;
        }
        if (part > 255) {
            return false;
        }
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (*p != '.') {
                return false;
            }
            ++p;
        }
    }
    *out = value;
    return *p == '\0';
}

// Always returns false, so callers can write ok || fail(...); a null connection is reported as out
// of memory.
bool fail(sqlite3* db, std::string* error, const std::string& what) {
    if (error != nullptr) {
        *error = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    }
    return false;
}

bool exec(sqlite3* db, const char* sql, std::string* error) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK || fail(db, error, sql);
}

int user_version(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        version = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    return version;
}

bool migrate(sqlite3* db, std::string* error) {
    const int version = user_version(db);
    if (version < 0) {
        return fail(db, error, "reading the schema version");
    }
    if (version > kSchemaVersion) {
        if (error != nullptr) {
            *error = "schema version " + std::to_string(version) + " is newer than this server's " +
                     std::to_string(kSchemaVersion);
        }
        return false;
    }
    // Each step runs in its own transaction together with its version bump, so a failure leaves
    // the file at the last version that completed. A new file at 0 runs step 0 and ends at version
    // 1.
    for (int v = version; v < kSchemaVersion; ++v) {
        const std::string step = std::string("BEGIN IMMEDIATE;") + kMigrations[v] +
                                 "PRAGMA user_version = " + std::to_string(v + 1) + ";COMMIT;";
        if (!exec(db, step.c_str(), error)) {
            // The rollback's own result is ignored, so the message from the failed step stands.
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            return false;
        }
    }
    return true;
}

}  // namespace

Ledger* ledger_open(const std::string& path, std::string* error) {
    sqlite3* db = nullptr;
    // A failed open can still leave a handle that carries the reason, so the message is read from
    // it before it is closed.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        fail(db, error, "cannot open " + path);
        sqlite3_close(db);
        return nullptr;
    }
    // Waits up to 2000 ms for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db, 2000);
    // NORMAL in WAL mode: a commit survives a crash of the server (the WAL
    // is in the kernel's hands), at the cost of the last ones on a power cut.
    if (!exec(db, "PRAGMA journal_mode=WAL;", error) ||
        !exec(db, "PRAGMA synchronous=NORMAL;", error) || !migrate(db, error)) {
        // Puts the path in front of whichever step's message was set.
        if (error != nullptr) {
            *error = path + ": " + *error;
        }
        sqlite3_close(db);
        return nullptr;
    }
    // The Ledger is created before the statement is prepared, so ledger_close can release the
    // connection if preparing fails.
    auto* ledger = new Ledger{db, nullptr};
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO usage (address, window_start, uploaded, downloaded, "
                           "exhausted) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(address) DO UPDATE "
                           "SET window_start = ?2, uploaded = ?3, downloaded = ?4, exhausted = ?5;",
                           -1, &ledger->upsert, nullptr) != SQLITE_OK) {
        fail(db, error, path);
        ledger_close(ledger);
        return nullptr;
    }
    return ledger;
}

// Replaces the vector's contents; after a read error, the rows gathered so far stay in it beside
// the false result.
bool ledger_load(Ledger* ledger, std::vector<LedgerRecord>* records, std::string* error) {
    records->clear();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(ledger->db,
                           "SELECT address, window_start, uploaded, downloaded, exhausted FROM "
                           "usage;",
                           -1, &st, nullptr) != SQLITE_OK) {
        return fail(ledger->db, error, "reading the ledger");
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        LedgerRecord r;
        // A row whose address does not read is someone else's doing; it is
        // left in place and not served.
        if (!parse_address(sqlite3_column_text(st, 0), &r.address)) {
            continue;
        }
        r.window_start = sqlite3_column_int64(st, 1);
        r.uploaded = static_cast<std::uint64_t>(sqlite3_column_int64(st, 2));
        r.downloaded = static_cast<std::uint64_t>(sqlite3_column_int64(st, 3));
        r.exhausted = sqlite3_column_int(st, 4) != 0;
        records->push_back(r);
    }
    sqlite3_finalize(st);
    // Only SQLITE_DONE means every row was read; any other code that ended the loop is reported as
    // an error.
    return rc == SQLITE_DONE || fail(ledger->db, error, "reading the ledger");
}

bool ledger_store(Ledger* ledger, const std::vector<LedgerRecord>& records, std::string* error) {
    // With nothing to write, no transaction is begun.
    if (records.empty()) {
        return true;
    }
    // IMMEDIATE takes the write lock at once, so a busy database fails here rather than partway
    // through the rows.
    if (!exec(ledger->db, "BEGIN IMMEDIATE;", error)) {
        return false;
    }
    for (const LedgerRecord& r : records) {
        sqlite3_stmt* st = ledger->upsert;
        const std::string address = address_text(r.address);
        // SQLITE_TRANSIENT makes SQLite copy the text, because address is destroyed at the end of
        // each pass.
        sqlite3_bind_text(st, 1, address.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, r.window_start);
        sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(r.uploaded));
        sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(r.downloaded));
        sqlite3_bind_int(st, 5, r.exhausted ? 1 : 0);
        const int rc = sqlite3_step(st);
        // The statement is reset before the result is checked, so the shared statement can run
        // again for the next record or the next call, even after a failure.
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) {
            fail(ledger->db, error, "writing the ledger");
            // Undoes the rows this call has already written, so the records are stored all
            // together or not at all.
            sqlite3_exec(ledger->db, "ROLLBACK;", nullptr, nullptr, nullptr);
            return false;
        }
    }
    return exec(ledger->db, "COMMIT;", error);
}

void ledger_close(Ledger* ledger) {
    if (ledger == nullptr) {
        return;
    }
    sqlite3_finalize(ledger->upsert);
    sqlite3_close(ledger->db);
    delete ledger;
}

}  // namespace tarn
