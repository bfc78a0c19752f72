/*
 * Stamps each message with the local time and the channel's identity and puts out the line, to a
 * log file or as a UDP datagram. initialize fixes the kind of channel: a file name opens a log,
 * without one a socket is made. The typed forms turn their value into text and go through
 * traceJoined to the one-argument trace, which checks the enabled flag and does the output. The
 * registry at the end switches channels by setting that flag from outside.
 */
#include "qv_trace.h"

#include "UDPSender.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { TIME_TEXT_SIZE = 16, VALUE_SCRATCH = 32 };

static char* copy_text(const char* s)
{
    size_t n = strlen(s) + 1;
    char* p = static_cast<char*>(malloc(n));
    if (p != nullptr)
        memcpy(p, s, n);
    return p;
}

// Fills the field from the right and pads with zeros: 45 in width 3 gives "045". Needs a
// non-negative v that fits the width, writes no terminator and returns the position after the
// field.
static char* put_digits(char* p, int v, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

int qv_format_time(const struct timespec* when, char* buf, size_t size)
{
    enum { TIME_TEXT_LEN = 12 };
    struct tm tm;

    if (localtime_r(&when->tv_sec, &tm) == nullptr)
        return -1;
    int ms = static_cast<int>(when->tv_nsec / 1000000);
    // Every line of every process is stamped, and printf costs about as much
    // as the rest of a line; the fields of a valid moment are rendered here.
    if (tm.tm_hour < 0 || tm.tm_hour > 99 || tm.tm_min < 0 || tm.tm_min > 99 ||
        tm.tm_sec < 0 || tm.tm_sec > 99 || ms < 0 || ms > 999) {
        int n = snprintf(buf, size, "%02d:%02d:%02d.%03d", tm.tm_hour,
                         tm.tm_min, tm.tm_sec, ms);
        return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
    }
    // 12 characters and the terminator need 13 bytes; put_digits does not check the buffer, so
    // this test has to come first.
    if (size <= TIME_TEXT_LEN)
        return -1;
    char* p = put_digits(buf, tm.tm_hour, 2);
    *p++ = ':';
    p = put_digits(p, tm.tm_min, 2);
    *p++ = ':';
    p = put_digits(p, tm.tm_sec, 2);
    *p++ = '.';
    p = put_digits(p, ms, 3);
    *p = '\0';
    return TIME_TEXT_LEN;
}

int qv_time_text(char* buf, size_t size)
{
    struct timespec now;

    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    return qv_format_time(&now, buf, size);
}

QV_TRACE::QV_TRACE()
{
    initialize(nullptr, "qv_trace.log", nullptr, -1);
}

QV_TRACE::QV_TRACE(const char* fileName_)
{
    // A null name must not be passed on, because initialize takes it as the request for a UDP
    // channel.
    initialize(nullptr, fileName_ != nullptr ? fileName_ : "qv_trace.log",
               nullptr, -1);
}

QV_TRACE::QV_TRACE(const char* id_, const char* host_, int port_)
{
    initialize(id_, nullptr, host_, port_);
}

QV_TRACE::QV_TRACE(const char* id_, int port_)
{
    const char* server = getenv("UDPSERVER");
    initialize(id_, nullptr,
               server != nullptr && server[0] != '\0' ? server : "localhost",
               port_);
}

// The pointers are overwritten without being freed, so the object must own nothing yet, as when a
// constructor calls this.
void QV_TRACE::initialize(const char* id_, const char* fileName_,
                          const char* host_, int port_)
{
    errorCount = 0;
    sock = -1;
    enabled = 1;
    lineCount = 0;
    setLock();

    id = copy_text(id_ != nullptr ? id_ : "");

    if (fileName_ != nullptr) {
        fileName = nullptr;
        // A log is neither a program nor everybody's to write.
        fd = open(fileName_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Stored even when open failed: a non-null fileName is what tells the destructor that this
        // is a file channel.
        setFileName(fileName_);
        host = nullptr;
        port = -1;
    } else {
        fileName = nullptr;
        fd = -1;
        port = port_;
        host = static_cast<char*>(malloc(UDP_HOST_MAX + 1));
        if (host != nullptr) {
            host[0] = '\0';
            // A name that does not fit is refused, not cut: the channel then
            // reports every line as unresolvable.
            if (host_ != nullptr && strlen(host_) <= UDP_HOST_MAX)
                memcpy(host, host_, strlen(host_) + 1);
        }
        sock = create_socket(AF_INET, SOCK_DGRAM, 0);
        if (sock < 0) {
            sock = -1;
            errorCount++;
        }
    }
    unLock();
}

QV_TRACE::~QV_TRACE()
{
    free(id);
    id = nullptr;
    if (fileName != nullptr) {
        if (fd >= 0)
            close(fd);
        free(fileName);
        fileName = nullptr;
    } else {
        close_socket();
        cleanup();
        free(host);
        host = nullptr;
    }
    lineCount = 0;
}

int QV_TRACE::trace(const char* msg)
{
    if (enabled == 0)
        return -1;
    setLock();

    int result = -1;
    const char* ident = id != nullptr ? id : "";
    if (msg == nullptr)
        msg = "";
    // The 16 covers the 12 time characters, two spaces, the newline and the terminator. With an
    // empty identity and the message "b" that is 17 bytes for a line of 16.
    size_t size = strlen(msg) + strlen(ident) + 16;
    char* stamp = getTime();
    char* line = static_cast<char*>(malloc(size));

    if (stamp != nullptr && line != nullptr) {
        // The line "time id message\n", put together piece by piece: printf
        // would cost as much as the rest of the line.
        size_t tl = strlen(stamp);
        size_t il = strlen(ident);
        size_t ml = strlen(msg);
        size_t n = tl + il + ml + 3;
        if (n < size) {
            char* p = line;
            memcpy(p, stamp, tl);
            p += tl;
            *p++ = ' ';
            memcpy(p, ident, il);
            p += il;
            *p++ = ' ';
            memcpy(p, msg, ml);
            p += ml;
            *p++ = '\n';
            *p = '\0';
            // fd is -1 on a UDP channel. In both branches the n bytes leave out the terminator,
            // and the result is what the write or send returned.
            if (fd >= 0) {
                lineCount++;
                ssize_t w = write(fd, line, n);
                result = static_cast<int>(w);
            } else {
                result = UDP_send(line, static_cast<unsigned int>(n));
            }
        }
    }
    free(line);
    free(stamp);
    unLock();
    return result;
}

void QV_TRACE::traceJoined(const char* msg, const char* value)
{
    size_t ml = strlen(msg);
    size_t vl = strlen(value);
    char* text = static_cast<char*>(malloc(ml + vl + 1));

    if (text == nullptr)
        return;
    memcpy(text, msg, ml);
    memcpy(text + ml, value, vl + 1);
    // trace checks the enabled flag, so a disabled channel still does the rendering and joining
    // before the text is dropped.
    trace(text);
    free(text);
}

// Renders a value with a literal format, so the compiler checks each one,
// and traces it after the message.
#define TRACE_VALUE(msg, ...)                                                  \
    do {                                                                       \
        char value_[VALUE_SCRATCH];                                            \
        if ((msg) == nullptr)                                                  \
            return;                                                            \
        snprintf(value_, sizeof value_, __VA_ARGS__);                          \
        traceJoined((msg), value_);                                            \
    } while (0)

void QV_TRACE::trace(const char* msg, const char* str)
{
    if (msg != nullptr && str != nullptr)
        traceJoined(msg, str);
}

void QV_TRACE::trace(const char* msg, int v)
{
    char value[VALUE_SCRATCH];

    if (msg == nullptr)
        return;
    // The form the request path uses most, so it does without printf.
    char* p = value + sizeof value;
    // Negating in unsigned arithmetic keeps INT_MIN defined: 0u - 2147483648u is 2147483648u.
    unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v)
                           : static_cast<unsigned int>(v);
    *--p = '\0';
    // Digits come out last first, so the text grows backwards from the end: -12 puts '2', '1',
    // then '-'. The body runs once even for 0, giving "0".
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0)
        *--p = '-';
    traceJoined(msg, p);
}

void QV_TRACE::trace(const char* msg, int a, int b)
{
    TRACE_VALUE(msg, "%d %d", a, b);
}

void QV_TRACE::trace(const char* msg, long v)
{
    TRACE_VALUE(msg, "%ld", v);
}

void QV_TRACE::trace(const char* msg, float v)
{
    char value[VALUE_SCRATCH];

    if (msg == nullptr)
        return;
    // Large values need more than the scratch holds; they are rendered in
    // full into a buffer of their own size rather than cut.
    int n = snprintf(value, sizeof value, "%f", static_cast<double>(v));
    if (n < 0)
        return;
    // n is the full length needed, even when the output was cut: 31 characters still fit with the
    // terminator, while 3.0e38f needs 46 and takes the buffer below.
    if (static_cast<size_t>(n) < sizeof value) {
        traceJoined(msg, value);
        return;
    }
    char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (big == nullptr)
        return;
    snprintf(big, static_cast<size_t>(n) + 1, "%f", static_cast<double>(v));
    traceJoined(msg, big);
    free(big);
}

void QV_TRACE::trace(const char* msg, unsigned int v)
{
    TRACE_VALUE(msg, "%u", v);
}

void QV_TRACE::trace(const char* msg, unsigned long v)
{
    TRACE_VALUE(msg, "%lu", v);
}

// Eight digits are the minimum, not the limit: 255 gives "000000ff", and 0x123456789 keeps all
// nine digits where long has 64 bits.
void QV_TRACE::tracex(const char* msg, long v)
{
    TRACE_VALUE(msg, "%08lx", static_cast<unsigned long>(v));
}

void QV_TRACE::trace(const char* msg, char c)
{
    char value[2] = {c, '\0'};

    if (msg != nullptr)
        traceJoined(msg, value);
}

void QV_TRACE::traceLF(const char* str)
{
    if (str != nullptr)
        traceJoined(str, "\n");
}

// Lends the channel's own string: callers must not free it, and it ends with the channel.
char* QV_TRACE::getId()
{
    return id;
}

char* QV_TRACE::getTime()
{
    char* t = static_cast<char*>(malloc(TIME_TEXT_SIZE));

    // An empty text lets trace go on without a time; null is left to mean that memory ran out. The
    // caller frees the result.
    if (t != nullptr && qv_time_text(t, TIME_TEXT_SIZE) < 0)
        t[0] = '\0';
    return t;
}

void QV_TRACE::setEnabled(int flag)
{
    enabled = flag;
}

int QV_TRACE::getEnabled()
{
    return enabled;
}

QV_TRACE_ADMIN* QV_TRACE::getAdmin()
{
    return nullptr;
}

// Changes the stored name only; fd stays on the file already open. name must not be the stored
// string itself, which is freed before the copy.
void QV_TRACE::setFileName(const char* name)
{
    free(fileName);
    fileName = name != nullptr ? copy_text(name) : nullptr;
}

int QV_TRACE::create_socket(int domain, int type, int protocol)
{
    int s = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (s < 0)
        return s;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return s;
}

void QV_TRACE::close_socket()
{
    if (sock != -1)
        close(sock);
}

char* QV_TRACE::convert_binary_ip(char* addr)
{
    // One buffer for all channels: the next call overwrites the text returned before.
    static char text[32];

    udp_render_ipv4(reinterpret_cast<const unsigned char*>(addr), text);
    return text;
}

int QV_TRACE::UDP_send(const char* data, unsigned int len)
{
    if (data == nullptr)
        return -1;
    return udp_send_datagram(sock, host, port, data, len);
}

int QV_TRACE::UDP_send(const char*)
{
    return 0;
}

void QV_TRACE::setLock() {}

void QV_TRACE::unLock() {}

void QV_TRACE::cleanup() {}

QV_TRACE_ADMIN::QV_TRACE_ADMIN() : traces(), ids(), count(0) {}

void QV_TRACE_ADMIN::Register(QV_TRACE* trace)
{
    // A null or a seventeenth channel is dropped without notice; getCount shows whether a channel
    // was taken. A channel registered twice takes two slots.
    if (trace == nullptr || count >= LIMIT)
        return;
    // Both pointers are borrowed, so a channel has to outlive any later allowAll.
    traces[count] = trace;
    ids[count] = trace->getId();
    count++;
}

void QV_TRACE_ADMIN::allowAll(int flag)
{
    for (int i = 0; i < count; i++)
        if (traces[i] != nullptr)
            traces[i]->setEnabled(flag);
}

void QV_TRACE_ADMIN::allow(QV_TRACE* trace, int flag)
{
    // Works on any channel, registered or not.
    if (trace != nullptr)
        trace->setEnabled(flag);
}

int QV_TRACE_ADMIN::isAllowed(QV_TRACE* trace)
{
    return trace == nullptr ? 0 : trace->getEnabled();
}
