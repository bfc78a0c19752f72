/* Preloaded into quillhorn-playd: a device that never starts by itself, as
 * dmix converting a 22,050 Hz sound to 48 kHz never reached a threshold of
 * its whole buffer. It plays at its rate from an explicit start only; before
 * that, what is written stays queued and takes the buffer's room. The samples
 * still go on to the real device, so that a test hears them. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>
#include <time.h>

static unsigned rate;
static snd_pcm_uframes_t buffer;
static long long queued; /* frames written since the start or the drop */
static double started;   /* seconds; 0 before the explicit start */

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static long long left(void)
{
    if (started == 0)
        return queued;
    long long played = (long long)((now_s() - started) * rate);
    return played >= queued ? 0 : queued - played;
}

int snd_pcm_hw_params_set_rate(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw,
                               unsigned int val, int dir)
{
    int rc = REAL("snd_pcm_hw_params_set_rate",
                  int (*)(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned, int))(
        pcm, hw, val, dir);
    if (rc >= 0)
        rate = val;
    return rc;
}

int snd_pcm_hw_params_get_buffer_size(const snd_pcm_hw_params_t* hw,
                                      snd_pcm_uframes_t* val)
{
    int rc =
        REAL("snd_pcm_hw_params_get_buffer_size",
             int (*)(const snd_pcm_hw_params_t*, snd_pcm_uframes_t*))(hw, val);
    if (rc >= 0)
        buffer = *val;
    return rc;
}

int snd_pcm_sw_params_set_start_threshold(snd_pcm_t* pcm,
                                          snd_pcm_sw_params_t* sw,
                                          snd_pcm_uframes_t val)
{
    snd_pcm_uframes_t boundary = 0;
    (void)val;
    if (snd_pcm_sw_params_get_boundary(sw, &boundary) < 0)
        return -EINVAL;
    return REAL("snd_pcm_sw_params_set_start_threshold",
                int (*)(snd_pcm_t*, snd_pcm_sw_params_t*, snd_pcm_uframes_t))(
        pcm, sw, boundary);
}

snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t* pcm)
{
    (void)pcm;
    long long room = (long long)buffer - left();
    return room < 0 ? 0 : (snd_pcm_sframes_t)room;
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buf,
                                 snd_pcm_uframes_t size)
{
    snd_pcm_sframes_t room = snd_pcm_avail_update(pcm);
    if (room == 0)
        return -EAGAIN;
    if (size > (snd_pcm_uframes_t)room)
        size = (snd_pcm_uframes_t)room;
    snd_pcm_sframes_t n =
        REAL("snd_pcm_writei",
             snd_pcm_sframes_t(*)(snd_pcm_t*, const void*, snd_pcm_uframes_t))(
            pcm, buf, size);
    if (n > 0) {
        /* What has played no longer counts against the buffer. */
        queued = left() + n;
        if (started != 0)
            started = now_s();
    }
    return n;
}

int snd_pcm_start(snd_pcm_t* pcm)
{
    queued = left();
    started = now_s();
    return REAL("snd_pcm_start", int (*)(snd_pcm_t*))(pcm);
}

int snd_pcm_delay(snd_pcm_t* pcm, snd_pcm_sframes_t* delayp)
{
    (void)pcm;
    *delayp = (snd_pcm_sframes_t)left();
    return 0;
}

int snd_pcm_drop(snd_pcm_t* pcm)
{
    queued = 0;
    started = 0;
    return REAL("snd_pcm_drop", int (*)(snd_pcm_t*))(pcm);
}
