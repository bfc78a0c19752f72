#ifndef QUILLHORN_ESCAPE_H
#define QUILLHORN_ESCAPE_H

#include <stddef.h>

// The room escape_text needs for n bytes, its NUL included.
#define ESCAPE_SIZE(n) (4 * (n) + 1)

// Writes the n bytes at in to out as printable ASCII, so that no byte from
// outside reaches a terminal or a log as a control: "\\" for a backslash,
// "\n", "\r" and "\t", "\xHH" for every other byte below 0x20 or above 0x7e.
// Returns the length written, or -1 when out (size bytes) could not hold it;
// out is NUL-terminated either way.
long escape_text(const char* in, size_t n, char* out, size_t size);

#endif
