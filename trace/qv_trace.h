#ifndef QV_TRACE_H
#define QV_TRACE_H

#include <stddef.h>
#include <time.h>

// The clock and the date helpers must keep working after January 2038, also
// on 32-bit targets, where the build has to ask for a 64-bit time_t.
static_assert(sizeof(time_t) >= 8, "time_t is narrower than 64 bits");

class QV_TRACE_ADMIN;

// Writes the time text "hh:mm:ss.mmm" of the local time into buf from a
// single clock reading, so the milliseconds always belong to the seconds shown.
// Returns the length written, or -1 when the clock or the buffer fails.
int qv_time_text(char* buf, size_t size);

// The same text for a given moment.
int qv_format_time(const struct timespec* when, char* buf, size_t size);

class QV_TRACE {
public:
    QV_TRACE();
    explicit QV_TRACE(const char* fileName);
    QV_TRACE(const char* id, const char* host, int port);
    QV_TRACE(const char* id, int port);
    ~QV_TRACE();
    QV_TRACE(const QV_TRACE&) = delete;
    QV_TRACE& operator=(const QV_TRACE&) = delete;

    void initialize(const char* id, const char* fileName, const char* host,
                    int port);

    int trace(const char* msg);
    void trace(const char* msg, const char* str);
    void trace(const char* msg, int v);
    void trace(const char* msg, int a, int b);
    void trace(const char* msg, long v);
    void trace(const char* msg, float v);
    void trace(const char* msg, unsigned int v);
    void trace(const char* msg, unsigned long v);
    void tracex(const char* msg, long v);
    void trace(const char* msg, char c);
    void traceLF(const char* str);

    char* getId();
    char* getTime();
    void setEnabled(int flag);
    int getEnabled();
    QV_TRACE_ADMIN* getAdmin();
    void setFileName(const char* name);

    int create_socket(int domain, int type, int protocol);
    void close_socket();
    char* convert_binary_ip(char* addr);
    int UDP_send(const char* data, unsigned int len);
    int UDP_send(const char* data);

    void setLock();
    void unLock();
    void cleanup();

private:
    void traceJoined(const char* msg, const char* value);

    char* fileName;
    int fd;
    char* host;
    int port;
    int sock;
    int lineCount;
    int errorCount;
    char* id;
    int enabled;
};

// A registry that switches up to 16 channels on or off; it borrows the
// channels and never frees them.
class QV_TRACE_ADMIN {
public:
    QV_TRACE_ADMIN();

    void Register(QV_TRACE* trace);
    void allowAll(int flag);
    void allow(QV_TRACE* trace, int flag);
    int isAllowed(QV_TRACE* trace);
    int getCount() const
    {
        return count;
    }

private:
    enum { SLOTS = 32, LIMIT = 16 };

    QV_TRACE* traces[SLOTS];
    char* ids[SLOTS];
    int count;
};

#endif
