"""The host on pipes for the Windows stage's drivers: frames out, replies matched by their "i", the log gathered."""
import json
import os
import queue
import struct
import subprocess
import sys
import threading
import time

ORIGIN = "chrome-extension://oajbakpkfflmpdgplklcjmjnbjojndoj/"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def command(apdu, length=2):
    return {"Name": "c", "Apdu": apdu, "RequireFingerPrint": 0, "Timeout": 30000, "ResponseType": "hex",
            "ResponseDesc": {"ResponseRules": [{"FN": "v", "FP": "0", "FL": str(length)}]}}


class Host:
    """The host on pipes: frames out, frames in on a reader thread, the log gathered."""

    def __init__(self, argv, unset=()):
        env = {name: value for name, value in os.environ.items() if name not in unset}
        self.process = subprocess.Popen(argv + [ORIGIN], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.frames = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_log, daemon=True).start()

    def _read(self):
        out = self.process.stdout
        while True:
            head = out.read(4)
            if len(head) < 4:
                self.frames.put(None)
                return
            (length,) = struct.unpack("<I", head)
            self.frames.put(out.read(length).decode())

    def _read_log(self):
        for line in self.process.stderr:
            self.log.append(line.decode().rstrip("\n"))

    def send(self, payload):
        data = payload.encode()
        self.process.stdin.write(struct.pack("<I", len(data)) + data)
        self.process.stdin.flush()

    def next(self, request_id, timeout=30):
        """The next reply for request_id; events and other replies are skipped."""
        deadline = time.monotonic() + timeout
        prefix = '{"i":"%s"' % request_id
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                fail("no reply for %s; log:\n%s" % (request_id, "\n".join(self.log)))
            try:
                frame = self.frames.get(timeout=left)
            except queue.Empty:
                continue
            if frame is None:
                fail("the host ended before replying to %s; log:\n%s" % (request_id, "\n".join(self.log)))
            if frame.startswith(prefix):
                return frame

    def request(self, payload, timeout=30):
        self.send(payload)
        return self.next(json.loads(payload)["i"], timeout)

    def finish(self, timeout=30):
        self.process.stdin.close()
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            fail("the host did not end after end of input")


def expect(got, want, what):
    if got != want:
        fail("%s\n  got:  %s\n  want: %s" % (what, got, want))
    print("ok " + what)


def make_and_provision_keys(bin_dir, provision, keys):
    """A signing key and the envelope key "env1" made by the Linux issuing tool into the folder keys, stored with the
    provisioning command (and no bootstrap record, so cards are not bound)."""
    issue = os.path.join(bin_dir, "fenu-bridge-issue")
    subprocess.run([issue, "keygen", "signing", "--out", keys + "/sig"], check=True)
    subprocess.run([issue, "keygen", "envelope", "--id", "env1", "--out", keys + "/env"], check=True)
    subprocess.run(provision + ["delete", "bootstrap", "current"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    for record in ("sig.json", "env.json"):
        with open(os.path.join(keys, record), "rb") as f:
            stored = subprocess.run(provision + ["put"], stdin=f, capture_output=True)
        if stored.returncode != 0:
            fail("provisioning %s: %s %s" % (record, stored.stdout, stored.stderr))
        print("ok provisioned " + stored.stdout.decode().strip())


def program_groups(script):
    """--bin DIR --provision CMD... --host CMD...: each option takes the words up to the next one."""
    groups, current = {}, None
    for word in sys.argv[1:]:
        if word in ("--bin", "--provision", "--host"):
            current = word[2:]
            groups[current] = []
        elif current:
            groups[current].append(word)
    if set(groups) != {"bin", "provision", "host"} or len(groups["bin"]) != 1:
        fail("usage: %s --bin DIR --provision CMD... --host CMD..." % script)
    return groups
