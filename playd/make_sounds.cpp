// Writes the sample sounds: conte0.wav to conte6.wav, one plucked tone each,
// 16-bit mono at 22050 Hz, 1.5 s. A build step, so the sources need no sound
// files and the build no sound tools.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const int rate = 22050;
static const int frames = rate * 3 / 2;

static void put16(unsigned char* p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

static void put32(unsigned char* p, unsigned long v)
{
    put16(p, static_cast<unsigned>(v & 0xffff));
    put16(p + 2, static_cast<unsigned>(v >> 16));
}

// A plucked string: a delay line of noise, averaged on every pass, with a
// fixed start of the noise so every build writes the same bytes.
static int write_tone(const char* path, double hz)
{
    static unsigned char data[44 + 2 * frames];
    static double line[rate / 50];
    size_t len = static_cast<size_t>(rate / hz);
    uint32_t noise = 12345;
    for (size_t i = 0; i < len; i++) {
        noise = noise * 1103515245u + 12345u;
        line[i] = ((noise >> 16) & 0x7fff) / 16384.0 - 1.0;
    }
    for (int i = 0; i < frames; i++) {
        size_t k = static_cast<size_t>(i) % len;
        double v = line[k];
        line[k] = 0.5 * (v + line[(k + 1) % len]) * 0.996;
        double fade = i > frames - rate / 3 ? (frames - i) / (rate / 3.0) : 1.0;
        long s = lround(v * fade * 12000.0);
        put16(data + 44 + 2 * i, static_cast<unsigned>(s) & 0xffff);
    }
    memcpy(data, "RIFF", 4);
    put32(data + 4, 36 + 2 * frames);
    memcpy(data + 8, "WAVEfmt ", 8);
    put32(data + 16, 16);
    put16(data + 20, 1);
    put16(data + 22, 1);
    put32(data + 24, rate);
    put32(data + 28, 2 * rate);
    put16(data + 32, 2);
    put16(data + 34, 16);
    memcpy(data + 36, "data", 4);
    put32(data + 40, 2 * frames);

    FILE* f = fopen(path, "wb");
    if (f == nullptr)
        return -1;
    size_t n = fwrite(data, 1, sizeof data, f);
    return fclose(f) == 0 && n == sizeof data ? 0 : -1;
}

int main(int argc, char** argv)
{
    static const double notes[] = {196, 262, 294, 330, 392, 440, 523};
    if (argc != 2) {
        fprintf(stderr, "usage: make_sounds DIR\n");
        return 2;
    }
    for (size_t i = 0; i < sizeof notes / sizeof notes[0]; i++) {
        char path[4096];
        snprintf(path, sizeof path, "%s/conte%zu.wav", argv[1], i);
        if (write_tone(path, notes[i]) != 0) {
            perror(path);
            return 1;
        }
    }
    return 0;
}
