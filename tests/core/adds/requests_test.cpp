#include "core/adds/requests.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

namespace adds = zorv_core::adds;
namespace json = zorv_core::json;
using adds::AddRequest;
using adds::DownloadKind;
using adds::ProbeRequest;

TEST(AddRequest, readsObjectAndArrayFormsLeniently)
{
    // An empty object is a request with nothing in it; the add refuses its empty address later.
    auto empty = json::from_text<AddRequest>("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, AddRequest{});

    auto full = json::from_text<AddRequest>(R"({"url":"https://a/f.zip","fileName":null,"saveDir":"/d",
        "headers":{"X-A":"1"},"startNow":true,"maxConnections":4,"duplicateAction":"resume","kind":"ftp",
        "sizeHint":18446744073709551615,"extra":[1,{"deep":2}],"mediaLabel":"720p"})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->url, "https://a/f.zip");
    EXPECT_EQ(full->file_name, std::nullopt);
    EXPECT_EQ(full->save_dir, "/d");
    ASSERT_TRUE(full->headers);
    EXPECT_EQ(full->headers->at("X-A"), "1");
    EXPECT_TRUE(full->start_now);
    EXPECT_EQ(full->max_connections, 4u);
    EXPECT_EQ(full->duplicate_action,
              zorv_core::settings::DuplicateAction{zorv_core::settings::DuplicateAction::Resume});
    EXPECT_EQ(full->kind, DownloadKind::ftp);
    EXPECT_EQ(full->size_hint, 18446744073709551615ull);
    EXPECT_EQ(full->media_label, "720p");

    // By position: address, file name, folder; the rest keep their defaults.
    auto positional = json::from_value<AddRequest>(json::Value::array({"https://a/b", nullptr, "/folder"}));
    ASSERT_TRUE(positional) << positional.error();
    AddRequest expected;
    expected.url = "https://a/b";
    expected.save_dir = "/folder";
    EXPECT_EQ(*positional, expected);

    // The written form reads back to the same record.
    auto again = json::from_text<AddRequest>(json::to_text(*full));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *full);
}

TEST(AddRequest, refusesWrongShapesWithTheReadersSentence)
{
    struct Row {
        char const* name;
        char const* text;
        char const* error;
    };
    Row const rows[] = {
        {"flag given null", R"({"startNow":null})", "invalid type: null, expected a boolean at line 1 column 16"},
        {"unknown kind lists the five", R"({"kind":"video"})",
         "unknown variant `video`, expected one of `http`, `ftp`, `hls`, `dash`, `site` at line 1 column 15"},
        {"unknown duplicate action", R"({"duplicateAction":"skip"})",
         "unknown variant `skip`, expected one of `ask`, `rename`, `overwrite`, `resume` at line 1 column 25"},
        {"address twice", R"({"url":"a","url":"b"})", "duplicate field `url` at line 1 column 16"},
        {"header value not a string", R"({"headers":{"X":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 17"},
        {"connections beyond 32 bits", R"({"maxConnections":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {"negative size hint", R"({"sizeHint":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
        {"neither object nor array", R"("https://a")",
         "invalid type: string \"https://a\", expected struct AddRequest at line 1 column 11"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = json::from_text<AddRequest>(row.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), row.error);
    }

    // Commands hand their argument over as a value: one element too many is a length refusal.
    json::Value too_long = json::Value::array();
    for (int i = 0; i < 27; ++i) too_long.push_back(nullptr);
    too_long[0] = "u";
    for (int i : {12, 19, 20, 21}) too_long[static_cast<std::size_t>(i)] = false;
    auto refused = json::from_value<AddRequest>(too_long);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid length 27, expected fewer elements in array");
    too_long.erase(26);
    EXPECT_TRUE(json::from_value<AddRequest>(too_long));
}

TEST(ProbeRequest, readsItsNineMembersByNameOrPosition)
{
    auto by_name = json::from_text<ProbeRequest>(
        R"({"url":"http://h/x","kind":"hls","referer":"r","cookies":"c=1","userAgent":"ua","headers":{"A":"b"},
            "postData":"p","user":"u","password":"pw"})");
    ASSERT_TRUE(by_name) << by_name.error();
    auto by_position = json::from_value<ProbeRequest>(
        json::Value::array({"http://h/x", "hls", "r", "c=1", "ua", {{"A", "b"}}, "p", "u", "pw"}));
    ASSERT_TRUE(by_position) << by_position.error();
    EXPECT_EQ(*by_name, *by_position);
    EXPECT_EQ(by_name->kind, DownloadKind::hls);

    json::Value ten =
        json::Value::array({"u", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    auto refused = json::from_value<ProbeRequest>(ten);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid length 10, expected fewer elements in array");
    auto number = json::from_value<ProbeRequest>(json::Value(5));
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error(), "invalid type: integer `5`, expected struct ProbeRequest");
}

TEST(ClassifyUrl, hintThenFtpThenSiteThenMediaThenHttp)
{
    auto const site = [](std::string_view address) { return address.find("video.example") != std::string_view::npos; };
    struct Row {
        char const* address;
        std::optional<DownloadKind> hint;
        std::optional<std::string> mime;
        DownloadKind kind;
    };
    Row const rows[] = {
        {"FTP://Host/file", std::nullopt, std::nullopt, DownloadKind::ftp},
        {"FTP://Host/file", DownloadKind::http, std::nullopt, DownloadKind::http},  // a hint always wins
        {"ftp:/", std::nullopt, std::nullopt, DownloadKind::http},                  // too short for "ftp://"
        {"https://video.example/watch?v=1", std::nullopt, std::nullopt, DownloadKind::site},
        {"https://video.example/live.m3u8", std::nullopt, std::nullopt, DownloadKind::site},
        {"https://cdn/x", std::nullopt, "Application/X-MPEGURL", DownloadKind::hls},
        {"https://cdn/x", std::nullopt, "application/dash+xml; charset=utf-8", DownloadKind::dash},
        {"https://cdn/list.m3u8", std::nullopt, "text/plain", DownloadKind::hls},
        {"https://cdn/LIST.M3U8?token=1", std::nullopt, "", DownloadKind::hls},
        {"https://cdn/a.m3u#x", std::nullopt, std::nullopt, DownloadKind::hls},
        {"https://cdn/manifest.MPD", std::nullopt, std::nullopt, DownloadKind::dash},
        {"https://cdn/get?f=list.m3u8", std::nullopt, std::nullopt, DownloadKind::http},
        {"https://cdn/file.zip", std::nullopt, "application/zip", DownloadKind::http},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(adds::classify_url(row.address, row.hint, row.mime, site), row.kind);
    }
    // Without a site test no address is a site page.
    EXPECT_EQ(adds::classify_url("https://video.example/watch?v=1", std::nullopt, std::nullopt), DownloadKind::http);
}
