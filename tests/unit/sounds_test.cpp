/*
 * Tests the sound list and the owner's requests that change it. The list tests start from text
 * turned into a sound_list by parse(), then check formatting, moves, labels and the rendered
 * player page. The request tests cover the Basic password, url-encoded form fields and multipart
 * bodies, which parts_of() feeds to the parser through a file descriptor and flattens into one
 * string that can be compared.
 */
#include "multipart.h"
#include "owner.h"
#include "sounds.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace {

// Hands back the list together with the parser's return code and the number of the refused line.
// bad is cleared first, so a number left from an earlier call cannot pass for a new one.
sound_list parse(const std::string& text, int* rc, int* bad)
{
    sound_list l;
    *bad = 0;
    *rc = sound_list_parse(text.data(), text.size(), &l, bad);
    return l;
}

TEST(SoundList, ParsesWhatTheOwnerWrites)
{
    int rc, bad;
    // Six lines give four entries, as the comment and the blank line are skipped. Spaces around
    // the fields and the carriage return of the last line are dropped. Only the first bar
    // separates file from label, so "x.ogg | a | b" has the label "a | b", and a bar with nothing
    // after it gives an empty label.
    sound_list l = parse("# head\n\nA: Türklingel.flac\n  1:conte1.wav | Klang 1 \n"
                         "b: Gong 2.mp3 |\nz: x.ogg | a | b\r\n",
                         &rc, &bad);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(l.count, 4);
    EXPECT_EQ(l.items[0].selector, 'A');
    EXPECT_STREQ(l.items[0].file, "Türklingel.flac");
    EXPECT_STREQ(l.items[0].label, "");
    EXPECT_STREQ(l.items[1].label, "Klang 1");
    EXPECT_STREQ(l.items[2].file, "Gong 2.mp3");
    EXPECT_STREQ(l.items[2].label, "");
    EXPECT_STREQ(l.items[3].label, "a | b");

    // What the daemon writes, it reads back the same.
    char out[SOUNDS_TEXT_MAX];
    long n = sound_list_format(&l, out, sizeof out);
    ASSERT_GT(n, 0);
    sound_list back = parse(std::string(out, static_cast<size_t>(n)), &rc, &bad);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(back.count, l.count);
    // Field by field, since the text itself may differ from the input: comments and spacing are
    // not part of the list.
    for (int i = 0; i < l.count; i++) {
        EXPECT_EQ(back.items[i].selector, l.items[i].selector);
        EXPECT_STREQ(back.items[i].file, l.items[i].file);
        EXPECT_STREQ(back.items[i].label, l.items[i].label);
    }
}

TEST(SoundList, RefusesBadLinesNamingTheLine)
{
    struct {
        const char* text;
        int line;
    } const cases[] = {
        {"A: a.wav\nA: b.wav\n", 2},         // a selector twice
        {"A: a.wav\nB: a.wav\n", 2},         // a file twice
        {"#\n-: a.wav\n", 2},                // not a selector
        {"A a.wav\n", 1},                    // no colon
        {"A: ../x.wav\n", 1},                // leaves the directory
        {"A: .hidden\n", 1},                 // a hidden file
        {"A: a.wav | \x01x\n", 1},           // a control in the label
        {"A: \xff.wav\n", 1},                // not UTF-8
        {"A:\n", 1},                         // no file
    };
    for (const auto& c : cases) {
        int rc, bad;
        parse(c.text, &rc, &bad);
        EXPECT_EQ(rc, -1) << c.text;
        EXPECT_EQ(bad, c.line) << c.text;
    }
    // 10 digits and 52 letters make 62 selectors, so this list uses up every one, each with a file
    // name of its own because duplicates are refused.
    std::string many;
    const char sels[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 62; i++)
        many += std::string(1, sels[i]) + ": f" + std::to_string(i) + ".wav\n";
    int rc, bad;
    sound_list l = parse(many, &rc, &bad);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(l.count, 62);
    // The number 0 means that no selector is left; it is not the character '0'.
    EXPECT_EQ(sound_free_selector(&l), 0);
}

TEST(SoundList, LabelsAndMoves)
{
    int rc, bad;
    sound_list l = parse("1: Gong_2.mp3\n2: a.b.wav | Eigener\n3: ohne\n", &rc, &bad);
    char label[64];
    // Without a label of its own, a sound shows its file name with the extension cut off and
    // underscores turned into spaces: Gong_2.mp3 becomes "Gong 2". A label that was given wins, as
    // the second entry shows.
    sound_label_of(&l.items[0], label, sizeof label);
    EXPECT_STREQ(label, "Gong 2");
    sound_label_of(&l.items[1], label, sizeof label);
    EXPECT_STREQ(label, "Eigener");
    sound_label_of(&l.items[2], label, sizeof label);
    EXPECT_STREQ(label, "ohne");

    // Moves past either end are refused and must leave the order alone, as the next steps build on
    // it. Moving '1' down by one then turns 1, 2, 3 into 2, 1, 3.
    EXPECT_EQ(sound_move(&l, '1', -1), -1);
    EXPECT_EQ(sound_move(&l, '3', 1), -1);
    EXPECT_EQ(sound_move(&l, '1', 1), 0);
    EXPECT_EQ(l.items[0].selector, '2');
    EXPECT_EQ(l.items[1].selector, '1');
    // The answer is '4' although '0' is unused as well, so the search does not begin at '0'.
    EXPECT_EQ(sound_free_selector(&l), '4');
    // Takes an index, unlike sound_move, which takes a selector. Index 0 holds '2' after the move,
    // so '1' and '3' remain.
    sound_remove(&l, 0);
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(l.items[0].selector, '1');
}

// Callback that tells sound_safe_name whether a name is in use. ctx must be an array of strings
// ended by a null pointer, or the loop runs past it.
bool taken_in(const char* name, void* ctx)
{
    for (const char* const* p = static_cast<const char* const*>(ctx); *p != nullptr; p++)
        if (strcmp(*p, name) == 0)
            return true;
    return false;
}

TEST(SoundList, SafeNames)
{
    const char* taken[] = {"Gong.mp3", "Gong (2).mp3", nullptr};
    // Only the part after the last slash or backslash is kept, and leading dots go. Gong.mp3 and
    // Gong (2).mp3 are taken, so the next free number is 3. conte3.wav gets a number though it is
    // not in the taken list, so that name is reserved by the function itself. Bars, quotes,
    // control characters and bytes that are not UTF-8 each become an underscore. When nothing
    // usable remains, the name is "Klang".
    struct {
        const char* upload;
        const char* name;
    } const cases[] = {
        {"Türklingel.flac", "Türklingel.flac"},
        {"C:\\Users\\x\\Gong.mp3", "Gong (3).mp3"},
        {"../../etc/passwd", "passwd"},
        {"..mp3", "mp3"},
        {". .", "Klang"},
        {"a|b\"c\x01.wav", "a_b_c_.wav"},
        {"conte3.wav", "conte3 (2).wav"},
        {"\xff\xfe.ogg", "__.ogg"},
        {"", "Klang"},
    };
    for (const auto& c : cases) {
        char out[SOUND_FILE_MAX + 1];
        ASSERT_EQ(sound_safe_name(c.upload, taken_in, taken, out, sizeof out), 0) << c.upload;
        EXPECT_STREQ(out, c.name) << c.upload;
    }
    // 307 bytes: 2 for the umlaut, 300 for the x's and 5 for ".flac". Shortening has to come out
    // of the stem, so that the extension survives.
    std::string longname(300, 'x');
    longname = "\xc3\xa4" + longname + ".flac";
    char out[SOUND_FILE_MAX + 1];
    ASSERT_EQ(sound_safe_name(longname.c_str(), taken_in, taken, out, sizeof out), 0);
    EXPECT_TRUE(sound_file_name_ok(out));
    EXPECT_LE(strlen(out), static_cast<size_t>(SOUND_FILE_MAX));
    EXPECT_STREQ(out + strlen(out) - 5, ".flac");
}

TEST(PlayerPage, ButtonsInOrderEscapedBetweenTheMarkers)
{
    std::string tmpl = std::string("<ul>\n") + sound_page_begin +
                       "\n<li>old</li>\n" + sound_page_end + "\n</ul>\n";
    int rc, bad;
    sound_list l = parse("B: b.wav | <Tür> & \"Gong\"\n1: a_b.flac\n", &rc, &bad);
    char out[4096];
    long n = sound_page_render(tmpl.data(), tmpl.size(), &l, out, sizeof out);
    ASSERT_GT(n, 0);
    // The old entry is gone but both markers remain, so the result can serve as the template of
    // the next rendering. Each button is named S plus its selector, and the label is escaped for
    // HTML.
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)),
              std::string("<ul>\n") + sound_page_begin +
                  "\n<li><button type=\"submit\" name=\"SB\" value=\"B\">"
                  "&lt;Tür&gt; &amp; &quot;Gong&quot;</button></li>\n"
                  "<li><button type=\"submit\" name=\"S1\" value=\"1\">a b</button></li>\n" +
                  sound_page_end + "\n</ul>\n");
    std::string hand = "<ul><li>mine</li></ul>";
    // The two failures differ: -1 for a page without the markers, -2 for an output buffer that is
    // too small.
    EXPECT_EQ(sound_page_render(hand.data(), hand.size(), &l, out, sizeof out), -1);
    EXPECT_EQ(sound_page_render(tmpl.data(), tmpl.size(), &l, out, 40), -2);
}

TEST(OwnerRequest, PasswordAndFormFields)
{
    char pw[64];
    // The user name ends at the first colon, so a password may contain colons itself.
    ASSERT_EQ(basic_password("Basic eDpzZWM6cmV0", pw, sizeof pw), 0); // x:sec:ret
    EXPECT_STREQ(pw, "sec:ret");
    EXPECT_EQ(basic_password("Bearer abc", pw, sizeof pw), -1);
    EXPECT_EQ(basic_password("Basic bm9jb2xvbg==", pw, sizeof pw), -1); // nocolon
    EXPECT_EQ(basic_password("Basic !!!!", pw, sizeof pw), -1);
    EXPECT_EQ(basic_password(nullptr, pw, sizeof pw), -1);

    // The label decodes both ways: %C3%BC gives the two bytes of ü and the plus sign a space. The
    // last value ends in the middle of an escape and must be refused.
    const char body[] = "action=rename&sel=A&label=T%C3%BCr+klingel&empty=&bad=%4";
    char v[64];
    ASSERT_EQ(form_field(body, sizeof body - 1, "label", v, sizeof v), 0);
    EXPECT_STREQ(v, "Tür klingel");
    // An empty field is found and returns 0, unlike a missing one, which returns -1.
    ASSERT_EQ(form_field(body, sizeof body - 1, "empty", v, sizeof v), 0);
    EXPECT_STREQ(v, "");
    EXPECT_EQ(form_field(body, sizeof body - 1, "bad", v, sizeof v), -1);
    // One byte holds only the terminator, so "A" is refused and not cut short.
    EXPECT_EQ(form_field(body, sizeof body - 1, "sel", v, 1), -1);
    EXPECT_EQ(form_field(body, sizeof body - 1, "missing", v, sizeof v), -1);
    // A decoded NUL would end the C string after "a" and hide the rest, so the value is refused.
    const char nul[] = "label=a%00b";
    EXPECT_EQ(form_field(nul, sizeof nul - 1, "label", v, sizeof v), -1);
}

// A body from a file, read in the parser's own pieces.
std::string parts_of(const std::string& body, const char* type, int* rc)
{
    int p[1];
    FILE* f = tmpfile();
    EXPECT_EQ(fwrite(body.data(), 1, body.size(), f), body.size());
    fflush(f);
    // The duplicate keeps the temporary file alive after fclose. It shares the file offset, which
    // the write left at the end, hence the seek back to the start.
    p[0] = dup(fileno(f));
    fclose(f);
    lseek(p[0], 0, SEEK_SET);
    static multipart m;
    std::string seen;
    *rc = multipart_init(&m, p[0], static_cast<long long>(body.size()), type);
    multipart_part part;
    int r = *rc;
    // multipart_next returns 1 for a part, 0 at the closing delimiter and a negative value on
    // error. r goes back to 0 after each part so that the loop asks for the next one.
    while (r == 0 && (r = multipart_next(&m, &part)) == 1) {
        r = 0;
        seen += std::string("[") + part.name + "|" + (part.has_filename ? part.filename : "-") + "]";
        // Tiny on purpose: seven bytes is just the length of "\r\n--XyZ", so contents and
        // near-delimiters are spread over many reads.
        char buf[7];
        long n;
        while ((n = multipart_read(&m, buf, sizeof buf)) > 0)
            seen.append(buf, static_cast<size_t>(n));
        if (n < 0) {
            r = -1;
            break;
        }
    }
    close(p[0]);
    *rc = r;
    return seen;
}

TEST(OwnerRequest, MultipartStreamsEachPart)
{
    const char* type = "multipart/form-data; boundary=XyZ";
    std::string big(200000, 'a');
    // CR, LF and a dash begin like a delimiter, but an 'a' follows, so the parser must hand these
    // bytes on as content.
    big[100000] = '\r';
    big[100001] = '\n';
    big[100002] = '-';
    // The line break before a delimiter belongs to the delimiter, not to the part. Lines such as
    // --XyQ and --Xy only resemble one and stay in the content. An empty file name still counts as
    // present, shown as "[f|]" and not "[f|-]". A body that stops without a delimiter ends in -1.
    struct {
        std::string body;
        std::string seen;
        int rc;
    } const cases[] = {
        {"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.flac\"\r\n"
         "Content-Type: audio/flac\r\n\r\n\r\n--XyQ\r\n--Xy\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--XyZ--\r\n",
         "[file|a b.flac]\r\n--XyQ\r\n--Xy[x|-]v", 0},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n"
         "\r\n--XyZ--", "[f|]", 0},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + big + "\r\n--XyZ--\r\n",
         "[f|-]" + big, 0},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nno end", "[f|-]", -1},
        {"garbage", "", -1},
    };
    for (const auto& c : cases) {
        int rc;
        EXPECT_EQ(parts_of(c.body, type, &rc), c.seen);
        EXPECT_EQ(rc, c.rc);
    }
    int rc;
    parts_of("--XyZ--", "text/plain", &rc);
    EXPECT_EQ(rc, -1);
}

} // namespace
