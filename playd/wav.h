#ifndef QUILLHORN_WAV_H
#define QUILLHORN_WAV_H

// The layout of a plain PCM wave file: integer samples of 8 (unsigned), 16,
// 24 or 32 bits, little-endian and interleaved, in one data chunk.
struct wav_plain {
    int channels;
    int rate;
    int bits;
    bool extensible;  // WAVE_FORMAT_EXTENSIBLE with the PCM subformat
    long long offset; // of the first sample
    long long bytes;  // of all samples, whole frames
};

// Reads the header of the regular file fd with bounded reads at fixed
// offsets, its position untouched. Returns 0 for a plain PCM wave file whose
// channels and rate lie within max_channels and min_rate to max_rate and
// whose every chunk lies within the file; -1 for anything else, which is
// for a full decoder to judge.
int wav_read_plain(int fd, wav_plain* w, int max_channels, int min_rate,
                   int max_rate);

#endif
