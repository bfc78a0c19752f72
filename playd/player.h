#ifndef QUILLHORN_PLAYER_H
#define QUILLHORN_PLAYER_H

#include "escape.h"
#include "libs.h"
#include "pcm.h"
#include "playd.h"
#include "sound.h"

#include <sys/types.h>

// Frames decoded per block; a block is at most one period of the device.
#define PLAYER_BLOCK 1024
#define ESCAPE_SIZE_PATH ESCAPE_SIZE(PATH_MAX)

enum play_state {
    PLAY_IDLE,    // nothing plays, the device is closed
    PLAY_SOUND,   // the daemon decodes into the device
    PLAY_DRAIN,   // the whole sound is queued and plays out
    PLAY_KEEP,    // nothing plays, the device stays open a while
    PLAY_COMMAND, // the playback command plays
};

// A block decoded, and converted for the device.
struct player_blocks {
    float buf[PLAYER_BLOCK * SOUND_MAX_CHANNELS];
    unsigned char out[PLAYER_BLOCK * SOUND_MAX_CHANNELS * 4];
};

// The one sound of the daemon and where it goes.
struct player {
    playd_config* cfg;
    int dirfd; // the sounds directory
    play_state state;
    char file[PATH_MAX]; // as requested
    char name[PATH_MAX]; // relative to the sounds directory
    long long started;   // monotonic milliseconds
    long long keep_until;
    long long drain_at;    // when to look again whether the sound has ended
    long long drain_moved; // when the device's count of what is left fell
    long drain_left;       // the least that count has been, in milliseconds
    long long played;      // frames decoded
    pid_t pid;             // the playback command, also its process group
    libs lib;              // loaded while a sound or the device is open
    sound snd;
    pcm_out pcm;
    gain_state gain;
    long out_frames; // converted frames in out, of which out_pos are queued
    long out_pos;
    player_blocks* blocks; // mapped while the device is open
    bool announce;         // its "playing" line is still to be written
};

// Monotonic milliseconds.
long long playd_now_ms();

// Stops what plays, logging "WHY FILE"; nothing when nothing plays.
void player_stop(player* pl, const char* why);

#endif
