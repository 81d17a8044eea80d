#!/usr/bin/env python3
# kivoimg's passphrase prompt on a terminal (a pseudo-terminal here): the
# echo is off while it waits and on again after every way out, a signal
# included; a stop at the prompt is taken with the echo on.
#   pass_prompt.py KIVOIMG PRIVATE_KEY.pem
# Exit status 0 when every case passes; each failure is printed.

import os
import signal
import subprocess
import sys
import tempfile
import termios
import time

KIVOIMG, KEY = sys.argv[1], sys.argv[2]
PASS = b"pty secret 5"
WAIT = 30   # seconds for a step that takes milliseconds; only a hang reaches it
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


class Prompt:
    """kivoimg with a fresh pseudo-terminal as standard input."""

    def __init__(self, args, cwd):
        self.master, self.slave = os.openpty()
        env = dict(os.environ)
        env.pop("KIVO_KEY_PASS", None)
        # A process group of its own under this one, so that a stop signal
        # is not dropped as it would be for an orphaned group.
        self.proc = subprocess.Popen([KIVOIMG] + args, stdin=self.slave, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=cwd, env=env, preexec_fn=os.setpgrp)
        self.err = b""

    def wait_prompt(self):
        # The prompt is written after the echo is off; read up to its ": ".
        while not self.err.endswith(b": "):
            c = self.proc.stderr.read(1)
            if not c:
                return False
            self.err += c
        return True

    def type(self, text):
        os.write(self.master, text)

    def finish(self):
        out, err = self.proc.communicate(timeout=WAIT)
        self.err += err
        return self.proc.returncode, out, self.err

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def main():
    work = tempfile.mkdtemp(prefix="kivo-prompt-")
    enc = os.path.join(work, "enc.pem")
    subprocess.run(["openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", KEY, "-passout",
                    "pass:" + PASS.decode(), "-out", enc], check=True)
    want = subprocess.run(["openssl", "pkey", "-in", KEY, "-pubout"], check=True, capture_output=True).stdout

    # The right passphrase: the echo is off while asked, on afterwards.
    p = Prompt(["pubkey", "--key", enc], work)
    check(p.wait_prompt(), "a prompt")
    check(not echo_on(p.slave), "echo off at the prompt")
    p.type(PASS + b"\n")
    rc, out, err = p.finish()
    check(rc == 0 and out == want, "the key opens with the typed passphrase: %r" % err)
    check(echo_on(p.slave), "echo on after the prompt")
    check(PASS not in out + err, "the passphrase is never shown")
    p.close()

    # A wrong one.
    p = Prompt(["pubkey", "--key", enc], work)
    p.wait_prompt()
    p.type(b"not it\n")
    rc, out, err = p.finish()
    check(rc == 2 and b"wrong passphrase or damaged key file" in err and not out, "a wrong passphrase: %r" % err)
    check(echo_on(p.slave), "echo on after a wrong passphrase")
    p.close()

    # Ended at the prompt by a signal: the echo comes back, the signal ends it.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        p = Prompt(["pubkey", "--key", enc], work)
        p.wait_prompt()
        p.proc.send_signal(sig)
        rc, out, err = p.finish()
        check(rc == -sig, "%s ends the program (%s)" % (sig.name, rc))
        check(echo_on(p.slave), "echo on after %s" % sig.name)
        p.close()

    # Stopped at the prompt: stopped with the echo on, and off again when
    # continued, the passphrase then taken.
    p = Prompt(["pubkey", "--key", enc], work)
    p.wait_prompt()
    p.proc.send_signal(signal.SIGTSTP)
    _, status = os.waitpid(p.proc.pid, os.WUNTRACED)
    check(os.WIFSTOPPED(status), "SIGTSTP stops it")
    check(echo_on(p.slave), "echo on while stopped")
    p.proc.send_signal(signal.SIGCONT)
    _, status = os.waitpid(p.proc.pid, os.WCONTINUED)
    # It turns the echo off again inside its handler; wait for that.
    for _ in range(WAIT * 100):
        if not echo_on(p.slave):
            break
        time.sleep(0.01)
    check(not echo_on(p.slave), "echo off again when continued")
    p.type(PASS + b"\n")
    rc, out, err = p.finish()
    check(rc == 0 and out == want, "the passphrase after a stop: %r" % err)
    check(echo_on(p.slave), "echo on at the end")
    p.close()

    # keygen --ask-pass: twice, the same, not empty.
    cases = [(b"new one 9\nnew one 9\n", 0, "ask"), (b"new one 9\nnew one 8\n", 2, "differ"), (b"\n", 2, "empty")]
    for typed, want_rc, name in cases:
        p = Prompt(["keygen", "-o", name, "--ask-pass"], work)
        for line in typed.splitlines(keepends=True):
            p.wait_prompt()
            p.err += b"|"   # the next prompt ends in ": " again
            p.type(line)
        rc, out, err = p.finish()
        check(rc == want_rc, "keygen --ask-pass, %s: %s %r" % (name, rc, err))
        if name == "empty":
            check(b"the passphrase typed is empty" in err, "an empty passphrase says so: %r" % err)
        check(echo_on(p.slave), "echo on after keygen --ask-pass, %s" % name)
        check(os.path.exists(os.path.join(work, name + ".pem")) == (want_rc == 0), "key file, %s" % name)
        p.close()
    opened = subprocess.run(["openssl", "pkey", "-in", os.path.join(work, "ask.pem"), "-passin", "pass:new one 9",
                             "-noout"], capture_output=True)
    check(opened.returncode == 0, "openssl opens the key encrypted with the asked passphrase")

    subprocess.run(["rm", "-rf", work])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
