#ifndef QUILLHORN_SOUND_H
#define QUILLHORN_SOUND_H

#include "libs.h"

#include <sndfile.h>
#include <stddef.h>

// The most channels and the rates a sound may have.
#define SOUND_MAX_CHANNELS 8
#define SOUND_MIN_RATE 1000
#define SOUND_MAX_RATE 384000

// The sample form the device is asked for first: the file's own.
enum sample_kind {
    SAMPLE_U8,
    SAMPLE_S16,
    SAMPLE_S24_3, // three bytes, little-endian
    SAMPLE_S32,
    SAMPLE_FLOAT,
};

// A sound decoded by libsndfile, or a plain PCM wave file read directly,
// without it: then sf is null and the samples are left bytes at the file's
// offset.
struct sound {
    SNDFILE* sf;
    int fd;
    SF_INFO info;
    sample_kind kind;
    libs* lib;
    long long left; // bytes of samples left to read directly
    bool failed;    // a direct read failed or came short
};

// Opens name, relative to the directory dirfd, without leaving it by any
// path: no "..", no absolute symlink, no symlink that points out of it, no
// magic link. Only a regular file is taken. Returns the descriptor, or -1
// with the reason in why; an escape is "outside".
int sound_open_file(int dirfd, const char* name, char* why, size_t size);

// Takes over fd and opens it for decoding; the format comes from the
// content. libsndfile is loaded into lib unless the file is a plain PCM wave
// file. Returns 0, or -1 with libsndfile's reason (or a limit of the
// daemon's, or why the library did not load) in why, fd closed.
int sound_open_fd(libs* lib, int fd, sound* s, char* why, size_t size);

// Decodes up to frames frames into buf, interleaved, full scale +-1.0.
// Returns the frames decoded, 0 at the end.
long sound_read(sound* s, float* buf, long frames);

// True when the samples are read straight from a plain wave file in a form
// the device takes as they are: integer PCM, where the machine's byte order
// is the file's.
bool sound_raw(const sound* s);

// Reads up to frames frames of such a sound into out, as the file holds
// them. Returns the frames read, 0 at the end.
long sound_read_raw(sound* s, unsigned char* out, long frames);

// After the last read: 0 when the whole sound was decoded, else -1 with the
// reason in why.
int sound_error(const sound* s, char* why, size_t size);

void sound_close(sound* s);

// One word naming the format: wav, flac, vorbis, opus, mp3, or libsndfile's
// file name extension for another.
const char* sound_format_name(const sound* s);

// The sound's length in milliseconds, -1 when unknown.
long long sound_total_ms(const sound* s);

// Bytes of one sample of kind.
size_t sample_bytes(sample_kind kind);

// Writes n samples in kind into out, clamped to full scale.
void samples_convert(const float* in, size_t n, sample_kind kind,
                     unsigned char* out);

// The gain applied to a sound: the owner's, moved to smoothly across a block
// when it changes, and a limiter that takes it back where the sound would
// exceed full scale, so that a raised gain never clips.
struct gain_state {
    float target; // the owner's gain, linear
    float now;    // the gain the last block ended with
    float limit;  // the limiter's factor, at most 1
};

// True when the gain leaves every sample as it is.
bool gain_unity(const gain_state* g);

// The linear factor of a gain in dB.
float gain_linear(double db);

// Scales frames interleaved frames of channels samples each.
void gain_apply(gain_state* g, float* buf, long frames, int channels);

#endif
