// Record headers stay light: a file that only uses records compiles neither nlohmann's library
// nor the JSON reader and writer, and the headers that declare no coroutine bring in no Asio.
// The codecs read and write records without nlohmann's library too. This file includes them
// alone, so the build fails when one of them starts to pull in more.
#include "core/adds/importexport.hpp"
#include "core/base/json_codecs.hpp"
#include "core/settings/settings_service.hpp"
#include "core/store/store.hpp"

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "a record header includes nlohmann/json.hpp; record headers include core/base/json_record.hpp"
#endif
#ifdef BOOST_ASIO_AWAITABLE_HPP
#error "a header without coroutines includes Asio"
#endif

// The manager's headers hold a running download, whose limiter awaits, and the transfer's
// receivers declare the media throttle's wait, so only the JSON rule applies to them.
#include "core/engine/sink.hpp"
#include "core/manager/download_views.hpp"
#include "core/manager/manager_core.hpp"

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "a manager header includes nlohmann/json.hpp; record headers include core/base/json_record.hpp"
#endif

#include <gtest/gtest.h>

namespace {

using namespace zorv_core;

TEST(JsonRecordHeaderTest, recordsCopyAndCompareWithoutTheJsonLayer)
{
    settings::Settings const defaults = settings::Settings::defaults();
    settings::Settings copy = defaults;
    EXPECT_EQ(copy, defaults);
    copy.quota.mb += 1;
    EXPECT_NE(copy, defaults);

    static_assert(json::Described<store::DownloadRecord> && json::Described<engine::SegmentRow>);
    static_assert(json::name_of(store::DownloadStatus::failed) == "failed");
}

// Every member kind's conversions are compiled here, where the value is only declared.
TEST(JsonRecordHeaderTest, recordsReadAndWriteTextWithoutTheValueDefinition)
{
    settings::Settings const defaults = settings::Settings::defaults();
    auto const read = json::from_text<settings::Settings>(json::to_text(defaults));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, defaults);

    store::DownloadRecord record;
    record.id = 7;
    record.status = store::DownloadStatus::failed;
    auto const back = json::from_text<store::DownloadRecord>(json::to_pretty_text(record));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record);
}

}  // namespace
