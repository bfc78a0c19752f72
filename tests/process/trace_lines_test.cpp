// The trace lines a request sends to 127.0.0.1:9514, in order.
#include "handler_run.h"

#include <gtest/gtest.h>

namespace {

// A line that trace_message cannot parse stays in the list as "<malformed: ...>", so a badly
// formed line fails the comparison instead of vanishing from it.
std::vector<std::string> messages(const HandlerResult& r)
{
    std::vector<std::string> m;
    for (const std::string& line : r.trace)
        m.push_back(trace_message(line));
    return m;
}

class TraceLines : public ::testing::Test {
protected:
    // Appends the fixture's settings to those of the test. DOCUMENT_ROOT is among the variables
    // the handler counts and the two QUILLHORN_ ones are not, so the expected count is the counted
    // variables a test passes plus one.
    HandlerResult run(std::vector<std::string> env, const std::string& body = "")
    {
        env.push_back("QUILLHORN_PLAYER=" + dir_.file("p"));
        // The digit of the S parameter takes the place of the question mark: S3=x leads to w3.wav
        // in the expected command.
        env.push_back("QUILLHORN_WAVE_FILE=" + dir_.file("w?.wav"));
        env.push_back("DOCUMENT_ROOT=" + dir_.path());
        HandlerCall c;
        c.env = env;
        c.body = body;
        return run_handler(c);
    }

    void SetUp() override
    {
        dir_.write("VxMaskeB.htm", "page");
        dir_.write("p", "#!/bin/sh\nexit 0\n", 0755);
    }

    TempDir dir_;
};

TEST_F(TraceLines, PlayRequestWithBody)
{
    HandlerResult r = run({"QUERY_STRING=play", "CONTENT_LENGTH=4",
                           "REQUEST_METHOD=POST", "CONTENT_TYPE=x"},
                          "S3=x");
    std::vector<std::string> want = {
        "get_env_vars() ret=5",
        "get_query_params(): CONTENT_LENGTH=4",
        "get_query_params(): parbuf=S3=x",
        "get_query_params() parbuf=S3=x",
        "parbuf=S3=x",
        "query_string=play",
        "play_wave_file() parbuf=S3=x",
        "play_wave_file() cmd=" + dir_.file("p") + " " + dir_.file("w3.wav"),
        "play_wave_file() ret=0",
    };
    EXPECT_EQ(messages(r), want);
    EXPECT_EQ(r.out, "Content-type: text/html\n\npage");
}

TEST_F(TraceLines, ErrorRequestWithoutBody)
{
    // Without CONTENT_LENGTH the two "get_query_params():" lines are absent, and the count is 2:
    // QUERY_STRING and the fixture's DOCUMENT_ROOT.
    HandlerResult r = run({"QUERY_STRING=nope"});
    std::vector<std::string> want = {
        "get_env_vars() ret=2",
        "get_query_params() parbuf=",
        "parbuf=",
    };
    EXPECT_EQ(messages(r), want);
}

TEST_F(TraceLines, EveryInspectedVariableCountsEvenEmpty)
{
    HandlerResult r = run({"REQUEST_METHOD=", "HTTP_HOST=", "REMOTE_HOST=",
                           "REMOTE_ADDR=", "CONTENT_TYPE=", "CONTENT_LENGTH=", "QUERY_STRING=",
                           "HTTP_USER_AGENT=not counted"});
    ASSERT_FALSE(r.trace.empty());
    // DOCUMENT_ROOT comes from the fixture: the eight are all present.
    EXPECT_EQ(trace_message(r.trace[0]), "get_env_vars() ret=8");

    // Calls run_handler directly, because run() would add DOCUMENT_ROOT and the count could not be
    // 0.
    HandlerCall bare;
    HandlerResult none = run_handler(bare);
    ASSERT_FALSE(none.trace.empty());
    EXPECT_EQ(trace_message(none.trace[0]), "get_env_vars() ret=0");
}

TEST_F(TraceLines, ContentLengthReadLikeAtoiAndBodyUpToWhatArrived)
{
    // The number is read from the leading part of the text and then caps the body: "12abc" gives
    // 12, so 12 of the 14 bytes sent are kept. Text without a number counts as 0, and zero or a
    // negative length gives an empty body.
    struct Case {
        const char* length;
        std::string sent;
        const char* traced_length;
        std::string body;
    } cases[] = {
        {"12abc", "hello world!!!", "12", "hello world!"},
        {" +4", "abcdef", "4", "abcd"},
        {"\t7", "1234567", "7", "1234567"},
        {"xyz", "abc", "0", ""},
        {"0", "abc", "0", ""},
        {"-5", "abc", "-5", ""},
        {"10", "abc", "10", "abc"}, // the client sent less than it announced
    };
    for (const Case& c : cases) {
        HandlerResult r = run({"QUERY_STRING=x", std::string("CONTENT_LENGTH=") + c.length},
                              c.sent);
        std::vector<std::string> m = messages(r);
        std::vector<std::string> want = {
            "get_env_vars() ret=3",
            std::string("get_query_params(): CONTENT_LENGTH=") + c.traced_length,
            "get_query_params(): parbuf=" + c.body,
            "get_query_params() parbuf=" + c.body,
            "parbuf=" + c.body,
        };
        EXPECT_EQ(m, want) << "CONTENT_LENGTH=" << c.length;
    }
}

TEST_F(TraceLines, RefusedSettingsAreTraced)
{
    // The cases sit on both sides of each limit: a player path of 23 characters passes and 24 is
    // refused, a wave path of 255 passes and 256 is refused. Relative paths are refused at any
    // length, as is an empty player.
    struct Case {
        std::string env;
        bool refused;
    } cases[] = {
        {"QUILLHORN_PLAYER=bin/player", true},
        {"QUILLHORN_PLAYER=", true},
        {"QUILLHORN_PLAYER=/" + std::string(23, 'p'), true}, // 24 characters
        {"QUILLHORN_PLAYER=/" + std::string(22, 'p'), false},
        {"QUILLHORN_WAVE_FILE=w?.wav", true},
        {"QUILLHORN_WAVE_FILE=/" + std::string(255, 'w'), true},
        {"QUILLHORN_WAVE_FILE=/" + std::string(254, 'w'), false},
    };
    for (const Case& c : cases) {
        // Built without run(), whose own player and wave settings would stand beside the one under
        // test. QUERY_STRING is then the only counted variable, hence ret=1.
        HandlerCall call;
        call.env = {c.env, "QUERY_STRING=x"};
        HandlerResult r = run_handler(call);
        std::vector<std::string> m = messages(r);
        std::string name = c.env.substr(0, c.env.find('='));
        ASSERT_FALSE(m.empty());
        // A refusal is traced ahead of the environment count, so the first message alone tells the
        // two outcomes apart.
        if (c.refused)
            EXPECT_EQ(m[0], "load_config() refused=" + name) << c.env.substr(0, 40);
        else
            EXPECT_EQ(m[0], "get_env_vars() ret=1") << c.env.substr(0, 40);
    }
}

} // namespace
