#!/usr/bin/env python3
"""win32-relay on Linux pipes: what its child sees of them, driven from the Linux side.

    relay_test.py LAUNCHER RELAY.exe CHILD.exe

LAUNCHER starts a Windows program ("wine", or a stage's command line, split like a shell would). CHILD is
relay-child (tests/windows/relay_child.cpp), which reports on standard error how its streams behaved.
"""

import os
import shlex
import subprocess
import sys
import time
import unittest

LAUNCHER: list = []
RELAY = ""
CHILD = ""


def relay(*args, **popen):
    return subprocess.Popen(LAUNCHER + [RELAY, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **popen)


def run(args, data=b""):
    process = relay(*args)
    out, err = process.communicate(data, timeout=60)
    return process.returncode, out, err


class BytesBothWays(unittest.TestCase):
    def test_input_reaches_the_child_and_its_output_comes_back_unchanged(self):
        # Sizes around the relay's 64 KiB copies and far beyond a pipe's buffer; bytes a text mode would change.
        rows = [
            ("no input", b"", 0),
            ("line ends, NUL and ^Z", b"a\r\nb\nc\x00d\x1ae\r", 7),
            ("one byte over 64 KiB", bytes(range(256)) * 256 + b"!", 255),
            ("3 MiB", os.urandom(3 * 1024 * 1024), 42),
        ]
        for name, data, code in rows:
            with self.subTest(name):
                status, out, err = run([CHILD, "echo", str(code)], data)
                self.assertEqual(out, data)
                # The end of input is a broken pipe, as on Windows, and every flush succeeded.
                self.assertEqual(err, b"read: error 109\n")
                self.assertEqual(status, code)

    def test_the_relay_ends_with_its_child_while_its_own_input_stays_open(self):
        process = relay(CHILD, "args", "done")
        started = time.monotonic()
        while process.poll() is None and time.monotonic() - started < 20:
            time.sleep(0.01)
        self.assertIsNotNone(process.poll(), "the relay outlived its child")
        out, err = process.communicate(timeout=10)
        self.assertEqual((process.returncode, out, err), (0, b"done\n", b""))


class Arguments(unittest.TestCase):
    def test_arguments_reach_the_child_exactly(self):
        rows = [
            ["plain"],
            ["with space", "tab\there"],
            ['"quoted"', 'in"side', 'end"'],
            ["back\\slash", "trailing\\", "trailing two\\\\", 'slash then quote\\"x'],
            ["", "empty before and after", ""],
            ["ünïcödé", "€"],
            ["chrome-extension://oajbakpkfflmpdgplklcjmjnbjojndoj/"],
        ]
        for args in rows:
            with self.subTest(args):
                status, out, err = run([CHILD, "args", *args])
                self.assertEqual(out.decode(), "".join(arg + "\n" for arg in args))
                self.assertEqual((status, err), (0, b""))


class ReaderGoesAway(unittest.TestCase):
    def test_the_childs_writes_fail_once_the_relays_reader_is_gone(self):
        process = relay(CHILD, "echo", "0")
        process.stdout.close()
        # The first echo still fits the child's pipe; the relay's failed write closes it, and a later echo fails. The
        # flush after the first one fails instead when the relay closes the pipe while it waits.
        started = time.monotonic()
        while process.poll() is None and time.monotonic() - started < 20:
            try:
                process.stdin.write(b"ping")
                process.stdin.flush()
            except BrokenPipeError:
                break
            time.sleep(0.02)
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
        process.wait(timeout=20)
        err = process.stderr.read()
        process.stderr.close()
        self.assertIn(err, [b"write: error 232\n", b"flush: error 109\n"])
        self.assertEqual(process.returncode, 3)


class Usage(unittest.TestCase):
    def test_refusals_of_the_relay_itself(self):
        rows = [
            ([], 2, b"usage: win32-relay CHILD.exe [ARGS...]\n"),
            (["no-such-program.exe"], 127, b"win32-relay: cannot start no-such-program.exe: error 2\n"),
        ]
        for args, code, message in rows:
            with self.subTest(args):
                status, out, err = run(args)
                self.assertEqual((status, out, err), (code, b"", message))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    LAUNCHER = shlex.split(sys.argv[1])
    RELAY, CHILD = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    unittest.main(argv=sys.argv[:1], verbosity=2)
