// The rules by which a "play" request counts as sent from a foreign page:
// each header alone, in combination, and both sides of every rule.
#include "quillhorn.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// One row of the table: four request values and the verdict expected for them. A null value stands
// for a header or variable that the request did not carry.
struct Case {
    const char* fetch_site;
    const char* origin;
    const char* host;
    const char* https;  // the CGI variable HTTPS
    const char* reason; // null: the request passes
};

// Makes null comparable and printable. A real string gets quotes and null does not, so a missing
// value cannot be confused with a header whose text is (none).
std::string show(const char* s)
{
    return s != nullptr ? "\"" + std::string(s) + "\"" : "(none)";
}

TEST(ForeignRequest, Table)
{
    const Case cases[] = {
        // No headers at all: curl, a script, an old browser.
        {nullptr, nullptr, nullptr, nullptr, nullptr},
        // The box's own page posting to itself.
        {"same-origin", "http://192.168.1.5:8080", "192.168.1.5:8080", nullptr,
         nullptr},
        {"same-origin", "http://musikbox.local", "musikbox.local", nullptr,
         nullptr},
        {"none", nullptr, "musikbox", nullptr, nullptr},
        {"cross-site", nullptr, nullptr, nullptr, "cross-site"},
        {"Cross-Site", nullptr, nullptr, nullptr, "cross-site"},
        {"same-site", nullptr, "musikbox", nullptr, "same-site"},
        {"cross-site", "http://musikbox", "musikbox", nullptr, "cross-site"},
        // A repeated header, as the server joins it: the most foreign value.
        {"cross-site, cross-site", nullptr, nullptr, nullptr, "cross-site"},
        {"same-origin,cross-site", nullptr, nullptr, nullptr, "cross-site"},
        {"same-site, cross-site", nullptr, nullptr, nullptr, "cross-site"},
        {"same-origin, same-site", nullptr, nullptr, nullptr, "same-site"},
        {"same-origin, same-origin", nullptr, "musikbox", nullptr, nullptr},
        {"same-origin ,\tnone", nullptr, "musikbox", nullptr, nullptr},
        // Origin against Host: host and port, the scheme's default port.
        {nullptr, "null", "musikbox", nullptr, "null-origin"},
        {nullptr, "http://evil.example", "192.168.1.5", nullptr,
         "other-origin"},
        {nullptr, "http://192.168.1.5:8081", "192.168.1.5:8080", nullptr,
         "other-origin"},
        {nullptr, "http://192.168.1.5", "192.168.1.5:8080", nullptr,
         "other-origin"},
        {nullptr, "http://musikbox", nullptr, nullptr, "other-origin"},
        {nullptr, "musikbox", "musikbox", nullptr, "other-origin"},
        {nullptr, "http://musikbox.evil", "musikbox", nullptr, "other-origin"},
        {nullptr, "http://musikbox", "musikbox:80", nullptr, nullptr},
        {nullptr, "http://musikbox:80", "musikbox", nullptr, nullptr},
        {nullptr, "HTTP://MusikBox", "musikbox", nullptr, nullptr},
        {nullptr, "http://[fd00::1]:8080", "[fd00::1]:8080", nullptr, nullptr},
        {nullptr, "http://a, http://musikbox", "musikbox", nullptr,
         "other-origin"},
        // The scheme is the request's: HTTPS set by the server, or not.
        {nullptr, "https://192.168.1.5", "192.168.1.5", nullptr,
         "other-origin"},
        {nullptr, "https://musikbox:80", "musikbox", nullptr, "other-origin"},
        {nullptr, "ftp://musikbox", "musikbox", nullptr, "other-origin"},
        {nullptr, "http://musikbox", "musikbox", "off", nullptr},
        {nullptr, "https://musikbox", "musikbox", "off", "other-origin"},
        {nullptr, "https://musikbox", "musikbox:443", "on", nullptr},
        {nullptr, "HTTPS://musikbox:443", "musikbox", "on", nullptr},
        {nullptr, "http://musikbox", "musikbox", "on", "other-origin"},
        {nullptr, "http://musikbox:443", "musikbox", "on", "other-origin"},
        // A rebound name: the origin matches, the name is the attacker's.
        {nullptr, "http://evil.example.com", "evil.example.com", nullptr,
         "foreign-host"},
        {"same-origin", "http://evil.example.com:8080", "evil.example.com:8080",
         nullptr, "foreign-host"},
    };
    for (const Case& c : cases) {
        const char* got = foreign_request_reason(c.fetch_site, c.origin, c.host,
                                                 c.https, nullptr);
        // Compares the text and not the pointers, so the reason may be any string with the same
        // content.
        EXPECT_EQ(show(got), show(c.reason))
            << "Sec-Fetch-Site " << show(c.fetch_site) << ", Origin "
            << show(c.origin) << ", Host " << show(c.host) << ", HTTPS "
            << show(c.https);
    }
    // A dotted public name passes once it is in the allowed list, the last argument. Without that
    // list, evil.example.com above got "foreign-host" under otherwise equal conditions.
    EXPECT_EQ(show(foreign_request_reason(nullptr, nullptr, "box.example.net",
                                          nullptr, "box.example.net")),
              show(nullptr));
}

TEST(ForeignRequest, LocalHostNames)
{
    // The separators are mixed on purpose: a comma with a space, then a tab. All three names have
    // to be found, and the hosts below use the first and the last.
    const char* allowed = "musik.example.org, box.example.net\tx.example";
    const struct {
        const char* host;
        bool local;
    } cases[] = {
        {"192.168.1.5", true},
        {"192.168.1.5:8080", true},
        {"203.0.113.9", true},
        {"[fd00::1]", true},
        {"[fd00::1]:8080", true},
        {"[::ffff:10.0.0.1]", true},
        // A mapped IPv4 address counts as that address written plainly.
        {"[::ffff:203.0.113.7]", true},
        {"[::ffff:cb00:7107]:8080", true},
        {"[::ffff:256.0.0.1]", false},
        {"[::ffff:1.2.3]", false},
        {"[::ffff:1.2.3.4.5]", false},
        {"[1.2.3.4]", false},
        {"[::1::2]", false},
        {"[fd00::1%25eth0]", false},
        {"[fd00:0:0:0:0:0:0:0:1]", false},
        {"localhost", true},
        {"localhost:8080", true},
        {"musikbox", true},
        {"musikbox:80", true},
        {"musikbox.local", true},
        {"MusikBox.LAN", true},
        {"box.home.arpa", true},
        {"box.internal:8080", true},
        {"musikbox.local.", true},
        {"musik.example.org", true},
        {"Musik.Example.Org:8080", true},
        {"x.example", true},
        {"evil.example.com", false},
        {"evil.example.com.", false},
        {"evil.example.com:80", false},
        {"box.local.evil.com", false},
        {"example.org", false},
        {"box.example.org", false},
        {".local", false},
        {"1.2.3", false},
        {"256.1.1.1", false},
        {"1.2.3.4.5", false},
        {"", false},
        {"musikbox:", false},
        {"musikbox:123456", false},
        {"musikbox:8o", false},
        {"[fd00::1", false},
        {"[]", false},
        {"[evil.com]", false},
        {"[fd00::1]x", false},
        {"evil_box", false},
        {"box/x.local", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_local_host(c.host, allowed), c.local) << c.host;
    // The same name passed above with the list, so it is the list that admits it and not its form.
    EXPECT_FALSE(is_local_host("musik.example.org", nullptr));
    // Entries match as whole names: neither a name one letter short nor the parent domain of an
    // entry gets in.
    EXPECT_FALSE(is_local_host("musik.example.or", allowed));
    EXPECT_FALSE(is_local_host("example.org", allowed));
}

} // namespace
