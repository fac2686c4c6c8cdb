/*
 * Checks the two renderings of a log entry. TextEntry gives a key=value line after a quoted local
 * timestamp. TerminalEntry gives a coloured level tag, the seconds in brackets, the message padded
 * to 44 columns, and then the fields. One parameter table drives both forms, so each case states
 * how the same level, message and fields look in each.
 */
#include "nri/log/entry_format.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "nri/log/local_time.h"

namespace nri::log {
namespace {

constexpr std::time_t kTime = 1797239301;

struct EntryCase {
  const char* name;
  Level level;
  std::string message;
  std::vector<Field> fields;
  std::string text;      // the key=value form after `time="..." `
  std::string terminal;  // the coloured form at 5 seconds
};

class EntryFormatTest : public ::testing::TestWithParam<EntryCase> {};

// The timestamp comes from the local time zone, so the expected text is built with
// Rfc3339LocalTime rather than written out.
TEST_P(EntryFormatTest, TextForm) {
  const EntryCase& c = GetParam();
  EXPECT_EQ(TextEntry(kTime, c.level, c.message, c.fields),
            "time=\"" + Rfc3339LocalTime(kTime) + "\" " + c.text);
}

TEST_P(EntryFormatTest, TerminalForm) {
  const EntryCase& c = GetParam();
  EXPECT_EQ(TerminalEntry(5, c.level, c.message, c.fields), c.terminal);
}

// Cyan marks info and red marks error, and the four-letter tag is followed by the seconds
// zero-padded to four digits.
const std::string kInfo = "\x1b[36mINFO\x1b[0m[0005] ";
const std::string kError = "\x1b[31mERRO\x1b[0m[0005] ";

std::string Blanks(size_t count) { return std::string(count, ' '); }

// Padding fills the message to 44 columns counted in characters, not bytes: "ready" (5) gets 39
// blanks, "Registering plugin 10-kuv..." (28) gets 16, and a 50-character message gets none. The
// text form quotes a message only when needed, drops msg when it is empty, and escapes newlines.
// The terminal form drops one trailing newline and keeps the other. Fields come sorted by key,
// with keys coloured like the level, and an empty value is left bare.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryFormatTest,
    ::testing::Values(
        EntryCase{"QuotedMessage",
                  Level::kInfo,
                  "Registering plugin 10-kuv...",
                  {},
                  "level=info msg=\"Registering plugin 10-kuv...\"\n",
                  kInfo + "Registering plugin 10-kuv..." + Blanks(16) + " \n"},
        EntryCase{"BareMessage",
                  Level::kInfo,
                  "ready",
                  {},
                  "level=info msg=ready\n",
                  kInfo + "ready" + Blanks(39) + " \n"},
        EntryCase{"EmptyMessage", Level::kInfo, "", {}, "level=info\n", kInfo + Blanks(44) + " \n"},
        // 42 characters in 51 bytes: padded by two blanks, not by none.
        EntryCase{"MultiByteCharacters",
                  Level::kInfo,
                  "Configuring plugin 10-kuv for r\u00e9nt\u00efme \u65e5\u672c \U0001f600",
                  {},
                  "level=info msg=\"Configuring plugin 10-kuv for r\u00e9nt\u00efme "
                  "\u65e5\u672c \U0001f600\"\n",
                  kInfo +
                      "Configuring plugin 10-kuv for r\u00e9nt\u00efme \u65e5\u672c \U0001f600" +
                      Blanks(2) + " \n"},
        EntryCase{"LongMessageNotCut",
                  Level::kInfo,
                  std::string(50, 'x'),
                  {},
                  "level=info msg=" + std::string(50, 'x') + "\n",
                  kInfo + std::string(50, 'x') + " \n"},
        EntryCase{"OneTrailingNewlineDropped",
                  Level::kInfo,
                  "done\n\n",
                  {},
                  "level=info msg=\"done\\n\\n\"\n",
                  kInfo + "done\n" + Blanks(39) + " \n"},
        EntryCase{"FieldsInKeyOrder",
                  Level::kError,
                  "ttrpc: failed to handle message",
                  {{"stream", "7"}, {"error", "read: connection reset"}},
                  "level=error msg=\"ttrpc: failed to handle message\" "
                  "error=\"read: connection reset\" stream=7\n",
                  kError + "ttrpc: failed to handle message" + Blanks(13) + " " +
                      " \x1b[31merror\x1b[0m=\"read: connection reset\"" +
                      " \x1b[31mstream\x1b[0m=7\n"},
        EntryCase{"EmptyFieldValue",
                  Level::kError,
                  "error receiving message",
                  {{"error", ""}},
                  "level=error msg=\"error receiving message\" error=\n",
                  kError + "error receiving message" + Blanks(21) + "  \x1b[31merror\x1b[0m=\n"}),
    [](const auto& test) { return test.param.name; });

// The 123456 seconds need six digits and are shown whole rather than cut to four. The 44-character
// message needs no padding.
TEST(TerminalEntryTest, SecondsTakeMoreThanFourDigitsWhenNeeded) {
  EXPECT_EQ(TerminalEntry(123456, Level::kInfo, std::string(44, 'm'), {}),
            "\x1b[36mINFO\x1b[0m[123456] " + std::string(44, 'm') + " \n");
}

}  // namespace
}  // namespace nri::log
