/*
 * Takes a multipart/form-data body apart through one sliding window, so the size of a part does
 * not matter. After multipart_init has succeeded, multipart_next opens a part and multipart_read
 * drains it, in turns. Both work on the same window (pos to len) and call fill when a delimiter or
 * line may be cut off at its end; in_body and done tell each where the other stopped.
 */
#include "multipart.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

int multipart_init(multipart* m, int fd, long long length, const char* content_type)
{
    m->fd = fd;
    m->left = length;
    m->pos = m->len = 0;
    m->in_body = false;
    m->done = false;
    if (content_type == nullptr ||
        strncasecmp(content_type, "multipart/form-data", 19) != 0)
        return -1;
    const char* b = strcasestr(content_type, "boundary=");
    if (b == nullptr)
        return -1;
    b += 9;
    size_t n;
    if (*b == '"') {
        b++;
        const char* q = strchr(b, '"');
        if (q == nullptr)
            return -1;
        n = static_cast<size_t>(q - b);
    } else {
        n = strcspn(b, "; \t");
    }
    // With the four bytes in front, 70 make 74 of the 80 in delim. No NUL is stored; delim_len is
    // the length.
    if (n == 0 || n > 70)
        return -1;
    memcpy(m->delim, "\r\n--", 4);
    memcpy(m->delim + 4, b, n);
    m->delim_len = n + 4;
    // The first delimiter follows no line break: one is put before the body,
    // so that every delimiter looks alike.
    memcpy(m->buf, "\r\n", 2);
    m->len = 2;
    return 0;
}

// Reads more of the body into the buffer; false when none is left or the
// buffer is full.
static bool fill(multipart* m)
{
    // Moves the unread bytes to the front to make room. Pointers into buf taken before a call of
    // this are stale afterwards.
    if (m->pos > 0) {
        memmove(m->buf, m->buf + m->pos, m->len - m->pos);
        m->len -= m->pos;
        m->pos = 0;
    }
    if (m->left <= 0 || m->len == sizeof m->buf)
        return false;
    size_t want = sizeof m->buf - m->len;
    if (static_cast<long long>(want) > m->left)
        want = static_cast<size_t>(m->left);
    for (;;) {
        ssize_t r = read(m->fd, m->buf + m->len, want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // End of input and a read error both count as nothing left, so later calls do not read
            // again.
            m->left = 0;
            return false;
        }
        m->len += static_cast<size_t>(r);
        m->left -= r;
        return true;
    }
}

// Ensures n bytes after pos are in the buffer, when the body has them.
static bool have(multipart* m, size_t n)
{
    while (m->len - m->pos < n)
        if (!fill(m))
            return false;
    return true;
}

static const char* find_delim(const multipart* m)
{
    return static_cast<const char*>(
        memmem(m->buf + m->pos, m->len - m->pos, m->delim, m->delim_len));
}

long multipart_read(multipart* m, char* out, size_t size)
{
    if (!m->in_body)
        return 0;
    for (;;) {
        const char* d = find_delim(m);
        size_t avail;
        if (d != nullptr) {
            avail = static_cast<size_t>(d - (m->buf + m->pos));
            // The delimiter is next: it stays in the window, for multipart_next to check and step
            // over.
            if (avail == 0) {
                m->in_body = false;
                return 0;
            }
        } else {
            // The tail may be the start of a delimiter: it waits for more.
            size_t n = m->len - m->pos;
            // With a delimiter of 10 bytes and 25 in the window, 16 are handed out and the last 9
            // stay, as they could be its first 9.
            avail = n >= m->delim_len ? n - (m->delim_len - 1) : 0;
            if (avail == 0) {
                if (!fill(m))
                    return -1;
                continue;
            }
        }
        if (avail > size)
            avail = size;
        memcpy(out, m->buf + m->pos, avail);
        m->pos += avail;
        return static_cast<long>(avail);
    }
}

// The value of a parameter (name="value") of a Content-Disposition header,
// unquoted; false when it is missing or does not fit.
static bool param(const char* header, const char* key, char* out, size_t size)
{
    size_t klen = strlen(key);
    for (const char* p = header; (p = strcasestr(p, key)) != nullptr; p += klen) {
        // The key must stand at the start or after a blank or semicolon, otherwise "name" would be
        // found inside "filename".
        if (p != header && p[-1] != ' ' && p[-1] != ';' && p[-1] != '\t')
            continue;
        if (p[klen] != '=')
            continue;
        const char* v = p + klen + 1;
        size_t n;
        if (*v == '"') {
            v++;
            const char* q = strchr(v, '"');
            if (q == nullptr)
                return false;
            n = static_cast<size_t>(q - v);
        } else {
            n = strcspn(v, "; \t");
        }
        if (n >= size)
            return false;
        memcpy(out, v, n);
        out[n] = '\0';
        return true;
    }
    return false;
}

int multipart_next(multipart* m, multipart_part* part)
{
    if (m->done)
        return 0;
    // The rest of the current part is skipped.
    char skip[4096];
    for (;;) {
        // Gives 0 at once before the first part and after a part that was read to its end.
        long r = multipart_read(m, skip, sizeof skip);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
    }
    // Two bytes more than the delimiter, to tell the closing "--" from a line break. This may move
    // the window, so the delimiter is looked up after it.
    if (!have(m, m->delim_len + 2))
        return -1;
    const char* d = find_delim(m);
    // Before the first part this refuses a body that has text ahead of its first delimiter.
    if (d != m->buf + m->pos)
        return -1;
    m->pos += m->delim_len;
    if (memcmp(m->buf + m->pos, "--", 2) == 0) {
        m->done = true;
        return 0;
    }
    // Blanks may follow a delimiter before its line break.
    while (have(m, 1) && (m->buf[m->pos] == ' ' || m->buf[m->pos] == '\t'))
        m->pos++;
    if (!have(m, 2) || memcmp(m->buf + m->pos, "\r\n", 2) != 0)
        return -1;
    m->pos += 2;

    part->name[0] = part->filename[0] = '\0';
    part->has_filename = false;
    // The empty line that ends the headers must be among the first 32 lines.
    for (int lines = 0; lines < 32; lines++) {
        const char* eol = nullptr;
        while ((eol = static_cast<const char*>(
                    memmem(m->buf + m->pos, m->len - m->pos, "\r\n", 2))) == nullptr)
            if (!fill(m))
                return -1;
        size_t n = static_cast<size_t>(eol - (m->buf + m->pos));
        if (n == 0) {
            m->pos += 2;
            m->in_body = true;
            return 1;
        }
        char line[1024];
        if (n >= sizeof line)
            return -1;
        memcpy(line, m->buf + m->pos, n);
        line[n] = '\0';
        m->pos += n + 2;
        if (strncasecmp(line, "Content-Disposition:", 20) == 0) {
            param(line + 20, "name", part->name, sizeof part->name);
            // An empty filename still counts as one; upload tells the two cases apart.
            part->has_filename =
                param(line + 20, "filename", part->filename, sizeof part->filename);
        }
    }
    return -1;
}
