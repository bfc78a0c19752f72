#include "libs.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

// A function that a library loaded at start (a preloaded one) defines is
// taken from there, as it would be for a linked library; the rest come from
// the loaded library itself. A lookup in the global scope once the library
// is loaded would keep it mapped for good. The library is loaded into the
// global scope all the same, so that a preloaded function can reach the
// real one after it.
#define LIBS_EARLY(f)                                                          \
    l->f = reinterpret_cast<decltype(l->f)>(dlsym(RTLD_DEFAULT, #f));
#define LIBS_FIND(f)                                                           \
    if (l->f == nullptr)                                                       \
        l->f = reinterpret_cast<decltype(l->f)>(dlsym(h, #f));                 \
    bad = bad || missing(reinterpret_cast<void*>(l->f), #f, why, size);
#define LIBS_CLEAR(f) l->f = nullptr;

static void* load(const char* soname, char* why, size_t size)
{
    void* h = dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
    if (h == nullptr)
        snprintf(why, size, "%s", dlerror());
    return h;
}

static bool missing(const void* fn, const char* name, char* why, size_t size)
{
    if (fn == nullptr)
        snprintf(why, size, "no %s in the loaded library", name);
    return fn == nullptr;
}

int libs_need_sndfile(libs* l, char* why, size_t size)
{
    if (l->sndfile != nullptr)
        return 0;
    LIBS_SNDFILE(LIBS_EARLY)
    void* h = load("libsndfile.so.1", why, size);
    l->sndfile = h;
    bool bad = h == nullptr;
    if (h != nullptr) {
        LIBS_SNDFILE(LIBS_FIND)
    }
    if (!bad)
        return 0;
    if (h != nullptr)
        dlclose(h);
    l->sndfile = nullptr;
    LIBS_SNDFILE(LIBS_CLEAR)
    return -1;
}

int libs_need_alsa(libs* l, char* why, size_t size)
{
    if (l->alsa != nullptr)
        return 0;
    LIBS_ALSA(LIBS_EARLY)
    void* h = load("libasound.so.2", why, size);
    l->alsa = h;
    bool bad = h == nullptr;
    if (h != nullptr) {
        LIBS_ALSA(LIBS_FIND)
    }
    if (!bad)
        return 0;
    if (h != nullptr)
        dlclose(h);
    l->alsa = nullptr;
    LIBS_ALSA(LIBS_CLEAR)
    return -1;
}

void libs_drop(libs* l)
{
    if (l->alsa != nullptr) {
        l->snd_config_update_free_global();
        dlclose(l->alsa);
        l->alsa = nullptr;
        LIBS_ALSA(LIBS_CLEAR)
    }
    if (l->sndfile != nullptr) {
        dlclose(l->sndfile);
        l->sndfile = nullptr;
        LIBS_SNDFILE(LIBS_CLEAR)
    }
}
