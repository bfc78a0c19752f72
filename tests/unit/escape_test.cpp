#include "escape.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// What a byte must become: printable ASCII stays, apart from the backslash.
std::string expected(unsigned char c)
{
    switch (c) {
    case '\\':
        return "\\\\";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    }
    if (c >= 0x20 && c <= 0x7e)
        return std::string(1, static_cast<char>(c));
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    return hex;
}

TEST(Escape, EveryByteValue)
{
    for (int i = 0; i < 256; i++) {
        const char in = static_cast<char>(i);
        char out[ESCAPE_SIZE(1)];
        std::string want = expected(static_cast<unsigned char>(i));
        EXPECT_EQ(escape_text(&in, 1, out, sizeof out), static_cast<long>(want.size()))
            << "byte " << i;
        EXPECT_EQ(std::string(out), want) << "byte " << i;
    }
}

// A buffer just big enough takes the text and its NUL; one byte less is
// refused without a byte written past it, and without half an escape.
TEST(Escape, BufferJustBigEnoughAndOneByteShort)
{
    const struct {
        std::string in, out, short_out;
    } cases[] = {
        {"", "", ""},
        {"plain", "plain", "plai"},
        {std::string("a\0", 2), "a\\x00", "a"},
        {"x\x1b[2J", "x\\x1b[2J", "x\\x1b[2"},
        {"C:\\", "C:\\\\", "C:"},
        {"\xff", "\\xff", ""},
    };
    for (const auto& c : cases) {
        char out[64];
        size_t fit = c.out.size() + 1;
        memset(out, '#', sizeof out);
        EXPECT_EQ(escape_text(c.in.data(), c.in.size(), out, fit),
                  static_cast<long>(c.out.size()))
            << c.out;
        EXPECT_EQ(std::string(out), c.out);
        EXPECT_EQ(out[fit], '#') << c.out << ": written past the buffer";

        memset(out, '#', sizeof out);
        EXPECT_EQ(escape_text(c.in.data(), c.in.size(), out, fit - 1), -1) << c.out;
        if (fit > 1) {
            EXPECT_EQ(std::string(out), c.short_out);
        }
        EXPECT_EQ(out[fit - 1], '#') << c.out << ": written past the buffer";
    }
}

} // namespace
