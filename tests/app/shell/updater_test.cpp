#include "app/shell/updater.hpp"
#include "app/shell/minisign.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

namespace zorv_lib::updater {
namespace {

using namespace std::chrono_literals;

TEST(UpdaterTest, errorTextsLoseTheirAddresses)
{
    struct Case {
        char const* input;
        char const* output;
    };
    Case const cases[] = {
        {"error sending request for url (https://u.example/latest.json)", "error sending request"},
        {"error sending request (https://u.example/x) and then (http://y) end", "error sending request and then end"},
        {"no address (http unclosed", "no address (http unclosed"},
        {"kept (not an address)", "kept (not an address)"},
        {"for url (http://a)", "for url"},  // too short to be " for url" after trimming
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(error_text(c.input), c.output);
    }
}

TEST(UpdaterTest, foundUpdatesBecomeTheRecordThePagesRead)
{
    auto const info = update_info("2.0.0", "2.1.0", std::nullopt,
                                  R"({"version":"2.1.0","pub_date":"2026-01-02T03:04:05Z","changelog":7})");
    EXPECT_EQ(zorv_core::json::to_text(info),
              R"({"current":"2.0.0","version":"2.1.0","notes":"","changelog":null,"date":"2026-01-02T03:04:05Z"})");
    auto const full = update_info("1", "2", "n", R"({"changelog":"## 2\n- x"})");
    EXPECT_EQ(full.changelog, "## 2\n- x");
    EXPECT_EQ(full.date, std::nullopt);
    EXPECT_EQ(full.notes, "n");

    struct Case {
        char const* version;
        char const* shown;
    };
    Case const versions[] = {
        {"2.1.0", "2.1"}, {"2.10.0", "2.10"}, {"2.1.0-beta", "2.1.0-beta"}, {"2.1", "2.1"}, {"2.1.1", "2.1.1"}};
    for (auto const& c : versions) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(short_version(c.version), c.shown);
    }
    EXPECT_FALSE(can_update(" \n\t"));
    EXPECT_TRUE(can_update("x"));
}

TEST(UpdaterTest, checksComeHourlyAndAnnouncementsDaily)
{
    auto const t0 = WallClock::time_point{} + 1000h;
    EXPECT_TRUE(check_due(std::nullopt, t0));
    EXPECT_FALSE(check_due(t0, t0 + 3000s));
    EXPECT_TRUE(check_due(t0, t0 + 3600s));
    EXPECT_TRUE(check_due(t0, t0 - 1s)) << "a clock that went back";

    Announcements announcements;
    EXPECT_TRUE(announcements.claim("2.1.0", t0));
    EXPECT_FALSE(announcements.claim("2.1.0", t0 + 23h));
    EXPECT_TRUE(announcements.claim("2.2.0", t0 + 23h)) << "another version at once";
    EXPECT_TRUE(announcements.claim("2.2.0", t0 + 47h));
    announcements.remember("3.0.0", t0 + 50h);  // a manual check showed it
    EXPECT_FALSE(announcements.claim("3.0.0", t0 + 51h));
}

// A key pair made here, and key and signature files written as minisign writes them.
struct Signer {
    Signer()
    {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key.data(), secret_key.data());
        key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    }

    std::string key_file() const
    {
        std::string key = "Ed" + std::string(key_id.begin(), key_id.end()) +
                          std::string(reinterpret_cast<char const*>(public_key.data()), public_key.size());
        return minisign::base64("untrusted comment: minisign public key\n" + minisign::base64(key) + "\n");
    }

    std::string sign(std::string const& data, bool prehashed, std::string const& trusted = "timestamp:1") const
    {
        std::string message = data;
        if (prehashed) {
            std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
            crypto_generichash(hash.data(), hash.size(), reinterpret_cast<unsigned char const*>(data.data()),
                               data.size(), nullptr, 0);
            message.assign(reinterpret_cast<char const*>(hash.data()), hash.size());
        }
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<unsigned char const*>(message.data()),
                             message.size(), secret_key.data());
        std::string const sig_text(reinterpret_cast<char const*>(sig.data()), sig.size());
        std::string const global_message = sig_text + trusted;
        std::array<unsigned char, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<unsigned char const*>(global_message.data()),
                             global_message.size(), secret_key.data());
        std::string const line =
            std::string{prehashed ? "ED" : "Ed"} + std::string(key_id.begin(), key_id.end()) + sig_text;
        return minisign::base64(
            "untrusted comment: signature\n" + minisign::base64(line) + "\ntrusted comment: " + trusted + "\n" +
            minisign::base64(std::string(reinterpret_cast<char const*>(global.data()), global.size())) + "\n");
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    std::array<char, 8> key_id{};
};

TEST(MinisignTest, onlyThePackageTheKeySignedPasses)
{
    Signer const signer;
    std::string const package = "package bytes";
    for (bool const prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        auto const signature = signer.sign(package, prehashed);
        EXPECT_TRUE(minisign::verify(signer.key_file(), signature, package));
        EXPECT_FALSE(minisign::verify(signer.key_file(), signature, package + "!"));
    }

    Signer other;
    other.key_id = signer.key_id;  // same id, another key
    EXPECT_FALSE(minisign::verify(signer.key_file(), other.sign(package, true), package));
    Signer renamed = other;
    renamed.key_id[0] = 9;
    auto const wrong_id = minisign::verify(other.key_file(), renamed.sign(package, true), package);
    ASSERT_FALSE(wrong_id);
    EXPECT_EQ(wrong_id.error(), "the package was signed with another key");

    // A trusted comment swapped after signing.
    auto signature_file = signer.sign(package, true, "timestamp:1");
    std::string decoded(signature_file.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), signature_file.data(),
                      signature_file.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    decoded.resize(length);
    decoded.replace(decoded.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_FALSE(minisign::verify(signer.key_file(), minisign::base64(decoded), package));
    EXPECT_FALSE(minisign::verify("not base64!", signature_file, package));
}

}  // namespace
}  // namespace zorv_lib::updater
