/*
 * Keeps the home's state in one SQLite file and brings older files up to the current schema.
 * Db::open checks the file, switches it to a write-ahead log and runs the missing steps before
 * handing out the Db. Changes go through write(), which wraps a callback in one transaction and
 * turns its exceptions into an error result; reads go through each(), which calls back once per
 * row. Both hold the same mutex while they use the shared connection, callbacks included.
 */
#include "home/src/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace wexa_home {
namespace {

// Each step takes the file from the schema before it to its own number.
constexpr const char* kSteps[] = {
    // 1: the first stored home.
    R"(CREATE TABLE accounts(user TEXT PRIMARY KEY, user_id INTEGER NOT NULL,
                             password_sha256 TEXT NOT NULL, avatar TEXT);
       CREATE TABLE tokens(token TEXT PRIMARY KEY, user TEXT NOT NULL);
       CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
       CREATE TABLE devices(id TEXT PRIMARY KEY, seq INTEGER NOT NULL, envelope TEXT NOT NULL,
                            caps BLOB NOT NULL DEFAULT x'', push_provider TEXT, push_target TEXT);
       CREATE TABLE key_packages(n INTEGER PRIMARY KEY, device TEXT NOT NULL, data BLOB NOT NULL,
                                 uploaded INTEGER NOT NULL);
       CREATE INDEX key_packages_device ON key_packages(device, n);
       CREATE TABLE seen_packages(device TEXT NOT NULL, digest BLOB NOT NULL,
                                  PRIMARY KEY(device, digest)) WITHOUT ROWID;
       CREATE TABLE inbox(id INTEGER PRIMARY KEY, device TEXT NOT NULL, payload BLOB NOT NULL);
       CREATE INDEX inbox_device ON inbox(device, id);
       CREATE TABLE commits(grp BLOB NOT NULL, epoch INTEGER NOT NULL, PRIMARY KEY(grp, epoch)) WITHOUT ROWID;
       CREATE TABLE nonces(device TEXT NOT NULL, nonce TEXT NOT NULL, seen INTEGER NOT NULL,
                           PRIMARY KEY(device, nonce)) WITHOUT ROWID;
       CREATE INDEX nonces_seen ON nonces(seen);
       CREATE TABLE drops(id TEXT PRIMARY KEY, expires INTEGER NOT NULL, size INTEGER NOT NULL);
       CREATE TABLE blobs(id TEXT PRIMARY KEY, owner TEXT NOT NULL, size INTEGER NOT NULL,
                          expires INTEGER NOT NULL, complete INTEGER NOT NULL, received INTEGER NOT NULL);
       CREATE TABLE kt_leaves(idx INTEGER PRIMARY KEY, envelope TEXT NOT NULL);
       CREATE TABLE backups(account TEXT PRIMARY KEY, blob BLOB NOT NULL, key TEXT NOT NULL);)",
    // 2: inbox items name their sending device when it is known.
    R"(ALTER TABLE inbox ADD COLUMN sender TEXT NOT NULL DEFAULT '';)",
};
// The array index is the schema number a step starts from, so a new step is appended together with
// a higher kSchema. Files in use have already run the earlier steps and will not run them again.
static_assert(std::size(kSteps) == Db::kSchema);

// SQLite leaves the handle null when it cannot even allocate one. The message is copied because
// the next call on the handle may overwrite it.
std::string cause(sqlite3* h) {
    return h ? sqlite3_errmsg(h) : "out of memory";
}

// Parameters count from 1. With SQLITE_STATIC SQLite keeps the pointer and makes no copy, so the
// bytes behind text and blob values must stay alive until the statement has been stepped.
void bind(sqlite3_stmt* s, std::initializer_list<Db::Value> args) {
    int n = 1;
    for (const auto& v : args) {
        switch (v.kind) {
            case Db::Value::Int:
                sqlite3_bind_int64(s, n, v.i);
                break;
            case Db::Value::Text:
                sqlite3_bind_text(s, n, v.t.data(), static_cast<int>(v.t.size()), SQLITE_STATIC);
                break;
            case Db::Value::Blob:
                // A zero-length blob still binds as a blob, never as null.
                sqlite3_bind_blob(s, n, v.b.empty() ? "" : static_cast<const void*>(v.b.data()),
                                  static_cast<int>(v.b.size()), SQLITE_STATIC);
                break;
            case Db::Value::Null:
                sqlite3_bind_null(s, n);
                break;
        }
        ++n;
    }
}

// Opens the file as it is, without writing to it.
wexa_base::Result<sqlite3*> open_file(const std::filesystem::path& file) {
    sqlite3* h = nullptr;
    // NOMUTEX drops SQLite's own lock on the connection, so two threads must not use the handle at
    // once; mu_ in write() and each() sees to that.
    const int rc = sqlite3_open_v2(file.c_str(), &h,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string why = cause(h);
        // A failed open can still leave a handle that has to be closed. The reason is taken first,
        // as it lives in that handle.
        sqlite3_close(h);
        return wexa_base::fail(fmt::format("cannot open {}: {}", file.string(), why));
    }
    sqlite3_extended_result_codes(h, 1);
    // Another connection's lock is waited for up to 5 seconds before a statement fails as busy.
    sqlite3_busy_timeout(h, 5000);
    return h;
}

}  // namespace

// Columns count from 0, and a NULL reads as 0; null() tells the two apart.
std::int64_t DbRow::i(int col) const {
    return sqlite3_column_int64(s_, col);
}

// The length is asked for after the text, so it counts the bytes of that form and zero bytes
// inside the value are kept. The copy outlives the step to the next row; NULL gives an empty
// string.
std::string DbRow::s(int col) const {
    const auto* p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back
// empty here.
wexa_base::Bytes DbRow::b(int col) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
    return p ? wexa_base::Bytes(p, p + sqlite3_column_bytes(s_, col)) : wexa_base::Bytes();
}

bool DbRow::null(int col) const {
    return sqlite3_column_type(s_, col) == SQLITE_NULL;
}

wexa_base::Result<std::unique_ptr<Db>> Db::open(const std::filesystem::path& file) {
    WEXA_TRY(sqlite3 * h, open_file(file));
    // From here the Db owns the handle, so each early return below closes it through the
    // destructor.
    std::unique_ptr<Db> db(new Db(h, file));
    auto refused = [&](std::string why) {
        return wexa_base::fail(fmt::format("{}: {}", file.string(), why));
    };
    // Read before anything is written: a file that is not ours, or is newer, stays as it is.
    int version = -1;
    auto read =
        db->each("PRAGMA user_version", {}, [&](const DbRow& r) { version = static_cast<int>(r.i(0)); });
    if (!read) return refused(read.error());
    // A new, empty file reports version 0 and passes.
    if (version > kSchema)
        return refused(
            fmt::format("its schema version {} is newer than this wexa-home knows ({})", version, kSchema));
    std::string check;
    auto checked = db->each("PRAGMA quick_check", {}, [&](const DbRow& r) {
        // A sound file yields the single row "ok"; a damaged one yields a row per problem, of
        // which the first is kept for the message.
        if (check.empty()) check = r.s(0);
    });
    if (!checked) return refused(checked.error());
    if (check != "ok") return refused("damaged: " + check);
    std::string mode;
    auto wal = db->each("PRAGMA journal_mode=WAL", {}, [&](const DbRow& r) { mode = r.s(0); });
    if (!wal) return refused(wal.error());
    if (mode != "wal") return refused("cannot keep a write-ahead log: journal mode " + mode);
    // Every commit is synced before the answer that reports it goes out.
    char* err = nullptr;
    if (sqlite3_exec(h, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF;", nullptr, nullptr, &err) !=
        SQLITE_OK) {
        std::string why = err ? err : cause(h);
        sqlite3_free(err);
        return refused(why);
    }
    if (auto up = db->upgrade(version); !up) return refused(up.error());
    return db;
}

// Builds a file at an older schema: version 1 runs the first step alone. The file must be new,
// since the first step creates its tables unconditionally, and `version` may be at most kSchema
// because it indexes kSteps.
wexa_base::Result<void> Db::create_at(const std::filesystem::path& file, int version) {
    WEXA_TRY(sqlite3 * h, open_file(file));
    Db db(h, file);
    for (int v = 0; v < version; ++v) {
        WEXA_TRY_VOID(db.write([&](Tx&) {
            char* err = nullptr;
            if (sqlite3_exec(h, kSteps[v], nullptr, nullptr, &err) != SQLITE_OK) {
                std::string why = err ? err : cause(h);
                sqlite3_free(err);
                throw DbError(why);
            }
            db.run(fmt::format("PRAGMA user_version={}", v + 1).c_str(), {});
        }));
    }
    return {};
}

// Each step and its new number commit in one transaction, so an interrupted upgrade resumes at the
// step that did not finish. A file at version 1 runs kSteps[1] and ends at 2.
wexa_base::Result<void> Db::upgrade(int from) {
    for (int v = from; v < kSchema; ++v) {
        WEXA_TRY_VOID(write([&](Tx&) {
            char* err = nullptr;
            // A step may hold several statements; sqlite3_exec runs them all, while a prepared
            // statement would cover just the first.
            if (sqlite3_exec(h_, kSteps[v], nullptr, nullptr, &err) != SQLITE_OK) {
                std::string why = err ? err : cause(h_);
                sqlite3_free(err);
                throw DbError(fmt::format("upgrading to schema {}: {}", v + 1, why));
            }
            run(fmt::format("PRAGMA user_version={}", v + 1).c_str(), {});
        }));
    }
    return {};
}

Db::~Db() {
    // Statements are finalized first, because sqlite3_close refuses to close a connection that
    // still has some.
    for (auto& [sql, s] : cache_) sqlite3_finalize(s);
    sqlite3_close(h_);
}

// A cached statement is reset and its bindings cleared before reuse, which also drops the pointers
// into the previous caller's data. The cache keeps ownership, so callers do not finalize it.
sqlite3_stmt* Db::prepared(const char* sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        return it->second;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h_, sql, -1, &s, nullptr) != SQLITE_OK) throw DbError(cause(h_));
    cache_.emplace(sql, s);
    return s;
}

void Db::run(const char* sql, std::initializer_list<Value> args) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h_, sql, -1, &s, nullptr) != SQLITE_OK) throw DbError(cause(h_));
    bind(s, args);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw DbError(cause(h_));
}

void Db::Tx::exec(const char* sql, std::initializer_list<Value> args) {
    sqlite3_stmt* s = db_.prepared(sql);
    bind(s, args);
    int rc;
    // Rows are skipped, so a statement that returns some still runs to its end. The reset
    // afterwards keeps the cached statement from staying active when the transaction commits.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) throw DbError(cause(db_.h_));
}

// Counts the rows of the latest INSERT, UPDATE or DELETE on the connection, so read it before the
// next such statement.
std::int64_t Db::Tx::changes() const {
    return sqlite3_changes64(db_.h_);
}

wexa_base::Result<void> Db::write(const std::function<void(Tx&)>& body, bool synced) {
    std::lock_guard l(mu_);
    // Every frame goes to one log, so a synced commit syncs the unsynced ones before it too.
    if (synced != synced_) {
        if (sqlite3_exec(h_, synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            return wexa_base::fail(fmt::format("{}: {}", file_.string(), cause(h_)));
        synced_ = synced;
    }
    // IMMEDIATE takes the write lock at the start, so a wait for another writer happens before the
    // body has done any work.
    if (sqlite3_exec(h_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return wexa_base::fail(fmt::format("{}: {}", file_.string(), cause(h_)));
    Tx tx(*this);
    try {
        body(tx);
    } catch (const std::exception& e) {
        // Whatever the body changed is undone, so a throw is how it abandons the whole
        // transaction.
        sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
        return wexa_base::fail(fmt::format("{}: {}", file_.string(), e.what()));
    }
    if (sqlite3_exec(h_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string why = cause(h_);
        // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail.
        // The cause is read before ROLLBACK replaces it.
        sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
        return wexa_base::fail(fmt::format("{}: {}", file_.string(), why));
    }
    return {};
}

wexa_base::Result<void> Db::each(const char* sql, std::initializer_list<Value> args,
                                 const std::function<void(const DbRow&)>& each) {
    std::lock_guard l(mu_);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h_, sql, -1, &s, nullptr) != SQLITE_OK) return wexa_base::fail(cause(h_));
    bind(s, args);
    int rc;
    // One DbRow serves the whole loop and reads whichever row is current, so a callback must copy
    // what it wants to keep.
    DbRow row(s);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) each(row);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return wexa_base::fail(cause(h_));
    return {};
}

}  // namespace wexa_home
