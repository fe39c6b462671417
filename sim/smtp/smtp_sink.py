#!/usr/bin/python3
"""An SMTP sink that stands in for the local mail relay of the alert logger.

It listens on 127.0.0.1 only, serves every connection in a thread of its own and records what
each connection sent. Unlike a real relay it accepts an empty HELO name and empty addresses,
and a script tells it, connection by connection, how to misbehave. Standard library only.

    smtp_sink.py --port P --dir DIR [--script FILE] [--port-file F]

Records, for the n-th connection (counted from 1) in DIR:
    conn-N.peer     the client's port, written when the connection is accepted
    conn-N.bin      every byte received, appended as it arrives
    conn-N.subject  the decoded subject of the mail, when a whole mail arrived
    conn-N.body     the decoded base64 body of the mail, when a whole mail arrived
    conn-N.held     written when a held connection begins to wait (see "hold_at")
    conn-N.done     one line, written last: how the connection ended
                    ("client-closed", "sink-closed", "reset" or "stopped")
A test lets a held connection go by creating conn-N.release.

The script is a JSON object {"connections": [B1, B2, ...], "default": B}; connection n takes
Bn, or the default (a well-behaved relay) once the list is used up. A behaviour B holds:
    "answer": {"step": S, "code": "550"}  answer the code (with a short text) at step S
    "close_at": S       close the connection when step S's command arrives, without answering
    "hold_at": S        before answering step S, wait until the test lets the connection go or
                        the client hangs up; then answer as usual
    "split": true       write every reply a few bytes at a time
    "multiline": true   answer every reply as three lines ("250-...", "250-...", "250 ...")
    "long_reply": S     answer step S with 1,000 continuation lines (about 80 KiB) before its last
    "reset_after_354": N  after the 354 reply read N bytes of the mail, then hang up (FIN)
                        and reset (RST)
    "silent": true      never answer anything
    "slow_read": true   read the mail in small pieces, with a pause after each
    "stopread": true    after the 354 reply read nothing more, with a small receive buffer, until
                        the sink is stopped (the connection never ends on its own)
    "reply_delay": T    wait T seconds before each reply
The steps S are "greeting", "helo", "mail", "rcpt", "data" (the 354) and "dot" (the reply to
the end of the mail).
"""

import argparse
import base64
import binascii
import json
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

DEFAULT_REPLIES = {
    "greeting": "220 sink ESMTP ready",
    "helo": "250 sink",
    "mail": "250 2.1.0 Ok",
    "rcpt": "250 2.1.5 Ok",
    "data": "354 End data with <CR><LF>.<CR><LF>",
    "dot": "250 2.0.0 Ok: queued",
}

COMMAND_STEPS = {"HELO": "helo", "EHLO": "helo", "MAIL": "mail", "RCPT": "rcpt", "DATA": "data"}

STEPS = set(DEFAULT_REPLIES)
KEYS = {"answer", "close_at", "hold_at", "split", "multiline", "long_reply", "reset_after_354", "silent",
        "slow_read", "stopread", "reply_delay"}


class Closed(Exception):
    """The connection has ended; the text says how."""


def check_behaviour(where, behaviour):
    if not isinstance(behaviour, dict):
        raise ValueError(where + ": not an object")
    unknown = set(behaviour) - KEYS
    if unknown:
        raise ValueError(where + ": unknown keys " + ", ".join(sorted(unknown)))
    answer = behaviour.get("answer")
    if answer is not None:
        if answer.get("step") not in STEPS or len(str(answer.get("code", ""))) != 3:
            raise ValueError(where + ": answer needs a step and a three-digit code")
    for key in ("close_at", "hold_at", "long_reply"):
        if key in behaviour and behaviour[key] not in STEPS:
            raise ValueError(where + ": unknown step " + str(behaviour[key]))


class Connection:
    def __init__(self, sink, sock, number, behaviour):
        self.sink = sink
        self.sock = sock
        self.number = number
        self.behaviour = behaviour
        self.prefix = os.path.join(sink.dir, "conn-%d" % number)
        self.record = open(self.prefix + ".bin", "wb")
        self.pending = b""

    # -- receiving ------------------------------------------------------------------------

    def receive(self, size=65536):
        data = self.sock.recv(size)
        if not data:
            raise Closed("client-closed")
        self.record.write(data)
        self.record.flush()
        return data

    def read_line(self):
        while b"\n" not in self.pending:
            self.pending += self.receive()
        line, _, self.pending = self.pending.partition(b"\n")
        return line.rstrip(b"\r")

    def read_mail(self):
        """The mail up to the line with the single dot; the dot line is not part of it."""
        if self.behaviour.get("stopread"):
            threading.Event().wait()
        data = bytearray(self.pending)
        self.pending = b""
        slow = self.behaviour.get("slow_read")
        limit = self.behaviour.get("reset_after_354")
        searched = 0
        while True:
            if data.startswith(b".\r\n"):
                self.pending = bytes(data[3:])
                return b""
            end = data.find(b"\r\n.\r\n", searched)
            if end >= 0:
                self.pending = bytes(data[end + 5:])
                return bytes(data[:end + 2])
            searched = max(0, len(data) - 4)
            if limit is not None and len(data) >= limit:
                self.reset()
            data += self.receive(16384 if slow else 65536)
            if slow:
                time.sleep(0.001)

    # -- answering --------------------------------------------------------------------------

    def reply(self, step):
        if self.behaviour.get("close_at") == step:
            raise Closed("sink-closed")
        if self.behaviour.get("hold_at") == step:
            self.hold()
        text = DEFAULT_REPLIES[step]
        answer = self.behaviour.get("answer")
        if answer is not None and answer["step"] == step:
            text = "%s sink says %s" % (answer["code"], answer["code"])
        code, rest = text[:3], text[4:]
        time.sleep(self.behaviour.get("reply_delay", 0))
        if self.behaviour.get("long_reply") == step:
            wire = "".join("%s-line %04d of a long reply .......................................\r\n"
                           % (code, i) for i in range(1000)) + text + "\r\n"
        elif self.behaviour.get("multiline"):
            wire = "%s-%s\r\n%s-second line\r\n%s last line\r\n" % (code, rest, code, code)
        else:
            wire = text + "\r\n"
        self.send(wire.encode("ascii"))
        if step == "greeting" and text.startswith("421"):
            raise Closed("sink-closed")
        return text[:3]

    def hold(self):
        """Waits until DIR/conn-N.release exists; a client that hangs up meanwhile ends it."""
        with open(self.prefix + ".held", "w"):
            pass
        while not os.path.exists(self.prefix + ".release"):
            readable, _, _ = select.select([self.sock], [], [], 0.01)
            if not readable:
                continue
            if not self.sock.recv(1, socket.MSG_PEEK):
                raise Closed("client-closed")
            # Bytes that arrive meanwhile wait for the answer.
            time.sleep(0.01)

    def send(self, data):
        if not self.behaviour.get("split"):
            self.sock.sendall(data)
            return
        for start in range(0, len(data), 2):
            self.sock.sendall(data[start:start + 2])
            time.sleep(0.003)

    def reset(self):
        # A hang-up first, then the reset: a client that goes on sending meets a broken pipe.
        self.sock.shutdown(socket.SHUT_WR)
        time.sleep(0.05)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()
        raise Closed("reset")

    # -- the dialogue -----------------------------------------------------------------------

    def serve(self):
        if self.behaviour.get("silent"):
            while True:
                self.receive()
        self.reply("greeting")
        while True:
            line = self.read_line()
            verb = line.split(b" ", 1)[0].split(b":", 1)[0].upper().decode("ascii", "replace")
            step = COMMAND_STEPS.get(verb)
            if verb == "QUIT":
                self.send(b"221 Bye\r\n")
                raise Closed("sink-closed")
            if verb in ("RSET", "NOOP"):
                self.send(b"250 Ok\r\n")
                continue
            if step is None:
                self.send(b"500 Unknown command\r\n")
                continue
            code = self.reply(step)
            if step == "data" and code == "354":
                mail = self.read_mail()
                self.keep(mail)
                self.reply("dot")

    def keep(self, mail):
        """Writes the decoded subject and body of a whole mail."""
        head, _, body = mail.partition(b"\r\n\r\n")
        subject = b""
        for line in head.split(b"\r\n"):
            if line.startswith(b"Subject:=?utf-8?B?") and line.endswith(b"?="):
                subject = self.decode(line[len(b"Subject:=?utf-8?B?"):-2])
        with open(self.prefix + ".subject", "wb") as out:
            out.write(subject)
        with open(self.prefix + ".body", "wb") as out:
            out.write(self.decode(body.strip(b"\r\n")))

    @staticmethod
    def decode(text):
        try:
            return base64.b64decode(text, validate=True)
        except (binascii.Error, ValueError):
            return b"<not base64>"

    def run(self):
        how = "stopped"
        try:
            self.serve()
        except Closed as closed:
            how = str(closed)
        except (ConnectionResetError, BrokenPipeError):
            how = "client-closed"
        except OSError:
            how = "stopped"
        finally:
            self.record.close()
            try:
                self.sock.close()
            except OSError:
                pass
            with open(self.prefix + ".done.tmp", "w") as out:
                out.write(how + "\n")
            os.rename(self.prefix + ".done.tmp", self.prefix + ".done")


class Sink:
    def __init__(self, directory, script):
        self.dir = directory
        self.script = script
        self.count = 0
        self.lock = threading.Lock()

    def behaviour(self, number):
        listed = self.script.get("connections", [])
        if number <= len(listed):
            return listed[number - 1]
        return self.script.get("default", {})

    def serve(self, listener):
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.count += 1
                number = self.count
            peer = os.path.join(self.dir, "conn-%d.peer" % number)
            with open(peer + ".tmp", "w") as out:
                out.write("%d\n" % sock.getpeername()[1])
            os.rename(peer + ".tmp", peer)
            behaviour = self.behaviour(number)
            if behaviour.get("slow_read") or behaviour.get("stopread"):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
            connection = Connection(self, sock, number, behaviour)
            threading.Thread(target=connection.run, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description="SMTP sink for the alert logger's tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--script")
    parser.add_argument("--port-file")
    args = parser.parse_args()

    script = {}
    if args.script:
        try:
            with open(args.script) as f:
                script = json.load(f)
            for i, behaviour in enumerate(script.get("connections", [])):
                check_behaviour("connection %d" % (i + 1), behaviour)
            check_behaviour("default", script.get("default", {}))
        except (OSError, ValueError, AttributeError) as error:
            print("smtp_sink: unusable script %s: %s" % (args.script, error), file=sys.stderr)
            sys.exit(2)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    port = listener.getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as out:
            out.write("%d\n" % port)
        os.rename(args.port_file + ".tmp", args.port_file)
    print("listening on %d" % port, flush=True)
    Sink(args.dir, script).serve(listener)


if __name__ == "__main__":
    main()
