/*
 * Decides whether a file is a RIFF/WAVE file simple enough for its samples to be read without
 * libsndfile. wav_read_plain loads the head of the file, then steps from chunk to chunk up to the
 * file's end, while read_fmt vets the format and the data chunk gives the samples' place and size.
 * Anything unusual ends in -1, upon which open_direct in sound.cpp leaves the file to libsndfile,
 * so strictness here costs only speed.
 */
#include "wav.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Chunks looked at before the header counts as odd.
#define WAV_CHUNKS 64

static const unsigned char pcm_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x10, 0x00, 0x80, 0x00, 0x00, 0xaa,
                                           0x00, 0x38, 0x9b, 0x71};

static unsigned le16(const unsigned char* p)
{
    return static_cast<unsigned>(p[0] | p[1] << 8);
}

static uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2))
                                                << 16;
}

// The chunks before the samples nearly always lie within the file's first
// bytes, which one read takes; a chunk beyond them is read where it is.
struct wav_head {
    unsigned char buf[512];
    size_t len;
};

static bool read_at(int fd, const wav_head* hd, unsigned char* buf, size_t n,
                    long long at)
{
    // Only a range wholly within the loaded head is copied from memory; one that crosses its end
    // is read from the file in full.
    if (at >= 0 && static_cast<unsigned long long>(at) + n <= hd->len) {
        memcpy(buf, hd->buf + at, n);
        return true;
    }
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got,
                          static_cast<off_t>(at) + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file: a range that cannot be filled is a failure, never a short
        // result.
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// A chunk's name is four printable characters; anything else means the
// walk has lost its way.
static bool chunk_name(const unsigned char* id)
{
    for (int i = 0; i < 4; i++)
        if (id[i] < 0x20 || id[i] > 0x7e)
            return false;
    return true;
}

static int read_fmt(int fd, const wav_head* hd, long long at, uint32_t len,
                    wav_plain* w, int max_channels, int min_rate, int max_rate)
{
    unsigned char f[40];
    // The length is checked before the read because it is also the number of bytes written into f.
    // Bytes past 16 are filled only for the longer forms, so they are looked at only once len
    // allows it.
    if ((len != 16 && len != 18 && len != 40) || !read_at(fd, hd, f, len, at))
        return -1;
    unsigned tag = le16(f);
    unsigned channels = le16(f + 2);
    uint32_t rate = le32(f + 4);
    uint32_t byte_rate = le32(f + 8);
    unsigned align = le16(f + 12);
    unsigned bits = le16(f + 14);
    unsigned extra = len >= 18 ? le16(f + 16) : 0;
    if (tag == 1) {
        if (extra != 0)
            return -1;
        w->extensible = false;
    } else if (tag == 0xfffe) {
        // The 22 extra bytes complete the 40 (18 + 22). The valid bits must equal the container's,
        // so 24-bit samples in 32-bit containers are refused.
        if (len != 40 || extra != 22 || le16(f + 18) != bits ||
            memcmp(f + 24, pcm_guid, sizeof pcm_guid) != 0)
            return -1;
        w->extensible = true;
    } else {
        return -1;
    }
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return -1;
    if (channels < 1 || channels > static_cast<unsigned>(max_channels) ||
        rate < static_cast<uint32_t>(min_rate) ||
        rate > static_cast<uint32_t>(max_rate))
        return -1;
    // Stereo at 16 bits and 44100 Hz needs an align of 2 * 16 / 8 = 4 and a byte rate of 176400.
    if (align != channels * bits / 8 || byte_rate != rate * align)
        return -1;
    w->channels = static_cast<int>(channels);
    w->rate = static_cast<int>(rate);
    w->bits = static_cast<int>(bits);
    return 0;
}

int wav_read_plain(int fd, wav_plain* w, int max_channels, int min_rate,
                   int max_rate)
{
    memset(w, 0, sizeof *w);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 12)
        return -1;
    wav_head hd;
    // With a length of 0 the first read_at goes to the file; once it is set below, later reads can
    // come from buf.
    hd.len = 0;
    size_t want = st.st_size < static_cast<off_t>(sizeof hd.buf)
                      ? static_cast<size_t>(st.st_size)
                      : sizeof hd.buf;
    if (!read_at(fd, &hd, hd.buf, want, 0))
        return -1;
    hd.len = want;
    const unsigned char* h = hd.buf;
    // The RIFF size leaves out its own first 8 bytes: a file of 1044 bytes must say 1036. A
    // truncated file or one with trailing data fails here.
    if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0 ||
        static_cast<long long>(le32(h + 4)) + 8 != st.st_size)
        return -1;
    long long end = st.st_size;
    long long at = 12;
    bool fmt = false;
    bool data = false;
    for (int i = 0; i < WAV_CHUNKS && at < end; i++) {
        unsigned char c[8];
        if (end - at < 8 || !read_at(fd, &hd, c, sizeof c, at) ||
            !chunk_name(c))
            return -1;
        uint32_t len = le32(c + 4);
        // Positions are 64-bit, so a chunk length near 4 GiB cannot wrap past the check against
        // end.
        long long body = at + 8;
        // A chunk of odd size is followed by a pad byte.
        long long next = body + len + (len & 1);
        if (next > end)
            return -1;
        if (memcmp(c, "data", 4) == 0) {
            // The format must come first, and a second data chunk is refused, since offset and
            // bytes describe a single run.
            if (!fmt || data)
                return -1;
            data = true;
            w->offset = body;
            w->bytes = len;
        } else if (len & 1) {
            // Decoders differ on the pad of other chunks; such a file is
            // left to the full one.
            return -1;
        } else if (memcmp(c, "fmt ", 4) == 0) {
            if (fmt || data ||
                read_fmt(fd, &hd, body, len, w, max_channels, min_rate,
                         max_rate) != 0)
                return -1;
            fmt = true;
        }
        at = next;
    }
    // Running out of WAV_CHUNKS also lands here, with at still short of end.
    if (at != end || !data)
        return -1;
    // Not zero, as a data chunk is accepted only after read_fmt has set both factors. With 4-byte
    // frames, 1000 bytes pass and 1002 do not.
    long long frame = w->channels * (w->bits / 8);
    return w->bytes > 0 && w->bytes % frame == 0 ? 0 : -1;
}
