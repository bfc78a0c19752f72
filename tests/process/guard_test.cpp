// The program's own gates for "play": a method other than POST, a request a
// browser marks as foreign and a body larger than 64 KiB are refused before
// the fork, so nothing plays and nothing stops.
#include "handler_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const std::string kHeader = "Content-type: text/html\n\n";

std::string error_page(const std::string& status, const std::string& shown)
{
    return "Status: " + status + "\n" + kHeader + "<HTML>\n<BODY>\n<H3>" +
           shown + "</H3><P>\n</BODY>\n</HTML>\n";
}

const std::string kForeign =
    error_page("403 Forbidden", "Fehler: Anfrage von fremder Seite abgelehnt");

class Guard : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_.write("VxMaskeB.htm", "page");
        // The shell cuts the last slash and the name from its own path, so a player at /tmp/x/p
        // creates /tmp/x/played, the file that played() looks for.
        dir_.write("p", "#!/bin/sh\ntouch \"${0%/*}/played\"\n", 0755);
    }

    // The list is taken by value: what is appended here never reaches the caller, whose last entry
    // stays the one it added itself.
    HandlerResult run(std::vector<std::string> env, const std::string& body,
                      const char* method = "POST")
    {
        // A marker left by an earlier request would make played() return true at once.
        unlink(dir_.file("played").c_str());
        env.push_back("QUERY_STRING=play");
        // A null method leaves REQUEST_METHOD out of the environment altogether, which differs
        // from an empty one.
        if (method != nullptr)
            env.push_back(std::string("REQUEST_METHOD=") + method);
        env.push_back("DOCUMENT_ROOT=" + dir_.path());
        env.push_back("QUILLHORN_PLAYER=" + dir_.file("p"));
        env.push_back("QUILLHORN_WAVE_FILE=" + dir_.file("w?.wav"));
        HandlerCall c;
        c.env = env;
        c.body = body;
        HandlerResult r = run_handler(c);
        EXPECT_EQ(r.status, 0);
        return r;
    }

    // Whether the player ran. It is started detached, so a start is waited
    // for; a refusal has no sound side, so a short look is enough there.
    bool played(int tries = 200) const
    {
        // Each try sleeps 10 ms, so the default waits about 2 seconds, 20 tries about 200 ms and 5
        // tries about 50 ms.
        for (int i = 0; i < tries; i++) {
            if (access(dir_.file("played").c_str(), F_OK) == 0)
                return true;
            usleep(10000);
        }
        return false;
    }

    TempDir dir_;
};

std::vector<std::string> messages(const HandlerResult& r)
{
    std::vector<std::string> m;
    for (const std::string& line : r.trace)
        m.push_back(trace_message(line));
    return m;
}

// What an image, a frame or a link makes a browser send: it carries no
// Origin, so only the method tells it from a press.
TEST_F(Guard, OnlyAPostPlaysOrStops)
{
    // The Allow line comes before the Status line, and the comparison is exact, so that order
    // counts.
    const std::string not_allowed =
        "Allow: GET, HEAD, POST\n" +
        error_page("405 Method Not Allowed", "Fehler: Methode nicht erlaubt");
    // GET, HEAD and a missing method still get the form page, though nothing plays. Lower-case
    // "post" is refused because method names are case-sensitive.
    const struct {
        const char* method;
        std::string out;
    } cases[] = {
        {"GET", kHeader + "page"},   {"HEAD", kHeader + "page"},
        {nullptr, kHeader + "page"}, {"OPTIONS", not_allowed},
        {"PUT", not_allowed},        {"post", not_allowed},
    };
    // An empty body would play the first sound, the other stop it.
    for (const std::string body : {"", "STOP=Stopp"}) {
        for (const auto& c : cases) {
            HandlerResult r =
                run({"HTTP_HOST=192.168.1.5",
                     "CONTENT_LENGTH=" + std::to_string(body.size())},
                    body, c.method);
            // Building a std::string from a null pointer is undefined, hence the substitute text.
            SCOPED_TRACE(
                std::string(c.method != nullptr ? c.method : "no method") +
                " with \"" + body + "\"");
            EXPECT_EQ(r.out, c.out);
            std::vector<std::string> m = messages(r);
            // The sizes are unsigned: with a single message, size() - 2 would wrap round to a huge
            // index, so the test has to end here.
            ASSERT_GE(m.size(), 2u);
            EXPECT_EQ(m[m.size() - 2], "query_string=play");
            EXPECT_EQ(m.back(), "refused=method");
            EXPECT_TRUE(r.stop.empty());
            EXPECT_FALSE(played(5));
        }
    }
}

TEST_F(Guard, ForeignPagesAreRefusedBeforeTheFork)
{
    // In the last row origin and host agree and the browser reports same-origin, yet the request
    // is refused for the host name itself.
    const struct {
        std::vector<std::string> headers;
        std::string reason;
    } cases[] = {
        {{"HTTP_SEC_FETCH_SITE=cross-site"}, "cross-site"},
        {{"HTTP_SEC_FETCH_SITE=same-site", "HTTP_HOST=musikbox"}, "same-site"},
        {{"HTTP_ORIGIN=null", "HTTP_HOST=192.168.1.5"}, "null-origin"},
        {{"HTTP_ORIGIN=http://evil.example", "HTTP_HOST=192.168.1.5"},
         "other-origin"},
        {{"HTTP_HOST=evil.example.com"}, "foreign-host"},
        {{"HTTP_SEC_FETCH_SITE=same-origin",
          "HTTP_ORIGIN=http://evil.example.com", "HTTP_HOST=evil.example.com"},
         "foreign-host"},
    };
    for (const std::string body : {"S3=x", "STOP=Stopp"}) {
        for (const auto& c : cases) {
            std::vector<std::string> env = c.headers;
            env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
            HandlerResult r = run(env, body);
            SCOPED_TRACE(body + " with " + c.headers[0]);
            EXPECT_EQ(r.out, kForeign);
            std::vector<std::string> m = messages(r);
            ASSERT_GE(m.size(), 2u);
            EXPECT_EQ(m[m.size() - 2], "query_string=play");
            EXPECT_EQ(m.back(), "refused=" + c.reason);
            EXPECT_TRUE(r.stop.empty());
            EXPECT_FALSE(played(20));
        }
    }
}

TEST_F(Guard, TheBoxsOwnPageAndPlainClientsPass)
{
    // The first row sends no browser headers at all. The last has a dotted name that passes
    // through the space-separated list of allowed hosts.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"HTTP_SEC_FETCH_SITE=same-origin",
         "HTTP_ORIGIN=http://192.168.1.5:8080", "HTTP_HOST=192.168.1.5:8080"},
        {"HTTP_HOST=[fd00::1]"},
        {"HTTP_HOST=musikbox.local", "HTTP_ORIGIN=http://musikbox.local"},
        {"HTTP_HOST=musik.example.org",
         "QUILLHORN_ALLOWED_HOSTS=a.example musik.example.org"},
    };
    for (const auto& headers : cases) {
        std::vector<std::string> env = headers;
        // This must stay the last entry, since the second request replaces it through env.back().
        env.push_back("CONTENT_LENGTH=4");
        HandlerResult r = run(env, "S3=x");
        EXPECT_EQ(r.out, kHeader + "page");
        EXPECT_EQ(messages(r).back(), "play_wave_file() ret=0");
        // Waiting here also makes sure this start has left its marker before the next run()
        // removes it.
        EXPECT_TRUE(played());

        env.back() = "CONTENT_LENGTH=10";
        r = run(env, "STOP=Stopp");
        EXPECT_EQ(r.out, kHeader + "page");
        EXPECT_EQ(r.stop, std::vector<std::string>{"STOP"});
    }
}

TEST_F(Guard, BodyUpTo64KiB)
{
    // The three characters of "S3=" and 65533 of filling make exactly 65536 bytes, the largest
    // body accepted.
    std::string body = "S3=" + std::string(65536 - 3, 'x');
    HandlerResult r = run({"CONTENT_LENGTH=65536"}, body);
    EXPECT_EQ(r.out, kHeader + "page");
    EXPECT_TRUE(played());

    // The length alone is refused, whatever arrives: nothing is read.
    for (const char* length : {"65537", "2147483647"}) {
        r = run({std::string("CONTENT_LENGTH=") + length}, body + "x");
        EXPECT_EQ(r.out, error_page("413 Payload Too Large",
                                    "Interner Speicherallokierungsfehler"));
        // The whole trace is compared, not just its end: the run stops at the length, before any
        // query_string or refused message.
        std::vector<std::string> want = {
            "get_env_vars() ret=4",
            std::string("get_query_params(): CONTENT_LENGTH=") + length};
        EXPECT_EQ(messages(r), want);
        EXPECT_FALSE(played(20));
    }
}

} // namespace
