#!/usr/bin/env python3
"""A signed transmit end to end, on whichever host the command line names.

Beside the private pcscd of with-pcscd.sh: keys made by the Linux fenu-bridge-issue, stored by the provisioning
command given, a virtual card (fenu-vcard) in reader 0, then the host: list, connect, transmits signed for the
connection's nonce and counter (parsed answers, a GET RESPONSE chain, a large answer), a replayed command refused,
disconnect, end of input. Replies are compared whole.

  signed_transmit.py --bin LINUX_BIN_DIR --provision CMD... --host CMD... [--]

LINUX_BIN_DIR holds fenu-bridge-issue and fenu-vcard; --provision and --host take the rest of their words up to the
next option (for Windows: the Wine 10 runner, the relay and the .exe).
"""
import argparse
import json
import os
import queue
import re
import shutil
import struct
import subprocess
import sys
import tempfile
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

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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


def main():
    words = sys.argv[1:]
    groups, current = {}, None
    for word in words:
        if word in ("--bin", "--provision", "--host"):
            current = word[2:]
            groups[current] = []
        elif current:
            groups[current].append(word)
    if set(groups) != {"bin", "provision", "host"} or len(groups["bin"]) != 1:
        fail("usage: signed_transmit.py --bin DIR --provision CMD... --host CMD...")
    bin_dir = groups["bin"][0]
    port = os.environ.get("FENU_VPCD_PORT0")
    if not port:
        fail("run under tests/support/with-pcscd.sh")

    keys = tempfile.mkdtemp(prefix="fenu-win-keys.")
    card = None
    try:
        issue = os.path.join(bin_dir, "fenu-bridge-issue")
        subprocess.run([issue, "keygen", "signing", "--out", keys + "/sig"], check=True)
        subprocess.run([issue, "keygen", "envelope", "--id", "env1", "--out", keys + "/env"], check=True)
        subprocess.run(groups["provision"] + ["delete", "bootstrap", "current"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        for record in ("sig.json", "env.json"):
            with open(os.path.join(keys, record), "rb") as f:
                stored = subprocess.run(groups["provision"] + ["put"], stdin=f, capture_output=True)
            if stored.returncode != 0:
                fail("provisioning %s: %s %s" % (record, stored.stdout, stored.stderr))
            print("ok provisioned " + stored.stdout.decode().strip())

        big = "AB" * 250
        card = subprocess.Popen([os.path.join(bin_dir, "fenu-vcard"), "--port", port,
                                 "--exact", "00B00000=01029000",
                                 "--exact", "00B00001=AABB6102", "--exact", "00C0000002=CCDD9000",
                                 "--exact", "00B00002=" + big + "9000"])

        host = Host(groups["host"] + [ORIGIN])
        reader_id = None
        deadline = time.monotonic() + 20
        while reader_id is None:
            listed = json.loads(host.request('{"i":"1.l","c":1}'))
            for reader in listed.get("d", []):
                # "a" is the card's ATR, empty while the reader is empty.
                if reader.get("a"):
                    reader_id = reader["readerId"]
            if reader_id is None:
                if time.monotonic() > deadline:
                    fail("the card never showed in the list: %s" % listed)
                time.sleep(0.2)
        print("ok the card shows in the list")

        connected = host.request('{"i":"1.c","c":2,"readerId":"%s"}' % reader_id)
        match = re.fullmatch(r'\{"i":"1\.c","d":"[0-9A-F]+","sessionNonce":"([A-Za-z0-9_-]{43})",'
                             r'"nextSessionCounter":1\}', connected)
        if not match:
            fail("connect: " + connected)
        nonce = match.group(1)
        print("ok connected")

        def signed(request_id, commands, counter):
            bundle = json.dumps(commands, separators=(",", ":"))
            made = subprocess.run([issue, "sign", "--signing-key", keys + "/sig.pem", "--envelope-key",
                                   keys + "/env.json", "--nonce", nonce, "--counter", str(counter), "--request",
                                   request_id, "--reader-id", reader_id], input=bundle.encode(),
                                  capture_output=True)
            if made.returncode != 0:
                fail("signing: " + made.stderr.decode())
            return made.stdout.decode().strip()

        cases = [
            ("parsed answer", [command("00B00000")], '{"cmdIdx":0,"cmdRes":{"v":["0102"]}}'),
            ("GET RESPONSE chain", [command("00B00001", 4)], '{"cmdIdx":0,"cmdRes":{"v":["AABBCCDD"]}}'),
            ("large answer", [command("00B00002", 250)], '{"cmdIdx":0,"cmdRes":{"v":["%s"]}}' % big),
            ("unknown command", [command("00B0FFFF")], '{"cmdIdx":0,"cmdRaw":"6D00"}'),
        ]
        counter = 1
        first = None
        for name, commands, result in cases:
            request_id = "1.t%d" % counter
            payload = signed(request_id, commands, counter)
            first = first or payload
            counter += 1
            expect(host.request(payload), json.dumps({"i": request_id, "d": result}, separators=(",", ":")),
                   "transmit: " + name)

        replayed = host.request(first)
        if '"error":' not in replayed or "1.t1" not in replayed:
            fail("a replayed command was not refused: " + replayed)
        print("ok a replayed command is refused")

        expect(host.request('{"i":"1.d","c":3,"readerId":"%s"}' % reader_id), '{"i":"1.d"}', "disconnect")
        status = host.finish()
        expect(status, 0, "exit status at end of input")
        if any(big in line for line in host.log):
            fail("the log carries card data")
    finally:
        if card:
            card.terminate()
            card.wait()
        shutil.rmtree(keys, ignore_errors=True)


if __name__ == "__main__":
    main()
