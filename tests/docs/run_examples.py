#!/usr/bin/env python3
"""Runs every example of one document under docs/ against the real programs and compares the output exactly.

    run_examples.py --bin BUILD/bin DOCUMENT.md

The document's fenced blocks are run in document order in one temporary working directory, beside the private
pcscd and Secret Service that the caller started (tests/support/with-pcscd-and-keyring.sh):

  ```LANG file=NAME        the block's text is written to NAME in the working directory
  ```console               "$ COMMAND" lines (a line ending in a backslash continues), each followed by its exact
                           output (standard output and standard error together); a non-zero exit status is shown
                           as a last line "[exit N]"
  ```jsonl host-session    a session with a freshly started fenu-bridge: "> REQUEST" sends one frame,
                           "< FRAME" is the next frame the host sends (a run of "<~ FRAME" lines: the next
                           frames, in any order), "2> LINE" the host's whole diagnostic log
                           (checked after the session), "# ..." lines are directives ("# card N: OPTIONS",
                           "# remove card N", "# $ COMMAND", "# raw-frame N", "# close", "# exit N") or
                           comments

Other blocks are prose and are not run. In expected output, and in requests, a few placeholders stand for values
that differ on every run (see docs/README.md): <nonce>, <readerId>, <keyId>, <envelope>, <signature>, <time>,
<hex>, <base64>, each optionally with a label (<nonce:first>). A placeholder matches its pattern and remembers
what it matched; a labelled one must match the same value again (labelled nonces and reader ids only within one
session). In a later request, command or card directive a placeholder is replaced by the value it remembers. A
transmit request whose "a" is <envelope:FILE> is produced by fenu-bridge-issue sign from the bundle FILE and the
template's own signature members, and must match the template. Outputs read like an installed system: the
private system root is dropped from paths, the build's programs are shown as /usr/bin, the private HOME as "~".
"""

import argparse
import difflib
import json
import os
import re
import select
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import time

PLACEHOLDERS = {
    "nonce": r"[A-Za-z0-9_-]{43}",
    "readerId": r"[A-Za-z0-9_-]{22}",
    "keyId": r"[A-Za-z0-9_-]{22}",
    "envelope": r"[0-9a-f]{24}[A-Za-z0-9+/]*={0,2}",
    "signature": r"[A-Za-z0-9+/]+={0,2}",
    "base64": r"[A-Za-z0-9+/]+={0,2}",
    "time": r"[0-9]+",
    "hex": r"[0-9A-F]+",
}
PLACEHOLDER = re.compile(r"<(" + "|".join(PLACEHOLDERS) + r")(?::([A-Za-z0-9_.-]+))?>")
FRAME_TIMEOUT_S = 15.0
NIL_UUID = "00000000-0000-0000-0000-000000000000"


class ExampleFailure(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line


def key_of(match):
    return match.group(1) + (":" + match.group(2) if match.group(2) else "")


def pattern_of(expected):
    """A regular expression for one expected line, and the placeholder names of its groups in order."""
    parts, names, last = [], [], 0
    for m in PLACEHOLDER.finditer(expected):
        parts.append(re.escape(expected[last:m.start()]))
        parts.append("(" + PLACEHOLDERS[m.group(1)] + ")")
        names.append(key_of(m))
        last = m.end()
    parts.append(re.escape(expected[last:]))
    return re.compile("".join(parts) + r"\Z"), names


def line_matches(expected, actual, bound):
    regex, names = pattern_of(expected)
    m = regex.match(actual)
    if not m:
        return False
    for name, value in zip(names, m.groups()):
        # A labelled placeholder seen before must stand for the same value again.
        if ":" in name and bound.get(name, value) != value:
            return False
        bound[name] = value
    return True


def lines_match(expected, actual, bound):
    if len(expected) != len(actual):
        return False
    trial = dict(bound)
    if all(line_matches(e, a, trial) for e, a in zip(expected, actual)):
        bound.update(trial)
        return True
    return False


def diff_text(expected, actual):
    # Lines that match their placeholder pattern are shown as expected, so the diff names only real differences.
    shown = []
    for i, a in enumerate(actual):
        shown.append(expected[i] if i < len(expected) and line_matches(expected[i], a, {}) else a)
    return "\n".join(difflib.unified_diff(expected, shown, "expected", "actual", lineterm=""))


def substitute(text, bound, line):
    def repl(m):
        name = key_of(m)
        if name not in bound:
            raise ExampleFailure(line, "placeholder <%s> is used before any reply gave it a value" % name)
        return bound[name]
    return PLACEHOLDER.sub(repl, text)


def parse_blocks(path):
    """Yields (info words, first line number of the body, body lines) for every fenced block."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^(`{3,})(.*)$", lines[i])
        if not m:
            i += 1
            continue
        fence, info, start = m.group(1), m.group(2).strip(), i + 2
        body = []
        i += 1
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        if i >= len(lines):
            raise ExampleFailure(start - 1, "fenced block is not closed")
        i += 1
        yield info.split(), start, body


class Runner:
    def __init__(self, doc, bin_dir, work, showing=False):
        self.doc, self.bin, self.work = doc, bin_dir, work
        self.env = dict(os.environ)
        self.env["PATH"] = bin_dir + os.pathsep + self.env.get("PATH", "")
        self.env["LC_ALL"] = "C"
        # Examples read like an installed system: a private folder stands for "/" in the programs that write
        # system-wide files, the build's programs for /usr/bin, and the private HOME of the rig for "~".
        self.system_root = os.path.join(work, ".root")
        os.mkdir(self.system_root)
        self.env["FENU_REGISTER_ROOT"] = self.system_root
        self.rewrites = [(self.system_root, ""), (bin_dir, "/usr/bin")]
        home = self.env.get("HOME")
        if home and home != "/":
            self.rewrites.append((home, "~"))
        self.bound = {}
        self.examples = 0
        self.showing = showing

    def show(self, line_no, actual):
        """With --show, prints what the programs gave for a differing example and goes on (for writing examples)."""
        if self.showing:
            print("%d:" % line_no)
            print("\n".join(actual))
        return self.showing

    def rewrite(self, text):
        for real, shown in self.rewrites:
            text = text.replace(real, shown)
        return text

    # ---- console blocks -------------------------------------------------------------------------------------
    def run_console(self, start, body):
        commands, i = [], 0
        while i < len(body):
            if not body[i].startswith("$ "):
                if body[i].strip():
                    raise ExampleFailure(start + i, "console block: expected a \"$ \" command line")
                i += 1
                continue
            line_no, command = start + i, body[i][2:]
            while command.endswith("\\") and i + 1 < len(body):
                i += 1
                command = command + "\n" + body[i]
            i += 1
            expected = []
            while i < len(body) and not body[i].startswith("$ "):
                expected.append(body[i])
                i += 1
            while expected and expected[-1] == "":
                expected.pop()
            commands.append((line_no, command, expected))
        if not commands:
            raise ExampleFailure(start, "console block without a command")
        for line_no, command, expected in commands:
            proc = subprocess.run(["bash", "-c", substitute(command, self.bound, line_no)], cwd=self.work,
                                  env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=60)
            actual = self.rewrite(proc.stdout.decode("utf-8", "replace")).split("\n")
            if actual and actual[-1] == "":
                actual.pop()
            if proc.returncode != 0:
                actual.append("[exit %d]" % proc.returncode)
            if not lines_match(expected, actual, self.bound) and not self.show(line_no, actual):
                raise ExampleFailure(line_no, "output of `%s` differs\n%s" % (command.split("\n")[0],
                                                                             diff_text(expected, actual)))
            self.examples += 1

    # ---- host sessions --------------------------------------------------------------------------------------
    def start_card(self, line_no, directive):
        m = re.match(r"card (\d+):\s*(.*)$", directive)
        if not m:
            raise ExampleFailure(line_no, "directive: expected \"# card N: FENU-VCARD OPTIONS\"")
        port = self.env.get("FENU_VPCD_PORT" + m.group(1))
        if not port:
            raise ExampleFailure(line_no, "no virtual reader %s (run beside the private pcscd)" % m.group(1))
        options = shlex.split(substitute(m.group(2), self.bound, line_no))
        args = [os.path.join(self.bin, "fenu-vcard"), "--port", port, "--quiet"] + options
        return int(m.group(1)), subprocess.Popen(args, cwd=self.work, env=self.env)

    def wait_for_reader(self, line_no, index, card_present):
        """Waits until a listing shows the reader with (or without) a card, so a session starts from a known state:
        the reader driver looks for a card only about every 400 ms."""
        request = b'{"i":"1.a","c":1}'
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            proc = subprocess.run([os.path.join(self.bin, "fenu-bridge")], input=struct.pack("<I", len(request)) +
                                  request, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env,
                                  cwd=self.work, timeout=30)
            out = proc.stdout
            if len(out) >= 4:
                readers = json.loads(out[4:4 + struct.unpack("<I", out[:4])[0]]).get("d", [])
                if index < len(readers) and bool(readers[index]["a"]) == card_present:
                    return
            time.sleep(0.1)
        raise ExampleFailure(line_no, "the card in reader %d did not %s" % (index, "appear" if card_present
                                                                            else "go"))

    def issue_transmit(self, line_no, template):
        """Signs the bundle named by <envelope:FILE> for the request template and returns the request text."""
        try:
            quoted = re.sub(r'(?<!")' + PLACEHOLDER.pattern, lambda m: '"<' + key_of(m) + '>"', template)
            shape = json.loads(PLACEHOLDER.sub(lambda m: "@" + key_of(m), quoted))
        except ValueError:
            raise ExampleFailure(line_no, "transmit template is not JSON")
        bundle = shape["a"].split(":", 1)[1]
        sig = shape.get("signature", {})
        nonce = sig.get("sessionNonce", "")
        nonce = self.bound.get(nonce[1:], "") if nonce.startswith("@") else nonce
        signing = sig.get("signingKeyId", "@keyId")
        signing_file = (signing.split(":", 1)[1] if ":" in signing else "signing") + ".pem"
        args = [os.path.join(self.bin, "fenu-bridge-issue"), "sign", "--signing-key", signing_file,
                "--envelope-key", sig.get("envelopeKeyId", "") + ".json", "--nonce", nonce,
                "--counter", str(sig.get("sessionCounter", "")), "--request", shape["i"]]
        args += ["--reader", str(shape["r"])] if "r" in shape else ["--reader-id", self.bound.get(
            shape["readerId"][1:], shape["readerId"])]
        if sig.get("cardUuid", NIL_UUID) != NIL_UUID or sig.get("fenuId", NIL_UUID) != NIL_UUID:
            args += ["--card-uuid", sig["cardUuid"], "--fenu-id", sig["fenuId"]]
        if isinstance(sig.get("expiresAt"), int):
            args += ["--expires-at", str(sig["expiresAt"])]
        with open(os.path.join(self.work, bundle), "rb") as f:
            proc = subprocess.run(args, cwd=self.work, env=self.env, stdin=f, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=30)
        if proc.returncode != 0:
            raise ExampleFailure(line_no, "fenu-bridge-issue failed: " + proc.stderr.decode("utf-8", "replace"))
        request = proc.stdout.decode("utf-8").strip()
        # Labels name inputs here (the bundle file, the key file); what they matched is not kept.
        unlabelled = PLACEHOLDER.sub(lambda m: "<" + m.group(1) + ">", substitute_known(template, self.bound))
        if not line_matches(unlabelled, request, {}):
            raise ExampleFailure(line_no, "the signed request differs from its template\n" +
                                 diff_text([unlabelled], [request]))
        return request

    def run_session(self, start, body):
        # Every session is a new host with new reader ids and nonces: their labels start afresh.
        self.bound = {k: v for k, v in self.bound.items() if not k.startswith(("nonce:", "readerId:"))}
        cards, host, log_expected, exit_expected = {}, None, [], None
        buffered = b""

        def read_frame(line_no):
            nonlocal buffered
            deadline = time.monotonic() + FRAME_TIMEOUT_S
            while True:
                if len(buffered) >= 4:
                    (n,) = struct.unpack("<I", buffered[:4])
                    if len(buffered) >= 4 + n:
                        frame, buffered = buffered[4:4 + n], buffered[4 + n:]
                        return frame.decode("utf-8", "replace")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ExampleFailure(line_no, "no frame from the host within %d s" % FRAME_TIMEOUT_S)
                ready, _, _ = select.select([host.stdout], [], [], left)
                if ready:
                    chunk = os.read(host.stdout.fileno(), 65536)
                    if not chunk:
                        raise ExampleFailure(line_no, "the host ended its output; a frame was expected")
                    buffered += chunk

        def send(payload):
            host.stdin.write(struct.pack("<I", len(payload)) + payload)
            host.stdin.flush()

        def ensure_host():
            nonlocal host
            if host is None:
                host = subprocess.Popen([os.path.join(self.bin, "fenu-bridge")], cwd=self.work, env=self.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log_file)

        log_file = tempfile.TemporaryFile(dir=self.work)
        try:
            for offset, line in enumerate(body):
                line_no = start + offset
                if line.startswith("# card "):
                    index, proc = self.start_card(line_no, line[2:])
                    cards[index] = proc
                    if host is None:
                        self.wait_for_reader(line_no, index, True)
                elif line.startswith("# remove card "):
                    proc = cards.pop(int(line[len("# remove card "):]))
                    proc.terminate()
                    proc.wait()
                elif line.startswith("# $ "):
                    proc = subprocess.run(["bash", "-c", line[4:]], cwd=self.work, env=self.env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, timeout=60)
                    if proc.returncode != 0:
                        raise ExampleFailure(line_no, "command failed: " + proc.stdout.decode("utf-8", "replace"))
                elif line.startswith("# raw-frame "):
                    ensure_host()
                    length = int(line[len("# raw-frame "):])
                    send(b" " * length)
                elif line == "# close":
                    ensure_host()
                    host.stdin.close()
                elif line.startswith("# exit "):
                    exit_expected = (line_no, int(line[len("# exit "):]))
                elif line.startswith("> "):
                    ensure_host()
                    text = line[2:]
                    if re.search(r'"a":"<envelope:[^>]+>"', text):
                        text = self.issue_transmit(line_no, text)
                    else:
                        text = substitute(text, self.bound, line_no)
                    send(text.encode("utf-8"))
                elif line.startswith("<~ "):
                    # A run of "<~" lines: frames that two threads send at about the same moment, in either order.
                    if offset > 0 and body[offset - 1].startswith("<~ "):
                        continue
                    ensure_host()
                    group = []
                    while offset + len(group) < len(body) and body[offset + len(group)].startswith("<~ "):
                        group.append(body[offset + len(group)][3:])
                    frames = [read_frame(line_no) for _ in group]
                    unmatched = list(frames)
                    for expected in group:
                        hit = next((f for f in unmatched if line_matches(expected, f, self.bound)), None)
                        if hit is None:
                            if self.show(line_no, frames):
                                break
                            raise ExampleFailure(line_no, "frames differ (in any order)\n" +
                                                 diff_text(group, frames))
                        unmatched.remove(hit)
                    self.examples += 1
                elif line.startswith("< "):
                    ensure_host()
                    actual = read_frame(line_no)
                    if not line_matches(line[2:], actual, self.bound) and not self.show(line_no, [actual]):
                        raise ExampleFailure(line_no, "frame differs\n" + diff_text([line[2:]], [actual]))
                    self.examples += 1
                elif line.startswith("2> "):
                    log_expected.append((line_no, line[3:]))
                elif line.startswith("#") or not line.strip():
                    continue
                else:
                    raise ExampleFailure(line_no, "host-session: a line must start with >, <, <~, 2> or #")
            ensure_host()
            if not host.stdin.closed:
                host.stdin.close()
            try:
                status = host.wait(timeout=30)
            except subprocess.TimeoutExpired:
                raise ExampleFailure(start, "the host did not end after its input closed")
            rest = buffered + host.stdout.read()
            host.stdout.close()
            if rest:
                extra = []
                while len(rest) >= 4:
                    (n,) = struct.unpack("<I", rest[:4])
                    extra.append(rest[4:4 + n].decode("utf-8", "replace"))
                    rest = rest[4 + n:]
                raise ExampleFailure(start + len(body), "the host sent frames the example does not show:\n" +
                                     "\n".join("< " + e for e in extra))
            if exit_expected and status != exit_expected[1]:
                raise ExampleFailure(exit_expected[0], "host exit status %d, expected %d" % (status,
                                                                                             exit_expected[1]))
            if log_expected:
                log_file.seek(0)
                actual = self.rewrite(log_file.read().decode("utf-8", "replace")).split("\n")
                if actual and actual[-1] == "":
                    actual.pop()
                expected = [text for _, text in log_expected]
                if not lines_match(expected, actual, self.bound) and not self.show(log_expected[0][0], actual):
                    raise ExampleFailure(log_expected[0][0], "diagnostic log differs\n" +
                                         diff_text(expected, actual))
                self.examples += 1
        finally:
            if host is not None and host.poll() is None:
                host.kill()
                host.wait()
            for index, proc in cards.items():
                proc.terminate()
                proc.wait()
                self.wait_for_reader(start, index, False)
            log_file.close()

    def run(self):
        for info, start, body in parse_blocks(self.doc):
            if not info:
                continue
            if info[0] == "console":
                self.run_console(start, body)
            elif info[0] == "jsonl" and "host-session" in info[1:]:
                self.run_session(start, body)
            elif any(w.startswith("file=") for w in info[1:]):
                name = [w for w in info[1:] if w.startswith("file=")][0][5:]
                with open(os.path.join(self.work, name), "w", encoding="utf-8") as f:
                    f.write("\n".join(body) + "\n")


def substitute_known(text, bound):
    """Replaces placeholders that already have a value (in a transmit template, the nonce and reader id)."""
    return PLACEHOLDER.sub(lambda m: bound.get(key_of(m), m.group(0)) if m.group(1) in ("nonce", "readerId")
                           else m.group(0), text)


def main():
    parser = argparse.ArgumentParser(description="Run the examples of one document.")
    parser.add_argument("--bin", required=True, help="directory of the built programs")
    parser.add_argument("--show", action="store_true",
                        help="print the actual output of every differing example instead of failing")
    parser.add_argument("document")
    args = parser.parse_args()
    # Failures name the document as it is in the tree (docs/protocol.md:48), wherever the test runs from.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    name = os.path.relpath(os.path.abspath(args.document), root)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    with tempfile.TemporaryDirectory(prefix="fenu-docs.") as work:
        runner = Runner(args.document, os.path.abspath(args.bin), work, args.show)
        try:
            runner.run()
        except ExampleFailure as failure:
            print("%s:%d: %s" % (name, failure.line, failure), file=sys.stderr)
            return 1
        except subprocess.TimeoutExpired as timeout:
            print("%s: a command did not finish: %s" % (name, timeout), file=sys.stderr)
            return 1
    if runner.examples == 0:
        print("%s: no examples found" % name, file=sys.stderr)
        return 1
    print("%s: %d examples passed" % (name, runner.examples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
