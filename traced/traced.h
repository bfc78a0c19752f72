#ifndef QUILLHORN_TRACED_H
#define QUILLHORN_TRACED_H

#include <stddef.h>

// Takes one trace line, escaped: n printable ASCII bytes and a NUL.
typedef int (*traced_emit)(const char* line, size_t n, void* ctx);

// Binds UDP port on 127.0.0.1. Returns the socket, or -2 with a message in
// err.
int traced_bind(int port, char* err, size_t errsize);

// Hands each datagram to emit as one line until the socket fails: the line
// feed that ends a trace line is dropped, every control byte escaped.
// Returns -2 when the socket failed, -1 when memory was short.
int traced_run(int fd, traced_emit emit, void* ctx);

#endif
