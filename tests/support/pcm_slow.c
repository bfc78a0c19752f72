/* Preloaded into quillhorn-playd: the device plays slower than its rate.
 * From the first write after a drop, its count of what is left to play
 * (snd_pcm_delay) goes down at PCM_SLOW_SPEED times the rate, and not at all
 * when that is 0; it stays running while the count is above 0. Each drop
 * of a sound appends the count it had then, in frames, as a line to the file
 * PCM_SLOW_LOG, so that a test sees whether the daemon dropped the end of a
 * sound. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static unsigned rate;
static long long written;
static double started; /* seconds; 0 before the first write */

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static long long left(void)
{
    if (started == 0 || rate == 0)
        return written;
    const char* s = getenv("PCM_SLOW_SPEED");
    double speed = s != NULL ? atof(s) : 0.5;
    long long played = (long long)((now_s() - started) * speed * rate);
    return played >= written ? 0 : written - played;
}

int snd_pcm_hw_params_set_rate(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw,
                               unsigned int val, int dir)
{
    int (*real)(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned int, int) =
        (int (*)(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned int, int))dlsym(
            RTLD_NEXT, "snd_pcm_hw_params_set_rate");
    int rc = real(pcm, hw, val, dir);
    if (rc >= 0)
        rate = val;
    return rc;
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buf,
                                 snd_pcm_uframes_t size)
{
    snd_pcm_sframes_t (*real)(snd_pcm_t*, const void*, snd_pcm_uframes_t) =
        (snd_pcm_sframes_t(*)(snd_pcm_t*, const void*, snd_pcm_uframes_t))dlsym(
            RTLD_NEXT, "snd_pcm_writei");
    snd_pcm_sframes_t n = real(pcm, buf, size);
    if (n > 0) {
        if (started == 0)
            started = now_s();
        written += n;
    }
    return n;
}

int snd_pcm_delay(snd_pcm_t* pcm, snd_pcm_sframes_t* delayp)
{
    (void)pcm;
    *delayp = (snd_pcm_sframes_t)left();
    return 0;
}

snd_pcm_state_t snd_pcm_state(snd_pcm_t* pcm)
{
    snd_pcm_state_t (*real)(snd_pcm_t*) =
        (snd_pcm_state_t(*)(snd_pcm_t*))dlsym(RTLD_NEXT, "snd_pcm_state");
    if (left() > 0)
        return SND_PCM_STATE_RUNNING;
    return real(pcm);
}

int snd_pcm_drop(snd_pcm_t* pcm)
{
    int (*real)(snd_pcm_t*) =
        (int (*)(snd_pcm_t*))dlsym(RTLD_NEXT, "snd_pcm_drop");
    const char* path = getenv("PCM_SLOW_LOG");
    /* The library's own drop on close, after the daemon's, is no drop of a
     * sound. */
    FILE* f = path != NULL && written > 0 ? fopen(path, "a") : NULL;
    if (f != NULL) {
        fprintf(f, "%lld\n", left());
        fclose(f);
    }
    written = 0;
    started = 0;
    return real(pcm);
}
