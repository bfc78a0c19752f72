#ifndef QUILLHORN_LIBS_H
#define QUILLHORN_LIBS_H

#include <alsa/asoundlib.h>
#include <sndfile.h>
#include <stddef.h>

// The functions of libsndfile and alsa-lib the daemon calls. Both libraries
// are loaded only while a sound is decoded or the device is open, so that an
// idle daemon keeps none of them, nor the decoders they pull in, mapped.
// clang-format off
#define LIBS_SNDFILE(X)                                                        \
    X(sf_open_fd) X(sf_readf_float) X(sf_close) X(sf_strerror) X(sf_error)     \
    X(sf_command)

#define LIBS_ALSA(X)                                                           \
    X(snd_pcm_open) X(snd_pcm_close) X(snd_pcm_hw_params_sizeof)               \
    X(snd_pcm_hw_params_any) X(snd_pcm_hw_params_set_rate_resample)            \
    X(snd_pcm_hw_params_set_access) X(snd_pcm_hw_params_set_format)            \
    X(snd_pcm_hw_params_set_channels) X(snd_pcm_hw_params_set_rate)            \
    X(snd_pcm_hw_params_set_period_time_near)                                  \
    X(snd_pcm_hw_params_set_buffer_time_near) X(snd_pcm_hw_params)             \
    X(snd_pcm_hw_params_get_period_size)                                       \
    X(snd_pcm_hw_params_get_buffer_size) X(snd_pcm_sw_params_sizeof)           \
    X(snd_pcm_sw_params_current) X(snd_pcm_sw_params_set_start_threshold)      \
    X(snd_pcm_sw_params_set_avail_min) X(snd_pcm_sw_params) X(snd_pcm_drop)    \
    X(snd_pcm_prepare) X(snd_pcm_recover) X(snd_pcm_writei)                    \
    X(snd_pcm_avail_update) X(snd_pcm_state) X(snd_pcm_start)                  \
    X(snd_pcm_delay) X(snd_pcm_poll_descriptors_count)                         \
    X(snd_pcm_poll_descriptors) X(snd_pcm_poll_descriptors_revents)            \
    X(snd_strerror) X(snd_config_update_free_global)
// clang-format on

#define LIBS_POINTER(f) decltype(&::f) f;

// Each function is null while its library is not loaded.
struct libs {
    void* sndfile;
    void* alsa;
    LIBS_SNDFILE(LIBS_POINTER)
    LIBS_ALSA(LIBS_POINTER)
};

// Loads the library unless it is loaded. Returns 0, or -1 with the reason
// in why.
int libs_need_sndfile(libs* l, char* why, size_t size);
int libs_need_alsa(libs* l, char* why, size_t size);

// Unloads both; alsa-lib's global configuration is freed first, so that
// nothing it made stays behind.
void libs_drop(libs* l);

#endif
