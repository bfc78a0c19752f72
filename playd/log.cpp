/*
 * Formats messages into fixed buffers, cutting what does not fit, and sends each log line to
 * standard error in a single write.
 */
#include "playd_log.h"

#include "escape.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

void playd_log(const char* fmt, ...)
{
    char line[ESCAPE_SIZE(PATH_MAX) + 256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // Formatting was given one byte less than the buffer, so the newline can replace the
    // terminator and even a cut line ends with it.
    if (static_cast<size_t>(n) > sizeof line - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    ssize_t rc = write(STDERR_FILENO, line, static_cast<size_t>(n));
    (void)rc;
}

void playd_fail(char* err, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, size, fmt, ap);
    va_end(ap);
}

const char* playd_escaped(const char* s, size_t n, char* buf, size_t size)
{
    escape_text(s, n, buf, size);
    return buf;
}
