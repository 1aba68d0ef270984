// A thin owner of SQLite connections and prepared statements. Values only ever reach SQL as
// bound parameters; there is no way to splice text into a statement.
//
//   auto db = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate);
//   auto st = db->prepare("SELECT value FROM kv WHERE key = ?1");
//   st->bind(1, key);
//   if (auto row = st->step(); row && *row) { auto text = st->column_text(0); }
//
// A connection (and its statements) is for one thread at a time; callers that share one
// serialise their use, as the store does with its mutex.
#pragma once

#include "platform/expected.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zorv_core::sqlite {

// A failed SQLite call: its primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...) and
// SQLite's own text for it.
struct Error {
    int code = 0;
    std::string message;

    // The file is corrupt or is not a database at all.
    bool is_damage() const;
};

template <class T>
using Result = zorv::Expected<T, Error>;

enum class OpenMode {
    ReadWriteCreate,
    ReadWrite,
    ReadOnly,
    // Read-only, and leaving every file of the database byte for byte as it was: the
    // shared-memory file is only read (SQLite builds its own index of the log in memory when it
    // cannot trust it), and closing never checkpoints. For looking at a file that may have to be
    // set aside untouched. Fails when the log exists without its shared-memory file.
    Inspect,
    // Read-only for a file that no program has open: SQLite takes no lock and creates neither
    // the log nor the shared-memory file (which even a read-only open of a log-mode database
    // does). A log beside the file is not read.
    Immutable,
};

// How long a connection waits for another connection's lock before it reports "busy".
inline constexpr int BusyTimeoutMs = 5000;

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;
    ~Statement() = default;

    // Parameters are numbered from 1. A failed bind is kept and reported by the next step().
    void bind(int index, std::int64_t value);
    void bind(int index, std::string_view text);
    void bind(int index, std::optional<std::int64_t> value);
    void bind_null(int index);

    // One step: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until done, for statements that return no rows of interest.
    Result<void> run();
    // Makes the statement ready to run again: ends its current run, clears its bound values and
    // any kept bind error. A statement kept between uses is reset after each one, so that it
    // does not hold a read snapshot of the database open.
    void reset();

    ColumnType column_type(int index) const;
    std::int64_t column_int(int index) const;
    // The column's bytes (text, or a blob read as bytes); empty for NULL.
    std::string column_text(int index) const;
    // The same bytes where SQLite holds them, valid until the next step or reset: for a caller
    // that copies many rows into a buffer of its own.
    std::string_view column_view(int index) const;

private:
    friend class Connection;
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    explicit Statement(sqlite3_stmt* statement);
    Error error_of(int rc) const;

    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
    std::optional<Error> bind_error_;
};

class Connection {
public:
    // Opens (or, with ReadWriteCreate, creates) the database file and sets the busy timeout.
    // SQLite reads the file lazily: a file that is not a database opens and fails later.
    static Result<Connection> open(std::string const& path, OpenMode mode);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection() = default;

    Result<Statement> prepare(std::string_view sql);
    // Runs a script of one or more statements with no parameters (schema, pragmas, BEGIN).
    Result<void> exec(std::string const& sql);
    // False while a transaction is open.
    bool autocommit() const;
    // Whether closing the last connection to the file checkpoints the log into the database and
    // deletes the log and the shared-memory file, as SQLite does by default.
    Result<void> set_checkpoint_on_close(bool enabled);

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    explicit Connection(sqlite3* db);
    Error error_of(int rc) const;

    std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace zorv_core::sqlite
