#include "handler_run.h"
#include "quillhorn.h"
#include "qv_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

// 2024-03-05 09:05:07 UTC, and a moment after 2038 for the 64-bit clock.
const time_t kMarch5 = 1709629507;
const long long kYear2040 = 2215327507LL;

class Helpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(Helpers, GermanDateOfAMoment)
{
    char buf[64];
    EXPECT_EQ(format_german_date(kMarch5, buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "05.03.2024");
    EXPECT_EQ(format_german_date(static_cast<time_t>(kYear2040), buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "14.03.2040");
    // Today's date: the one before or after the call, should midnight pass.
    char before[16], after[16];
    format_german_date(time(nullptr), before, sizeof before);
    std::string today = get_german_date();
    format_german_date(time(nullptr), after, sizeof after);
    EXPECT_TRUE(today == before || today == after) << today;
}

TEST_F(Helpers, TimeTextOfAMoment)
{
    char buf[16];
    struct timespec ts = {kMarch5, 42999999};
    EXPECT_EQ(qv_format_time(&ts, buf, sizeof buf), 12);
    EXPECT_STREQ(buf, "09:05:07.042");
    EXPECT_EQ(qv_format_time(&ts, buf, 12), -1); // no room for the terminator
    // Every digit position, at both ends of its range.
    const struct {
        long offset;
        long nsec;
        const char* text;
    } moments[] = {
        {-(9 * 3600 + 5 * 60 + 7), 0, "00:00:00.000"},
        {14 * 3600 + 54 * 60 + 52, 999999999, "23:59:59.999"},
        {3600 + 15 * 60 + 23, 100000000, "10:20:30.100"},
        // And a moment after 2038, which needs a 64-bit time_t.
        {static_cast<long>(kYear2040 - kMarch5), 999999999, "08:45:07.999"},
    };
    for (const auto& m : moments) {
        struct timespec at = {kMarch5 + m.offset, m.nsec};
        EXPECT_EQ(qv_format_time(&at, buf, sizeof buf), 12) << m.text;
        EXPECT_STREQ(buf, m.text);
    }
    // The time now: between the clock's readings before and after the call,
    // midnight allowed for.
    char before[16], after[16];
    ASSERT_EQ(qv_time_text(before, sizeof before), 12);
    std::string now = get_time();
    ASSERT_EQ(qv_time_text(after, sizeof after), 12);
    bool between = std::string(before) <= after ? now >= before && now <= after
                                                : now >= before || now <= after;
    EXPECT_TRUE(between) << before << " " << now << " " << after;
}

TEST(MakeGermanDate, ReordersCompactDate)
{
    char d[] = "20240305";
    EXPECT_STREQ(make_german_date(d), "05.03.2024");
    char longer[] = "19991231extra";
    EXPECT_STREQ(make_german_date(longer), "31.12.1999");
    char short_one[] = "2024030";
    EXPECT_STREQ(make_german_date(short_one), "");
    EXPECT_STREQ(make_german_date(nullptr), "");
}

TEST(NoLf, ReplacesEveryLineFeed)
{
    char s[] = "a\nb\n";
    no_lf(s);
    EXPECT_STREQ(s, "a b ");
    char t[] = "\n\n\xe9\n";
    no_lf(t);
    EXPECT_STREQ(t, "  \xe9 ");
    no_lf(nullptr);
}

} // namespace
