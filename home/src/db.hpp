// The home's database: one SQLite file in WAL mode, written by one transaction at a time, each
// synced before it returns, so whatever the home answered as done survives a kill or a power cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "wexa-base/src/bytes.hpp"
#include "wexa-base/src/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wexa_home {

// A failed statement inside a transaction; the transaction is rolled back.
struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A statement's current row.
class DbRow {
  public:
    explicit DbRow(sqlite3_stmt* s) : s_(s) {}
    std::int64_t i(int col) const;
    std::string s(int col) const;
    wexa_base::Bytes b(int col) const;
    bool null(int col) const;

  private:
    sqlite3_stmt* s_;
};

class Db {
  public:
    // The schema this program writes; a file of a later one is refused.
    static constexpr int kSchema = 2;

    // Opens or creates the file. A file that is not a database, is damaged or holds a later schema
    // is refused with its name and the cause, and left as it was; an older schema is upgraded.
    static wexa_base::Result<std::unique_ptr<Db>> open(const std::filesystem::path& file);
    // The file as an earlier release left it, at schema `version`; for the upgrade's tests.
    static wexa_base::Result<void> create_at(const std::filesystem::path& file, int version);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Bound values of a statement: integers, texts and byte strings (blobs); null for nullptr.
    struct Value {
        enum Kind { Int, Text, Blob, Null } kind = Null;
        std::int64_t i = 0;
        std::string_view t;
        wexa_base::ByteView b;
        Value(std::nullptr_t) {}
        template <class N>
        requires std::is_integral_v<N> Value(N n) : kind(Int), i(static_cast<std::int64_t>(n)) {}
        Value(std::string_view s) : kind(Text), t(s) {}
        Value(const std::string& s) : kind(Text), t(s) {}
        Value(const char* s) : kind(Text), t(s) {}
        Value(const wexa_base::Bytes& v) : kind(Blob), b(v) {}
        Value(wexa_base::ByteView v) : kind(Blob), b(v) {}
    };

    class Tx {
      public:
        // Runs a statement; throws DbError when it fails.
        void exec(const char* sql, std::initializer_list<Value> args = {});
        // Rows changed by the last statement.
        std::int64_t changes() const;

      private:
        friend class Db;
        explicit Tx(Db& db) : db_(db) {}
        Db& db_;
    };

    // Runs `body` in one write transaction and commits it, synced before it returns; an exception of
    // `body` or a failed commit rolls everything back and comes back as the error. Unsynced (`synced`
    // false), the commit survives the process being killed, and a power cut only once a later synced
    // commit has flushed the log after it.
    wexa_base::Result<void> write(const std::function<void(Tx&)>& body, bool synced = true);
    // Calls `each` for every row of a query; for reading the state at start.
    wexa_base::Result<void> each(const char* sql, std::initializer_list<Value> args,
                                 const std::function<void(const DbRow&)>& each);

    const std::filesystem::path& file() const { return file_; }

  private:
    Db(sqlite3* h, std::filesystem::path file) : h_(h), file_(std::move(file)) {}
    sqlite3_stmt* prepared(const char* sql);
    void run(const char* sql, std::initializer_list<Value> args);
    wexa_base::Result<void> upgrade(int from);

    sqlite3* h_;
    std::filesystem::path file_;
    std::mutex mu_;                               // one transaction at a time
    bool synced_ = true;                          // the connection's synchronous setting
    std::map<const char*, sqlite3_stmt*> cache_;  // by the address of the statement's text
};

}  // namespace wexa_home
