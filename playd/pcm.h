#ifndef QUILLHORN_PCM_H
#define QUILLHORN_PCM_H

#include "libs.h"
#include "sound.h"

#include <alsa/asoundlib.h>
#include <poll.h>

// The most poll descriptors the daemon takes from a PCM.
#define PCM_MAX_FDS 4

// The ALSA PCM a sound plays into, open in non-blocking mode.
struct pcm_out {
    const libs* lib; // alsa-lib, loaded
    snd_pcm_t* h;
    sample_kind kind;
    unsigned rate;
    unsigned channels;
    snd_pcm_uframes_t period;
    snd_pcm_uframes_t buffer;
    bool plug;          // opened through ALSA's plug conversion
    unsigned underruns; // taken back since the open or the last restart
};

// Opens device through lib, which has alsa-lib loaded, for a sound of that
// form, with a buffer of about buffer_ms: with the form itself when the
// device takes it, else through plug. Returns 0, or ALSA's negative error.
int pcm_open(pcm_out* p, const libs* lib, const char* device,
             unsigned buffer_ms, sample_kind kind, unsigned rate,
             unsigned channels);

// True when the open PCM was set up for exactly this form.
bool pcm_takes(const pcm_out* p, sample_kind kind, unsigned rate,
               unsigned channels);

// Drops what is queued and makes the PCM ready for the next sound.
int pcm_restart(pcm_out* p);

// Queues up to frames frames. Returns the frames taken (0 when the device is
// full), or ALSA's negative error when it failed and could not recover.
long pcm_write(pcm_out* p, const void* buf, long frames);

// Frames the device takes now, at least 0, or ALSA's negative error.
long pcm_room(pcm_out* p);

// Starts the device if it has not started by itself though it takes less
// than a period more: the daemon is woken for a period's room only, so such
// a device would wait for ever (dmix converting a 22,050 Hz sound to 48 kHz
// never reached a threshold of its whole buffer). Returns 0, or ALSA's
// negative error.
int pcm_kick(pcm_out* p);

// Starts the device if what is queued has not started it, and returns the
// milliseconds until it has played all of it, 0 when it has, or ALSA's
// negative error. The end of a sound is timed by this rather than by a
// non-blocking drain, whose end some plugins (dmix) never signal.
long pcm_left_ms(pcm_out* p);

// Stops at once, dropping what is queued.
void pcm_drop(pcm_out* p);

void pcm_close(pcm_out* p);

// The PCM's descriptors to poll for room, at most max; their count, or
// ALSA's negative error: the direct plugins (dmix) report an underrun so,
// which the next write takes back.
int pcm_poll_fds(pcm_out* p, pollfd* fds, int max);

// True when the polled descriptors say the PCM has room or changed state.
bool pcm_ready(pcm_out* p, pollfd* fds, int n);

#endif
