/*
 * fifo_clock: the card of the first-audio benchmark. Opens the FIFO that
 * ALSA's file plugin writes into and prints, for every read, the time it
 * returned (CLOCK_MONOTONIC in nanoseconds) and the bytes read, one line
 * each. When the writer closes it, as a player does that closes its device,
 * it is opened again for the next one.
 *
 *   fifo_clock FIFO
 */
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	char buf[65536];
	struct timespec t;
	ssize_t n;
	int fd;

	if (argc != 2)
		return 2;
	setvbuf(stdout, NULL, _IOLBF, 0);
	for (;;) {
		if ((fd = open(argv[1], O_RDONLY)) < 0)
			return 2;
		while ((n = read(fd, buf, sizeof buf)) > 0) {
			clock_gettime(CLOCK_MONOTONIC, &t);
			printf("%lld %zd\n",
			    (long long)t.tv_sec * 1000000000LL + t.tv_nsec, n);
		}
		close(fd);
	}
}
