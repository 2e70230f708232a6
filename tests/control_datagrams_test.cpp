/*
 * Checks the control messages that travel beside tunnelled packets: the usage report text the
 * client builds, the USER_COUNT text it reads, and the JSON quota status it applies to
 * SessionState. OpenSSL helpers encrypt and decrypt as the server does under session_key, so
 * datagram sizes and round trips can be checked against the wire format. Table-driven cases pin
 * the exact parse rules, including clamping, bit-pattern conversion and what does not count as a
 * message at all. Each parse also checks whether take_shown_change tells the panel of a change,
 * and a last test reads the quota state from a second thread while it is being stored.
 */
#include "control/control_datagrams.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/packet_cipher.h"

namespace tarn {
namespace {

using namespace std::string_literals;

// Field bounds for the cases that expect clamping or wraparound.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Gives the parsers a string's bytes; embedded NUL bytes stay in, since every call passes the
// string's full size.
const std::uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// An encrypted datagram as the server makes one: a random IV, then
// AES-256-CBC under the session key with PKCS #7 padding.
std::vector<std::uint8_t> encrypt_as_the_server(const std::string& plaintext) {
    // Sized for the IV, the text and a whole extra block of padding, then cut to what the cipher
    // wrote; for example 51 bytes of text give 16 + 48 + 16, written as 16 + 64 = 80.
    std::vector<std::uint8_t> out(16 + plaintext.size() + 16);
    EXPECT_EQ(RAND_bytes(out.data(), 16), 1);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    int tail = 0;
    // The random first 16 bytes of out serve as the CBC IV and stay at the front of the datagram.
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, session_key.data(), out.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data() + 16, &n, bytes(plaintext),
                                static_cast<int>(plaintext.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + 16 + n, &tail), 1);
    EVP_CIPHER_CTX_free(c);
    out.resize(16 + static_cast<std::size_t>(n + tail));
    return out;
}

std::string decrypt_as_the_server(const std::vector<std::uint8_t>& datagram) {
    // The output starts as large as the whole datagram, more than the plaintext can be, and is cut
    // to what decryption left once the padding was removed; a bad padding makes the Final step
    // fail and the expectation report it.
    std::string out(datagram.size(), '\0');
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    int tail = 0;
    EXPECT_EQ(
        EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, session_key.data(), datagram.data()), 1);
    EXPECT_EQ(
        EVP_DecryptUpdate(c, o, &n, datagram.data() + 16, static_cast<int>(datagram.size() - 16)),
        1);
    EXPECT_EQ(EVP_DecryptFinal_ex(c, o + n, &tail), 1);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

TEST(UsageReport, IsCompactWithMembersInKeyOrder) {
    struct Case {
        std::uint64_t uploaded, downloaded;
        std::string text;
    };
    // No spaces, members in alphabetical key order, and the largest 64-bit counts printed in full,
    // with no exponent or rounding.
    const Case cases[] = {
        {0, 0, R"({"downloaded":0,"type":"usage_report","uploaded":0})"},
        {1, 0, R"({"downloaded":0,"type":"usage_report","uploaded":1})"},
        {123456789, 42, R"({"downloaded":42,"type":"usage_report","uploaded":123456789})"},
        {kU64Max, kU64Max,
         R"({"downloaded":18446744073709551615,"type":"usage_report","uploaded":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_usage_report(c.uploaded, c.downloaded), c.text);
    }
}

TEST(UsageReport, ZeroReportIs51BytesAndTravelsIn80) {
    // 51 bytes of text pad to 64 under CBC; with the 16-byte IV that makes the 80 bytes
    // ConnectTest expects as the server's second datagram.
    const std::string text = build_usage_report(0, 0);
    EXPECT_EQ(text.size(), 51u);
    const auto datagram = encrypt_as_the_server(text);
    EXPECT_EQ(datagram.size(), 80u);
    EXPECT_EQ(decrypt_as_the_server(datagram), text);
}

// users_online starts at 99 in every case, so "keeps" and "stores" differ.
TEST(UserCount, RecognisesThePrefixAndReadsTheNumber) {
    struct Case {
        std::string datagram;
        bool is_user_count;
        std::int32_t users_online;
    };
    // The prefix must start at byte 0 and match case for case. After it come optional white space,
    // one optional sign and digits, with leading zeros allowed; reading stops at the first
    // non-digit or NUL, and a sign not followed directly by a digit gives no number.
    const Case cases[] = {
        {"USER_COUNT:42", true, 42},
        {"USER_COUNT: 7 and more words", true, 7},
        {"USER_COUNT:-3", true, -3},
        {"USER_COUNT:+5", true, 5},
        {"USER_COUNT:\t\n\v\f\r 12", true, 12},
        {"USER_COUNT:0", true, 0},
        {"USER_COUNT:0042xyz", true, 42},
        {"USER_COUNT:12\0 34"s, true, 12},
        {"USER_COUNT:2147483647", true, kI32Max},
        {"USER_COUNT:-2147483648", true, kI32Min},
        // Outside the 32-bit range: held at the nearest end.
        {"USER_COUNT:2147483648", true, kI32Max},
        {"USER_COUNT:-2147483649", true, kI32Min},
        {"USER_COUNT:99999999999999999999999999999", true, kI32Max},
        {"USER_COUNT:-99999999999999999999999999999", true, kI32Min},
        // No number after the prefix: consumed, but the last count stays.
        {"USER_COUNT:", true, 99},
        {"USER_COUNT:many", true, 99},
        {"USER_COUNT:-", true, 99},
        {"USER_COUNT:+ 5", true, 99},
        {"USER_COUNT:   ", true, 99},
        {"USER_COUNT:\0 5"s, true, 99},
        // Not user count messages at all.
        {"USER_COUNT", false, 99},
        {"USER_COUNT5", false, 99},
        {"user_count:5", false, 99},
        {"User_Count:5", false, 99},
        {" USER_COUNT:5", false, 99},
        {"", false, 99},
    };
    for (const auto& c : cases) {
        // A fresh state per case, so one case's count cannot carry into the next.
        SessionState s;
        s.users_online = 99;
        EXPECT_EQ(read_user_count(s, bytes(c.datagram), c.datagram.size()), c.is_user_count)
            << c.datagram;
        EXPECT_EQ(s.users_online.load(), c.users_online) << c.datagram;
        // The panel hears of a new count, and only of a new one.
        EXPECT_EQ(take_shown_change(s), c.users_online != 99) << c.datagram;
    }
}

TEST(UserCount, ReadsOnlyTheBytesItIsGiven) {
    // The digits after the given length belong to nobody.
    const std::string datagram = "USER_COUNT:7123";
    SessionState s;
    // With 12 bytes only "USER_COUNT:7" is seen, giving 7 rather than 7123; with 10 bytes the
    // colon is cut off, so the bytes are not a user count.
    EXPECT_TRUE(read_user_count(s, bytes(datagram), 12));
    EXPECT_EQ(s.users_online.load(), 7);
    EXPECT_FALSE(read_user_count(s, bytes(datagram), 10));
}

TEST(UserCount, PrefixInsideAnEncryptedDatagramIsAPacket) {
    SessionState s;
    s.users_online = 99;
    const std::string text = "USER_COUNT:42";
    const auto datagram = encrypt_as_the_server(text);
    // The datagram begins with the random IV, not the prefix, so it falls through to the packet
    // path.
    EXPECT_FALSE(read_user_count(s, datagram.data(), datagram.size()));
    // Decrypted, it is no JSON either, so the pump writes it as a packet.
    const std::string plaintext = decrypt_as_the_server(datagram);
    ASSERT_EQ(plaintext, text);
    // The plaintext is no JSON, so the quota parser changes neither the count nor the kept
    // document.
    EXPECT_FALSE(apply_quota_status(s, bytes(plaintext), plaintext.size()));
    EXPECT_EQ(s.users_online.load(), 99);
    EXPECT_TRUE(s.last_quota_status.is_null());
}

// Every case starts from the figures 11, 22, 33, 44 and the document
// {"old":true}; a quota status becomes the new document, anything else leaves
// the old one.
struct QuotaCase {
    // One quota case: the datagram text, whether it is taken as a quota status, and the four
    // figures expected afterwards.
    std::string text;
    bool is_quota_status;
    std::uint64_t remaining, total_uploaded, total_downloaded;
    std::int32_t reset_in;
};

void check_quota_cases(const std::vector<QuotaCase>& cases) {
    // Each case runs on a fresh state holding marker figures and a marker document, so any field a
    // case does not touch shows its marker.
    const nlohmann::json old_document = {{"old", true}};
    for (const auto& c : cases) {
        SessionState s;
        s.quota_remaining = 11;
        s.quota_total_uploaded = 22;
        s.quota_total_downloaded = 33;
        s.quota_reset_in = 44;
        s.last_quota_status = old_document;
        EXPECT_EQ(apply_quota_status(s, bytes(c.text), c.text.size()), c.is_quota_status) << c.text;
        EXPECT_EQ(s.quota_remaining.load(), c.remaining) << c.text;
        EXPECT_EQ(s.quota_total_uploaded.load(), c.total_uploaded) << c.text;
        EXPECT_EQ(s.quota_total_downloaded.load(), c.total_downloaded) << c.text;
        EXPECT_EQ(s.quota_reset_in.load(), c.reset_in) << c.text;
        // The panel hears of every stored status, and of figures stored
        // before an unreadable one; of nothing else.
        const bool figures_changed = c.remaining != 11 || c.total_uploaded != 22 ||
                                     c.total_downloaded != 33 || c.reset_in != 44;
        // For example remaining 7 followed by total_uploaded true stores 7 and then stops: the
        // call returns false, yet the flag must be set.
        EXPECT_EQ(take_shown_change(s), c.is_quota_status || figures_changed) << c.text;
        // The document is read under quota_mutex, as the panel does.
        std::lock_guard lock(s.quota_mutex);
        if (c.is_quota_status) {
            // A stored status is the whole parsed document, members the parser does not read
            // included.
            EXPECT_EQ(s.last_quota_status, nlohmann::json::parse(c.text)) << c.text;
        } else {
            EXPECT_EQ(s.last_quota_status, old_document) << c.text;
        }
    }
}

TEST(QuotaStatus, StoresTheFiguresOfAQuotaStatus) {
    // A missing figure becomes 0, a boolean counts as 1 or 0, and a floating figure is cut toward
    // zero: 1.9 gives 1, 2.9 gives 2 and -2.9 gives -2. White space around the value is accepted.
    check_quota_cases({
        {R"({"type":"quota_status"})", true, 0, 0, 0, 0},
        {R"({"type":"quota_status","remaining":1000,"total_uploaded":5,"total_downloaded":6,"reset_in":3600})",
         true, 1000, 5, 6, 3600},
        {R"({"reset_in":3600,"total_downloaded":6,"remaining":1000,"type":"quota_status","total_uploaded":5})",
         true, 1000, 5, 6, 3600},
        {R"( {"type":"quota_status","reset_in":true} )"
         "\n\t",
         true, 0, 0, 0, 1},
        {R"({"type":"quota_status","reset_in":false})", true, 0, 0, 0, 0},
        {R"({"type":"quota_status","remaining":1.9})", true, 1, 0, 0, 0},
        {R"({"type":"quota_status","remaining":1e3,"reset_in":2.9})", true, 1000, 0, 0, 2},
        {R"({"type":"quota_status","reset_in":-2.9})", true, 0, 0, 0, -2},
        // Members we do not read travel along in the kept document.
        {R"({"type":"quota_status","plan":{"name":"free","limit":[500,"MB"]},"remaining":3})", true,
         3, 0, 0, 0},
    });
}

TEST(QuotaStatus, ConvertsEachFigureToItsField) {
    // Integers convert by bit pattern: -1 in a 64-bit field is all ones, and reset_in keeps the
    // low 32 bits, so 4294967297 gives 1 and 2147483648 gives the 32-bit minimum. Floating values
    // clamp instead; 18446744073709551616 is too large for an unsigned 64-bit integer and is read
    // as a double above that range, so it clamps, while 18446744073709549568.0, the largest double
    // below 2 to the 64th, is kept exactly.
    check_quota_cases({
        // Negative integers keep their two's-complement bits.
        {R"({"type":"quota_status","remaining":-1,"total_uploaded":-2})", true, kU64Max,
         kU64Max - 1, 0, 0},
        {R"({"type":"quota_status","total_downloaded":18446744073709551615})", true, 0, 0, kU64Max,
         0},
        // "reset_in" keeps the low 32 bits of an integer.
        {R"({"type":"quota_status","reset_in":4294967297})", true, 0, 0, 0, 1},
        {R"({"type":"quota_status","reset_in":4294967295})", true, 0, 0, 0, -1},
        {R"({"type":"quota_status","reset_in":2147483648})", true, 0, 0, 0, kI32Min},
        {R"({"type":"quota_status","reset_in":-1})", true, 0, 0, 0, -1},
        {R"({"type":"quota_status","reset_in":18446744073709551615})", true, 0, 0, 0, -1},
        // Floating figures beyond their field's range are held at its ends.
        {R"({"type":"quota_status","remaining":1e30,"total_uploaded":-5.5,"total_downloaded":-0.5})",
         true, kU64Max, 0, 0, 0},
        {R"({"type":"quota_status","remaining":18446744073709551616})", true, kU64Max, 0, 0, 0},
        {R"({"type":"quota_status","remaining":18446744073709549568.0})", true,
         18446744073709549568u, 0, 0, 0},
        {R"({"type":"quota_status","reset_in":3e10})", true, 0, 0, 0, kI32Max},
        {R"({"type":"quota_status","reset_in":-3e10})", true, 0, 0, 0, kI32Min},
        {R"({"type":"quota_status","reset_in":2147483647.9})", true, 0, 0, 0, kI32Max},
        {R"({"type":"quota_status","reset_in":-2147483648.9})", true, 0, 0, 0, kI32Min},
    });
}

TEST(QuotaStatus, AnUnreadableFigureStopsThereAndMakesAPacket) {
    // Figures are read in the order remaining, total_uploaded, total_downloaded, reset_in, each
    // stored as soon as it is read. The first one that is neither a number nor a boolean ends the
    // parse and refuses the status, so later figures keep their markers, while missing ones before
    // it were already stored as 0: the total_downloaded object case gives 0, 0, 33, 44.
    check_quota_cases({
        {R"({"type":"quota_status","remaining":"5"})", false, 11, 22, 33, 44},
        {R"({"type":"quota_status","remaining":7,"total_uploaded":true,"total_downloaded":8,"reset_in":9})",
         false, 7, 22, 33, 44},
        {R"({"type":"quota_status","remaining":7,"total_uploaded":8,"total_downloaded":false})",
         false, 7, 8, 33, 44},
        {R"({"type":"quota_status","remaining":null})", false, 11, 22, 33, 44},
        {R"({"type":"quota_status","remaining":1,"total_uploaded":[2]})", false, 1, 22, 33, 44},
        {R"({"type":"quota_status","total_downloaded":{"v":3}})", false, 0, 0, 33, 44},
        {R"({"type":"quota_status","remaining":1,"total_uploaded":2,"total_downloaded":3,"reset_in":"60"})",
         false, 1, 2, 3, 44},
        {R"({"type":"quota_status","reset_in":null})", false, 0, 0, 0, 44},
    });
}

TEST(QuotaStatus, AnythingElseIsAPacketAndChangesNothing) {
    std::vector<QuotaCase> cases;
    // The type must be exactly the string quota_status in a top-level object, and the whole given
    // length must be one strict JSON value, so comments, trailing commas, a trailing NUL or
    // further bytes refuse it.
    const std::string others[] = {
        R"({"type":"QUOTA_STATUS","remaining":1})",
        R"({"type":1,"remaining":1})",
        R"({"type":"usage_report","remaining":1})",
        R"({"remaining":1})",
        R"({"type":["quota_status"]})",
        R"({"type":"quota_status "})",
        R"([{"type":"quota_status"}])",
        R"("quota_status")",
        "42",
        "null",
        // Strict: one value, no comments, nothing but white space after it.
        R"({"type":"quota_status"}{"type":"quota_status"})",
        R"({"type":"quota_status"} x)",
        R"(/* c */{"type":"quota_status"})",
        R"({"type":"quota_status" // c
        })",
        R"({"type":"quota_status",})",
        R"({"type":"quota_status")",
        std::string(R"({"type":"quota_status"})") + '\0',
        R"({"type":"quota_status"})"s + "\0garbage"s,
        std::string(R"({"type":"quota_status","x":"a)") + '\0' + R"("})",
        // Beyond what a double holds: the parser refuses the text.
        R"({"type":"quota_status","remaining":1e400})",
        "{\"type\":\"quota_status\",\"x\":\"\xff\"}",  // not UTF-8
        "USER_COUNT:42",
        std::string("\x45\x00\x00\x1c\x00\x01\x00\x00\x40\x11", 10),  // an IPv4 header
        "",
    };
    // Every one of these must leave the marker figures and document untouched and tell the panel
    // of nothing.
    for (const auto& text : others) {
        cases.push_back({text, false, 11, 22, 33, 44});
    }
    check_quota_cases(cases);
}

// The inbound pump swaps documents in while the panel reads them and the
// figures; the sanitizer runs would catch any unguarded access.
TEST(QuotaStatus, PanelReadsWhileThePumpStores) {
    SessionState s;
    std::atomic<bool> done{false};
    // The panel thread reads the kept document under quota_mutex and the figure atomically;
    // neither may ever exceed the largest value stored below.
    std::thread panel([&] {
        while (!done.load()) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(s.quota_mutex);
                if (s.last_quota_status.is_object()) {
                    seen = s.last_quota_status.value("remaining", std::uint64_t{0});
                }
            }
            EXPECT_LE(seen, 1000u);
            EXPECT_LE(s.quota_remaining.load(), 1000u);
        }
    });
    // Remaining and reset_in rise from 1 to 1000, so the final state must hold 1000 for both, the
    // last status stored.
    for (int i = 1; i <= 1000; ++i) {
        const std::string text = R"({"type":"quota_status","remaining":)" + std::to_string(i) +
                                 R"(,"reset_in":)" + std::to_string(i) + "}";
        ASSERT_TRUE(apply_quota_status(s, bytes(text), text.size()));
    }
    done = true;
    panel.join();
    EXPECT_EQ(s.quota_remaining.load(), 1000u);
    EXPECT_EQ(s.quota_reset_in.load(), 1000);
}

}  // namespace
}  // namespace tarn
