#ifndef QUILLHORN_PLAYD_LOG_H
#define QUILLHORN_PLAYD_LOG_H

#include <stddef.h>

// The run-time gain's range in dB.
#define PLAYD_GAIN_MIN -60.0
#define PLAYD_GAIN_MAX 12.0

// One line on standard error, written at once, so that lines from the daemon
// never interleave; longer lines are cut.
void playd_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats a message into err.
void playd_fail(char* err, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The bytes of s (n of them) escaped for a log line into buf.
const char* playd_escaped(const char* s, size_t n, char* buf, size_t size);

// A gain in dB within the range above; 0, or -1 for anything else.
int playd_parse_gain(const char* s, double* db);

#endif
