// The handler run as a web server runs it: environment and body in, the
// response compared byte for byte.
#include "handler_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

const std::string kHeader = "Content-type: text/html\n\n";
const std::string kPrefix = "Fehler: URL nicht erkannt, query_string=";

std::string error_page(const std::string& status, const std::string& shown)
{
    return "Status: " + status + "\n" + kHeader + "<HTML>\n<BODY>\n<H3>" + shown +
           "</H3><P>\n</BODY>\n</HTML>\n";
}

std::string not_recognised(const std::string& shown)
{
    return error_page("400 Bad Request", kPrefix + shown);
}

const std::string kCannotSend =
    error_page("500 Internal Server Error", "ERROR: cannot send back");

class Request : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A NUL byte and a line far longer than any line buffer: the page
        // must still arrive unchanged.
        page_ = std::string("<!DOCTYPE html>\n<p>Kl\xe4nge</p>\n", 30);
        page_ += '\0';
        page_ += std::string(700, 'x') + "\n</html>";
        dir_.write("VxMaskeB.htm", page_);
    }

    HandlerResult run(std::vector<std::string> env, const std::string& body = "")
    {
        env.push_back("QUILLHORN_PLAYER=" + dir_.file("none"));
        HandlerCall c;
        c.env = env;
        c.body = body;
        HandlerResult r = run_handler(c);
        EXPECT_EQ(r.status, 0);
        return r;
    }

    std::string root() const { return "DOCUMENT_ROOT=" + dir_.path(); }

    TempDir dir_;
    std::string page_;
};

TEST_F(Request, PlayAnswersWithTheFormPageAlone)
{
    HandlerResult r = run({"QUERY_STRING=play", root(), "CONTENT_LENGTH=4",
                           "REQUEST_METHOD=POST"},
                          "S3=x");
    EXPECT_EQ(r.out, kHeader + page_);
}

TEST_F(Request, DocumentRootWithOrWithoutSlash)
{
    EXPECT_EQ(run({"QUERY_STRING=play", root() + "/"}).out, kHeader + page_);
    EXPECT_EQ(run({"QUERY_STRING=play", root()}).out, kHeader + page_);
}

TEST_F(Request, OtherQueryStringsGetTheErrorPage)
{
    const std::string q2047(2047, 'q');
    struct Case {
        std::vector<std::string> env;
        std::string page;
    } cases[] = {
        {{"QUERY_STRING=Play"}, not_recognised("Play")},
        {{"QUERY_STRING=play&x=1"}, not_recognised("play&amp;x=1")},
        {{"QUERY_STRING= play"}, not_recognised(" play")},
        {{"QUERY_STRING=play "}, not_recognised("play ")},
        {{"QUERY_STRING="}, not_recognised("")},
        {{}, not_recognised("")},
        {{"QUERY_STRING=<script>\"x\"</script>"},
         not_recognised("&lt;script&gt;&quot;x&quot;&lt;/script&gt;")},
        // Only the first 471 characters fit the message.
        {{"QUERY_STRING=" + q2047}, not_recognised(q2047.substr(0, 471))},
        {{"QUERY_STRING=" + q2047 + "q"}, not_recognised("")},
        // Cut before escaping: the kept ampersand shows whole.
        {{"QUERY_STRING=" + std::string(470, 'a') + "&<<"},
         not_recognised(std::string(470, 'a') + "&amp;")},
        // Bytes of 128 and more pass through untouched.
        {{"QUERY_STRING=\xfc\xe9\x80"}, not_recognised("\xfc\xe9\x80")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = c.env;
        env.push_back(root());
        EXPECT_EQ(run(env).out, c.page) << (c.env.empty() ? "(none)" : c.env[0].substr(0, 40));
    }
}

TEST_F(Request, MissingFormPageIsAWholeErrorResponse)
{
    TempDir empty;
    mkdir(empty.file("VxMaskeB.htm").c_str(), 0755);
    const std::string cases[] = {
        "DOCUMENT_ROOT=" + dir_.file("nowhere"),
        "DOCUMENT_ROOT=" + empty.path(), // the page is a directory
    };
    for (const std::string& env : cases)
        EXPECT_EQ(run({"QUERY_STRING=play", env}).out, kCannotSend) << env;

    TempDir locked;
    locked.write("VxMaskeB.htm", "secret", 0);
    // Root reads any file, so an unreadable page can only be shown unprivileged.
    if (geteuid() != 0) {
        EXPECT_EQ(run({"QUERY_STRING=play", "DOCUMENT_ROOT=" + locked.path()}).out,
                  kCannotSend);
    }
}

// The built-in root stands in for a DOCUMENT_ROOT that is unset or empty,
// never for one refused as too long. A root of the run's own, so that a page
// the machine has there does not count.
TEST_F(Request, BuiltInRootOnlyWithoutDocumentRoot)
{
    if (!private_mounts_available())
        GTEST_SKIP() << "needs root and a private mount namespace for a built-in root of its own";
    TempDir nothing;
    struct Case {
        std::vector<std::string> env;
        const TempDir* builtin;
        std::string out;
    } cases[] = {
        {{"DOCUMENT_ROOT="}, &dir_, kHeader + page_},
        {{}, &dir_, kHeader + page_},
        {{"DOCUMENT_ROOT=/" + std::string(127, 'r')}, &dir_, kCannotSend},
        {{"DOCUMENT_ROOT="}, &nothing, kCannotSend},
    };
    for (const Case& k : cases) {
        HandlerCall c;
        c.env = k.env;
        c.env.push_back("QUERY_STRING=play");
        c.env.push_back("QUILLHORN_PLAYER=" + dir_.file("none"));
        c.builtin_root = k.builtin->path();
        HandlerResult r = run_handler(c);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, k.out) << (k.env.empty() ? "no DOCUMENT_ROOT" : k.env[0].substr(0, 20))
                                << (k.builtin == &dir_ ? ", a page at the built-in root" : "");
    }
}

TEST_F(Request, DocumentRootLimitIs127Characters)
{
    // A root of exactly 127 characters is used; one more is refused outright.
    std::string longest = dir_.path() + "/";
    longest += std::string(127 - longest.size(), 'r');
    ASSERT_EQ(mkdir(longest.c_str(), 0755), 0);
    std::string longer = longest + "r";
    ASSERT_EQ(mkdir(longer.c_str(), 0755), 0);
    for (const std::string& d : {longest, longer}) {
        std::string cmd = "cp '" + dir_.file("VxMaskeB.htm") + "' '" + d + "/'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    EXPECT_EQ(run({"QUERY_STRING=play", "DOCUMENT_ROOT=" + longest}).out,
              kHeader + page_);
    EXPECT_EQ(run({"QUERY_STRING=play", "DOCUMENT_ROOT=" + longer}).out, kCannotSend);
}

TEST_F(Request, UnallocatableBodyEndsTheRun)
{
    // A length past the int range above is too large like any above the
    // cap; one past it below cannot be a length at all.
    struct Case {
        const char* length;
        const char* status;
    } cases[] = {
        {"2147483648", "413 Payload Too Large"},
        {"99999999999999999999", "413 Payload Too Large"},
        {"-2147483649", "500 Internal Server Error"},
    };
    for (const Case& c : cases) {
        const char* cl = c.length;
        HandlerResult r = run({"QUERY_STRING=play", root(),
                               std::string("CONTENT_LENGTH=") + cl},
                              "STOP");
        EXPECT_EQ(r.out, error_page(c.status, "Interner Speicherallokierungsfehler")) << cl;
        EXPECT_TRUE(r.stop.empty()) << cl;
        // A length that does not fit an int is traced as -1.
        std::vector<std::string> m;
        for (const std::string& line : r.trace)
            m.push_back(trace_message(line));
        EXPECT_EQ(m, (std::vector<std::string>{"get_env_vars() ret=3",
                                               "get_query_params(): CONTENT_LENGTH=-1"}))
            << cl;
    }
}

TEST_F(Request, ClosedStandardDescriptorsAreReopened)
{
    // Without the reopening the trace socket would become descriptor 0 and
    // the body read would wait on it for ever.
    for (std::vector<int> closed : {std::vector<int>{0}, {2}, {0, 2}}) {
        HandlerCall c;
        c.env = {"QUERY_STRING=play", root(), "CONTENT_LENGTH=4",
                 "QUILLHORN_PLAYER=" + dir_.file("none")};
        c.closed_fds = closed;
        HandlerResult r = run_handler(c);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kHeader + page_) << "closed " << closed.size();
        EXPECT_FALSE(r.trace.empty());
    }
}

} // namespace
