/*
 * floor_player: the least a resident player can do for a press. It holds
 * the PCM "default" open and ready, with the sound's samples in memory; on
 * each datagram at its socket it drops what plays and writes the samples.
 *
 *   floor_player SOCKET RAW_S16_MONO_FILE RATE
 */
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	static short samples[1 << 20];
	struct sockaddr_un un = { .sun_family = AF_UNIX };
	snd_pcm_t *pcm;
	char req[4096];
	ssize_t n;
	int fd, s;

	if (argc != 4 || strlen(argv[1]) >= sizeof un.sun_path)
		return 2;
	fd = open(argv[2], O_RDONLY);
	if (fd < 0 || (n = read(fd, samples, sizeof samples)) <= 0)
		return 2;
	close(fd);
	snd_pcm_uframes_t frames = (snd_pcm_uframes_t)n / 2;
	if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
	    snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
			       1, (unsigned)atoi(argv[3]), 0, 80000) < 0)
		return 1;
	strcpy(un.sun_path, argv[1]);
	unlink(argv[1]);
	s = socket(AF_UNIX, SOCK_DGRAM, 0);
	if (s < 0 || bind(s, (struct sockaddr *)&un, sizeof un) != 0)
		return 1;
	for (;;) {
		if (recv(s, req, sizeof req, 0) < 0)
			continue;
		snd_pcm_drop(pcm);
		snd_pcm_prepare(pcm);
		snd_pcm_writei(pcm, samples, frames);
		snd_pcm_drain(pcm);
	}
}
