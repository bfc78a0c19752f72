"""The sound card of the tests: ALSA's file plugin pipes each playback into
one run of this program, which stores the samples in DIR/START.PID.part and
renames the file to .raw at the end of the stream. Paced (a factor above
0), it takes the samples at that many times the rate of the sample sounds,
as a card would at 1, so that a stop midway finds the sound still playing;
it dies with the playback command."""

import os
import sys
import time

RATE_BYTES = 22050 * 2


def main():
    folder, pace = sys.argv[1], float(sys.argv[2])
    name = os.path.join(folder, "%020d.%d" % (time.monotonic_ns(), os.getpid()))
    fd = os.open(name + ".part", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    start = time.monotonic()
    n = 0
    while True:
        chunk = os.read(0, 2048)
        if not chunk:
            break
        os.write(fd, chunk)
        n += len(chunk)
        if pace > 0:
            ahead = start + n / (RATE_BYTES * pace) - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
    os.close(fd)
    os.rename(name + ".part", name + ".raw")


main()
