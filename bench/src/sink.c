/*
 * sink: the trace collector and the stop listener for the benchmark. Binds
 * UDP 127.0.0.1 on the given ports, takes every datagram, and on SIGTERM or
 * SIGINT writes how many arrived on each port to standard output.
 *
 *   sink PORT...
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { MAX_PORTS = 4 };

static volatile sig_atomic_t stop;

static void on_signal(int sig)
{
	(void)sig;
	stop = 1;
}

int main(int argc, char **argv)
{
	struct pollfd fds[MAX_PORTS];
	long counts[MAX_PORTS] = {0};
	int ports[MAX_PORTS];
	int n = argc - 1;
	char buf[65536];

	if (n < 1 || n > MAX_PORTS) {
		fprintf(stderr, "usage: sink PORT...\n");
		return 2;
	}
	for (int i = 0; i < n; i++) {
		struct sockaddr_in a;
		int s = socket(AF_INET, SOCK_DGRAM, 0);
		int size = 4 << 20;

		ports[i] = atoi(argv[i + 1]);
		memset(&a, 0, sizeof a);
		a.sin_family = AF_INET;
		a.sin_port = htons((unsigned short)ports[i]);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		/* A large queue, so that a burst under load is not dropped. */
		setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
		if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) != 0) {
			perror("sink: bind");
			return 1;
		}
		fds[i].fd = s;
		fds[i].events = POLLIN;
	}
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sigaction(SIGTERM, &sa, NULL);
	sigaction(SIGINT, &sa, NULL);
	/* Ready: the caller waits for this line before it starts requests. */
	printf("ready\n");
	fflush(stdout);
	while (!stop) {
		if (poll(fds, (nfds_t)n, 1000) <= 0)
			continue;
		for (int i = 0; i < n; i++)
			if (fds[i].revents & POLLIN)
				while (recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
					counts[i]++;
	}
	for (int i = 0; i < n; i++)
		printf("%d %ld\n", ports[i], counts[i]);
	return 0;
}
