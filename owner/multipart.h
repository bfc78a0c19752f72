#ifndef QUILLHORN_MULTIPART_H
#define QUILLHORN_MULTIPART_H

#include <stddef.h>

// A multipart/form-data body read from a descriptor as it arrives, in a
// buffer of fixed size: no part is ever held whole.
struct multipart {
    int fd;
    long long left; // body bytes not read yet
    char delim[80]; // "\r\n--" and the boundary
    size_t delim_len;
    char buf[65536];
    size_t pos;
    size_t len;
    bool in_body; // between a part's headers and its end
    bool done;    // after the closing delimiter
};

struct multipart_part {
    char name[64];
    char filename[256];
    bool has_filename;
};

// The boundary of a Content-Type value; 0, or -1 when it has none that fits.
int multipart_init(multipart* m, int fd, long long length,
                   const char* content_type);
// Moves to the next part and reads its headers: 1 for a part, 0 after the
// last, -1 for a body that is not well formed.
int multipart_next(multipart* m, multipart_part* part);
// Reads up to size bytes of the current part's content: the count, 0 at the
// part's end, -1 for a body that ends early.
long multipart_read(multipart* m, char* out, size_t size);

#endif
