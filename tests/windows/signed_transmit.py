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
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

from bridge_session import Host, command, expect, fail, make_and_provision_keys, program_groups


def main():
    groups = program_groups("signed_transmit.py")
    bin_dir = groups["bin"][0]
    port = os.environ.get("FENU_VPCD_PORT0")
    if not port:
        fail("run under tests/support/with-pcscd.sh")

    keys = tempfile.mkdtemp(prefix="fenu-win-keys.")
    card = None
    try:
        make_and_provision_keys(bin_dir, groups["provision"], keys)
        issue = os.path.join(bin_dir, "fenu-bridge-issue")

        big = "AB" * 250
        card = subprocess.Popen([os.path.join(bin_dir, "fenu-vcard"), "--port", port,
                                 "--exact", "00B00000=01029000",
                                 "--exact", "00B00001=AABB6102", "--exact", "00C0000002=CCDD9000",
                                 "--exact", "00B00002=" + big + "9000"])

        host = Host(groups["host"])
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
