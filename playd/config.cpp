/*
 * Turns built-in defaults, a config file and command-line options into a playd_config, and opens
 * the sockets that it names. Each source is written as plain text into one settings struct through
 * set_value, a later source replacing an earlier one. Numbers, paths and the command are judged
 * only after that, in check, so a bad value that is overridden later does no harm. The bind
 * functions take their port and paths from the finished configuration, so playd_configure has to
 * succeed first. Failures leave a message in err and return -1 from configuring, -2 from binding.
 */
#include "playd.h"

#include "UDPSender.h"
#include "playd_log.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Raw settings as read, before they are checked and resolved.
struct settings {
    char sounds[PATH_MAX];
    // Has the size of its counterpart in playd_config because split_command copies that many bytes
    // from it; device is sized this way for the same reason.
    char command[sizeof(playd_config::command)];
    char socket[PATH_MAX];
    char control[PATH_MAX];
    char stop_port[16];
    char device[sizeof(playd_config::device)];
    char keep_open[16];
    char buffer[16];
    char gain[16];
    char gain_file[PATH_MAX];
};

// Where a setting lives inside settings, as a byte offset and a size, so that one loop can store
// any of them.
struct setting {
    const char* key;
    size_t offset;
    size_t size;
};

// Offset and size come from the same field, so the length limit follows when an array is resized.
#define SETTING(key, field)                                                    \
    {                                                                          \
        key, offsetof(settings, field), sizeof(settings::field)                \
    }

// A new setting needs a row here, a field in settings, a default in playd_configure and a test in
// check.
static const setting known[] = {
    SETTING("sounds", sounds),       SETTING("command", command),
    SETTING("socket", socket),       SETTING("control", control),
    SETTING("stop-port", stop_port), SETTING("device", device),
    SETTING("keep-open", keep_open), SETTING("buffer", buffer),
    SETTING("gain", gain),           SETTING("gain-file", gain_file),
};

// Refuses a value that does not fit with its NUL, rather than cutting it, and leaves dst as it
// was. A 16-byte field takes 15 characters; with 16, strnlen returns 16 and the copy is refused.
static int copy_value(char* dst, size_t size, const char* value)
{
    size_t n = strnlen(value, size);
    if (n == size)
        return -1;
    memcpy(dst, value, n + 1);
    return 0;
}

// Stores one setting by its name; the file and the options share the names.
static int set_value(settings* s, const char* key, const char* value,
                     const char* where, char* err, size_t errsize)
{
    for (const setting& k : known) {
        if (strcmp(key, k.key) != 0)
            continue;
        char* dst = reinterpret_cast<char*>(s) + k.offset;
        if (copy_value(dst, k.size, value) != 0) {
            playd_fail(err, errsize, "%s: the value of %s is too long", where,
                       key);
            return -1;
        }
        return 0;
    }
    playd_fail(err, errsize, "%s: unknown setting \"%s\"", where, key);
    return -1;
}

// Cuts the end in place and returns a pointer into s, which is why the caller's buffer must be
// writable and outlive the result.
static char* trim(char* s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    size_t n = strlen(s);
    // Removing '\r' lets files with CRLF line ends work; n > 0 stops the loop on a line of blanks
    // only.
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' ||
                     s[n - 1] == '\r'))
        s[--n] = '\0';
    return s;
}

// Lines "key = value"; blank lines and lines starting with "#" are skipped.
static int read_file(settings* s, const char* path, bool must_exist, char* err,
                     size_t errsize)
{
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        // A missing file is fine only at the default path; one named with --config must exist.
        if (errno == ENOENT && !must_exist)
            return 0;
        playd_fail(err, errsize, "%s: %s", path, strerror(errno));
        return -1;
    }
    char line[2048];
    char where[PATH_MAX + 32];
    int lineno = 0;
    int rc = 0;
    while (rc == 0 && fgets(line, sizeof line, f) != nullptr) {
        lineno++;
        snprintf(where, sizeof where, "%s:%d", path, lineno);
        size_t n = strlen(line);
        // A full buffer without a newline means the line goes on. Its rest would come back from
        // the next fgets as a line of its own, so reading stops here.
        if (n == sizeof line - 1 && line[n - 1] != '\n' && !feof(f)) {
            playd_fail(err, errsize, "%s: line too long", where);
            rc = -1;
            break;
        }
        char* t = trim(line);
        if (*t == '\0' || *t == '#')
            continue;
        // Only the first '=' separates, so "device = a=b" gives the value "a=b". A '#' after the
        // value is part of it.
        char* eq = strchr(t, '=');
        if (eq == nullptr) {
            playd_fail(err, errsize, "%s: expected \"key = value\"", where);
            rc = -1;
            break;
        }
        *eq = '\0';
        rc = set_value(s, trim(t), trim(eq + 1), where, err, errsize);
    }
    // fgets returns null both at the end and on a read error; without this test a half-read file
    // would pass as complete.
    if (rc == 0 && ferror(f)) {
        playd_fail(err, errsize, "%s: %s", path, strerror(errno));
        rc = -1;
    }
    fclose(f);
    return rc;
}

// Splits the command on blanks into cfg->argv. An empty command is none:
// the daemon then plays the sound itself.
static int split_command(playd_config* cfg, const char* command, char* err,
                         size_t errsize)
{
    // Copies the whole array, so command must point to a buffer at least as large as cfg->command.
    memcpy(cfg->command, command, sizeof cfg->command);
    cfg->words = 0;
    if (command[0] == '\0')
        return 0;
    char* p = cfg->command;
    while (*p != '\0') {
        // Blanks become NULs, which end the word before them. "/bin/play  -q" yields argv[0]
        // "/bin/play" and argv[1] "-q", both pointing into cfg->command. Quotes have no special
        // meaning.
        while (*p == ' ' || *p == '\t')
            *p++ = '\0';
        if (*p == '\0')
            break;
        // Tested before storing; the closing null pointer needs one more entry after
        // PLAYD_MAX_WORDS words.
        if (cfg->words == PLAYD_MAX_WORDS) {
            playd_fail(err, errsize, "command: more than %d words",
                       PLAYD_MAX_WORDS);
            return -1;
        }
        cfg->argv[cfg->words++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t')
            p++;
    }
    // A command of blanks only ends up here with no words and is refused, unlike an empty one.
    if (cfg->words == 0 || cfg->argv[0][0] != '/') {
        playd_fail(err, errsize,
                   "command: \"%s\" does not start with an absolute path",
                   command);
        return -1;
    }
    cfg->argv[cfg->words] = nullptr;
    return 0;
}

// The limit is the size of the destination field, which is tighter than or equal to what the
// message reports plus its NUL.
static int check_socket_path(char* dst, size_t size, const char* value,
                             const char* key, char* err, size_t errsize)
{
    if (value[0] != '/' || copy_value(dst, size, value) != 0) {
        playd_fail(err, errsize,
                   "%s: \"%s\" is not an absolute path of at most %zu bytes",
                   key, value, size - 1);
        return -1;
    }
    return 0;
}

// A whole decimal number from lo to hi.
static int parse_int(const char* s, long lo, long hi, long* out)
{
    char* end;
    errno = 0;
    long v = strtol(s, &end, 10);
    // strtol would accept leading blanks and a sign; the test of the first character refuses " 5",
    // "+5" and an empty string. errno, cleared above, reveals overflow.
    if ((s[0] < '0' || s[0] > '9') || *end != '\0' || errno != 0 || v < lo ||
        v > hi)
        return -1;
    *out = v;
    return 0;
}

static int parse_ms(const char* key, const char* s, long lo, long hi, int* out,
                    char* err, size_t errsize)
{
    long v;
    if (parse_int(s, lo, hi, &v) != 0) {
        playd_fail(err, errsize,
                   "%s: \"%s\" is not a number of milliseconds from %ld to %ld",
                   key, s, lo, hi);
        return -1;
    }
    *out = static_cast<int>(v);
    return 0;
}

int playd_parse_gain(const char* s, double* db)
{
    char* end;
    errno = 0;
    double v = strtod(s, &end);
    // strtod also reads "inf" and "nan". NaN is neither below the minimum nor above the maximum,
    // so only isfinite keeps it out.
    if (end == s || *end != '\0' || errno != 0 || !isfinite(v) ||
        v < PLAYD_GAIN_MIN || v > PLAYD_GAIN_MAX)
        return -1;
    *db = v;
    return 0;
}

// Stops at the first bad setting, so after -1 cfg may be partly filled and must not be used.
static int check(const settings* s, playd_config* cfg, char* err,
                 size_t errsize)
{
    if (s->sounds[0] != '/') {
        playd_fail(err, errsize, "sounds: \"%s\" is not an absolute path",
                   s->sounds);
        return -1;
    }
    struct stat st;
    // cfg->sounds gets the path with symbolic links resolved, while cfg->given below keeps it as
    // configured.
    if (realpath(s->sounds, cfg->sounds) == nullptr ||
        stat(cfg->sounds, &st) != 0) {
        playd_fail(err, errsize, "sounds: %s: %s", s->sounds, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        playd_fail(err, errsize, "sounds: %s is not a directory", s->sounds);
        return -1;
    }
    memcpy(cfg->given, s->sounds, sizeof cfg->given);
    size_t n = strlen(cfg->given);
    // "/srv/sounds//" becomes "/srv/sounds"; n > 1 keeps a plain "/" whole.
    while (n > 1 && cfg->given[n - 1] == '/')
        cfg->given[--n] = '\0';
    if (split_command(cfg, s->command, err, errsize) != 0)
        return -1;
    if (check_socket_path(cfg->socket, sizeof cfg->socket, s->socket, "socket",
                          err, errsize) != 0 ||
        check_socket_path(cfg->control, sizeof cfg->control, s->control,
                          "control", err, errsize) != 0)
        return -1;
    long v;
    // Port 0 is excluded because binding to it would make the system pick a port.
    if (parse_int(s->stop_port, 1, 65535, &v) != 0) {
        playd_fail(err, errsize,
                   "stop-port: \"%s\" is not a port from 1 to 65535",
                   s->stop_port);
        return -1;
    }
    cfg->stop_port = static_cast<int>(v);
    if (s->device[0] == '\0') {
        playd_fail(err, errsize, "device: empty");
        return -1;
    }
    memcpy(cfg->device, s->device, sizeof cfg->device);
    if (parse_ms("keep-open", s->keep_open, 0, 3600000, &cfg->keep_open_ms,
                 err, errsize) != 0 ||
        parse_ms("buffer", s->buffer, PLAYD_BUFFER_MIN, PLAYD_BUFFER_MAX,
                 &cfg->buffer_ms, err, errsize) != 0)
        return -1;
    if (playd_parse_gain(s->gain, &cfg->gain_db) != 0) {
        playd_fail(err, errsize,
                   "gain: \"%s\" is not a number of dB from %.1f to %.1f",
                   s->gain, PLAYD_GAIN_MIN, PLAYD_GAIN_MAX);
        return -1;
    }
    // Only the form of the path is checked here, not whether the file exists.
    if (s->gain_file[0] != '/') {
        playd_fail(err, errsize, "gain-file: \"%s\" is not an absolute path",
                   s->gain_file);
        return -1;
    }
    memcpy(cfg->gain_file, s->gain_file, sizeof cfg->gain_file);
    return 0;
}

int playd_configure(int argc, char* const argv[], playd_config* cfg, char* err,
                    size_t errsize)
{
    static const char config_opt[] = "--config=";
    static const char* const defaults[][2] = {
        {"sounds", QUILLHORN_SOUNDS_DIR},
        {"command", ""},
        {"socket", QUILLHORN_PLAYD_SOCKET},
        {"control", QUILLHORN_PLAYD_CONTROL},
        {"stop-port", "9515"},
        {"device", "default"},
        {"keep-open", "2000"},
        {"buffer", "80"},
        {"gain", "0"},
        {"gain-file", QUILLHORN_GAIN_FILE},
    };
    settings s;
    memset(&s, 0, sizeof s);
    memset(cfg, 0, sizeof *cfg);
    for (const auto& d : defaults)
        if (set_value(&s, d[0], d[1], "built-in", err, errsize) != 0)
            return -1;

    const char* config = QUILLHORN_PLAYD_CONFIG;
    bool given = false;
    // A separate first pass, because the file must be read before the other options are applied.
    // Options thus override the file even when they precede --config; the last --config counts.
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], config_opt, sizeof config_opt - 1) == 0) {
            config = argv[i] + sizeof config_opt - 1;
            given = true;
        }
    if (read_file(&s, config, given, err, errsize) != 0)
        return -1;

    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* eq = strchr(a, '=');
        if (strncmp(a, config_opt, sizeof config_opt - 1) == 0)
            continue;
        // The limit of 32 includes the two dashes, so at most 30 characters and a NUL go into key.
        // For "--stop-port=9600", eq - a is 11 and 9 characters are copied.
        if (strncmp(a, "--", 2) != 0 || eq == nullptr || eq - a > 32) {
            playd_fail(err, errsize, "unknown option \"%s\"", a);
            return -1;
        }
        char key[40];
        memcpy(key, a + 2, static_cast<size_t>(eq - a - 2));
        key[eq - a - 2] = '\0';
        if (set_value(&s, key, eq + 1, "option", err, errsize) != 0)
            return -1;
    }
    return check(&s, cfg, err, errsize);
}

// Binds a Unix socket at path with mode 0660. A socket left behind by a
// daemon that died goes; anything else at the path stays and the bind fails.
static int bind_unix(int type, const char* path, char* err, size_t errsize)
{
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        playd_fail(err, errsize, "%s: %s", path, strerror(errno));
        return -2;
    }
    sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    // The path and its NUL must fit in sun_path; the length is not tested at this point.
    memcpy(un.sun_path, path, strlen(path) + 1);
    struct stat st;
    // lstat looks at the path itself, so a symbolic link to a socket is not removed.
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path);
    // Only the owner and the group may send requests.
    mode_t old = umask(0117);
    // bind creates the socket file, and 0777 without 0117 gives 0660 from the start. The umask
    // belongs to the whole process, so it is restored at once.
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
    umask(old);
    if (rc != 0) {
        playd_fail(err, errsize, "%s: %s", path, strerror(errno));
        close(fd);
        return -2;
    }
    return fd;
}

// Both descriptors are handed over together or not at all: on failure the outputs are unchanged
// and the stop socket is closed.
int playd_bind(const playd_config* cfg, int* play_fd, int* stop_fd, char* err,
               size_t errsize)
{
    // The stop port first: when another daemon holds it, its play socket
    // stays untouched.
    int u = udp_bind_loopback(cfg->stop_port);
    if (u < 0) {
        playd_fail(err, errsize, "127.0.0.1 port %d: %s", cfg->stop_port,
                   strerror(errno));
        return -2;
    }
    int p = bind_unix(SOCK_DGRAM, cfg->socket, err, errsize);
    if (p < 0) {
        close(u);
        return -2;
    }
    *play_fd = p;
    *stop_fd = u;
    return 0;
}

int playd_bind_control(const char* path, char* err, size_t errsize)
{
    int fd = bind_unix(SOCK_SEQPACKET, path, err, errsize);
    if (fd >= 0 && listen(fd, 8) != 0) {
        // The message is built before close and unlink, which could change errno. The path goes
        // too, since the bind above created it.
        playd_fail(err, errsize, "%s: %s", path, strerror(errno));
        close(fd);
        unlink(path);
        return -2;
    }
    return fd;
}
