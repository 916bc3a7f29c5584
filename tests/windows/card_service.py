#!/usr/bin/env python3
"""Share modes, a card pulled mid-command and the PC/SC service lost and restarted, through the host.

Beside the private pcscd of with-pcscd.sh, with keys made by the Linux fenu-bridge-issue and stored by the
provisioning command given:
- share modes between two host processes: an exclusive connection keeps the other out (sharing_violation, for
  both modes), two shared ones go together;
- a card pulled while it answers a transmit: that transmit ends without an answer, the next one with no_card;
- the service killed: listing fails with a retryable pcsc_error; the service started again: the readers and the
  card come back and a signed transmit runs on them.
Replies are compared whole. Nothing here waits for card or reader events: they are not judged in this stage.

  card_service.py --bin LINUX_BIN_DIR --provision CMD... --host CMD...
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

from bridge_session import Host, command, expect, fail, make_and_provision_keys, program_groups

CONNECTED = r'\{"i":"%s","d":"3B80800101","sessionNonce":"([A-Za-z0-9_-]{43})","nextSessionCounter":1\}'
IN_USE = ('{"i":"%s","error":{"code":"sharing_violation","message":"Reader is in use.",'
          '"detail":{"operation":"connect","pcscCode":2148532235}}}')
PULLED = ('{"i":"%s","error":{"code":"card_protocol_error","message":"Card protocol error.",'
          '"detail":{"operation":"transmit","reason":"short_response"}}}')
NO_CARD = '{"i":"%s","error":{"code":"no_card","message":"No card is present."}}'
LIST_FAILED = ('{"i":"%s","error":{"code":"pcsc_error","message":"PC/SC operation failed.",'
               '"detail":{"operation":"list_readers","retryable":true}}}')


class Stage:
    def __init__(self, groups, keys):
        self.groups = groups
        self.keys = keys
        self.bin = groups["bin"][0]
        self.card = None

    def insert_card(self):
        self.pull_card()
        self.card = subprocess.Popen([os.path.join(self.bin, "fenu-vcard"), "--port", os.environ["FENU_VPCD_PORT0"],
                                      "--exact", "00B00000=01029000", "--exact", "00B00003=remove"])

    def pull_card(self):
        if self.card:
            self.card.terminate()
            self.card.wait()
            self.card = None

    def reader_with_card(self, host, label, timeout=30):
        """The first reader whose listing shows a card, polling until one does."""
        deadline = time.monotonic() + timeout
        n = 0
        while True:
            n += 1
            reply = json.loads(host.request('{"i":"%s.%d","c":1}' % (label, n)))
            for reader in reply.get("d", []):
                if reader.get("a"):
                    return reader["readerId"]
            if time.monotonic() > deadline:
                fail("no reader shows the card: %s" % reply)
            time.sleep(0.25)

    def wait_until_empty(self, host, label, reader_id, timeout=30):
        deadline = time.monotonic() + timeout
        n = 0
        while True:
            n += 1
            reply = json.loads(host.request('{"i":"%s.%d","c":1}' % (label, n)))
            if any(r["readerId"] == reader_id and not r.get("a") for r in reply.get("d", [])):
                return
            if time.monotonic() > deadline:
                fail("the card never left the reader: %s" % reply)
            time.sleep(0.25)

    def connect(self, host, request_id, reader_id, shared=False):
        mode = ',"p":"shared"' if shared else ""
        reply = host.request('{"i":"%s","c":2,"readerId":"%s"%s}' % (request_id, reader_id, mode))
        match = re.fullmatch(CONNECTED % re.escape(request_id), reply)
        if not match:
            fail("connect %s: %s" % (request_id, reply))
        return match.group(1)

    def signed(self, request_id, reader_id, nonce, counter, commands):
        made = subprocess.run([os.path.join(self.bin, "fenu-bridge-issue"), "sign", "--signing-key",
                               self.keys + "/sig.pem", "--envelope-key", self.keys + "/env.json", "--nonce", nonce,
                               "--counter", str(counter), "--request", request_id, "--reader-id", reader_id],
                              input=json.dumps(commands).encode(), capture_output=True)
        if made.returncode != 0:
            fail("signing: " + made.stderr.decode())
        return made.stdout.decode().strip()


def share_modes(stage):
    # The second program needs no keys. In the Wine 10 stage, runs that share the session's state take turns, so
    # it runs outside that state, beside the first.
    first, second = Host(stage.groups["host"]), Host(stage.groups["host"], unset=("FENU_WINE10_STATE",))
    # Each host names the readers with identifiers of its own.
    reader = stage.reader_with_card(first, "1.l")
    other = stage.reader_with_card(second, "1.l")
    stage.connect(first, "1.a", reader)
    expect(second.request('{"i":"1.b","c":2,"readerId":"%s"}' % other), IN_USE % "1.b",
           "an exclusive connection keeps out another program's exclusive one")
    expect(second.request('{"i":"1.c","c":2,"readerId":"%s","p":"shared"}' % other), IN_USE % "1.c",
           "an exclusive connection keeps out another program's shared one")
    expect(first.request('{"i":"1.d","c":3,"readerId":"%s"}' % reader), '{"i":"1.d"}', "disconnect")
    stage.connect(first, "1.e", reader, shared=True)
    stage.connect(second, "1.f", other, shared=True)
    print("ok two programs share the card")
    expect(second.request('{"i":"1.g","c":3,"readerId":"%s"}' % other), '{"i":"1.g"}', "disconnect")
    expect(first.finish(), 0, "exit status of the first program")
    expect(second.finish(), 0, "exit status of the second program")


def pulled_mid_command(stage):
    host = Host(stage.groups["host"])
    reader = stage.reader_with_card(host, "1.l")
    nonce = stage.connect(host, "1.a", reader)
    # The reader driver gives the command an empty answer when the card goes while answering.
    expect(host.request(stage.signed("1.b", reader, nonce, 1, [command("00B00003")])), PULLED % "1.b",
           "a card pulled while it answers ends the transmit without an answer")
    stage.card.wait()
    stage.wait_until_empty(host, "1.m", reader)
    expect(host.request(stage.signed("1.c", reader, nonce, 2, [command("00B00000")])), NO_CARD % "1.c",
           "the next transmit finds no card")
    expect(host.finish(), 0, "exit status after the pulled card")


def service_lost_and_restarted(stage):
    rig, rig_dir = os.environ["FENU_PCSC_RIG"], os.environ["FENU_PCSC_RIG_DIR"]
    host = Host(stage.groups["host"])
    stage.reader_with_card(host, "1.l")
    stage.pull_card()
    subprocess.run([rig, "kill", rig_dir], check=True, stdout=subprocess.DEVNULL)
    # The watcher asks the service again at most every 100 ms under Wine 10, so the loss is known a moment later.
    deadline = time.monotonic() + 10
    while not any("event=pcsc_service_lost" in line for line in host.log) and time.monotonic() < deadline:
        time.sleep(0.02)
    expect(host.request('{"i":"1.b","c":1}'), LIST_FAILED % "1.b", "listing without the service")
    subprocess.run([rig, "start", rig_dir], check=True, stdout=subprocess.DEVNULL)
    stage.insert_card()
    reader = stage.reader_with_card(host, "2.l")
    print("ok the readers and the card are back after the restart")
    nonce = stage.connect(host, "2.a", reader)
    expect(host.request(stage.signed("2.b", reader, nonce, 1, [command("00B00000")])),
           '{"i":"2.b","d":"{\\"cmdIdx\\":0,\\"cmdRes\\":{\\"v\\":[\\"0102\\"]}}"}',
           "a signed transmit after the restart")
    expect(host.finish(), 0, "exit status after the restart")


def main():
    groups = program_groups("card_service.py")
    if not os.environ.get("FENU_VPCD_PORT0") or not os.environ.get("FENU_PCSC_RIG"):
        fail("run under tests/support/with-pcscd.sh")
    keys = tempfile.mkdtemp(prefix="fenu-win-keys.")
    stage = Stage(groups, keys)
    try:
        make_and_provision_keys(stage.bin, groups["provision"], keys)
        stage.insert_card()
        share_modes(stage)
        pulled_mid_command(stage)
        stage.insert_card()
        service_lost_and_restarted(stage)
    finally:
        stage.pull_card()
        shutil.rmtree(keys, ignore_errors=True)


if __name__ == "__main__":
    main()
