#include "quillhorn.h"

#include "UDPSender.h"
#include "qh_spawn.h"
#include "qv_trace.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <new>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifndef QUILLHORN_DEFAULT_PLAYER
#define QUILLHORN_DEFAULT_PLAYER "/home/quorble/bin/odeum"
#endif
#ifndef QUILLHORN_DEFAULT_WAVE_FILE
#define QUILLHORN_DEFAULT_WAVE_FILE "/home/quorble/Wave/conte?.wav"
#endif

QV_TRACE* pTrace = nullptr;
char query_string[2048];
char doc_root[128] = "/usr/local/httpd/htdocs";
char wave_file[256] = QUILLHORN_DEFAULT_WAVE_FILE;
char exe_dir[24] = QUILLHORN_DEFAULT_PLAYER;

static UDPSender* pUS = nullptr;
static int pid;

static const char form_page_name[] = "VxMaskeB.htm";
static const char content_type[] = "Content-type: text/html\n";
static const char not_recognised[] = "Fehler: URL nicht erkannt, query_string=";
static const char alloc_failed[] = "Interner Speicherallokierungsfehler";
static const char cannot_send[] = "ERROR: cannot send back";
static const char foreign_page[] =
    "Fehler: Anfrage von fremder Seite abgelehnt";
static const char method_not_allowed[] = "Fehler: Methode nicht erlaubt";

// The largest body taken; a larger one is refused before anything is
// allocated, so that no request can make the handler grow with it.
enum { MAX_BODY = 65536 };

// A descriptor 0-2 that the server left closed would be taken by the first
// socket, and the body read or the page write would go to that socket.
static void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int nfd = open("/dev/null", O_RDWR);
        if (nfd >= 0 && nfd != fd)
            close(nfd);
    }
}

static void take_setting(const char* name, char* dest, size_t size)
{
    const char* v = getenv(name);
    if (v == nullptr)
        return;
    size_t n = strlen(v);
    if (v[0] != '/' || n >= size) {
        if (pTrace != nullptr)
            pTrace->trace("load_config() refused=", name);
        return;
    }
    memcpy(dest, v, n + 1);
}

void load_config()
{
    take_setting("QUILLHORN_PLAYER", exe_dir, sizeof exe_dir);
    take_setting("QUILLHORN_WAVE_FILE", wave_file, sizeof wave_file);
}

int get_env_vars()
{
    static const char* const names[] = {
        "REQUEST_METHOD", "HTTP_HOST",    "REMOTE_HOST",    "REMOTE_ADDR",
        "DOCUMENT_ROOT",  "CONTENT_TYPE", "CONTENT_LENGTH", "QUERY_STRING",
    };
    int count = 0;

    for (const char* name : names)
        if (getenv(name) != nullptr)
            count++;

    const char* root = getenv("DOCUMENT_ROOT");
    if (root != nullptr && root[0] != '\0') {
        // A root too long to hold is refused, not cut, and the built-in root
        // does not stand in for it either: the form page is then not sent.
        size_t n = strlen(root);
        if (n < sizeof doc_root)
            memcpy(doc_root, root, n + 1);
        else
            doc_root[0] = '\0';
    }

    query_string[0] = '\0';
    const char* qs = getenv("QUERY_STRING");
    if (qs != nullptr) {
        size_t n = strlen(qs);
        if (n < sizeof query_string)
            memcpy(query_string, qs, n + 1);
    }

    if (pTrace != nullptr)
        pTrace->trace("get_env_vars() ret=", count);
    return count;
}

enum { LENGTH_OK, LENGTH_OVERFLOW };

// Reads a length the way atoi does (leading blanks, an optional sign, digits
// up to the first non-digit), but reports overflow instead of leaving it
// undefined. An overflowing length is clamped to the end of the range it
// left, so that a huge one still counts as too large.
static int parse_length(const char* s, int* out)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            break;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX || v < INT_MIN) {
        *out = negative ? INT_MIN : INT_MAX;
        return LENGTH_OVERFLOW;
    }
    *out = static_cast<int>(v);
    return LENGTH_OK;
}

// Reads up to n bytes, stopping early only at the end of input or an error.
static size_t read_body(char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(0, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

char* get_query_params()
{
    char* body = nullptr;
    const char* cl = getenv("CONTENT_LENGTH");

    if (cl != nullptr) {
        int n = 0;
        bool fits = parse_length(cl, &n) == LENGTH_OK;
        if (pTrace != nullptr)
            pTrace->trace("get_query_params(): CONTENT_LENGTH=", fits ? n : -1);
        if (fits && n < 0)
            n = 0;
        if (n > MAX_BODY) {
            send_error_document(alloc_failed, "413 Payload Too Large");
            return nullptr;
        }
        if (fits)
            body = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (body == nullptr) {
            send_error_document(alloc_failed);
            return nullptr;
        }
        body[read_body(body, static_cast<size_t>(n))] = '\0';
        if (pTrace != nullptr)
            pTrace->trace("get_query_params(): parbuf=", body);
    } else {
        body = static_cast<char*>(malloc(1));
        if (body == nullptr) {
            send_error_document(alloc_failed);
            return nullptr;
        }
        body[0] = '\0';
    }
    if (pTrace != nullptr)
        pTrace->trace("get_query_params() parbuf=", body);
    return body;
}

void html_prologue(const char* title)
{
    fputs(content_type, stdout);
    fputs("\n<HTML>\n", stdout);
    if (title[0] != '\0')
        printf("<TITLE>%s</TITLE>\n", title);
    fputs("<BODY>\n", stdout);
    fflush(stdout);
}

void html_epilogue()
{
    fputs("</BODY>\n</HTML>\n", stdout);
}

// Writes text with the characters that HTML gives meaning to replaced by
// references, so text from the request shows as text.
static void put_escaped(const char* s)
{
    for (;;) {
        size_t run = strcspn(s, "&<>\"");
        fwrite(s, 1, run, stdout);
        s += run;
        switch (*s) {
        case '\0':
            return;
        case '&':
            fputs("&amp;", stdout);
            break;
        case '<':
            fputs("&lt;", stdout);
            break;
        case '>':
            fputs("&gt;", stdout);
            break;
        default:
            fputs("&quot;", stdout);
            break;
        }
        s++;
    }
}

int send_error_document(const char* msg, const char* status)
{
    printf("Status: %s\n", status);
    html_prologue("");
    fputs("<H3>", stdout);
    put_escaped(msg != nullptr ? msg : "");
    fputs("</H3><P>\n", stdout);
    html_epilogue();
    return 0;
}

// Opens the form page, or returns -1 when there is no regular file to send.
static int open_form_page()
{
    char path[256];
    size_t n = strlen(doc_root);

    if (n == 0)
        return -1;
    const char* sep = doc_root[n - 1] == '/' ? "" : "/";
    int len =
        snprintf(path, sizeof path, "%s%s%s", doc_root, sep, form_page_name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path)
        return -1;

    // Without O_NONBLOCK a named pipe in the page's place would block the
    // open until a writer came; reads of a regular file do not heed it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

int send_form_back()
{
    // Opened before anything is written, so that a failure can still be
    // answered with an error page of its own.
    int fd = open_form_page();
    if (fd < 0)
        return -1;

    fputs(content_type, stdout);
    fputs("\n", stdout);
    char buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        fwrite(buf, 1, static_cast<size_t>(r), stdout);
    }
    close(fd);
    fflush(stdout);
    return 0;
}

static bool is_selector(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}

int play_wave_file(const char* body)
{
    int result = 0;
    char selector = '0';

    if (body == nullptr)
        body = "";
    if (pTrace != nullptr)
        pTrace->trace("play_wave_file() parbuf=", body);

    if (strstr(body, "STOP") != nullptr) {
        if (pUS != nullptr)
            pUS->UDP_send("STOP");
        result = 1000;
    } else {
        // Only a letter or a digit may stand in the file name, so the body
        // can never shorten or redirect the path.
        const char* s = strchr(body, 'S');
        if (s != nullptr && is_selector(s[1]))
            selector = s[1];

        char path[sizeof wave_file];
        memcpy(path, wave_file, sizeof path);
        path[sizeof path - 1] = '\0';
        char* mark = strchr(path, '?');
        if (mark != nullptr)
            *mark = selector;

        char cmd[sizeof exe_dir + 1 + sizeof path];
        snprintf(cmd, sizeof cmd, "%s %s", exe_dir, path);
        if (pTrace != nullptr)
            pTrace->trace("play_wave_file() cmd=", cmd);

        char* argv[] = {exe_dir, path, nullptr};
        result = spawn_detached(exe_dir, argv);
    }

    if (pTrace != nullptr)
        pTrace->trace("play_wave_file() ret=", result);
    return result;
}

int send_not_recognised()
{
    // A query string too long for the message is shortened here, before
    // escaping, so no character reference is cut in half.
    char msg[512];
    size_t keep = strnlen(query_string, sizeof msg - sizeof not_recognised);
    memcpy(msg, not_recognised, sizeof not_recognised - 1);
    memcpy(msg + sizeof not_recognised - 1, query_string, keep);
    msg[sizeof not_recognised - 1 + keep] = '\0';
    return send_error_document(msg, "400 Bad Request");
}

// Header values and host names compare without regard to ASCII case.
static char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

static bool iequal(const char* a, size_t alen, const char* b, size_t blen)
{
    if (alen != blen)
        return false;
    for (size_t i = 0; i < alen; i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

static bool all_of(const char* s, size_t n, const char* set)
{
    return n > 0 && strspn(s, set) >= n;
}

// Splits "host[:port]" into its host and port parts; a bracketed IPv6
// literal keeps its brackets. False when the form is not that.
static bool split_authority(const char* a, size_t n, size_t* hostlen,
                            const char** port, size_t* portlen)
{
    size_t h;
    if (n > 0 && a[0] == '[') {
        const char* close = static_cast<const char*>(memchr(a, ']', n));
        if (close == nullptr)
            return false;
        h = static_cast<size_t>(close - a) + 1;
    } else {
        const char* colon = static_cast<const char*>(memchr(a, ':', n));
        h = colon != nullptr ? static_cast<size_t>(colon - a) : n;
    }
    if (h == 0)
        return false;
    *hostlen = h;
    *port = a + h;
    *portlen = 0;
    if (h == n)
        return true;
    if (a[h] != ':' || n - h - 1 > 5 ||
        !all_of(a + h + 1, n - h - 1, "0123456789"))
        return false;
    *port = a + h + 1;
    *portlen = n - h - 1;
    return true;
}

// Four numbers 0-255 of one to three digits, separated by dots.
static bool is_ipv4_literal(const char* s, size_t n)
{
    size_t i = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && (i >= n || s[i++] != '.'))
            return false;
        size_t digits = 0;
        int v = 0;
        for (; i < n && digits < 3 && s[i] >= '0' && s[i] <= '9'; digits++)
            v = v * 10 + (s[i++] - '0');
        if (digits == 0 || v > 255)
            return false;
    }
    return i == n;
}

// An IPv6 address as inet_pton reads it. One that maps an IPv4 address is
// judged as that address written plainly: a well-formed IPv4 part is taken,
// since no foreign page can point an address literal at another host.
static bool is_ipv6_literal(const char* s, size_t n)
{
    char text[INET6_ADDRSTRLEN];
    struct in6_addr a;
    if (n >= sizeof text)
        return false;
    memcpy(text, s, n);
    text[n] = '\0';
    return inet_pton(AF_INET6, text, &a) == 1;
}

static bool ends_with(const char* s, size_t n, const char* suffix)
{
    size_t k = strlen(suffix);
    return n > k && iequal(s + n - k, k, suffix, k);
}

// Whether a name is one of the blank- or comma-separated names in list.
static bool listed(const char* name, size_t n, const char* list)
{
    static const char separators[] = " \t,";
    if (list == nullptr)
        return false;
    for (const char* p = list;;) {
        p += strspn(p, separators);
        if (*p == '\0')
            return false;
        size_t len = strcspn(p, separators);
        size_t k = len > 0 && p[len - 1] == '.' ? len - 1 : len;
        if (iequal(p, k, name, n))
            return true;
        p += len;
    }
}

bool is_local_host(const char* host, const char* allowed)
{
    size_t hostlen, portlen;
    const char* port;
    if (!split_authority(host, strlen(host), &hostlen, &port, &portlen))
        return false;
    if (host[0] == '[')
        return is_ipv6_literal(host + 1, hostlen - 2);
    // An absolute name ends in a dot and means the same host.
    size_t n = hostlen;
    if (host[n - 1] == '.')
        n--;
    static const char name_chars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.";
    if (!all_of(host, n, name_chars))
        return false;
    if (is_ipv4_literal(host, n) || listed(host, n, allowed))
        return true;
    // A name that DNS of the internet can give out is refused, since an
    // address behind it can change to the box's at the page's will.
    return memchr(host, '.', n) == nullptr || ends_with(host, n, ".local") ||
           ends_with(host, n, ".lan") || ends_with(host, n, ".home.arpa") ||
           ends_with(host, n, ".internal");
}

// Whether an origin "scheme://host[:port]" names the scheme of the request
// and the host and port that the Host header names; a missing port is the
// scheme's default one.
static bool origin_matches_host(const char* origin, const char* host,
                                bool https)
{
    const char* sep = strstr(origin, "://");
    if (sep == nullptr || host == nullptr)
        return false;
    const char* scheme = https ? "https" : "http";
    const char* def = https ? "443" : "80";
    if (!iequal(origin, static_cast<size_t>(sep - origin), scheme,
                strlen(scheme)))
        return false;
    const char* oa = sep + 3;
    size_t ohl, opl, hhl, hpl;
    const char *op, *hp;
    if (!split_authority(oa, strlen(oa), &ohl, &op, &opl) ||
        !split_authority(host, strlen(host), &hhl, &hp, &hpl))
        return false;
    if (opl == 0) {
        op = def;
        opl = strlen(def);
    }
    if (hpl == 0) {
        hp = def;
        hpl = strlen(def);
    }
    return iequal(oa, ohl, host, hhl) && opl == hpl && memcmp(op, hp, opl) == 0;
}

// The most foreign of the comma-separated values of Sec-Fetch-Site: a
// server joins a repeated header into one such list.
static const char* fetch_site_reason(const char* value)
{
    const char* reason = nullptr;
    for (const char* p = value;;) {
        p += strspn(p, " \t,");
        if (*p == '\0')
            return reason;
        size_t len = strcspn(p, ",");
        size_t k = len;
        while (k > 0 && (p[k - 1] == ' ' || p[k - 1] == '\t'))
            k--;
        if (iequal(p, k, "cross-site", 10))
            return "cross-site";
        if (iequal(p, k, "same-site", 9))
            reason = "same-site";
        p += len;
    }
}

// The CGI variable HTTPS is "on" (or another value but "off") when the
// request came over TLS.
static bool is_https(const char* value)
{
    return value != nullptr && value[0] != '\0' &&
           !iequal(value, strlen(value), "off", 3);
}

const char* foreign_request_reason(const char* fetch_site, const char* origin,
                                   const char* host, const char* https,
                                   const char* allowed)
{
    if (fetch_site != nullptr) {
        const char* reason = fetch_site_reason(fetch_site);
        if (reason != nullptr)
            return reason;
    }
    if (origin != nullptr) {
        if (strcmp(origin, "null") == 0)
            return "null-origin";
        if (!origin_matches_host(origin, host, is_https(https)))
            return "other-origin";
    }
    if (host != nullptr && !is_local_host(host, allowed))
        return "foreign-host";
    return nullptr;
}

// Refuses a request that a browser marks as coming from another site's
// page. A client that sends none of the headers is left to the server's
// address restriction.
static bool refuse_foreign_request()
{
    const char* reason = foreign_request_reason(
        getenv("HTTP_SEC_FETCH_SITE"), getenv("HTTP_ORIGIN"),
        getenv("HTTP_HOST"), getenv("HTTPS"),
        getenv("QUILLHORN_ALLOWED_HOSTS"));
    if (reason == nullptr)
        return false;
    if (pTrace != nullptr)
        pTrace->trace("refused=", reason);
    send_error_document(foreign_page, "403 Forbidden");
    return true;
}

static void send_page()
{
    if (send_form_back() < 0)
        send_error_document(cannot_send);
}

// Only a POST plays or stops: any page can make a browser send a GET, by an
// image, a frame or a link, and a GET carries no Origin. A GET or HEAD, such
// as a bookmark or a reload of the address a press leaves behind, gets the
// form page without a sound; other methods are not allowed. Servers always
// set REQUEST_METHOD; a run without one shows the page.
static bool refuse_other_method()
{
    const char* method = getenv("REQUEST_METHOD");
    if (method != nullptr && strcmp(method, "POST") == 0)
        return false;
    if (pTrace != nullptr)
        pTrace->trace("refused=", "method");
    if (method == nullptr || strcmp(method, "GET") == 0 ||
        strcmp(method, "HEAD") == 0) {
        send_page();
    } else {
        fputs("Allow: GET, HEAD, POST\n", stdout);
        send_error_document(method_not_allowed, "405 Method Not Allowed");
    }
    return true;
}

// The sound side writes nothing to the response. SIGTERM is ignored first:
// a server may send it once the response is complete, which would otherwise
// cut off a stop or a player start. Putting /dev/null over descriptor 1
// releases the response and keeps number 1 taken.
static void run_sound_side(const char* body)
{
    signal(SIGTERM, SIG_IGN);
    fflush(stdout);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        close(null_fd);
    } else {
        close(1);
    }
    play_wave_file(body);
}

// One side sends the page back, the other plays or stops.
static void fork_and_play(const char* body)
{
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
        send_page();
    } else {
        // Without a second process the user still gets the page before the
        // sound side runs.
        if (pid < 0)
            send_page();
        run_sound_side(body);
    }
}

// The objects live in malloc'd memory so that the program needs none of the
// C++ runtime's allocation and exception support.
template <class T, class... Args> static T* make(Args... args)
{
    void* mem = malloc(sizeof(T));
    return mem != nullptr ? new (mem) T(args...) : nullptr;
}

template <class T> static void destroy(T* obj)
{
    if (obj != nullptr) {
        obj->~T();
        free(obj);
    }
}

int quillhorn_main()
{
    open_standard_descriptors();
    // A client that goes away must not kill the process mid-page: the sound
    // side still has to play or stop. Writes then simply fail.
    signal(SIGPIPE, SIG_IGN);

    pTrace = make<QV_TRACE>("quillhorn", "localhost", 9514);
    pUS = make<UDPSender>("localhost", 9515);
    load_config();

    get_env_vars();
    char* body = get_query_params();

    if (body != nullptr) {
        if (pTrace != nullptr)
            pTrace->trace("parbuf=", body);
        if (strcmp(query_string, "play") != 0) {
            send_not_recognised();
        } else {
            if (pTrace != nullptr)
                pTrace->trace("query_string=", query_string);
            if (!refuse_other_method() && !refuse_foreign_request())
                fork_and_play(body);
        }
        free(body);
    }

    destroy(pUS);
    pUS = nullptr;
    // The response is complete. Closing it here lets the server answer at
    // once instead of after the kernel has torn the process down.
    fflush(stdout);
    close(1);
    return 0;
}

int format_german_date(time_t t, char* buf, size_t size)
{
    struct tm tm;

    if (localtime_r(&t, &tm) == nullptr)
        return -1;
    int n = snprintf(buf, size, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1,
                     tm.tm_year + 1900);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

char* get_german_date()
{
    static char buf[64];

    if (format_german_date(time(nullptr), buf, sizeof buf) < 0)
        buf[0] = '\0';
    return buf;
}

char* make_german_date(char* src)
{
    static char buf[20];

    buf[0] = '\0';
    // The converter reads eight characters; a shorter text gives an empty
    // result instead of a read past its end.
    if (src == nullptr || strnlen(src, 8) < 8)
        return buf;
    buf[0] = src[6];
    buf[1] = src[7];
    buf[2] = '.';
    buf[3] = src[4];
    buf[4] = src[5];
    buf[5] = '.';
    memcpy(buf + 6, src, 4);
    buf[10] = '\0';
    return buf;
}

char* get_time()
{
    static char buf[128];

    if (qv_time_text(buf, sizeof buf) < 0)
        buf[0] = '\0';
    return buf;
}

void no_lf(char* buf)
{
    if (buf == nullptr)
        return;
    for (; *buf != '\0'; buf++)
        if (*buf == '\n')
            *buf = ' ';
}
