/*
 * baseline: the least any CGI program must do, as a yardstick for the
 * handler. It reads the environment and the request body, then writes the
 * response header and the form page from the document root. Built
 * statically, with plain system calls and no buffered streams.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char header[] = "Content-type: text/html\n\n";
static const char page[] = "VxMaskeB.htm";

/* datagram_cgi.c runs the same work under another name. */
#ifndef BASELINE_MAIN
#define BASELINE_MAIN main
#endif

int BASELINE_MAIN(void)
{
	char body[4096];
	char path[256];
	char buf[4096];
	const char *root = getenv("DOCUMENT_ROOT");
	const char *cl = getenv("CONTENT_LENGTH");
	const char *qs = getenv("QUERY_STRING");
	size_t want = cl != NULL ? (size_t)atoi(cl) : 0;
	size_t got = 0;
	ssize_t r;

	(void)qs;
	if (want > sizeof body)
		want = sizeof body;
	while (got < want && (r = read(0, body + got, want - got)) > 0)
		got += (size_t)r;

	if (root == NULL || root[0] == '\0')
		root = "/usr/local/httpd/htdocs";
	size_t n = strlen(root);
	if (n + 1 + sizeof page > sizeof path)
		return 0;
	memcpy(path, root, n);
	if (root[n - 1] != '/')
		path[n++] = '/';
	memcpy(path + n, page, sizeof page);

	if (write(1, header, sizeof header - 1) < 0)
		return 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	while ((r = read(fd, buf, sizeof buf)) > 0)
		if (write(1, buf, (size_t)r) != r)
			break;
	close(fd);
	return 0;
}
