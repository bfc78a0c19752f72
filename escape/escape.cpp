/*
 * Turns outside bytes into printable ASCII in one pass, building the one, two or four output bytes
 * for an input byte first and writing them only once they are known to fit.
 */
#include "escape.h"

long escape_text(const char* in, size_t n, char* out, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    size_t k = 0;

    if (size == 0)
        return -1;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        char esc[4];
        size_t len = 2;
        esc[0] = '\\';
        if (c == '\\')
            esc[1] = '\\';
        else if (c == '\n')
            esc[1] = 'n';
        else if (c == '\r')
            esc[1] = 'r';
        else if (c == '\t')
            esc[1] = 't';
        else if (c < 0x20 || c > 0x7e) {
            esc[1] = 'x';
            esc[2] = hex[c >> 4];
            esc[3] = hex[c & 0xf];
            len = 4;
        } else {
            esc[0] = static_cast<char>(c);
            len = 1;
        }
        // More than len bytes must be free, which leaves the NUL its place. An escape is written
        // whole or not at all, so a cut text cannot end in half of one.
        if (size - k <= len) {
            out[k] = '\0';
            return -1;
        }
        for (size_t j = 0; j < len; j++)
            out[k++] = esc[j];
    }
    out[k] = '\0';
    return static_cast<long>(k);
}
