#include "core/store/sqlite.hpp"

#include "platform/blocking.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

namespace zorv_core::sqlite {

namespace {

Error error_from(sqlite3* db, int rc)
{
    // The connection's message describes the last failure on it; without one, SQLite's
    // generic text for the code.
    char const* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error{rc & 0xff, text != nullptr ? text : "unknown error"};
}

int flags_for(OpenMode mode)
{
    switch (mode) {
    case OpenMode::ReadWriteCreate: return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::ReadWrite: return SQLITE_OPEN_READWRITE;
    case OpenMode::ReadOnly: return SQLITE_OPEN_READONLY;
    case OpenMode::Inspect:
    case OpenMode::Immutable: return SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    }
    return SQLITE_OPEN_READONLY;
}

// The URI that opens `path` with `query` (OpenMode::Inspect, Immutable). For Inspect, "readonly_shm" makes SQLite open the
// shared-memory file read-only: otherwise the first connection to a file truncates it and
// rebuilds it from the log. The path is made absolute and every byte outside the unreserved set
// is percent-encoded, so that "?", "#" and "%" in a folder name stay part of the path.
std::optional<std::string> file_uri(std::string const& path, std::string_view query)
{
    std::error_code ec;
    auto const absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        return std::nullopt;
    }
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (char c : absolute.native()) {
        auto const byte = static_cast<unsigned char>(c);
        bool const plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            uri += Hex[byte >> 4];
            uri += Hex[byte & 15];
        }
    }
    uri += query;
    return uri;
}

}  // namespace

bool Error::is_damage() const { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// ---------------------------------------------------------------------------------------------
// Statement

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Statement::Statement(sqlite3_stmt* statement) : statement_{statement} {}

Error Statement::error_of(int rc) const { return error_from(sqlite3_db_handle(statement_.get()), rc); }

void Statement::bind(int index, std::int64_t value)
{
    if (int rc = sqlite3_bind_int64(statement_.get(), index, value); rc != SQLITE_OK && !bind_error_) {
        bind_error_ = error_of(rc);
    }
}

void Statement::bind(int index, std::string_view text)
{
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        if (!bind_error_) {
            bind_error_ = Error{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)};
        }
        return;
    }
    // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may go away at once.
    int rc = sqlite3_bind_text(statement_.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK && !bind_error_) {
        bind_error_ = error_of(rc);
    }
}

void Statement::bind(int index, std::optional<std::int64_t> value)
{
    if (value) {
        bind(index, *value);
    } else {
        bind_null(index);
    }
}

void Statement::bind_null(int index)
{
    if (int rc = sqlite3_bind_null(statement_.get(), index); rc != SQLITE_OK && !bind_error_) {
        bind_error_ = error_of(rc);
    }
}

Result<bool> Statement::step()
{
    zorv_platform::assert_may_block("run a database statement");
    if (bind_error_) {
        return zorv::unexpected(*bind_error_);
    }
    switch (int rc = sqlite3_step(statement_.get())) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return zorv::unexpected(error_of(rc));
    }
}

Result<void> Statement::run()
{
    for (;;) {
        auto row = step();
        if (!row) {
            return zorv::unexpected(std::move(row).error());
        }
        if (!*row) {
            return {};
        }
    }
}

void Statement::reset()
{
    // The result of sqlite3_reset repeats the last step's error, which that step reported.
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
    bind_error_.reset();
}

ColumnType Statement::column_type(int index) const
{
    switch (sqlite3_column_type(statement_.get(), index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
    }
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(statement_.get(), index); }

std::string Statement::column_text(int index) const { return std::string{column_view(index)}; }

std::string_view Statement::column_view(int index) const
{
    // Ask for the bytes in the column's own storage: a blob stays as it is, a text is its UTF-8.
    auto* stmt = statement_.get();
    void const* data = sqlite3_column_type(stmt, index) == SQLITE_BLOB
                           ? sqlite3_column_blob(stmt, index)
                           : static_cast<void const*>(sqlite3_column_text(stmt, index));
    int const size = sqlite3_column_bytes(stmt, index);
    if (data == nullptr || size <= 0) {
        return {};
    }
    return {static_cast<char const*>(data), static_cast<std::size_t>(size)};
}

// ---------------------------------------------------------------------------------------------
// Connection

void Connection::Closer::operator()(sqlite3* db) const
{
    // close_v2 defers the close until the last statement of the connection is finalised.
    sqlite3_close_v2(db);
}

Connection::Connection(sqlite3* db) : db_{db} {}

Error Connection::error_of(int rc) const { return error_from(db_.get(), rc); }

Result<Connection> Connection::open(std::string const& path, OpenMode mode)
{
    zorv_platform::assert_may_block("open the database");
    if (path.find('\0') != std::string::npos) {
        return zorv::unexpected(Error{SQLITE_CANTOPEN, "the path contains a NUL character"});
    }
    std::string name = path;
    if (mode == OpenMode::Inspect || mode == OpenMode::Immutable) {
        auto uri = file_uri(path, mode == OpenMode::Inspect ? "?mode=ro&readonly_shm=1" : "?mode=ro&immutable=1");
        if (!uri) {
            return zorv::unexpected(Error{SQLITE_CANTOPEN, "the path cannot be made absolute"});
        }
        name = std::move(*uri);
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, flags_for(mode), nullptr);
    Connection connection{raw};  // owns the handle even when the open failed
    if (rc != SQLITE_OK) {
        return zorv::unexpected(error_from(raw, rc));
    }
    if (rc = sqlite3_busy_timeout(raw, BusyTimeoutMs); rc != SQLITE_OK) {
        return zorv::unexpected(connection.error_of(rc));
    }
    if (mode == OpenMode::Inspect) {
        // Read-only already rules out a checkpoint on close; the flag states the promise
        // explicitly, so that it holds even if the open flags above change.
        if (auto kept = connection.set_checkpoint_on_close(false); !kept) {
            return zorv::unexpected(std::move(kept).error());
        }
    }
    return connection;
}

Result<Statement> Connection::prepare(std::string_view sql)
{
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return zorv::unexpected(Error{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement statement{raw};
    if (rc != SQLITE_OK) {
        return zorv::unexpected(error_of(rc));
    }
    if (raw == nullptr) {
        // Only white space or comments: nothing to run.
        return zorv::unexpected(Error{SQLITE_MISUSE, "empty statement"});
    }
    return statement;
}

Result<void> Connection::exec(std::string const& sql)
{
    zorv_platform::assert_may_block("run a database statement");
    if (int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        return zorv::unexpected(error_of(rc));
    }
    return {};
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_.get()) != 0; }

Result<void> Connection::set_checkpoint_on_close(bool enabled)
{
    int const no_checkpoint = enabled ? 0 : 1;
    if (int rc = sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, no_checkpoint, nullptr);
        rc != SQLITE_OK) {
        return zorv::unexpected(error_of(rc));
    }
    return {};
}

}  // namespace zorv_core::sqlite
