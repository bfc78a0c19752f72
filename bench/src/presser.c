/*
 * presser: sends the datagram presses of the first-audio benchmark. For
 * each command byte on standard input, a digit N, it takes the time
 * (CLOCK_MONOTONIC in nanoseconds) and sends payload N to socket N, then
 * waits for the next byte at once, so that the receiver runs without
 * waiting for the sender; "r" prints the time of the last press.
 *
 *   presser SOCKET PAYLOAD [SOCKET PAYLOAD]...
 */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define MAX_TARGETS 8

int main(int argc, char **argv)
{
	struct sockaddr_un to[MAX_TARGETS];
	int targets = (argc - 1) / 2;
	long long t0 = 0;
	struct timespec t;
	char c;
	int fd, i;

	if (argc < 3 || argc % 2 == 0 || targets > MAX_TARGETS)
		return 2;
	for (i = 0; i < targets; i++) {
		memset(&to[i], 0, sizeof to[i]);
		to[i].sun_family = AF_UNIX;
		if (strlen(argv[1 + 2 * i]) >= sizeof to[i].sun_path)
			return 2;
		strcpy(to[i].sun_path, argv[1 + 2 * i]);
	}
	if ((fd = socket(AF_UNIX, SOCK_DGRAM, 0)) < 0)
		return 1;
	setvbuf(stdout, NULL, _IOLBF, 0);
	while (read(0, &c, 1) == 1) {
		if (c == 'r') {
			printf("%lld\n", t0);
			continue;
		}
		i = c - '0';
		if (i < 0 || i >= targets)
			return 2;
		clock_gettime(CLOCK_MONOTONIC, &t);
		t0 = (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
		if (sendto(fd, argv[2 + 2 * i], strlen(argv[2 + 2 * i]), 0,
		    (struct sockaddr *)&to[i], sizeof to[i]) < 0)
			t0 = -1;
	}
	return 0;
}
