/*
 * mark_player: the playback command of the playback benchmark. Tells the
 * driver when it started (CLOCK_MONOTONIC in nanoseconds, one datagram to
 * UDP 127.0.0.1 port MARK_PORT), then "plays" for a second, as a short
 * sound would.
 *
 *   mark_player FILE
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(void)
{
	struct timespec t;
	struct sockaddr_in a = { 0 };
	char buf[32];
	int s, n;

	clock_gettime(CLOCK_MONOTONIC, &t);
	n = snprintf(buf, sizeof buf, "%lld",
	    (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
	a.sin_family = AF_INET;
	a.sin_port = htons(MARK_PORT);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	s = socket(AF_INET, SOCK_DGRAM, 0);
	if (s >= 0)
		sendto(s, buf, (size_t)n, 0, (struct sockaddr *)&a, sizeof a);
	sleep(1);
	return 0;
}
