// Narrow views of the store for code that reads or writes one kind of row: the saved byte ranges
// of a download, or the named text entries. The store implements both; a reader handed one of
// these cannot reach the downloads' rows, the queues or the backups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::store {

// One saved byte range of a download, in the order of the download's range list.
struct SavedSegment {
    std::int64_t start = 0;
    std::optional<std::int64_t> end;  // last byte, inclusive; none while the size is unknown
    std::int64_t downloaded = 0;      // bytes of the range already written, counted from start

    bool operator==(SavedSegment const&) const = default;
};

class SegmentReader {
public:
    // Saved byte ranges of a download in list order; empty on any failure.
    virtual std::vector<SavedSegment> load_segments(std::int64_t id) = 0;

protected:
    SegmentReader() = default;
    SegmentReader(SegmentReader const&) = default;
    SegmentReader& operator=(SegmentReader const&) = default;
    ~SegmentReader() = default;
};

class NamedTexts {
public:
    // The text under `key`, or nothing (also when the row is unreadable).
    virtual std::optional<std::string> kv_get(std::string_view key) = 0;
    // Stores `value` under `key`; false (and a log line naming the key) when that failed.
    virtual bool kv_set(std::string_view key, std::string_view value) = 0;

protected:
    NamedTexts() = default;
    NamedTexts(NamedTexts const&) = default;
    NamedTexts& operator=(NamedTexts const&) = default;
    ~NamedTexts() = default;
};

}  // namespace zorv_core::store
