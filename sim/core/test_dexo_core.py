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
import struct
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


def ask_web_lang(test, core):
    """Logs in as the web account and calls rpc_get_setting for "web_lang": the socket, with
    the call acknowledged and its parameters sent."""
    s, init = core.connect()
    s.sendall(login_request(init, "web", "web-pw"))
    recv_packet(s)
    s.sendall(CALL_GET_SETTING)
    test.assertEqual(recv_packet(s), ACK_GET_SETTING)
    s.sendall(PARAM_WEB_LANG)
    return s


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
            s = ask_web_lang(self, core)
            core.wait_event("call", fault="never_answer")
            core.proc.send_signal(signal.SIGTERM)
            self.assertEqual(core.proc.wait(timeout=20), 0)
            self.assertEqual(s.recv(1), b"")
            s.close()
            self.assertEqual(core.events()[-1]["ev"], "stop")
        finally:
            core.stop()

    def test_mute_core_accepts_and_never_answers(self):
        for at in ("init", "access", "tls"):
            with self.subTest(at=at):
                # "tls": the accept names SSL type 2 and the client hello gets no answer.
                core = Core(dict(SCENARIO, faults={"mute_at": at}, ssl_type=2))
                try:
                    s = socket.create_connection(("127.0.0.1", core.port))
                    s.settimeout(0.5)
                    if at != "init":
                        s.sendall(login_request(recv_packet(s), "web", "web-pw"))
                    if at == "tls":
                        self.assertEqual(attrs_of(recv_packet(s))[10][0], bytes([0, 0, 0, 2]))
                        s.sendall(bytes.fromhex("16 03 01 00 2f 01 00 00 2b 03 03"))
                    core.wait_event("mute", at=at)
                    with self.assertRaises(socket.timeout):
                        s.recv(1)
                    s.close()
                    core.wait_event("disconnect")
                    self.assertEqual(len(core.events("login")), 1 if at == "tls" else 0)
                    self.assertEqual(core.events("tls"), [])
                finally:
                    core.stop()

    def test_drip_sends_data_packets_without_end_until_the_client_hangs_up(self):
        core = Core(dict(SCENARIO, faults={"calls": {"rpc_get_setting": {"fault": "drip",
                                                                         "ms": 20}}}))
        try:
            s = ask_web_lang(self, core)
            for _ in range(5):
                self.assertEqual(recv_packet(s), bytes.fromhex("C8 23 00 04"))
            # The client's close ends the drip, and the core reads it.
            s.sendall(CLOSE_KEEP)
            core.wait_event("close", kind="keep")
            s.close()
            core.wait_event("answer", fault="drip", end=False)
        finally:
            core.stop()

    def test_trickle_sends_the_answer_a_byte_at_a_time(self):
        core = Core(dict(SCENARIO, faults={"calls": {"rpc_get_setting": {"fault": "trickle",
                                                                         "ms": 20}}}))
        try:
            s = ask_web_lang(self, core)
            got, pieces = b"", 0
            while len(got) < len(ANSWER_FOUND_EN):
                got += s.recv(100)
                pieces += 1
            self.assertEqual(got, ANSWER_FOUND_EN)
            self.assertGreater(pieces, 1)
            s.sendall(CLOSE_KEEP)
            s.close()
            core.wait_event("answer", fault="trickle")
            core.wait_event("close", kind="keep")
        finally:
            core.stop()

    def test_trickle_stops_when_the_client_speaks_and_the_core_reads_on(self):
        core = Core(dict(SCENARIO, faults={"calls": {"rpc_get_setting": {"fault": "trickle",
                                                                         "ms": 50}}}))
        try:
            s = ask_web_lang(self, core)
            self.assertEqual(s.recv(1), ANSWER_FOUND_EN[:1])
            s.sendall(CLOSE_TERMINATE)
            core.wait_event("close", kind="terminate")
            s.close()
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


def call_packet(fid):
    return packet(0xC9, attr(3, fid.to_bytes(4, "big", signed=True)))


def data_packet(*items):
    return packet(0xC8, *[attr(5, i) for i in items])


def int_bytes(v):
    return v.to_bytes(4, "big", signed=True)


def answer_packets(s):
    """The answer packets of a call up to the one with attr_end."""
    out = []
    while True:
        p = recv_packet(s)
        out.append(p)
        if p[0] != 0xC8 or 4 in attrs_of(p):
            return out


def answer_items(packets):
    return [d for p in packets for d in attrs_of(p).get(5, [])]


FUNCTION_SCENARIO = {
    "web_account": {"login": "web", "password": "web-pw"},
    "subscribers": [
        {"login": "alice", "password": "alice-pw",
         "info": {"id": 101, "basic_account": 5001, "balance": 12.5, "credit": 100.0,
                  "create_date": 1700000000, "full_name": "Alice Example", "vat_rate": 0.2},
         "int_status": 1, "accounts": [[5001, 12.5, 0.0], [5002, -3.25, 50.0]]},
        {"login": "old", "password": "old-pw", "user_info_layout": 22,
         "info": {"id": 7, "is_blocked": 2, "full_name": "Old Layout"}},
    ],
    "functions": {"rpc_big": {"id": "0x7777", "answer": [{"string": "x" * 10000}] * 5}},
    "cards": [{"user": "card1", "password": "card1-pw", "start": 1700000000,
               "now": 1700000125, "end": 1700004125, "balance": 12.5,
               "address": "10.20.30.40"}],
    "card_numbers": [{"login": "000000042", "secret": "s3cret", "id": 4242}],
}


class FunctionTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.core = Core(FUNCTION_SCENARIO)

    @classmethod
    def tearDownClass(cls):
        cls.core.stop()

    def session(self, login, password):
        s, init = self.core.connect()
        s.sendall(login_request(init, login, password))
        self.assertEqual(recv_packet(s)[0], 0xC2)
        return s

    def call(self, s, fid, *param_packets):
        s.sendall(call_packet(fid))
        ack = recv_packet(s)
        self.assertEqual(ack, packet(0xC8, attr(3, int_bytes(fid))))
        for p in param_packets:
            s.sendall(p)
        return answer_packets(s)

    def test_answers_of_the_function_table(self):
        d = bytes.fromhex
        cases = [
            # name, login, function id, parameter packets, check of the answer items
            ("user_info 25", "alice", -0x4006, [],
             lambda it: (len(it), it[0], it[1], it[3], it[4], it[6], it[11], it[24]) ==
             (25, int_bytes(101), b"alice", d("4029000000000000"), d("4059000000000000"),
              int_bytes(1700000000), b"Alice Example", d("3FC999999999999A"))),
            ("user_info 22", "old", -0x4006, [],
             lambda it: (len(it), it[0], it[4], it[10]) ==
             (22, int_bytes(7), int_bytes(2), b"Old Layout")),
            ("accounts_list", "alice", -0x4055, [],
             lambda it: it == [int_bytes(2), int_bytes(5001), d("4029000000000000"), bytes(8),
                               int_bytes(5002), d("C00A000000000000"), d("4049000000000000")]),
            ("traffic_graph", "alice", -0x4016,
             [data_packet(int_bytes(100), int_bytes(200))],
             lambda it: len(it) == 2 and it[0] == bytes(4) and
             it[1][:8] == d("89504E470D0A1A0A")),
            ("iptr_records", "alice", 0x5511,
             [data_packet(int_bytes(2)),
              data_packet(b"host1", d("0302010A"), int_bytes(20), int_bytes(10)),
              data_packet(b"host2", d("FFFFFFFF"), int_bytes(-1), int_bytes(0))],
             lambda it: it == []),
        ]
        for name, login, fid, params, check in cases:
            with self.subTest(name=name):
                s = self.session(login, login + "-pw")
                packets = self.call(s, fid, *params)
                s.sendall(CLOSE_KEEP)
                s.close()
                self.assertEqual(attrs_of(packets[-1])[4], [bytes(4)])
                self.assertTrue(check(answer_items(packets)), answer_items(packets))
        ev = self.core.wait_event("call", function=0x5511)
        self.assertEqual(ev["records"], [
            {"name": "host1", "address": "10.1.2.3", "value_b": 20, "value_a": 10},
            {"name": "host2", "address": "255.255.255.255", "value_b": -1, "value_a": 0}])

    def test_set_internet_status_answers_nothing_and_flips_the_status(self):
        s = self.session("alice", "alice-pw")
        before = answer_items(self.call(s, -0x4006))[23]
        packets = self.call(s, -0x4007, data_packet(int_bytes(1)))
        self.assertEqual(packets, [bytes.fromhex("C8 23 00 0C 04 00 00 08 00 00 00 00")])
        after = answer_items(self.call(s, -0x4006))[23]
        s.sendall(CLOSE_TERMINATE)
        s.close()
        self.assertEqual((before, after), (int_bytes(1), int_bytes(0)))
        self.core.wait_event("call", function=-0x4007, items=[{"type": "int", "value": 1}])

    def test_large_answer_is_split_within_the_attribute_limit(self):
        s = self.session("alice", "alice-pw")
        packets = self.call(s, 0x7777)
        s.close()
        self.assertGreater(len(packets), 1)
        for p in packets:
            self.assertLessEqual(len(p), 4 + 32768)
            self.assertEqual(p[0], 0xC8)
        self.assertEqual([4 in attrs_of(p) for p in packets],
                         [False] * (len(packets) - 1) + [True])
        self.assertEqual(answer_items(packets), [b"x" * 10000] * 5)

    def test_card_session_opens_under_the_key_sent_and_closes(self):
        key = b"0123456789abcdef0123456789abcdef"
        ip = bytes.fromhex("0302010A")  # 10.1.2.3, first octet lowest

        def authorize(user, password):
            s = self.session("web", "web-pw")
            items = answer_items(self.call(s, 0x4305, data_packet(ip, key, user, b"", password)))
            s.sendall(CLOSE_TERMINATE)
            s.close()
            return items

        status = [bytes(4), int_bytes(1700000000), int_bytes(1700000125), int_bytes(1700004125),
                  bytes.fromhex("4029000000000000"), bytes.fromhex("281E140A")]
        self.assertEqual(authorize(b"card1", b"wrong"), [int_bytes(13)])
        self.assertEqual(authorize(b"card1", b""), [int_bytes(2)])
        self.assertEqual(authorize(b"card1", b"card1-pw"), [bytes(4)])
        # The web service session that authorised it is gone; the card session is not.
        self.assertEqual(authorize(b"", b""), status)
        s = self.session("web", "web-pw")
        self.assertEqual(answer_items(self.call(s, 0x4306, data_packet(ip, key, b"", b""))), [])
        s.close()
        self.assertEqual(authorize(b"", b""), [int_bytes(2)])
        ev = self.core.wait_event("call", function=0x4305)
        self.assertEqual(ev["items"][0], {"type": "int", "value": 0x0302010A})

    def test_add_card_user_answers_the_scenarios_id(self):
        cases = [(b"000000042", b"s3cret", 4242), (b"000000042", b"other", 0),
                 (b"000000043", b"s3cret", 0)]
        for login, secret, uid in cases:
            with self.subTest(login=login, secret=secret):
                s = self.session("web", "web-pw")
                items = answer_items(self.call(s, 0x1005, data_packet(login, secret)))
                s.close()
                self.assertEqual(items, [int_bytes(uid)])

    def test_unknown_function_is_refused(self):
        s = self.session("alice", "alice-pw")
        s.sendall(call_packet(0x1234))
        self.assertEqual(recv_packet(s), REJECT)
        s.close()
        self.core.wait_event("call", function=0x1234, known=False)


REPORTS_SCENARIO = {
    "web_account": {"login": "web", "password": "web-pw"},
    "subscribers": [
        {"login": "alice", "password": "alice-pw", "info": {"id": 101},
         "reports": {"traffic_detail": [
             [100, 1, "a&b", 5001, 2, {"raw_hex": "ff00"}, "192.168.0.1", 1, 2, 3, 4, 5, 6, 7, 8],
             [200, 1, "x", 5001, 2, "y", "10.0.0.1", "10.0.0.2", 2, 3, 4, 5, 6, 7, 8]]}},
        {"login": "carol", "password": "carol-pw", "info": {"id": 103},
         "reports": {"traffic_detail": {"generate": 1000, "start": 1700000000}}},
    ],
}


class ReportFunctionTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.core = Core(REPORTS_SCENARIO)

    @classmethod
    def tearDownClass(cls):
        cls.core.stop()

    def detail(self, login, limit):
        s, init = self.core.connect()
        s.sendall(login_request(init, login, login + "-pw"))
        self.assertEqual(recv_packet(s)[0], 0xC2)
        s.sendall(call_packet(-0x4031))
        recv_packet(s)
        s.sendall(data_packet(int_bytes(limit), int_bytes(0), int_bytes(1)))
        packets = answer_packets(s)
        s.close()
        return packets

    def test_traffic_detail_honours_the_row_limit(self):
        for limit, n in ((0, 2), (1, 1), (5, 2), (-1, 2)):
            with self.subTest(limit=limit):
                items = answer_items(self.detail("alice", limit))
                self.assertEqual(items[0], int_bytes(n))
                self.assertEqual(len(items), 1 + 15 * n)
                self.assertEqual(items[3], b"a&b")
                self.assertEqual(items[6], b"\xff\x00")
                self.assertEqual(items[7], bytes.fromhex("C0A80001"))

    def test_generated_traffic_is_streamed_and_counted_in_the_ledger(self):
        for limit, n in ((0, 1000), (10, 10)):
            with self.subTest(limit=limit):
                packets = self.detail("carol", limit)
                for p in packets:
                    self.assertLessEqual(len(p), 4 + 32768)
                self.assertEqual([4 in attrs_of(p) for p in packets],
                                 [False] * (len(packets) - 1) + [True])
                items = answer_items(packets)
                self.assertEqual((items[0], len(items)), (int_bytes(n), 1 + 15 * n))
                self.assertEqual(items[1 + 15 * (n - 1)], int_bytes(1700000000 + 60 * (n - 1)))
                ev = self.core.wait_event("answer", function=-0x4031, records=n)
                self.assertEqual((ev["streamed"], "items" in ev), (True, False))

    def test_a_report_fixture_the_core_cannot_send_ends_the_start(self):
        bad = [{"services": [[[1, 2, 3]]]}, {"traffic_by_ip": {"groups": [["10.0.0.300", []]]}},
               {"dialup": [{"text": {"raw_hex": "zz"}}]}, {"telephony": 5}, []]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "scenario.json")
            for reports in bad:
                with self.subTest(reports=reports):
                    with open(path, "w") as f:
                        json.dump({"subscribers": [{"login": "a", "reports": reports}]}, f)
                    r = subprocess.run(["/usr/bin/python3", SCRIPT, "--port", "0", "--scenario",
                                        path, "--ledger", os.path.join(d, "ledger")],
                                       capture_output=True, timeout=30)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(b"subscribers[0]: reports", r.stderr)

    def test_traffic_graph_is_a_chart_of_the_period(self):
        s, init = self.core.connect()
        s.sendall(login_request(init, "alice", "alice-pw"))
        recv_packet(s)
        s.sendall(call_packet(-0x4016))
        recv_packet(s)
        s.sendall(data_packet(int_bytes(1700000000), int_bytes(1700000000 + 30 * 86400)))
        items = answer_items(answer_packets(s))
        s.close()
        png = items[1]
        self.assertEqual(png[:8], bytes.fromhex("89504E470D0A1A0A"))
        self.assertEqual(png[12:16], b"IHDR")
        self.assertEqual(struct.unpack(">II", png[16:24]), (640, 240))
        self.assertLess(len(png), 32768)


class AnswerFaultTests(unittest.TestCase):
    """Each fault on rpc_get_setting("web_lang"), whose sound answer is int 1, string "en"."""

    def test_faults_shape_the_answer(self):
        int1 = bytes.fromhex("05 00 00 08 00 00 00 01")
        en = bytes.fromhex("05 00 00 06 65 6E")
        end = bytes.fromhex("04 00 00 08 00 00 00 00")
        cases = [
            # fault, packets the client receives after sending the parameter, then EOF?
            ({"fault": "close_after_ack"}, [], True),
            ({"fault": "count_larger", "k": 2},
             [bytes.fromhex("C8 23 00 1A") + end + bytes.fromhex("05 00 00 08 00 00 00 03") + en],
             False),
            ({"fault": "wrong_size", "k": 0},
             [bytes.fromhex("C8 23 00 19") + end + bytes.fromhex("05 00 00 07 00 00 00") + en],
             False),
            ({"fault": "non_data", "k": 1},
             [bytes.fromhex("C8 23 00 0C") + int1,
              bytes.fromhex("C9 23 00 0C 03 00 00 08 00 00 44 04")], False),
            ({"fault": "break_after", "k": 0}, [], True),
            ({"fault": "never_answer", "ack": False}, [], False),
            ({"fault": "close_after_answer"}, [ANSWER_FOUND_EN], True),
        ]
        for fault, expect, eof in cases:
            with self.subTest(fault=fault):
                core = Core(dict(SCENARIO, faults={"calls": {"0x4404": fault}}))
                try:
                    s, init = core.connect()
                    s.sendall(login_request(init, "web", "web-pw"))
                    recv_packet(s)
                    s.sendall(CALL_GET_SETTING)
                    if fault.get("ack", True):
                        self.assertEqual(recv_packet(s), ACK_GET_SETTING)
                        s.sendall(PARAM_WEB_LANG)
                    got = [recv_packet(s) for _ in expect]
                    self.assertEqual(got, expect)
                    if not eof:
                        s.sendall(CLOSE_KEEP)
                    self.assertEqual(s.recv(1), b"")
                    s.close()
                    core.wait_event("disconnect", closed=not eof)
                finally:
                    core.stop()

    def test_close_after_answer_arrives_with_the_answer(self):
        core = Core(dict(SCENARIO, faults={"calls": {"rpc_get_setting": {
            "fault": "close_after_answer"}}}))
        try:
            s = ask_web_lang(self, core)
            self.assertEqual(recv_packet(s), ANSWER_FOUND_EN)
            # Nothing to wait for: the end of file came in the answer's segment.
            self.assertEqual(s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT), b"")
            s.close()
            core.wait_event("answer", function=0x4404, end=True, fault="close_after_answer")
            core.wait_event("disconnect", closed=False)
        finally:
            core.stop()

    def test_stray_after_answer_sends_its_bytes_and_the_close_with_the_answer(self):
        for fault, stray in (({}, b"\x00"), ({"hex": "c823"}, b"\xc8\x23")):
            with self.subTest(fault=fault):
                core = Core(dict(SCENARIO, faults={"calls": {"rpc_get_setting": dict(
                    fault, fault="stray_after_answer")}}))
                try:
                    s = ask_web_lang(self, core)
                    self.assertEqual(recv_packet(s), ANSWER_FOUND_EN)
                    # The stray bytes and the end of file came in the answer's segment.
                    self.assertEqual(s.recv(100, socket.MSG_DONTWAIT), stray)
                    self.assertEqual(s.recv(1, socket.MSG_DONTWAIT), b"")
                    s.close()
                    core.wait_event("stray", bytes=stray.hex())
                    core.wait_event("disconnect", closed=False)
                finally:
                    core.stop()

    def test_flood_sends_packets_without_end_until_the_client_speaks_or_its_time_is_up(self):
        items = bytes.fromhex("C8 23 00 12 05 00 00 08 00 00 00 01 05 00 00 06 65 6E")
        empty = bytes.fromhex("C8 23 00 04")
        # client_speaks: the client sends its close after reading; else it stops reading
        # and the core gives up after its seconds.
        for client_speaks in (True, False):
            with self.subTest(client_speaks=client_speaks):
                core = Core(dict(SCENARIO, faults={"calls": {"rpc_get_setting": {
                    "fault": "flood", "seconds": 60 if client_speaks else 1}}}))
                try:
                    s = ask_web_lang(self, core)
                    self.assertEqual(recv_packet(s), items)
                    for _ in range(20000):
                        self.assertEqual(recv_packet(s), empty)
                    if client_speaks:
                        s.sendall(CLOSE_KEEP)
                        core.wait_event("close", kind="keep")
                        core.wait_event("flood", why="client")
                    else:
                        core.wait_event("flood", why="seconds")
                        while s.recv(65536):
                            pass
                    s.close()
                    self.assertGreaterEqual(core.wait_event("flood")["packets"], 5000)
                    core.wait_event("answer", fault="flood", end=False)
                finally:
                    core.stop()

    def test_deaf_answers_ahead_and_reads_nothing(self):
        # The answer is built before any parameter came: a fixed one here.
        core = Core(dict(SCENARIO, functions={"rpc_get_setting": {"answer": [
            {"int": 1}, {"string": "en"}]}}, faults={"calls": {"rpc_get_setting": {
                "fault": "deaf", "seconds": 1}}}))
        try:
            s = socket.socket()
            # A small send buffer of its own, so that what the core does not read stays here.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            s.connect(("127.0.0.1", core.port))
            s.sendall(login_request(recv_packet(s), "web", "web-pw"))
            recv_packet(s)
            s.sendall(CALL_GET_SETTING)
            self.assertEqual(recv_packet(s), ACK_GET_SETTING)
            # The answer comes before the parameters were sent, the later calls' too.
            self.assertEqual(recv_packet(s), ANSWER_FOUND_EN)
            for _ in range(3):
                self.assertEqual(recv_packet(s), ACK_GET_SETTING)
                self.assertEqual(recv_packet(s), ANSWER_FOUND_EN)
            s.setblocking(False)
            written = 0
            try:
                while written < 1 << 20:
                    written += s.send(PARAM_WEB_LANG * 100)
            except BlockingIOError:
                pass
            self.assertLess(written, 1 << 20)
            s.setblocking(True)
            core.wait_event("deaf", why="seconds")
            # What the core did not read makes its close a reset.
            with self.assertRaises(ConnectionResetError):
                while s.recv(65536):
                    pass
            s.close()
            self.assertEqual(core.events("close"), [])
            core.wait_event("disconnect", closed=False)
        finally:
            core.stop()

    def test_fault_times_bounds_how_often_it_applies(self):
        core = Core(dict(SCENARIO, faults={"calls": {"rpc_get_setting": {
            "fault": "close_after_ack", "times": 1}}}))
        try:
            for broken in (True, False):
                s, init = core.connect()
                s.sendall(login_request(init, "web", "web-pw"))
                recv_packet(s)
                s.sendall(CALL_GET_SETTING)
                self.assertEqual(recv_packet(s), ACK_GET_SETTING)
                if broken:
                    self.assertEqual(s.recv(1), b"")
                else:
                    s.sendall(PARAM_WEB_LANG)
                    self.assertEqual(recv_packet(s), ANSWER_FOUND_EN)
                s.close()
        finally:
            core.stop()

    def test_reject_refuses_a_known_function_and_the_connection_goes_on(self):
        core = Core(dict(SCENARIO, faults={"calls": {"rpc_get_setting": {
            "fault": "reject", "times": 1}}}))
        try:
            s, init = core.connect()
            s.sendall(login_request(init, "web", "web-pw"))
            recv_packet(s)
            s.sendall(CALL_GET_SETTING)
            self.assertEqual(recv_packet(s), REJECT)
            s.sendall(CALL_GET_SETTING)
            self.assertEqual(recv_packet(s), ACK_GET_SETTING)
            s.sendall(PARAM_WEB_LANG)
            self.assertEqual(recv_packet(s), ANSWER_FOUND_EN)
            s.close()
            core.wait_event("call", function=0x4404, known=True, fault="reject")
        finally:
            core.stop()

    def test_reject_login_refuses_a_right_digest(self):
        core = Core(dict(SCENARIO, faults={"reject_login": True}))
        try:
            s, init = core.connect()
            s.sendall(login_request(init, "web", "web-pw"))
            self.assertEqual(recv_packet(s), REJECT)
            s.close()
            self.assertTrue(core.wait_event("login", digest_ok=True)["accepted"] is False)
        finally:
            core.stop()

    def test_max_items_per_packet_splits_the_answer(self):
        core = Core(dict(SCENARIO, max_items_per_packet=1))
        try:
            s, init = core.connect()
            s.sendall(login_request(init, "web", "web-pw"))
            recv_packet(s)
            s.sendall(CALL_GET_SETTING)
            recv_packet(s)
            s.sendall(PARAM_WEB_LANG)
            self.assertEqual(recv_packet(s), bytes.fromhex("C8 23 00 0C 05 00 00 08 00 00 00 01"))
            self.assertEqual(recv_packet(s), bytes.fromhex("C8 23 00 12 04 00 00 08 00 00 00 00"
                                                           "05 00 00 06 65 6E"))
            s.close()
        finally:
            core.stop()


class RawBytesTests(unittest.TestCase):
    def test_scenario_bytes_go_out_verbatim(self):
        sid = bytes(range(16))
        init = packet(0xC0, attr(6, sid))
        accept = bytes.fromhex("C2 23 00 0C 0A 00 00 08 00 00 00 04")
        bad = bytes.fromhex("C8 23 00 02")
        core = Core(dict(SCENARIO, faults={
            "init_hex": init.hex(), "access_hex": accept.hex(),
            "calls": {"rpc_get_setting": {"fault": "raw", "hex": [bad[:2].hex(), bad[2:].hex()],
                                          "gap_ms": 10}}}))
        try:
            s, got = core.connect()
            self.assertEqual(got, init)
            # The digest is checked against the id of the scenario's init.
            s.sendall(login_request(got, "web", "web-pw"))
            self.assertEqual(recv_packet(s), accept)
            s.sendall(CALL_GET_SETTING)
            self.assertEqual(recv_packet(s), ACK_GET_SETTING)
            s.sendall(PARAM_WEB_LANG)
            self.assertEqual(recv_exact(s, 4), bad)
            s.sendall(CLOSE_KEEP)
            s.close()
            core.wait_event("login", digest_ok=True, accepted=True, skey=sid.hex())
            core.wait_event("close", kind="keep")
        finally:
            core.stop()

    def test_client_packet_of_another_version_ends_the_connection(self):
        core = Core(SCENARIO)
        try:
            s, init = core.connect()
            req = bytearray(login_request(init, "web", "web-pw"))
            req[1] = 0x22
            s.sendall(bytes(req))
            self.assertEqual(s.recv(1), b"")
            s.close()
            core.wait_event("error", what="packet version 34")
        finally:
            core.stop()


def make_tls_files(d):
    subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                    "group:ffdhe2048", "-out", os.path.join(d, "dh.pem")],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    os.path.join(d, "key.pem"), "-out", os.path.join(d, "cert.pem"), "-days", "2",
                    "-subj", "/CN=wyn5_core"], check=True, capture_output=True)


def tls_client(s, ciphers="ADH-AES256-GCM-SHA384:@SECLEVEL=0"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(ciphers)
    return ctx.wrap_socket(s)


class TlsTests(unittest.TestCase):
    def test_trickle_over_tls_sends_records_of_one_byte_or_paces_the_ciphertext(self):
        tmp = tempfile.mkdtemp(prefix="dexo_core_tls.")
        try:
            make_tls_files(tmp)
            # ciphertext: whether whole records go out paced, else one record a byte.
            for ciphertext in (False, True):
                with self.subTest(ciphertext=ciphertext):
                    core = Core(dict(SCENARIO, ssl_type=2, faults={"calls": {"rpc_get_setting": {
                        "fault": "trickle", "ms": 5, "ciphertext": ciphertext}}}),
                        ["--tls-dh", os.path.join(tmp, "dh.pem")])
                    try:
                        s, init = core.connect()
                        s.sendall(login_request(init, "web", "web-pw"))
                        recv_packet(s)
                        t = tls_client(s)
                        t.sendall(CALL_GET_SETTING)
                        self.assertEqual(recv_packet(t), ACK_GET_SETTING)
                        t.sendall(PARAM_WEB_LANG)
                        # A read returns at most one record.
                        pieces = []
                        while sum(map(len, pieces)) < len(ANSWER_FOUND_EN):
                            pieces.append(t.recv(100))
                        self.assertEqual(b"".join(pieces), ANSWER_FOUND_EN)
                        self.assertEqual(len(pieces), 1 if ciphertext else len(ANSWER_FOUND_EN))
                        t.sendall(CLOSE_KEEP)
                        t.close()
                        core.wait_event("close", kind="keep")
                    finally:
                        core.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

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

    def test_close_after_answer_sends_close_notify_with_the_answer(self):
        tmp = tempfile.mkdtemp(prefix="dexo_core_tls.")
        try:
            make_tls_files(tmp)
            core = Core(dict(SCENARIO, ssl_type=2,
                             faults={"calls": {"rpc_get_setting": {"fault": "close_after_answer"}}}),
                        ["--tls-dh", os.path.join(tmp, "dh.pem")])
            try:
                s, init = core.connect()
                s.sendall(login_request(init, "web", "web-pw"))
                recv_packet(s)
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                ctx.maximum_version = ssl.TLSVersion.TLSv1_2
                ctx.set_ciphers("ADH-AES256-GCM-SHA384:@SECLEVEL=0")
                # A close without close_notify would raise SSLEOFError here.
                t = ctx.wrap_socket(s, suppress_ragged_eofs=False)
                t.sendall(CALL_GET_SETTING)
                self.assertEqual(recv_packet(t), ACK_GET_SETTING)
                t.sendall(PARAM_WEB_LANG)
                self.assertEqual(recv_packet(t), ANSWER_FOUND_EN)
                # The close_notify came in the answer's segment: no wait for it.
                t.setblocking(False)
                self.assertEqual(t.recv(1), b"")
                t.close()
                core.wait_event("disconnect", closed=False)
            finally:
                core.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
