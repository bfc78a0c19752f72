/* Preloaded into quillhorn-playd: snd_pcm_poll_descriptors() fails with
 * -EPIPE on every other call, as ALSA's direct plugins (dmix) report an
 * underrun there on a real card, so that the daemon's handling of it runs
 * without one. With PCM_XRUN_WRITES=N, the first N calls of
 * snd_pcm_writei() after each drop fail with -EPIPE as well, writing
 * nothing, as a device that ran dry reports it. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

static int failed_writes;

int snd_pcm_poll_descriptors(snd_pcm_t* pcm, struct pollfd* pfds,
                             unsigned int space)
{
    static int calls;
    static int (*real)(snd_pcm_t*, struct pollfd*, unsigned int);
    if (real == NULL)
        real = (int (*)(snd_pcm_t*, struct pollfd*, unsigned int))dlsym(
            RTLD_NEXT, "snd_pcm_poll_descriptors");
    if (++calls % 2 == 0)
        return -EPIPE;
    return real(pcm, pfds, space);
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buf,
                                 snd_pcm_uframes_t size)
{
    static snd_pcm_sframes_t (*real)(snd_pcm_t*, const void*,
                                     snd_pcm_uframes_t);
    if (real == NULL)
        real = (snd_pcm_sframes_t(*)(snd_pcm_t*, const void*,
                                     snd_pcm_uframes_t))dlsym(RTLD_NEXT,
                                                              "snd_pcm_writei");
    const char* n = getenv("PCM_XRUN_WRITES");
    if (n != NULL && failed_writes < atoi(n)) {
        failed_writes++;
        return -EPIPE;
    }
    return real(pcm, buf, size);
}

int snd_pcm_drop(snd_pcm_t* pcm)
{
    static int (*real)(snd_pcm_t*);
    if (real == NULL)
        real = (int (*)(snd_pcm_t*))dlsym(RTLD_NEXT, "snd_pcm_drop");
    failed_writes = 0;
    return real(pcm);
}
