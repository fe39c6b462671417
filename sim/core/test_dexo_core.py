#!/usr/bin/python3
"""Tests of the simulated core with packets written out by hand, byte for byte, so that they
share nothing with the simulator's own codec."""

import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "dexo_core.py")

# Request packets with fixed bytes.
CALL_GET_SETTING = bytes.fromhex("C9 23 00 0C 03 00 00 08 00 00 44 04")
PARAM_WEB_LANG = bytes.fromhex("C8 23 00 10 05 00 00 0C") + b"web_lang"
PARAM_NO_SUCH = bytes.fromhex("C8 23 00 0F 05 00 00 0B") + b"no_such"
CLOSE_KEEP = bytes.fromhex("CB 23 00 0C 04 00 00 08 00 00 00 01")
CLOSE_TERMINATE = bytes.fromhex("CB 23 00 0C 04 00 00 08 00 00 00 06")

# Answers the core must send, byte for byte.
ACK_GET_SETTING = bytes.fromhex("C8 23 00 0C 03 00 00 08 00 00 44 04")
ANSWER_FOUND_EN = bytes.fromhex("C8 23 00 1A 04 00 00 08 00 00 00 00"
                                "05 00 00 08 00 00 00 01 05 00 00 06 65 6E")
ANSWER_NOT_FOUND = bytes.fromhex("C8 23 00 14 04 00 00 08 00 00 00 00 05 00 00 08 00 00 00 00")
REJECT = bytes.fromhex("C3 23 00 04")

SCENARIO = {
    "web_account": {"login": "web", "password": "web-pw", "login_type": 0},
    "subscribers": [{"login": "alice", "password": "alice-pw", "login_type": 3}],
    "settings": {"web_lang": "en"},
}


def attr(code, data):
    n = 4 + len(data)
    return bytes([code, 0, n >> 8, n & 0xFF]) + data


def packet(code, *attrs):
    body = b"".join(attrs)
    n = 4 + len(body)
    return bytes([code, 0x23, n >> 8, n & 0xFF]) + body


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError("core closed the connection after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf


def recv_packet(s):
    head = recv_exact(s, 4)
    return head + recv_exact(s, (head[2] << 8 | head[3]) - 4)


def attrs_of(pkt):
    """Attribute code -> list of data, walking the bytes after the header."""
    out = {}
    off = 4
    while off < len(pkt):
        n = pkt[off + 2] << 8 | pkt[off + 3]
        out.setdefault(pkt[off], []).append(pkt[off + 4:off + n])
        off += n
    return out


class Core:
    """The simulator as a child process on a free port."""

    def __init__(self, scenario, extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="dexo_core_test.")
        self.scenario = os.path.join(self.dir, "scenario.json")
        self.ledger = os.path.join(self.dir, "ledger.jsonl")
        port_file = os.path.join(self.dir, "port")
        with open(self.scenario, "w") as f:
            json.dump(scenario, f)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", SCRIPT, "--port", "0", "--scenario", self.scenario,
             "--ledger", self.ledger, "--port-file", port_file] + list(extra_args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening on "):
            raise RuntimeError("core did not start: %s" % self.proc.stderr.read().decode())
        with open(port_file) as f:
            self.port = int(f.read())
        if int(line.split()[2]) != self.port:
            raise RuntimeError("port file and banner differ")

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        init = recv_packet(s)
        return s, init

    def events(self, ev=None):
        with open(self.ledger) as f:
            recs = [json.loads(x) for x in f]
        return [r for r in recs if ev is None or r["ev"] == ev]

    def wait_event(self, ev, **match):
        """Waits until the ledger holds a matching event (the core writes it after answering)."""
        for _ in range(500):
            for r in self.events(ev):
                if all(r.get(k) == v for k, v in match.items()):
                    return r
            time.sleep(0.01)
        raise AssertionError("no %s event matching %r in %r" % (ev, match, self.events()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def login_request(init, login, password, challenge=None):
    a = attrs_of(init)
    ch = challenge if challenge is not None else a.get(8, a[6])[0]
    digest = hashlib.md5(ch + password.encode()).digest()
    return packet(0xC1, attr(2, login.encode()), attr(8, ch), attr(9, digest),
                  attr(10, bytes(4)))


class SessionTests(unittest.TestCase):
    def setUp(self):
        self.core = Core(SCENARIO)

    def tearDown(self):
        self.core.stop()

    def test_init_carries_session_id_and_challenge(self):
        s, init = self.core.connect()
        s.close()
        self.assertEqual(init[:4], bytes.fromhex("C0 23 00 2C"))
        self.assertEqual(init[4:8], bytes.fromhex("06 00 00 14"))
        self.assertEqual(init[24:28], bytes.fromhex("08 00 00 14"))
        ev = self.core.wait_event("init")
        self.assertEqual(ev["session_id"], init[8:24].hex())
        self.assertEqual(ev["challenge"], init[28:44].hex())

    def test_login_checks_digest(self):
        cases = [
            # login, password, accepted, digest_ok
            ("alice", "alice-pw", True, True),
            ("alice", "wrong", False, False),
            ("nobody", "alice-pw", False, False),
            ("web", "web-pw", True, True),
        ]
        for login, password, accepted, digest_ok in cases:
            with self.subTest(login=login, password=password):
                s, init = self.core.connect()
                s.sendall(login_request(init, login, password))
                answer = recv_packet(s)
                if accepted:
                    kind = 3 if login == "alice" else 0
                    self.assertEqual(answer, bytes.fromhex("C2 23 00 14 01 00 00 08 00 00 00")
                                     + bytes([kind]) + bytes.fromhex("0A 00 00 08 00 00 00 00"))
                else:
                    self.assertEqual(answer, REJECT)
                s.close()
                ev = self.core.wait_event("login", login=login, digest_ok=digest_ok)
                self.assertEqual(ev["accepted"], accepted)

    def test_get_setting_answers_found_and_not_found(self):
        cases = [(PARAM_WEB_LANG, ANSWER_FOUND_EN, "web_lang"),
                 (PARAM_NO_SUCH, ANSWER_NOT_FOUND, "no_such")]
        for param, answer, name in cases:
            with self.subTest(name=name):
                s, init = self.core.connect()
                s.sendall(login_request(init, "web", "web-pw"))
                recv_packet(s)
                s.sendall(CALL_GET_SETTING)
                self.assertEqual(recv_packet(s), ACK_GET_SETTING)
                s.sendall(param)
                self.assertEqual(recv_packet(s), answer)
                s.sendall(CLOSE_TERMINATE)
                s.close()
                ev = self.core.wait_event("call", function=0x4404,
                                          items=[{"type": "string", "value": name}])
                self.assertEqual(ev["name"], "rpc_get_setting")
                self.core.wait_event("close", kind="terminate", skey=init[8:24].hex())

    def test_close_keep_leaves_session_restorable_and_terminate_ends_it(self):
        s, init = self.core.connect()
        s.sendall(login_request(init, "alice", "alice-pw"))
        recv_packet(s)
        key = attrs_of(init)[6][0]
        s.sendall(CLOSE_KEEP)
        s.close()
        self.core.wait_event("close", kind="keep", skey=key.hex())

        for expect_accept in (True, False):
            s, init2 = self.core.connect()
            ch = attrs_of(init2)[8][0]
            req = packet(0xC1, attr(2, b"web"), attr(6, key), attr(7, bytes.fromhex("0100000A")),
                         attr(8, ch), attr(9, hashlib.md5(ch + b"web-pw").digest()))
            s.sendall(req)
            answer = recv_packet(s)
            self.assertEqual(answer[0], 0xC2 if expect_accept else 0xC3)
            if expect_accept:
                s.sendall(CLOSE_TERMINATE)
            s.close()
            ev = self.core.wait_event("restore", key=key.hex(), accepted=expect_accept)
            self.assertEqual(ev["client_ip"], "10.0.0.1")
            if expect_accept:
                self.assertEqual(ev["account"], "alice")
                self.core.wait_event("close", kind="terminate", skey=key.hex())


class FaultTests(unittest.TestCase):
    def test_omitted_challenge_makes_session_id_the_challenge(self):
        core = Core(dict(SCENARIO, faults={"omit_challenge": True}))
        try:
            s, init = core.connect()
            self.assertEqual(init[:4], bytes.fromhex("C0 23 00 18"))
            s.sendall(login_request(init, "alice", "alice-pw", challenge=init[8:24]))
            self.assertEqual(recv_packet(s)[0], 0xC2)
            s.close()
            core.wait_event("login", accepted=True, digest_ok=True)
        finally:
            core.stop()

    def test_never_answer_still_stops_on_sigterm(self):
        core = Core(dict(SCENARIO, faults={"calls": {"rpc_get_setting":
                                                     {"fault": "never_answer"}}}))
        try:
            s, init = core.connect()
            s.sendall(login_request(init, "web", "web-pw"))
            recv_packet(s)
            s.sendall(CALL_GET_SETTING)
            self.assertEqual(recv_packet(s), ACK_GET_SETTING)
            s.sendall(PARAM_WEB_LANG)
            core.wait_event("call", fault="never_answer")
            core.proc.send_signal(signal.SIGTERM)
            self.assertEqual(core.proc.wait(timeout=20), 0)
            self.assertEqual(s.recv(1), b"")
            s.close()
            self.assertEqual(core.events()[-1]["ev"], "stop")
        finally:
            core.stop()

    def test_break_after_sends_k_items_without_end(self):
        sc = dict(SCENARIO, faults={"calls": {"rpc_get_setting": {"fault": "break_after",
                                                                  "k": 1}}})
        core = Core(sc)
        try:
            s, init = core.connect()
            s.sendall(login_request(init, "web", "web-pw"))
            recv_packet(s)
            s.sendall(CALL_GET_SETTING)
            recv_packet(s)
            s.sendall(PARAM_WEB_LANG)
            self.assertEqual(recv_packet(s), bytes.fromhex("C8 23 00 0C 05 00 00 08 00 00 00 01"))
            self.assertEqual(s.recv(1), b"")
            s.close()
        finally:
            core.stop()


def make_tls_files(d):
    subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                    "group:ffdhe2048", "-out", os.path.join(d, "dh.pem")],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    os.path.join(d, "key.pem"), "-out", os.path.join(d, "cert.pem"), "-days", "2",
                    "-subj", "/CN=wyn5_core"], check=True, capture_output=True)


class TlsTests(unittest.TestCase):
    def test_accept_with_ssl_type_starts_tls_on_the_same_socket(self):
        tmp = tempfile.mkdtemp(prefix="dexo_core_tls.")
        try:
            make_tls_files(tmp)
            for ssl_type, ciphers in ((2, "ADH-AES256-GCM-SHA384:@SECLEVEL=0"),
                                      (3, "DEFAULT:@SECLEVEL=0")):
                with self.subTest(ssl_type=ssl_type):
                    core = Core(dict(SCENARIO, ssl_type=ssl_type),
                                ["--tls-cert", os.path.join(tmp, "cert.pem"),
                                 "--tls-key", os.path.join(tmp, "key.pem"),
                                 "--tls-dh", os.path.join(tmp, "dh.pem")])
                    try:
                        s, init = core.connect()
                        s.sendall(login_request(init, "web", "web-pw"))
                        answer = recv_packet(s)
                        self.assertEqual(attrs_of(answer)[10][0], bytes([0, 0, 0, ssl_type]))
                        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                        ctx.check_hostname = False
                        ctx.verify_mode = ssl.CERT_NONE
                        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
                        ctx.set_ciphers(ciphers)
                        t = ctx.wrap_socket(s)
                        t.sendall(CALL_GET_SETTING)
                        self.assertEqual(recv_packet(t), ACK_GET_SETTING)
                        t.sendall(PARAM_WEB_LANG)
                        self.assertEqual(recv_packet(t), ANSWER_FOUND_EN)
                        t.sendall(CLOSE_KEEP)
                        t.close()
                        ev = core.wait_event("tls", type=ssl_type)
                        self.assertTrue(ev["ok"])
                        self.assertEqual(ev["version"], "TLSv1.2")
                        core.wait_event("close", kind="keep")
                    finally:
                        core.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
