/*
 * Keeps the list of sounds behind the player page: it parses and formats the list's text, edits
 * its entries, derives file names for uploads and writes the buttons into an HTML template.
 * sound_list_parse lets an entry in only when its selector, file name and label pass the checks
 * here and neither selector nor file is already listed; the other functions rely on that without
 * checking again. The order of the items is the order of the lines and of the buttons. Text is
 * built through put, which tracks the length and refuses what does not fit, so a failed call can
 * leave partial text in the caller's buffer.
 */
#include "sounds.h"

#include <stdio.h>
#include <string.h>

// Both markers are matched byte for byte in the template, so changing either one means changing
// the templates too. They must stay arrays, as sound_page_render takes their length with sizeof.
const char sound_page_begin[] = "<!-- quillhorn: buttons from the sound list -->";
const char sound_page_end[] = "<!-- quillhorn: end of the buttons -->";

// Sets both the rank of a selector and which free one is handed out first; 0 comes last, after the
// letters.
static const char selector_order[] =
    "123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0";

bool sound_is_selector(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}

int sound_find(const sound_list* list, char selector)
{
    for (int i = 0; i < list->count; i++)
        if (list->items[i].selector == selector)
            return i;
    return -1;
}

int sound_find_file(const sound_list* list, const char* file)
{
    for (int i = 0; i < list->count; i++)
        if (strcmp(list->items[i].file, file) == 0)
            return i;
    return -1;
}

int sound_selector_rank(char selector)
{
    // strchr also finds the terminating null, hence the extra test below. '1' ranks 0, 'A' 9, 'a'
    // 35 and '0' 61.
    const char* p = strchr(selector_order, selector);
    return p != nullptr && selector != '\0' ? static_cast<int>(p - selector_order) : -1;
}

char sound_free_selector(const sound_list* list)
{
    for (const char* s = selector_order; *s != '\0'; s++)
        if (sound_find(list, *s) < 0)
            return *s;
    // All 62 selectors are in use.
    return 0;
}

// The length of the UTF-8 sequence at s (n bytes left), or 0 when it is not
// a valid one, an overlong form or a surrogate included.
static size_t utf8_char(const unsigned char* s, size_t n)
{
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned long min;
    unsigned long v;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2, min = 0x80, v = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3, min = 0x800, v = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4, min = 0x10000, v = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop, so a sequence cut off at the end of the text is not read past it.
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        v = (v << 6) | (s[i] & 0x3f);
    }
    // E0 9F BF decodes to 0x7ff, below the minimum of 0x800 for three bytes, and is refused as
    // overlong; ED A0 80 gives the surrogate 0xd800.
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
        return 0;
    return len;
}

// Valid UTF-8 without C0 or C1 controls or DEL.
static bool printable_utf8(const char* s, size_t n)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        size_t len = utf8_char(p + i, n - i);
        if (len == 0 || p[i] < 0x20 || p[i] == 0x7f)
            return false;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        if (len == 2 && p[i] == 0xc2 && p[i + 1] < 0xa0)
            return false;
        i += len;
    }
    return true;
}

char sound_link_selector(const char* name)
{
    // The tests run in this order so that a short name is not read past its end: a null at name[5]
    // is no selector and stops the chain. "conte7.wav" gives '7'.
    if (strncmp(name, "conte", 5) == 0 && sound_is_selector(name[5]) &&
        strcmp(name + 6, ".wav") == 0)
        return name[5];
    return 0;
}

void sound_link_name(char selector, char* out)
{
    // Eleven bytes with the null, which out must have room for; index 5 is the X.
    memcpy(out, "conteX.wav", 11);
    out[5] = selector;
}

bool sound_file_name_ok(const char* name)
{
    size_t n = strlen(name);
    // A leading dot would allow "." and "..". Spaces at either end would be trimmed when the list
    // is read back, and the name would no longer match its file.
    if (n == 0 || n > SOUND_FILE_MAX || name[0] == '.' || name[0] == ' ')
        return false;
    // A slash would lead into another directory, and "|" separates file from label in the list.
    if (strpbrk(name, "/|") != nullptr || !printable_utf8(name, n))
        return false;
    if (name[n - 1] == ' ')
        return false;
    return true;
}

bool sound_label_ok(const char* label)
{
    size_t n = strlen(label);
    // Unlike a file name, a label may contain "|", because parse_line splits at the first one
    // only.
    return n > 0 && n <= SOUND_LABEL_MAX && label[0] != ' ' &&
           label[n - 1] != ' ' && printable_utf8(label, n);
}

void sound_label_of(const sound_entry* e, char* out, size_t size)
{
    if (size == 0)
        return;
    const char* src = e->label[0] != '\0' ? e->label : e->file;
    size_t n = strlen(src);
    if (e->label[0] == '\0') {
        // Only the last extension goes, and a dot in first place does not count as one.
        // "door_bell.wav" is shown as "door bell"; a label of its own is shown as written,
        // underscores included.
        const char* dot = strrchr(src, '.');
        if (dot != nullptr && dot != src)
            n = static_cast<size_t>(dot - src);
    }
    if (n >= size)
        n = size - 1;
    memcpy(out, src, n);
    out[n] = '\0';
    if (e->label[0] == '\0')
        for (char* p = out; *p != '\0'; p++)
            if (*p == '_')
                *p = ' ';
}

static const char* skip_blanks(const char* s, const char* end)
{
    while (s < end && (*s == ' ' || *s == '\t'))
        s++;
    return s;
}

static const char* trim_end(const char* s, const char* end)
{
    // Dropping the carriage return lets a list with CRLF line ends parse like any other.
    while (end > s && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r'))
        end--;
    return end;
}

// Copies [s, end) into out of size bytes; false when it does not fit.
static bool take(const char* s, const char* end, char* out, size_t size)
{
    size_t n = static_cast<size_t>(end - s);
    // An embedded null is refused, since the copy would otherwise end early and pass the checks as
    // a shorter string.
    if (n >= size || memchr(s, '\0', n) != nullptr)
        return false;
    memcpy(out, s, n);
    out[n] = '\0';
    return true;
}

// Takes one line apart: "3: door.wav | Front door" gives selector '3', file "door.wav" and label
// "Front door". On failure e may be partly filled.
static bool parse_line(const char* s, const char* end, sound_entry* e)
{
    s = skip_blanks(s, end);
    end = trim_end(s, end);
    if (end - s < 3 || !sound_is_selector(s[0]) || s[1] != ':')
        return false;
    e->selector = s[0];
    const char* file = skip_blanks(s + 2, end);
    size_t rest = end > file ? static_cast<size_t>(end - file) : 0;
    const char* bar = static_cast<const char*>(memchr(file, '|', rest));
    const char* file_end = trim_end(file, bar != nullptr ? bar : end);
    if (!take(file, file_end, e->file, sizeof e->file) ||
        !sound_file_name_ok(e->file))
        return false;
    // The caller's entry starts uninitialised, so the empty label must be set before the early
    // returns.
    e->label[0] = '\0';
    if (bar == nullptr)
        return true;
    const char* label = skip_blanks(bar + 1, end);
    // A bar with nothing after it counts as no label.
    if (label == end)
        return true;
    return take(label, end, e->label, sizeof e->label) &&
           sound_label_ok(e->label);
}

// On failure bad_line holds the line's number, counted from 1 with blank and comment lines
// included, and out keeps the entries before it. On success bad_line is not touched.
int sound_list_parse(const char* text, size_t n, sound_list* out,
                     int* bad_line)
{
    out->count = 0;
    const char* end = text + n;
    int line = 0;
    for (const char* s = text; s < end;) {
        const char* nl =
            static_cast<const char*>(memchr(s, '\n', static_cast<size_t>(end - s)));
        const char* line_end = nl != nullptr ? nl : end;
        line++;
        const char* first = skip_blanks(s, line_end);
        // The comparison comes first: on a blank line first equals line_end, which may be the end
        // of the text and must not be read.
        if (first != trim_end(first, line_end) && *first != '#') {
            sound_entry e;
            // The order matters: a full list is refused before parsing, and e is read only once
            // parse_line has filled it.
            if (out->count == SOUNDS_MAX || !parse_line(s, line_end, &e) ||
                sound_find(out, e.selector) >= 0 ||
                sound_find_file(out, e.file) >= 0) {
                *bad_line = line;
                return -1;
            }
            out->items[out->count++] = e;
        }
        s = nl != nullptr ? nl + 1 : end;
    }
    return 0;
}

// Each line must begin with "#", so that sound_list_parse skips the header when it reads the file
// back.
static const char list_head[] =
    "# The sounds of the player page, one line per button, in the page's order:\n"
    "#   SELECTOR: FILE | LABEL\n"
    "# SELECTOR is one of 0-9 A-Z a-z (the button plays conteSELECTOR.wav),\n"
    "# FILE a file in the sounds directory, LABEL the button's text (without\n"
    "# it, the file name). quillhorn-admind keeps this file and the page.\n";

// Appends the n bytes at s to out at *len, within size; false when full.
static bool put(char* out, size_t size, size_t* len, const char* s, size_t n)
{
    // Relies on *len being below size, or the subtraction would wrap; each success keeps it so.
    // With size 10 and *len 6, three bytes fit and four do not, as the null needs the last place.
    if (n >= size - *len)
        return false;
    memcpy(out + *len, s, n);
    *len += n;
    out[*len] = '\0';
    return true;
}

static bool puts_(char* out, size_t size, size_t* len, const char* s)
{
    return put(out, size, len, s, strlen(s));
}

long sound_list_format(const sound_list* list, char* out, size_t size)
{
    size_t len = 0;
    if (size == 0 || !puts_(out, size, &len, list_head))
        return -1;
    for (int i = 0; i < list->count; i++) {
        const sound_entry* e = &list->items[i];
        char sel[4] = {e->selector, ':', ' ', '\0'};
        if (!puts_(out, size, &len, sel) || !puts_(out, size, &len, e->file))
            return -1;
        // An empty label is left out with its bar, so the line reads back as the same entry.
        if (e->label[0] != '\0' && (!puts_(out, size, &len, " | ") ||
                                    !puts_(out, size, &len, e->label)))
            return -1;
        if (!puts_(out, size, &len, "\n"))
            return -1;
    }
    return static_cast<long>(len);
}

// Shortens s (n bytes) to at most max bytes without cutting a character.
static size_t cut_utf8(const char* s, size_t n, size_t max)
{
    if (n <= max)
        return n;
    // When the byte at max continues a character, the cut moves back to that character's first
    // byte: "é" after one letter takes bytes 1 and 2, so a max of 2 gives 1.
    size_t i = max;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80)
        i--;
    return i;
}

// Cleans the upload's last path component, then tries it with rising numbers until taken says it
// is free: "C:\music\ding.wav" becomes "ding.wav", or "ding (2).wav" when that exists. Returns 0
// with the name in out, or -1 when out is too small or no candidate will do.
int sound_safe_name(const char* upload, bool (*taken)(const char*, void*),
                    void* ctx, char* out, size_t size)
{
    const char* base = upload;
    for (const char* p = upload; *p != '\0'; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;

    // Each byte that may not stand in a name, or starts no valid character,
    // becomes "_".
    char clean[4 * SOUND_FILE_MAX];
    size_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(base);
    size_t left = strlen(base);
    // One step adds at most four bytes, so the terminating null still has its place after the
    // loop.
    while (left > 0 && n + 4 < sizeof clean) {
        size_t len = utf8_char(p, left);
        bool ok = len > 0 && printable_utf8(reinterpret_cast<const char*>(p), len) &&
                  *p != '|' && *p != '"' && *p != '\\';
        if (ok) {
            memcpy(clean + n, p, len);
            n += len;
        } else {
            clean[n++] = '_';
            // An invalid byte is skipped alone, while a valid but unwanted character is replaced
            // as a whole: the two bytes C2 85 become a single "_".
            len = len > 0 ? len : 1;
        }
        p += len;
        left -= len;
    }
    clean[n] = '\0';
    // Leading dots and spaces go because sound_file_name_ok would refuse every candidate that
    // began with one.
    size_t start = strspn(clean, ". ");
    char* s = clean + start;
    n -= start;
    while (n > 0 && s[n - 1] == ' ')
        s[--n] = '\0';

    // The extension is kept whole when it is short; the stem is shortened.
    const char* dot = strrchr(s, '.');
    size_t ext_len = dot != nullptr && dot != s ? strlen(dot) : 0;
    // The 16 includes the dot; a longer ending is treated as part of the stem and may be shortened
    // with it.
    if (ext_len > 16)
        ext_len = 0;
    size_t stem_len = n - ext_len;
    if (stem_len == 0) {
        memmove(s + 5, s, n + 1);
        memcpy(s, "Klang", 5);
        stem_len = 5;
    }
    // Taken before the stem is shortened, so that it still points at the extension afterwards.
    const char* ext = s + stem_len;
    // Room for " (NN)" after the stem.
    size_t room = SOUND_FILE_MAX - ext_len - 5;
    stem_len = cut_utf8(s, stem_len, room);
    // The cut may have left a space at the end of the stem.
    while (stem_len > 0 && s[stem_len - 1] == ' ')
        stem_len--;

    for (int k = 1; k < 100; k++) {
        char suffix[8] = "";
        if (k > 1)
            snprintf(suffix, sizeof suffix, " (%d)", k);
        int len = snprintf(out, size, "%.*s%s%.*s", static_cast<int>(stem_len),
                           s, suffix, static_cast<int>(ext_len), ext);
        if (len < 0 || static_cast<size_t>(len) >= size)
            return -1;
        // The names that sound_link_name makes are reserved, so an upload called "conte5.wav" ends
        // up as "conte5 (2).wav". The callback comes last and sees only names that are otherwise
        // acceptable.
        if (sound_link_selector(out) == 0 && sound_file_name_ok(out) &&
            !taken(out, ctx))
            return 0;
    }
    return -1;
}

// Swaps the entry with the one delta places away; entries in between stay where they are. A
// missing selector or a target beyond either end gives -1 and leaves the list as it was.
int sound_move(sound_list* list, char selector, int delta)
{
    int i = sound_find(list, selector);
    int j = i + delta;
    if (i < 0 || j < 0 || j >= list->count)
        return -1;
    sound_entry t = list->items[i];
    list->items[i] = list->items[j];
    list->items[j] = t;
    return 0;
}

void sound_remove(sound_list* list, int i)
{
    // The caller must pass an index within the list. Removing index 1 of 5 moves 5 - 1 - 1 = 3
    // entries down; removing the last moves none.
    memmove(&list->items[i], &list->items[i + 1],
            sizeof list->items[0] * static_cast<size_t>(list->count - i - 1));
    list->count--;
}

static bool put_escaped(char* out, size_t size, size_t* len, const char* s)
{
    for (; *s != '\0'; s++) {
        const char* rep = nullptr;
        switch (*s) {
        case '&':
            rep = "&amp;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        case '"':
            rep = "&quot;";
            break;
        case '\'':
            rep = "&#39;";
            break;
        default:
            break;
        }
        // Bytes without a replacement are copied singly, which leaves multi-byte characters
        // intact.
        if (rep != nullptr ? !puts_(out, size, len, rep)
                           : !put(out, size, len, s, 1))
            return false;
    }
    return true;
}

long sound_html_escape(const char* s, char* out, size_t size)
{
    size_t len = 0;
    if (size == 0)
        return -1;
    // An empty s never reaches put, so the null is written here.
    out[0] = '\0';
    return put_escaped(out, size, &len, s) ? static_cast<long>(len) : -1;
}

// Returns the length written, -1 when the template lacks a marker, or -2 when the page does not
// fit in out.
long sound_page_render(const char* tmpl, size_t n, const sound_list* list,
                       char* out, size_t size)
{
    const char* end = tmpl + n;
    const char* b = static_cast<const char*>(
        memmem(tmpl, n, sound_page_begin, sizeof sound_page_begin - 1));
    if (b == nullptr)
        return -1;
    const char* after_b = b + sizeof sound_page_begin - 1;
    // The search starts behind the opening marker, so an end marker before it is ignored.
    const char* e = static_cast<const char*>(
        memmem(after_b, static_cast<size_t>(end - after_b), sound_page_end,
               sizeof sound_page_end - 1));
    if (e == nullptr)
        return -1;
    size_t len = 0;
    // The opening marker is copied too, and what stood between the markers is dropped. A rendered
    // page can therefore serve as the template for the next one.
    if (size == 0 || !put(out, size, &len, tmpl, static_cast<size_t>(after_b - tmpl)) ||
        !puts_(out, size, &len, "\n"))
        return -2;
    for (int i = 0; i < list->count; i++) {
        const sound_entry* it = &list->items[i];
        char sel[2] = {it->selector, '\0'};
        char label[SOUND_FILE_MAX + 1];
        sound_label_of(it, label, sizeof label);
        // Selector '3' becomes a button named S3 with the value 3. Selectors are plain letters or
        // digits and need no escaping; the label can hold markup characters and does.
        if (!puts_(out, size, &len, "<li><button type=\"submit\" name=\"S") ||
            !puts_(out, size, &len, sel) || !puts_(out, size, &len, "\" value=\"") ||
            !puts_(out, size, &len, sel) || !puts_(out, size, &len, "\">") ||
            !put_escaped(out, size, &len, label) ||
            !puts_(out, size, &len, "</button></li>\n"))
            return -2;
    }
    if (!put(out, size, &len, e, static_cast<size_t>(end - e)))
        return -2;
    return static_cast<long>(len);
}
