#include "sound.h"

#include "wav.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

// Symlinks followed in one name at most, the kernel's own bound, and the
// directories below the sounds directory a name may go down.
#define WALK_LINKS 40
#define WALK_DEPTH 32

static int refuse(char* why, size_t size, int err)
{
    snprintf(why, size, "%s", err == EXDEV ? "outside" : strerror(err));
    return -1;
}

// Opens the regular file comp in the directory dir without following a
// symlink, and only if it is still the file st describes: the name may have
// been swapped since it was looked at. Returns the descriptor, -1 with errno
// set, or -2 when it changed.
static int reopen(int dir, const char* comp, const struct stat* st)
{
    int fd = openat(dir, comp,
                    O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return errno == ELOOP ? -2 : -1;
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_dev != st->st_dev ||
        now.st_ino != st->st_ino || !S_ISREG(now.st_mode)) {
        close(fd);
        return -2;
    }
    return fd;
}

// What openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS does, for where
// it is missing or filtered: the name is resolved one component at a time
// from descriptors held open, so nothing renamed or swapped meanwhile can
// lead out. ".." goes back to the descriptor it came from and never above
// the top; a symlink's text is read and resolved the same way, an absolute
// one refused.
static int walk_beneath(int dirfd, const char* name, char* why, size_t size)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s", name) >=
        static_cast<int>(sizeof path))
        return refuse(why, size, ENAMETOOLONG);
    int dirs[WALK_DEPTH + 1];
    dirs[0] = dirfd;
    int depth = 0;
    int links = 0;
    int err = 0;
    int fd = -1;
    size_t pos = 0;
    while (err == 0 && fd < 0) {
        while (path[pos] == '/')
            pos++;
        size_t start = pos;
        size_t len = strcspn(path + pos, "/");
        pos += len;
        if (len == 0) {
            err = EISDIR;
            break;
        }
        char comp[NAME_MAX + 1];
        if (len > NAME_MAX) {
            err = ENAMETOOLONG;
            break;
        }
        memcpy(comp, path + start, len);
        comp[len] = '\0';
        if (strcmp(comp, ".") == 0)
            continue;
        if (strcmp(comp, "..") == 0) {
            if (depth == 0)
                err = EXDEV;
            else
                close(dirs[depth--]);
            continue;
        }
        int at = openat(dirs[depth], comp, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (at < 0 || fstat(at, &st) != 0) {
            err = errno;
        } else if (S_ISLNK(st.st_mode)) {
            struct statfs fs;
            char target[PATH_MAX];
            ssize_t n = -1;
            if (++links > WALK_LINKS)
                err = ELOOP;
            else if (fstatfs(at, &fs) != 0)
                err = errno;
            else if (fs.f_type == PROC_SUPER_MAGIC)
                err = ELOOP;
            else if ((n = readlinkat(at, "", target, sizeof target)) < 0)
                err = errno;
            else if (static_cast<size_t>(n) == sizeof target)
                err = ENAMETOOLONG;
            else if (n == 0 || target[0] == '/')
                err = n == 0 ? ENOENT : EXDEV;
            // The link's text takes its place in what is left to resolve.
            char rest[PATH_MAX];
            if (err == 0 &&
                snprintf(rest, sizeof rest, "%.*s%s", static_cast<int>(n),
                         target, path + pos) >= static_cast<int>(sizeof rest))
                err = ENAMETOOLONG;
            if (err == 0) {
                memcpy(path, rest, strlen(rest) + 1);
                pos = 0;
            }
        } else if (S_ISDIR(st.st_mode)) {
            size_t next = pos + strspn(path + pos, "/");
            if (path[next] == '\0')
                err = EISDIR;
            else if (depth == WALK_DEPTH)
                err = ENAMETOOLONG;
            else {
                dirs[++depth] = at;
                at = -1;
            }
        } else if (path[pos] == '/') {
            err = ENOTDIR;
        } else if (!S_ISREG(st.st_mode)) {
            err = EISDIR;
        } else {
            fd = reopen(dirs[depth], comp, &st);
            if (fd == -1)
                err = errno;
            // Swapped meanwhile: the component is looked at again, as often
            // as a symlink may be followed.
            if (fd == -2) {
                fd = -1;
                pos = start;
                if (++links > WALK_LINKS)
                    err = ELOOP;
            }
        }
        if (at >= 0)
            close(at);
    }
    while (depth > 0)
        close(dirs[depth--]);
    if (err == EISDIR) {
        snprintf(why, size, "not a regular file");
        return -1;
    }
    return err != 0 ? refuse(why, size, err) : fd;
}

int sound_open_file(int dirfd, const char* name, char* why, size_t size)
{
    open_how how = {};
    // Non-blocking, so that a FIFO is refused rather than waited on.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd =
        static_cast<int>(syscall(SYS_openat2, dirfd, name, &how, sizeof how));
    // A kernel without openat2, or a filter that hides it (systemd's
    // RestrictSUIDSGID= cannot see its flags and so forbids it).
    if (fd < 0 && (errno == ENOSYS || errno == EPERM))
        return walk_beneath(dirfd, name, why, size);
    if (fd < 0)
        return refuse(why, size, errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(why, size, "not a regular file");
        close(fd);
        return -1;
    }
    return fd;
}

static unsigned le16(const unsigned char* p)
{
    return static_cast<unsigned>(p[0] | p[1] << 8);
}

static sample_kind kind_of(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return SAMPLE_U8;
    case SF_FORMAT_PCM_24:
        return SAMPLE_S24_3;
    case SF_FORMAT_PCM_32:
        return SAMPLE_S32;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return SAMPLE_FLOAT;
    default:
        return SAMPLE_S16;
    }
}

// A plain PCM wave file is read directly, without loading libsndfile; its
// samples come out as libsndfile gives them.
static bool open_direct(int fd, sound* s)
{
    wav_plain w;
    if (wav_read_plain(fd, &w, SOUND_MAX_CHANNELS, SOUND_MIN_RATE,
                       SOUND_MAX_RATE) != 0 ||
        lseek(fd, static_cast<off_t>(w.offset), SEEK_SET) != w.offset)
        return false;
    static const int subs[] = {SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16,
                               SF_FORMAT_PCM_24, SF_FORMAT_PCM_32};
    s->info.format =
        (w.extensible ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | subs[w.bits / 8 - 1];
    s->info.channels = w.channels;
    s->info.samplerate = w.rate;
    s->info.frames = w.bytes / (w.channels * (w.bits / 8));
    s->info.sections = 1;
    s->info.seekable = SF_TRUE;
    s->kind = kind_of(s->info.format);
    s->left = w.bytes;
    return true;
}

int sound_open_fd(libs* lib, int fd, sound* s, char* why, size_t size)
{
    memset(s, 0, sizeof *s);
    s->fd = fd;
    s->lib = lib;
    if (open_direct(fd, s))
        return 0;
    if (libs_need_sndfile(lib, why, size) != 0) {
        close(fd);
        s->fd = -1;
        return -1;
    }
    s->sf = lib->sf_open_fd(fd, SFM_READ, &s->info, SF_FALSE);
    if (s->sf == nullptr) {
        snprintf(why, size, "%s", lib->sf_strerror(nullptr));
        close(fd);
        s->fd = -1;
        return -1;
    }
    if (s->info.channels < 1 || s->info.channels > SOUND_MAX_CHANNELS) {
        snprintf(why, size, "%d channels, more than %d", s->info.channels,
                 SOUND_MAX_CHANNELS);
    } else if (s->info.samplerate < SOUND_MIN_RATE ||
               s->info.samplerate > SOUND_MAX_RATE) {
        snprintf(why, size, "a rate of %d Hz, not from %d to %d",
                 s->info.samplerate, SOUND_MIN_RATE, SOUND_MAX_RATE);
    } else {
        s->kind = kind_of(s->info.format);
        return 0;
    }
    sound_close(s);
    return -1;
}

// One sample of kind at p as libsndfile scales it: by the power of two of
// its width, so that full scale is 1.0.
static float sample_float(const unsigned char* p, sample_kind kind)
{
    switch (kind) {
    case SAMPLE_U8:
        return static_cast<float>(p[0] - 128) * (1.0f / 0x80);
    case SAMPLE_S16:
        return static_cast<float>(static_cast<int16_t>(le16(p))) *
               (1.0f / 0x8000);
    case SAMPLE_S24_3: {
        uint32_t v = static_cast<uint32_t>(p[0]) << 8 |
                     static_cast<uint32_t>(p[1]) << 16 |
                     static_cast<uint32_t>(p[2]) << 24;
        return static_cast<float>(static_cast<int32_t>(v)) *
               (1.0f / 0x80000000u);
    }
    default: {
        uint32_t v = static_cast<uint32_t>(le16(p)) |
                     static_cast<uint32_t>(le16(p + 2)) << 16;
        return static_cast<float>(static_cast<int32_t>(v)) *
               (1.0f / 0x80000000u);
    }
    }
}

// Reads the bytes of up to frames whole frames into raw. Returns the frames
// read; a read that fails or comes short ends the sound as failed.
static long read_bytes(sound* s, unsigned char* raw, long frames)
{
    size_t frame = sample_bytes(s->kind) * static_cast<size_t>(s->info.channels);
    size_t want = static_cast<size_t>(frames) * frame;
    if (static_cast<long long>(want) > s->left)
        want = static_cast<size_t>(s->left);
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(s->fd, raw + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    s->left -= static_cast<long long>(got);
    if (got < want) {
        s->failed = true;
        s->left = 0;
    }
    return static_cast<long>(got / frame);
}

// The bytes are read into buf itself and widened in place from the last
// sample down: no sample is wider than a float, so each is read before its
// place is written.
static long read_direct(sound* s, float* buf, long frames)
{
    size_t width = sample_bytes(s->kind);
    unsigned char* raw = reinterpret_cast<unsigned char*>(buf);
    long whole = read_bytes(s, raw, frames);
    for (size_t i = static_cast<size_t>(whole) *
                    static_cast<size_t>(s->info.channels);
         i-- > 0;) {
        float v = sample_float(raw + i * width, s->kind);
        buf[i] = v;
    }
    return whole;
}

bool sound_raw(const sound* s)
{
    // The device is asked for the file's own form in the machine's byte
    // order, which is the wave file's only where that is little-endian.
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__)
        return false;
    return s->sf == nullptr && s->fd >= 0 && s->kind != SAMPLE_FLOAT;
}

long sound_read_raw(sound* s, unsigned char* out, long frames)
{
    return s->fd >= 0 ? read_bytes(s, out, frames) : 0;
}

long sound_read(sound* s, float* buf, long frames)
{
    if (s->sf == nullptr)
        return s->fd >= 0 ? read_direct(s, buf, frames) : 0;
    sf_count_t n = s->lib->sf_readf_float(s->sf, buf, frames);
    return n > 0 ? static_cast<long>(n) : 0;
}

int sound_error(const sound* s, char* why, size_t size)
{
    if (s->sf != nullptr && s->lib->sf_error(s->sf) != SF_ERR_NO_ERROR) {
        snprintf(why, size, "%s", s->lib->sf_strerror(s->sf));
        return -1;
    }
    if (s->failed) {
        snprintf(why, size, "the file ended before its samples");
        return -1;
    }
    return 0;
}

void sound_close(sound* s)
{
    if (s->sf != nullptr)
        s->lib->sf_close(s->sf);
    if (s->fd >= 0)
        close(s->fd);
    s->sf = nullptr;
    s->fd = -1;
}

const char* sound_format_name(const sound* s)
{
    int sub = s->info.format & SF_FORMAT_SUBMASK;
    switch (s->info.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
        return "wav";
    case SF_FORMAT_FLAC:
        return "flac";
    case SF_FORMAT_OGG:
        return sub == SF_FORMAT_OPUS     ? "opus"
               : sub == SF_FORMAT_VORBIS ? "vorbis"
                                         : "ogg";
    case SF_FORMAT_MPEG:
        return sub == SF_FORMAT_MPEG_LAYER_III ? "mp3" : "mpeg";
    default:
        break;
    }
    SF_FORMAT_INFO info = {};
    info.format = s->info.format & SF_FORMAT_TYPEMASK;
    // Only a sound libsndfile opened has another format.
    if (s->lib->sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) ==
            0 &&
        info.extension != nullptr)
        return info.extension;
    return "other";
}

long long sound_total_ms(const sound* s)
{
    if (s->info.frames <= 0 || s->info.frames == SF_COUNT_MAX)
        return -1;
    return static_cast<long long>(s->info.frames) * 1000 / s->info.samplerate;
}

size_t sample_bytes(sample_kind kind)
{
    switch (kind) {
    case SAMPLE_U8:
        return 1;
    case SAMPLE_S16:
        return 2;
    case SAMPLE_S24_3:
        return 3;
    default:
        return 4;
    }
}

// Full-scale float to an integer of the given scale, rounded and clamped.
// Within the bounds, adding and taking away 1.5 * 2^52 rounds to the
// nearest integer, ties to even, as nearbyint() does: the daemon does
// without the maths library, which it would keep mapped while idle.
static int32_t to_int(float f, double scale)
{
    double v = static_cast<double>(f) * scale;
    if (v >= scale - 1)
        return static_cast<int32_t>(scale - 1);
    if (v <= -scale)
        return static_cast<int32_t>(-scale);
    return static_cast<int32_t>((v + 0x1.8p52) - 0x1.8p52);
}

void samples_convert(const float* in, size_t n, sample_kind kind,
                     unsigned char* out)
{
    for (size_t i = 0; i < n; i++) {
        // A float file may hold anything; what is no number is silence.
        float f = isnan(in[i]) ? 0.0f : in[i];
        switch (kind) {
        case SAMPLE_U8:
            out[i] = static_cast<unsigned char>(to_int(f, 128.0) + 128);
            break;
        case SAMPLE_S16: {
            int16_t v = static_cast<int16_t>(to_int(f, 32768.0));
            memcpy(out + 2 * i, &v, 2);
            break;
        }
        case SAMPLE_S24_3: {
            uint32_t v = static_cast<uint32_t>(to_int(f, 8388608.0));
            out[3 * i] = static_cast<unsigned char>(v);
            out[3 * i + 1] = static_cast<unsigned char>(v >> 8);
            out[3 * i + 2] = static_cast<unsigned char>(v >> 16);
            break;
        }
        case SAMPLE_S32: {
            int32_t v = to_int(f, 2147483648.0);
            memcpy(out + 4 * i, &v, 4);
            break;
        }
        case SAMPLE_FLOAT: {
            float v = f > 1.0f ? 1.0f : f < -1.0f ? -1.0f : f;
            memcpy(out + 4 * i, &v, 4);
            break;
        }
        }
    }
}

// e to the power of db / 20 times ln 10: the series for a twentieth of a
// power, at most 0.125 for the gains a setting may have, then squared back.
float gain_linear(double db)
{
    double x = db / 20.0 * 2.302585092994045684;
    int halvings = 0;
    while ((x > 0.125 || x < -0.125) && halvings < 64) {
        x /= 2.0;
        halvings++;
    }
    double term = 1.0;
    double sum = 1.0;
    for (int n = 1; n < 16; n++) {
        term *= x / n;
        sum += term;
    }
    while (halvings-- > 0)
        sum *= sum;
    return static_cast<float>(sum);
}

bool gain_unity(const gain_state* g)
{
    return g->now == 1.0f && g->target == 1.0f && g->limit == 1.0f;
}

void gain_apply(gain_state* g, float* buf, long frames, int channels)
{
    // Unity passes the samples through untouched, bit for bit.
    if (gain_unity(g))
        return;
    size_t n = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    float peak = 0.0f;
    // No maths library: a comparison passes over NaN as fmaxf() does.
    for (size_t i = 0; i < n; i++)
        peak = fabsf(buf[i]) > peak ? fabsf(buf[i]) : peak;
    // The limiter lets go slowly, about 5 dB a second at 20 ms a block, and
    // takes hold at once, before the block that would clip.
    float from_limit = g->limit;
    float limit = g->limit * 1.0116f > 1.0f ? 1.0f : g->limit * 1.0116f;
    float top = (g->now > g->target ? g->now : g->target) * peak;
    if (top * limit > 1.0f) {
        limit = 1.0f / top;
        from_limit = limit;
    }
    float step = 1.0f / static_cast<float>(frames);
    for (long f = 0; f < frames; f++) {
        float t = static_cast<float>(f) * step;
        float k = (g->now + (g->target - g->now) * t) *
                  (from_limit + (limit - from_limit) * t);
        for (int c = 0; c < channels; c++)
            buf[f * channels + c] *= k;
    }
    g->now = g->target;
    g->limit = limit;
}
