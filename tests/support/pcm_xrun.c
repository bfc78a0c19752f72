/* Preloaded into quillhorn-playd: snd_pcm_poll_descriptors() fails with
 * -EPIPE on every other call, as ALSA's direct plugins (dmix) report an
 * underrun there on a real card, so that the daemon's handling of it runs
 * without one. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>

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
