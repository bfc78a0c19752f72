/*
 * datagram_cgi: the least a CGI design costs for a press: one datagram
 * naming the sound to a resident player's socket (BENCH_PLAY_SOCKET), then
 * the baseline's work (read the body, write the header and the form page).
 * Built statically with baseline.c, -DBASELINE_MAIN=baseline_main.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int baseline_main(void);

int main(void)
{
	static const char sound[] = "/sound.wav";
	struct sockaddr_un un = { .sun_family = AF_UNIX };
	const char *sock = getenv("BENCH_PLAY_SOCKET");
	int fd;

	if (sock != NULL && strlen(sock) < sizeof un.sun_path) {
		strcpy(un.sun_path, sock);
		fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		if (fd >= 0) {
			sendto(fd, sound, sizeof sound - 1, 0, (struct sockaddr *)&un, sizeof un);
			close(fd);
		}
	}
	return baseline_main();
}
