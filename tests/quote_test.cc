#include "nri/log/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace nri::log {
namespace {

// One table row: name becomes the gtest suffix through the generator lambda, so it must be unique
// and made of letters, digits or underscores; quoted is the exact expected output, enclosing
// quotes included.
struct QuoteCase {
  const char* name;
  std::string input;
  std::string quoted;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

// Each row is its own test, so one failing escape does not hide the others.
TEST_P(QuoteTest, QuotesAndEscapes) { EXPECT_EQ(Quote(GetParam().input), GetParam().quoted); }

// TruncatedBeforeAscii splits its literal because a \x escape takes every following hex digit, and
// A is one. InvalidThenValid uses an ordinary literal so that its expectation can hold both an
// escaped backslash and raw bytes: the bad lead byte is escaped as text, and the valid sequence
// after it is kept as is. Invalid input is escaped byte by byte, so a truncated or overlong
// sequence keeps all its bytes, each escaped separately.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(
        QuoteCase{"Empty", "", R"("")"},
        QuoteCase{"PlainAscii", "run: dial unix /x.sock", R"("run: dial unix /x.sock")"},
        QuoteCase{"QuoteAndBackslash", R"(say "a\b")", R"("say \"a\\b\"")"},
        QuoteCase{"ShortEscapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"OtherControlBytes", std::string("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
        QuoteCase{"Delete", "\x7f", R"("\x7f")"},
        QuoteCase{"InvalidLeadBytes", "\xff\xfe\xc0\xc1\xf5", R"("\xff\xfe\xc0\xc1\xf5")"},
        QuoteCase{"LoneContinuation", "a\x80z", R"("a\x80z")"},
        QuoteCase{"OverlongSlash", "\xc0\xaf", R"("\xc0\xaf")"},
        QuoteCase{"OverlongThreeBytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        QuoteCase{"Surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"AboveMaximum", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuoteCase{"TruncatedAtEnd", "\xe6\x97", R"("\xe6\x97")"},
        QuoteCase{"TruncatedBeforeAscii",
                  "\xf0\x9f\x98"
                  "A",
                  R"("\xf0\x9f\x98A")"},
        QuoteCase{"InvalidThenValid", "\xff\xc3\xa9", "\"\\xff\xc3\xa9\""},
        QuoteCase{"LettersAndMarks", "caf\u00e9 e\u0301 \u65e5\u672c \ud55c",
                  "\"caf\u00e9 e\u0301 \u65e5\u672c \ud55c\""},
        QuoteCase{"NumbersAndSymbols", "\u0663 \u20ac \u2192 \U0001f600 \ufffd",
                  "\"\u0663 \u20ac \u2192 \U0001f600 \ufffd\""},
        QuoteCase{"AstralIdeograph", "\U00020bb7", "\"\U00020bb7\""},
        QuoteCase{"SoftHyphen", "\u00ad", R"("\u00ad")"},
        QuoteCase{"FormatCharacters", "\u200b\ufeff", R"("\u200b\ufeff")"},
        QuoteCase{"LineSeparator", "\u2028", R"("\u2028")"},
        QuoteCase{"C1Control", "\u0085", R"("\u0085")"},
        QuoteCase{"Unassigned", "\u0378", R"("\u0378")"},
        QuoteCase{"PrivateUse", "\ue000", R"("\ue000")"},
        QuoteCase{"AstralFormat", "\U000e0001", R"("\U000e0001")"},
        QuoteCase{"AstralPrivateUse", "\U0010ffff", R"("\U0010ffff")"},
        QuoteCase{"NonAsciiSpaces", "\u00a0\u2009\u3000", R"("\u00a0\u2009\u3000")"}),
    [](const auto& test) { return test.param.name; });

// The expected output, shown, is the input unchanged when it may stay bare, and Quote's form
// otherwise.
struct FieldValueCase {
  const char* name;
  std::string value;
  std::string shown;
};

class FieldValueTest : public ::testing::TestWithParam<FieldValueCase> {};

// The empty value stays empty rather than becoming a pair of quotes.
TEST_P(FieldValueTest, BareOnlyForTheSafeCharacters) {
  EXPECT_EQ(FieldValue(GetParam().value), GetParam().shown);
}

// Letters, digits and -._/@^+ stay bare. A blank, colon, equals sign, comma, tilde, quote, control
// character, non-ASCII letter or invalid byte forces the whole value into quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldValueTest,
    ::testing::Values(
        FieldValueCase{"Empty", "", ""}, FieldValueCase{"LettersAndDigits", "azAZ09", "azAZ09"},
        FieldValueCase{"AllowedPunctuation", "-._/@^+", "-._/@^+"},
        FieldValueCase{"Blank", "a b", R"("a b")"}, FieldValueCase{"Colon", "10:08", R"("10:08")"},
        FieldValueCase{"Equals", "a=b", R"("a=b")"}, FieldValueCase{"Comma", "a,b", R"("a,b")"},
        FieldValueCase{"Tilde", "~", R"("~")"}, FieldValueCase{"Quote", "a\"b", R"("a\"b")"},
        FieldValueCase{"Newline", "a\n", R"("a\n")"},
        FieldValueCase{"NonAsciiLetter", "\u00e9", "\"\u00e9\""},
        FieldValueCase{"InvalidByte", "a\xff", R"("a\xff")"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace nri::log
