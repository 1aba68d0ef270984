#include "core/adds/post_photos.hpp"

#include <gtest/gtest.h>

namespace adds = zorv_core::adds;

TEST(PostPhotos, choosesTheNamedPhotoOrTheLast)
{
    struct Row {
        std::optional<std::uint64_t> number;
        std::size_t count;
        std::size_t index;
    };
    Row const rows[] = {
        {std::nullopt, 3, 0}, {2, 3, 1}, {5, 2, 1}, {1, 1, 0}, {~0ull, 4, 3},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << row.number.value_or(0) << " of " << row.count);
        EXPECT_EQ(adds::chosen_photo(row.number, row.count), row.index);
    }
}

TEST(PostPhotos, photoRequestKeepsNothingOfThePostButItsUserAgent)
{
    adds::ProbeRequest post;
    post.url = "https://social.test/user/status/123/photo/2";
    post.kind = adds::DownloadKind::site;
    post.referer = "https://social.test/home";
    post.cookies = "session=secret";
    post.user_agent = "Browser/1";
    post.headers = std::map<std::string, std::string>{{"Authorization", "Bearer t"}};
    post.post_data = "a=1";
    post.user = "me";
    post.password = "pw";

    adds::ProbeRequest expected;
    expected.url = "https://images.test/media/b.jpg?name=orig";
    expected.referer = "https://social.test/";
    expected.user_agent = "Browser/1";
    EXPECT_EQ(adds::photo_probe_request(post, "https://images.test/media/b.jpg?name=orig", "https://social.test/"),
              expected);
}
