// libFuzzer target over the daemon's open-and-decode path: an input is the
// content of a sound file, opened from a descriptor as the daemon opens a
// checked file, decoded block by block to its end, scaled by a raised gain
// and converted to each sample form a device may be given.
#include "sound.h"

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kBlock = 1024, kMaxFrames = 1 << 20 };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("sound", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    // libsndfile stays loaded for the whole run, so that a leak report can
    // still name its frames.
    static libs lib;
    sound s;
    char why[256];
    if (sound_open_fd(&lib, fd, &s, why, sizeof why) != 0)
        return strlen(why) > 0 ? 0 : 1;
    static float buf[kBlock * SOUND_MAX_CHANNELS];
    static unsigned char out[kBlock * SOUND_MAX_CHANNELS * 4];
    gain_state g = {gain_linear(12.0), 1.0f, 1.0f};
    const sample_kind kinds[] = {SAMPLE_U8, SAMPLE_S16, SAMPLE_S24_3,
                                 SAMPLE_S32, SAMPLE_FLOAT};
    long total = 0;
    long n;
    bool as_is = false;
    while (total < kMaxFrames) {
        // A plain integer wave file reaches the device as it is at unity
        // gain and through floats otherwise: both reads take turns.
        as_is = !as_is && sound_raw(&s);
        if (as_is) {
            if ((n = sound_read_raw(&s, out, kBlock)) <= 0)
                break;
            total += n;
            continue;
        }
        if ((n = sound_read(&s, buf, kBlock)) <= 0)
            break;
        gain_apply(&g, buf, n, s.info.channels);
        size_t samples =
            static_cast<size_t>(n) * static_cast<size_t>(s.info.channels);
        samples_convert(buf, samples, kinds[total % 5], out);
        total += n;
    }
    sound_total_ms(&s);
    sound_format_name(&s);
    sound_error(&s, why, sizeof why);
    sound_close(&s);
    return 0;
}
