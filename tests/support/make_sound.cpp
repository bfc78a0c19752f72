// make_sound FILE FORMAT SECONDS HZ: writes a sine tone with libsndfile in
// one of the formats the daemon plays (wav, flac, ogg, opus, mp3), mono, at
// 48000 Hz for Opus and 22050 Hz otherwise.
#include <math.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Exits with 2 for a wrong argument count or format name and 1 when libsndfile fails.
int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: make_sound FILE FORMAT SECONDS HZ\n");
        return 2;
    }
    struct {
        const char* name;
        int format;
    } const formats[] = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    };
    // Zero marks a format not found, as no entry in the table has that value.
    SF_INFO info = {};
    for (const auto& f : formats)
        if (strcmp(argv[2], f.name) == 0)
            info.format = f.format;
    if (info.format == 0) {
        fprintf(stderr, "make_sound: unknown format %s\n", argv[2]);
        return 2;
    }
    info.channels = 1;
    // Opus takes only a few sample rates; 48000 is one of them and 22050 is not.
    info.samplerate = strcmp(argv[2], "opus") == 0 ? 48000 : 22050;
    SNDFILE* sf = sf_open(argv[1], SFM_WRITE, &info);
    if (sf == nullptr) {
        fprintf(stderr, "make_sound: %s\n", sf_strerror(nullptr));
        return 1;
    }
    // Half a second at 22050 Hz gives 11025 frames. Text that is not a number reads as 0 and gives
    // no frames.
    long frames = static_cast<long>(atof(argv[3]) * info.samplerate);
    double hz = atof(argv[4]);
    short buf[1024];
    // Writes blocks of up to 1024 frames: 11025 makes ten full ones and one of 785. The phase
    // comes from i + k, so the tone runs on unbroken between blocks.
    for (long i = 0; i < frames;) {
        long n = frames - i < 1024 ? frames - i : 1024;
        for (long k = 0; k < n; k++)
            buf[k] = static_cast<short>(12000 * sin(2 * M_PI * hz * static_cast<double>(i + k) /
                                                    info.samplerate));
        sf_writef_short(sf, buf, n);
        i += n;
    }
    return sf_close(sf) == 0 ? 0 : 1;
}
