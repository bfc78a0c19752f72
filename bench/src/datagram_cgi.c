/*
 * datagram_cgi: the least a CGI design costs for a press: the baseline's
 * work (read the body, write the header and the form page) and one datagram
 * naming the sound to a resident player's socket (BENCH_PLAY_SOCKET).
 * Built statically, with plain system calls.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char header[] = "Content-type: text/html\n\n";

int main(void)
{
	static const char sound[] = "/sound.wav";
	struct sockaddr_un un = { .sun_family = AF_UNIX };
	char body[4096], path[512], buf[4096];
	const char *root = getenv("DOCUMENT_ROOT");
	const char *cl = getenv("CONTENT_LENGTH");
	const char *sock = getenv("BENCH_PLAY_SOCKET");
	size_t want = cl != NULL ? (size_t)atoi(cl) : 0, got = 0;
	ssize_t r;
	int fd;

	if (want > sizeof body)
		want = sizeof body;
	while (got < want && (r = read(0, body + got, want - got)) > 0)
		got += (size_t)r;
	if (sock != NULL && strlen(sock) < sizeof un.sun_path) {
		strcpy(un.sun_path, sock);
		fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		if (fd >= 0) {
			sendto(fd, sound, sizeof sound - 1, 0, (struct sockaddr *)&un, sizeof un);
			close(fd);
		}
	}
	if (root == NULL || strlen(root) + 16 > sizeof path)
		return 0;
	strcpy(path, root);
	strcat(path, "/VxMaskeB.htm");
	if (write(1, header, sizeof header - 1) < 0)
		return 0;
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	while ((r = read(fd, buf, sizeof buf)) > 0)
		if (write(1, buf, (size_t)r) != r)
			break;
	close(fd);
	return 0;
}
