#include "pcm.h"

#include <alloca.h>
#include <stdio.h>
#include <string.h>

static snd_pcm_format_t alsa_format(sample_kind kind)
{
    switch (kind) {
    case SAMPLE_U8:
        return SND_PCM_FORMAT_U8;
    case SAMPLE_S16:
        return SND_PCM_FORMAT_S16;
    case SAMPLE_S24_3:
        return SND_PCM_FORMAT_S24_3LE;
    case SAMPLE_S32:
        return SND_PCM_FORMAT_S32;
    default:
        return SND_PCM_FORMAT_FLOAT;
    }
}

// A buffer of four periods: the device starts with the first one, so a
// press is heard after a quarter of the buffer. Test guests' dmix devices
// started with half or all of the buffer queued came out more often with a
// click or a gap about a buffer's length into the sound.
static int configure(const libs* lib, snd_pcm_t* h, sample_kind kind,
                     unsigned rate, unsigned channels, bool convert,
                     unsigned buffer_ms, snd_pcm_uframes_t* period,
                     snd_pcm_uframes_t* buffer)
{
    // alsa-lib's alloca macros would call the library directly.
    snd_pcm_hw_params_t* hw = static_cast<snd_pcm_hw_params_t*>(
        alloca(lib->snd_pcm_hw_params_sizeof()));
    memset(hw, 0, lib->snd_pcm_hw_params_sizeof());
    int rc = lib->snd_pcm_hw_params_any(h, hw);
    if (rc >= 0)
        rc = lib->snd_pcm_hw_params_set_rate_resample(h, hw, convert ? 1 : 0);
    if (rc >= 0)
        rc = lib->snd_pcm_hw_params_set_access(h, hw,
                                               SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0)
        rc = lib->snd_pcm_hw_params_set_format(h, hw, alsa_format(kind));
    if (rc >= 0)
        rc = lib->snd_pcm_hw_params_set_channels(h, hw, channels);
    if (rc >= 0)
        rc = lib->snd_pcm_hw_params_set_rate(h, hw, rate, 0);
    unsigned buffer_us = buffer_ms * 1000;
    unsigned period_us = buffer_us / 4;
    if (rc >= 0)
        rc = lib->snd_pcm_hw_params_set_period_time_near(h, hw, &period_us,
                                                         nullptr);
    if (rc >= 0)
        rc = lib->snd_pcm_hw_params_set_buffer_time_near(h, hw, &buffer_us,
                                                         nullptr);
    if (rc >= 0)
        rc = lib->snd_pcm_hw_params(h, hw);
    if (rc < 0)
        return rc;
    lib->snd_pcm_hw_params_get_period_size(hw, period, nullptr);
    lib->snd_pcm_hw_params_get_buffer_size(hw, buffer);

    snd_pcm_sw_params_t* sw = static_cast<snd_pcm_sw_params_t*>(
        alloca(lib->snd_pcm_sw_params_sizeof()));
    memset(sw, 0, lib->snd_pcm_sw_params_sizeof());
    rc = lib->snd_pcm_sw_params_current(h, sw);
    if (rc >= 0)
        rc = lib->snd_pcm_sw_params_set_start_threshold(h, sw, *period);
    if (rc >= 0)
        rc = lib->snd_pcm_sw_params_set_avail_min(h, sw, *period);
    if (rc >= 0)
        rc = lib->snd_pcm_sw_params(h, sw);
    return rc;
}

int pcm_open(pcm_out* p, const libs* lib, const char* device,
             unsigned buffer_ms, sample_kind kind, unsigned rate,
             unsigned channels)
{
    memset(p, 0, sizeof *p);
    p->lib = lib;
    snd_pcm_t* h = nullptr;
    int rc = lib->snd_pcm_open(&h, device, SND_PCM_STREAM_PLAYBACK,
                               SND_PCM_NONBLOCK);
    if (rc < 0)
        return rc;
    // A plug device is there to convert, so it may resample; any other is
    // tried with the sound's own form first.
    p->plug = strncmp(device, "plug", 4) == 0;
    rc = configure(lib, h, kind, rate, channels, p->plug, buffer_ms, &p->period,
                   &p->buffer);
    if (rc < 0 && !p->plug) {
        lib->snd_pcm_close(h);
        h = nullptr;
        char name[sizeof "plug:''" + 256];
        if (snprintf(name, sizeof name, "plug:'%s'", device) >=
            static_cast<int>(sizeof name))
            return -ENAMETOOLONG;
        rc = lib->snd_pcm_open(&h, name, SND_PCM_STREAM_PLAYBACK,
                               SND_PCM_NONBLOCK);
        if (rc < 0)
            return rc;
        p->plug = true;
        rc = configure(lib, h, kind, rate, channels, true, buffer_ms,
                       &p->period, &p->buffer);
    }
    if (rc < 0) {
        lib->snd_pcm_close(h);
        return rc;
    }
    p->h = h;
    p->kind = kind;
    p->rate = rate;
    p->channels = channels;
    return 0;
}

bool pcm_takes(const pcm_out* p, sample_kind kind, unsigned rate,
               unsigned channels)
{
    return p->h != nullptr && p->kind == kind && p->rate == rate &&
           p->channels == channels;
}

int pcm_restart(pcm_out* p)
{
    p->underruns = 0;
    p->lib->snd_pcm_drop(p->h);
    return p->lib->snd_pcm_prepare(p->h);
}

// An underrun or a suspend is taken back; anything else is a fault.
static int recover(pcm_out* p, long rc)
{
    if (rc == -EPIPE)
        p->underruns++;
    if (rc == -EPIPE || rc == -ESTRPIPE)
        return p->lib->snd_pcm_recover(p->h, static_cast<int>(rc), 1);
    return static_cast<int>(rc);
}

long pcm_write(pcm_out* p, const void* buf, long frames)
{
    snd_pcm_sframes_t n = p->lib->snd_pcm_writei(
        p->h, buf, static_cast<snd_pcm_uframes_t>(frames));
    if (n == -EAGAIN)
        return 0;
    if (n < 0) {
        int rc = recover(p, n);
        return rc < 0 ? rc : 0;
    }
    return n;
}

long pcm_room(pcm_out* p)
{
    snd_pcm_sframes_t n = p->lib->snd_pcm_avail_update(p->h);
    if (n < 0) {
        int rc = recover(p, n);
        if (rc < 0)
            return rc;
        n = p->lib->snd_pcm_avail_update(p->h);
    }
    return n < 0 ? 0 : n;
}

// Starts the device if it is prepared and has less room than given.
static int start_below(pcm_out* p, snd_pcm_uframes_t room)
{
    if (p->lib->snd_pcm_state(p->h) != SND_PCM_STATE_PREPARED ||
        p->lib->snd_pcm_avail_update(p->h) >=
            static_cast<snd_pcm_sframes_t>(room))
        return 0;
    return p->lib->snd_pcm_start(p->h);
}

int pcm_kick(pcm_out* p)
{
    return start_below(p, p->period);
}

long pcm_left_ms(pcm_out* p)
{
    // A sound shorter than one period never reached the start threshold.
    int rc = start_below(p, p->buffer);
    if (rc < 0)
        return rc;
    // Anything else than running, an underrun above all, means that
    // nothing is left to play.
    if (p->lib->snd_pcm_state(p->h) != SND_PCM_STATE_RUNNING)
        return 0;
    snd_pcm_sframes_t left = 0;
    rc = p->lib->snd_pcm_delay(p->h, &left);
    if (rc == -EPIPE || rc == -ESTRPIPE)
        return 0;
    if (rc < 0)
        return rc;
    if (left <= 0)
        return 0;
    return static_cast<long>(
        (static_cast<long long>(left) * 1000 + p->rate - 1) / p->rate);
}

void pcm_drop(pcm_out* p)
{
    if (p->h != nullptr)
        p->lib->snd_pcm_drop(p->h);
}

void pcm_close(pcm_out* p)
{
    if (p->h != nullptr)
        p->lib->snd_pcm_close(p->h);
    p->h = nullptr;
}

int pcm_poll_fds(pcm_out* p, pollfd* fds, int max)
{
    int n = p->lib->snd_pcm_poll_descriptors_count(p->h);
    if (n < 0)
        return n;
    if (n == 0 || n > max)
        return 0;
    return p->lib->snd_pcm_poll_descriptors(p->h, fds,
                                            static_cast<unsigned>(n));
}

bool pcm_ready(pcm_out* p, pollfd* fds, int n)
{
    unsigned short revents = 0;
    if (n <= 0 || p->lib->snd_pcm_poll_descriptors_revents(
                      p->h, fds, static_cast<unsigned>(n), &revents) < 0)
        return false;
    return (revents & (POLLOUT | POLLERR)) != 0;
}
