// Station texts cross the scan worker's pipe and kestrelctl's JSON as UTF-8
// and must come back as the very bytes the station sent.
#include "station/Latin1Utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrel {
namespace {

TEST(Latin1Utf8, every_byte_survives_utf8_and_json_and_comes_back_exact) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) {
        const std::string one(1, static_cast<char>(byte));
        const std::string carried =
            nlohmann::json::parse(nlohmann::json(Utf8FromLatin1(one)).dump()).get<std::string>();
        EXPECT_EQ(Latin1FromUtf8(carried), one) << "byte " << byte;
        all += one;
    }
    EXPECT_EQ(Latin1FromUtf8(Utf8FromLatin1(all)), all);
    EXPECT_EQ(Utf8FromLatin1("caf\xE9"), "caf\xC3\xA9");
}

TEST(Latin1Utf8, texts_that_are_no_utf8_or_go_beyond_latin1_give_nothing) {
    const char* const refused[] = {
        "\xE9",             // a bare Latin-1 byte
        "\xC3",             // a sequence cut short
        "\xC3\x41",         // a lead byte without its continuation
        "\xC1\xA9",         // an overlong form
        "\xE0\x80\xAF",     // an overlong form of three bytes
        "\xED\xA0\x80",     // a surrogate
        "\xF4\x90\x80\x80", // past U+10FFFF
        "\xE2\x82\xAC",     // the euro sign: UTF-8, but no Latin-1
    };
    for (const char* text : refused)
        EXPECT_EQ(Latin1FromUtf8(text), std::nullopt) << testing::PrintToString(text);
    EXPECT_EQ(DecodeUtf8("\xE2\x82\xAC"), std::u32string(U"\u20AC"));
    EXPECT_EQ(DecodeUtf8("\xF0\x9F\x90\xA6"), std::u32string(U"\U0001F426"));
    EXPECT_EQ(DecodeUtf8("\xC3"), std::nullopt);
}

} // namespace
} // namespace kestrel
