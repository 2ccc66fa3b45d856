"""Makes a passphrase-encrypted age file with the real `age -p`, which reads
its passphrase from a terminal: age runs on a pseudo-terminal and each
prompt is answered when it appears.

usage: age_passphrase.py INPUT OUTPUT PASSPHRASE
"""
import os
import pty
import sys

src, dst, passphrase = sys.argv[1], sys.argv[2], sys.argv[3].encode()
pid, fd = pty.fork()
if pid == 0:
    os.execv("/usr/bin/age", ["age", "-p", "-o", dst, src])

seen = b""
answered = 0
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    # One answer per prompt: "Enter passphrase ..." then "Confirm passphrase".
    if seen.count(b"passphrase") > answered:
        os.write(fd, passphrase + b"\n")
        answered += 1
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
