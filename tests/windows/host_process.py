#!/usr/bin/env python3
"""fenu-bridge as a process, driven through native-messaging frames: replies, log lines and exit status.

    host_process.py [--launcher CMD] [--relay RELAY.exe] HOST

Runs inside tests/support/with-pcscd.sh (two empty virtual readers). Without options HOST is started directly,
as the Linux build's fenu-bridge; with them the command is LAUNCHER [RELAY] HOST ORIGIN, e.g. the Windows host
behind win32-relay in the Wine 10 stage, so that the host meets the Win32 pipes a browser gives it on Windows.
"""

import argparse
import os
import re
import shlex
import struct
import subprocess
import sys
import time
import unittest

COMMAND: list = []
ORIGIN = "chrome-extension://oajbakpkfflmpdgplklcjmjnbjojndoj/"

VERSIONS = " bridge=1.0.0 contract=v1\n"
STARTED = ("event=pcsc_context_established severity=info" + VERSIONS + "event=pcsc_watch_pnp severity=info" +
           VERSIONS + "event=host_started severity=info" + VERSIONS)
SHUTDOWN = "event=shutdown_complete severity=info exitCode=0" + VERSIONS
WRITE_FAILURE = "event=fatal_write_failure severity=error exitCode=1" + VERSIONS

# The rig's two readers, both empty; their identifiers are random.
EMPTY_LISTING = re.compile(
    r'\{"i":"[^"]*","d":\[\{"n":"Virtual PCD 00 00","a":"","readerId":"[A-Za-z0-9_-]{22}"\},'
    r'\{"n":"Virtual PCD 00 01","a":"","readerId":"[A-Za-z0-9_-]{22}"\}\]\}')


def prefix(length):
    return struct.pack("<I", length)


def frame(payload):
    data = payload.encode() if isinstance(payload, str) else payload
    return prefix(len(data)) + data


def frames_of(data, test):
    out, at = [], 0
    while at + 4 <= len(data):
        (length,) = struct.unpack_from("<I", data, at)
        if at + 4 + length > len(data):
            break
        out.append(data[at + 4:at + 4 + length].decode())
        at += 4 + length
    test.assertEqual(at, len(data), "trailing bytes in the output")
    return out


def version_reply(i):
    return '{"i":"%s","verNat":"1.0.0","contractNat":"v1","minimumExtensionForBridge":"1.0.0"}' % i


def error_reply(i, code, message, detail=""):
    out = '{"i":%s,"error":{"code":"%s","message":"%s"' % ('"%s"' % i if i else "null", code, message)
    if detail:
        out += ',"detail":' + detail
    return out + "}}"


MALFORMED = error_reply("", "malformed_frame", "Malformed native-messaging frame.")


def too_large(actual):
    return error_reply("", "frame_too_large", "Frame exceeds the size limit.",
                       '{"limitBytes":1048576,"actualBytes":%d}' % actual)


def sent(reply):
    return "event=frame_sent severity=info frameBytes=%d direction=out%s" % (len(reply.encode()), VERSIONS)


def start():
    return subprocess.Popen(COMMAND + [ORIGIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def run(data):
    host = start()
    out, err = host.communicate(data, timeout=120)
    return host.returncode, out, err.decode()


class Exchange(unittest.TestCase):
    def test_version_exchange_byte_for_byte_with_its_log(self):
        status, out, err = run(frame('{"i":"12.ab9","c":10}'))
        reply = version_reply("12.ab9")
        self.assertEqual(out, frame(reply))
        self.assertEqual(err, STARTED + "event=frame_received severity=info frameBytes=21 direction=in command=10 "
                         "correlationId=12.ab9" + VERSIONS + sent(reply) + SHUTDOWN)
        self.assertEqual(status, 0)

    def test_a_session_of_refusals_with_its_log(self):
        data = (frame('{"i":"1.a","c":10}') + frame("not json") + prefix(0) + frame('{"i":"1.b","c":11}') +
                frame('{"i":"1.c","c":1}') + prefix(2097152) + b" " * 2097152)
        status, out, err = run(data)
        replies = frames_of(out, self)
        self.assertEqual(len(replies), 6, replies)
        self.assertRegex(replies[4], EMPTY_LISTING)
        self.assertTrue(replies[4].startswith('{"i":"1.c",'), replies[4])
        shown = replies[:4] + ["listing"] + replies[5:]
        self.assertEqual(shown, [version_reply("1.a"), MALFORMED, MALFORMED,
                                 error_reply("1.b", "unknown_command", "Unknown command."), "listing",
                                 too_large(2097152)])
        self.assertEqual(
            err, STARTED + "event=frame_received severity=info frameBytes=18 direction=in command=10 correlationId=1.a" +
            VERSIONS + sent(replies[0]) + "event=frame_received severity=info frameBytes=8 direction=in" + VERSIONS +
            "event=request_rejected severity=warning direction=in errorCode=malformed_frame" + VERSIONS +
            sent(replies[1]) + "event=frame_rejected severity=warning direction=in errorCode=malformed_frame" +
            VERSIONS + sent(replies[2]) + "event=frame_received severity=info frameBytes=18 direction=in "
            "correlationId=1.b" + VERSIONS + "event=request_rejected severity=warning direction=in "
            "errorCode=unknown_command" + VERSIONS + sent(replies[3]) + "event=frame_received severity=info "
            "frameBytes=17 direction=in command=1 correlationId=1.c" + VERSIONS + sent(replies[4]) +
            "event=frame_rejected severity=warning direction=in errorCode=frame_too_large" + VERSIONS +
            sent(replies[5]) + SHUTDOWN)
        self.assertEqual(status, 0)


class Framing(unittest.TestCase):
    def test_frame_size_limits(self):
        # A version request padded with an ignored member to exactly the largest allowed payload, and one byte more.
        head = '{"i":"1.m","c":10,"o":"'
        mib = head + "x" * (1048576 - len(head) - 2) + '"}'
        self.assertEqual(len(mib), 1048576)
        over = mib[:-2] + 'x"}'
        data = (prefix(0) + frame('{"i":"1.a","c":10}') + prefix(2097152) + b"z" * 2097152 +
                frame('{"i":"1.b","c":10}') + frame(mib) + frame(over) + frame('{"i":"1.c","c":10}'))
        status, out, _ = run(data)
        self.assertEqual(frames_of(out, self), [
            MALFORMED, version_reply("1.a"), too_large(2097152), version_reply("1.b"), version_reply("1.m"),
            too_large(1048577), version_reply("1.c")])
        self.assertEqual(status, 0)

    def test_end_of_input_anywhere_is_a_clean_end(self):
        rows = [
            ("empty input", b"", b""),
            ("inside a prefix", prefix(18)[:2], b""),
            ("inside a payload", prefix(18) + b'{"i"', b""),
            ("inside an oversized payload", prefix(2097152) + b"abc", b""),
            ("after a frame, inside the next prefix", frame('{"i":"1.a","c":10}') + b"\x05",
             frame(version_reply("1.a"))),
        ]
        for name, data, expected in rows:
            with self.subTest(name):
                status, out, err = run(data)
                self.assertEqual(out, expected)
                self.assertTrue(err.startswith(STARTED), err)
                self.assertTrue(err.endswith(SHUTDOWN), err)
                if not expected:
                    self.assertEqual(err, STARTED + SHUTDOWN)
                self.assertEqual(status, 0)


class ReaderGoesAway(unittest.TestCase):
    def test_a_vanished_reader_of_standard_output_ends_the_host(self):
        host = start()
        host.stdout.close()
        # Input stays open: the failed write alone must end the host. Behind a relay the first reply still fits the
        # relay's pipe, so requests go on until the host is gone.
        started = time.monotonic()
        while host.poll() is None and time.monotonic() - started < 30:
            try:
                host.stdin.write(frame('{"i":"1.a","c":10}'))
                host.stdin.flush()
            except BrokenPipeError:
                break
            time.sleep(0.05)
        status = host.wait(timeout=30)
        err = host.stderr.read().decode()
        host.stderr.close()
        try:
            host.stdin.close()
        except BrokenPipeError:
            pass
        self.assertTrue(err.endswith(WRITE_FAILURE), err)
        self.assertNotIn("shutdown_complete", err)
        self.assertEqual(status, 1)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", default="")
    parser.add_argument("--relay", default="")
    parser.add_argument("host")
    options = parser.parse_args()
    # Absolute paths: a stage may run the programs from another working directory.
    programs = ([options.relay] if options.relay else []) + [options.host]
    COMMAND = shlex.split(options.launcher) + [os.path.abspath(p) for p in programs]
    unittest.main(argv=sys.argv[:1], verbosity=2)
