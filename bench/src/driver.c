/*
 * driver: runs CGI programs the way a web server does, many times and
 * interleaved, and reports wall time per request and the peak resident
 * memory of the processes each request left behind.
 *
 *   driver ROUNDS NAME ENVFILE BODYFILE PROGRAM [NAME ENVFILE BODYFILE PROGRAM]...
 *
 * ENVFILE holds the whole environment, one NAME=value a line; BODYFILE is
 * given as standard input. A request ends when its standard output has
 * reached end of file and the started process has exited, which is when a
 * server can answer the client. Every process the request forked or started
 * is then reaped through the subreaper, so its peak RSS is known too. The
 * time to the end of the response (end of file alone) is kept as well: it is
 * what the client waits for.
 *
 * Output, one line per case:
 *   NAME median_us mean_us min_us response_median_us rss_main_kib rss_max_kib bytes
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_CASES = 8, MAX_ENV = 64, ENV_BYTES = 4096 };

struct bench_case {
	const char *name;
	const char *body;
	const char *prog;
	char *env[MAX_ENV + 1];
	char envbuf[ENV_BYTES];
	double *samples;
	double *response;
	long rss_main;
	long rss_max;
	long bytes;
};

static double now_us(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int load_env(struct bench_case *c, const char *path)
{
	FILE *f = fopen(path, "r");
	size_t used = 0;
	int n = 0;

	if (f == NULL)
		return -1;
	while (n < MAX_ENV && fgets(c->envbuf + used, ENV_BYTES - used, f)) {
		char *line = c->envbuf + used;
		size_t len = strlen(line);
		if (len > 0 && line[len - 1] == '\n')
			line[--len] = '\0';
		if (len == 0)
			continue;
		c->env[n++] = line;
		used += len + 1;
		if (used >= ENV_BYTES - 1)
			break;
	}
	c->env[n] = NULL;
	fclose(f);
	return 0;
}

/* One request; returns its wall time in microseconds, or -1, and stores the
 * time to the end of the response in *response. */
static double run_once(struct bench_case *c, double *response)
{
	int out[2];
	char buf[8192];
	struct rusage ru;
	int status;

	if (pipe2(out, O_CLOEXEC) != 0)
		return -1;
	/* posix_spawn shares the driver's memory until the exec instead of
	 * copying it, so the started process's peak RSS is its own. */
	posix_spawn_file_actions_t fa;
	char *argv[] = {(char *)c->prog, NULL};
	pid_t pid;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, c->body, O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	double t0 = now_us();
	int rc = posix_spawn(&pid, c->prog, &fa, NULL, argv, c->env);
	posix_spawn_file_actions_destroy(&fa);
	if (rc != 0) {
		fprintf(stderr, "driver: cannot start %s\n", c->prog);
		return -1;
	}
	close(out[1]);
	long bytes = 0;
	for (;;) {
		ssize_t r = read(out[0], buf, sizeof buf);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		bytes += r;
	}
	*response = now_us() - t0;
	close(out[0]);
	if (wait4(pid, &status, 0, &ru) != pid)
		return -1;
	double t1 = now_us();
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "driver: %s exited with status %d\n", c->name, status);
		return -1;
	}
	if (ru.ru_maxrss > c->rss_main)
		c->rss_main = ru.ru_maxrss;
	if (ru.ru_maxrss > c->rss_max)
		c->rss_max = ru.ru_maxrss;
	/* The forked and started processes of the request come to us. */
	pid_t other;
	while ((other = wait4(-1, &status, 0, &ru)) > 0)
		if (ru.ru_maxrss > c->rss_max)
			c->rss_max = ru.ru_maxrss;
	c->bytes = bytes;
	return t1 - t0;
}

static int cmp_double(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;
	return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
	static struct bench_case cases[MAX_CASES];
	int ncases = (argc - 2) / 4;

	if (argc < 6 || (argc - 2) % 4 != 0 || ncases > MAX_CASES) {
		fprintf(stderr, "usage: driver ROUNDS NAME ENVFILE BODYFILE PROGRAM...\n");
		return 2;
	}
	int rounds = atoi(argv[1]);
	if (rounds < 1)
		return 2;
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
		perror("driver: subreaper");
		return 1;
	}
	for (int i = 0; i < ncases; i++) {
		struct bench_case *c = &cases[i];
		c->name = argv[2 + 4 * i];
		c->body = argv[4 + 4 * i];
		c->prog = argv[5 + 4 * i];
		c->samples = calloc(rounds, sizeof *c->samples);
		c->response = calloc(rounds, sizeof *c->response);
		if (c->samples == NULL || c->response == NULL || load_env(c, argv[3 + 4 * i]) != 0) {
			fprintf(stderr, "driver: cannot load %s\n", argv[3 + 4 * i]);
			return 1;
		}
	}
	/* Interleaved, with the order turned each round, so that drifts of the
	 * machine reach every case alike. */
	for (int r = 0; r < rounds; r++) {
		for (int k = 0; k < ncases; k++) {
			struct bench_case *c = &cases[(r + k) % ncases];
			double t = run_once(c, &c->response[r]);
			if (t < 0)
				return 1;
			c->samples[r] = t;
		}
	}
	for (int i = 0; i < ncases; i++) {
		struct bench_case *c = &cases[i];
		double sum = 0;
		for (int r = 0; r < rounds; r++)
			sum += c->samples[r];
		qsort(c->samples, rounds, sizeof *c->samples, cmp_double);
		qsort(c->response, rounds, sizeof *c->response, cmp_double);
		printf("%s %.1f %.1f %.1f %.1f %ld %ld %ld\n", c->name,
		       c->samples[rounds / 2], sum / rounds, c->samples[0],
		       c->response[rounds / 2], c->rss_main, c->rss_max, c->bytes);
	}
	return 0;
}
