#!/usr/bin/python3
"""A simulated billing core that serves the core side of the Dexo protocol.

It listens on 127.0.0.1 only, serves every connection in a thread of its own, answers the
functions of its table from a JSON scenario and appends one JSON line per event to a ledger,
flushed at once, so that tests can read what the core saw. Standard library only.

    dexo_core.py --port P --scenario FILE --ledger FILE [--port-file F]
                 [--tls-cert CERT --tls-key KEY --tls-dh DHPARAMS]
"""

import argparse
import hashlib
import json
import os
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import warnings
import zlib

# ---------------------------------------------------------------------------------------------
# Wire constants

VERSION = 35

RC_SESSION_INIT = 192
RC_ACCESS_REQUEST = 193
RC_ACCESS_ACCEPT = 194
RC_ACCESS_REJECT = 195
RC_DATA = 200
RC_CALL = 201
RC_SESSION_CLOSE = 203

ATTR_LOGIN_TYPE = 1
ATTR_LOGIN = 2
ATTR_FUNCTION = 3
ATTR_END = 4
ATTR_DATA = 5
ATTR_SESSION_ID = 6
ATTR_CLIENT_IP = 7
ATTR_CHALLENGE = 8
ATTR_DIGEST = 9
ATTR_SSL_TYPE = 10

CLOSE_KINDS = {1: "keep", 6: "terminate"}

# The client refuses a packet whose attribute area is larger than this.
MAX_ATTR_AREA = 32768
# The end marker that the last answer packet carries.
END_ATTR_SIZE = 8

ITEM_TYPES = ("int", "time", "double", "int64", "string", "bytes")


class ProtocolError(Exception):
    """The peer sent something the core cannot follow; the connection ends."""


class ScenarioError(Exception):
    """The scenario file is not usable."""


# ---------------------------------------------------------------------------------------------
# Byte helpers: explicit big-endian put and get


def put_u16(v):
    return struct.pack(">H", v)


def get_u16(b, off):
    if off + 2 > len(b):
        raise ProtocolError("short read of a 16-bit field")
    return struct.unpack_from(">H", b, off)[0]


def put_i32(v):
    if v < 0:
        return struct.pack(">i", v)
    return struct.pack(">I", v & 0xFFFFFFFF)


def get_i32(b):
    if len(b) != 4:
        raise ProtocolError("integer of %d bytes" % len(b))
    return struct.unpack(">i", b)[0]


class Packet:
    """One packet: code, the attributes other than data (first of each code kept) and the data
    attributes in order."""

    def __init__(self, code=0):
        self.code = code
        self.version = VERSION
        self.attrs = {}
        self.data = []
        self.pos = 0

    def put(self, code, value):
        if code == ATTR_DATA:
            self.data.append(bytes(value))
        elif code not in self.attrs:
            self.attrs[code] = bytes(value)

    def put_int(self, code, v):
        self.put(code, put_i32(v))

    def get_int(self, code):
        v = self.attrs.get(code)
        if v is None or len(v) != 4:
            return None
        return get_i32(v)

    def area(self):
        return sum(4 + len(v) for v in self.attrs.values()) + sum(4 + len(v) for v in self.data)

    def serialize(self):
        n = 4 + self.area()
        if n > 0xFFFF:
            raise ProtocolError("packet of %d bytes does not fit its length field" % n)
        out = [bytes((self.code, VERSION)), put_u16(n)]
        for code in sorted(self.attrs):
            v = self.attrs[code]
            out += [bytes((code, 0)), put_u16(4 + len(v)), v]
        for v in self.data:
            out += [bytes((ATTR_DATA, 0)), put_u16(4 + len(v)), v]
        return b"".join(out)

    @staticmethod
    def parse(header, body):
        p = Packet(header[0])
        p.version = header[1]
        off = 0
        while off < len(body):
            if len(body) - off < 4:
                raise ProtocolError("attribute header runs past the packet")
            code = body[off]
            length = get_u16(body, off + 2)
            if length < 4 or off + length > len(body):
                raise ProtocolError("attribute length %d at offset %d" % (length, off + 4))
            p.put(code, body[off + 4:off + length])
            off += length
        return p


# ---------------------------------------------------------------------------------------------
# Data items


def encode_item(item):
    """item is (type, value); returns the data attribute's bytes."""
    t, v = item
    if t in ("int", "time"):
        return put_i32(int(v))
    if t == "double":
        return struct.pack(">d", float(v))
    if t == "int64":
        return struct.pack(">q", int(v))
    if t == "string":
        return v.encode("utf-8") if isinstance(v, str) else bytes(v)
    if t == "bytes":
        return bytes(v)
    if t == "raw":
        return bytes(v)
    raise ScenarioError("unknown item type %r" % t)


def decode_item(t, data):
    if t in ("int", "time"):
        if len(data) != 4:
            raise ProtocolError("%s item of %d bytes" % (t, len(data)))
        return get_i32(data)
    if t == "double":
        if len(data) != 8:
            raise ProtocolError("double item of %d bytes" % len(data))
        return struct.unpack(">d", data)[0]
    if t == "int64":
        if len(data) != 8:
            raise ProtocolError("int64 item of %d bytes" % len(data))
        return struct.unpack(">q", data)[0]
    if t == "string":
        return data.decode("utf-8", errors="replace")
    return bytes(data)


def item_record(t, v, data):
    """The ledger's form of one item."""
    if t == "string":
        if isinstance(v, bytes):
            v = v.decode("utf-8", errors="replace")
        r = {"type": t, "value": v}
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            r["hex"] = data.hex()
        return r
    if t in ("bytes", "raw"):
        return {"type": t, "size": len(data), "hex": data.hex()}
    return {"type": t, "value": v}


def item_from_json(obj, where):
    """A scenario answer item: a one-key object such as {"int": 5} or {"bytes_hex": "89504e47"}."""
    if not isinstance(obj, dict) or len(obj) != 1:
        raise ScenarioError("%s: an item is a one-key object, got %r" % (where, obj))
    (k, v), = obj.items()
    try:
        if k in ("int", "time"):
            if not isinstance(v, int) or isinstance(v, bool) or not -2**31 <= v < 2**32:
                raise ValueError
            return (k, v)
        if k == "int64":
            if not isinstance(v, int) or isinstance(v, bool):
                raise ValueError
            return (k, v)
        if k == "double":
            return (k, float(v))
        if k == "string":
            if not isinstance(v, str):
                raise ValueError
            return (k, v)
        if k == "bytes_hex":
            return ("bytes", bytes.fromhex(v))
        if k == "raw_hex":
            return ("raw", bytes.fromhex(v))
    except (ValueError, TypeError):
        raise ScenarioError("%s: bad value for %s: %r" % (where, k, v))
    raise ScenarioError("%s: unknown item kind %r" % (where, k))


def check_param_layout(layout, where):
    if not isinstance(layout, list):
        raise ScenarioError("%s: params must be a list" % where)
    prev = None
    for e in layout:
        if isinstance(e, dict) and list(e) == ["repeat"]:
            if prev not in ("int",):
                raise ScenarioError("%s: a repeat must follow an int count" % where)
            check_param_layout(e["repeat"], where)
        elif e not in ITEM_TYPES:
            raise ScenarioError("%s: unknown parameter type %r" % (where, e))
        prev = e if isinstance(e, str) else None


# ---------------------------------------------------------------------------------------------
# The function table. Each entry: id, name, the parameter layout (item types; {"repeat": [...]}
# repeats its group as many times as the int before it says) and the builder of the answer, a
# list of (type, value) items. A builder gets the call context and the decoded parameters.


def fn_get_setting(ctx, params):
    name = params[0][1]
    settings = ctx.scenario.get("settings", {})
    if name in settings:
        return [("int", 1), ("string", str(settings[name]))]
    return [("int", 0)]


def fn_traffic_graph(ctx, params):
    start, end = params[0][1], params[1][1]
    return [("int", 0), ("bytes", traffic_png(start, daily_traffic(ctx, start, end)))]


def user_info_items(acc, layout):
    info = acc.get("info", {})

    def g(key, default):
        return info.get(key, default)

    ints3 = list(g("extra_ints", [0, 0, 0]))[:3] + [0] * 3
    strs9 = list(g("extra_strings", [""] * 9))[:9] + [""] * 9
    head = [("int", g("id", 1)), ("string", g("login", acc.get("login", ""))),
            ("int", g("basic_account", 1)), ("double", g("balance", 0.0))]
    if layout == 25:
        head.append(("double", g("credit", 0.0)))
    body = [("int", g("is_blocked", 0)), ("time", g("create_date", 0)),
            ("time", g("extra_time", 0))]
    body += [("int", v) for v in ints3[:3]]
    body.append(("string", g("full_name", "")))
    body += [("string", v) for v in strs9[:9]]
    body += [("int", g("extra_int", 0)), ("string", g("extra_string", ""))]
    if layout == 25:
        body += [("int", int(acc.get("int_status", g("int_status", 0)))),
                 ("double", g("vat_rate", 0.18))]
    return head + body


def fn_user_info(ctx, params):
    acc = ctx.account or {}
    layout = acc.get("user_info_layout", ctx.scenario.get("user_info_layout", 25))
    return user_info_items(acc, layout)


def fn_accounts_list(ctx, params):
    rows = (ctx.account or {}).get("accounts", [])
    items = [("int", len(rows))]
    for r in rows:
        items += [("int", int(r[0])), ("double", float(r[1])), ("double", float(r[2]))]
    return items


def fn_set_internet_status(ctx, params):
    # The request is a switch: each call flips the subscriber's status.
    acc = ctx.account
    if acc is not None:
        with ctx.server.state_lock:
            acc["int_status"] = 0 if int(acc.get("int_status", acc.get("info", {}).get(
                "int_status", 0))) else 1
    return []


def fn_iptr_records(ctx, params):
    return []


def iptr_decode(items):
    """The records of an rpc_iptr_records call: count, then name, address, value_b, value_a."""
    recs = []
    body = items[1:]
    for i in range(0, len(body) - 3, 4):
        addr = body[i + 1][1] & 0xFFFFFFFF
        recs.append({"name": body[i][1],
                     "address": socket.inet_ntoa(struct.pack("<I", addr)),
                     "value_b": body[i + 2][1], "value_a": body[i + 3][1]})
    return recs


# Account pages beyond the start page: payments, card payment and invoices, blocks, password
# and messages, service links. Each function answers from the fixtures of the session's
# subscriber (see README.md); lists of a period hold the entries whose first time lies in it.


def account_of(ctx):
    return ctx.account or {}


def in_period(params, when):
    return params[0][1] <= int(when) <= params[1][1]


def fn_payments_list(ctx, params):
    # int n, then n times: int id, string, string name, double, double
    types = account_of(ctx).get("payment_types", [])
    items = [("int", len(types))]
    for t in types:
        items += [("int", int(t[0])), ("string", str(t[1])), ("string", str(t[2])),
                  ("double", float(t[3])), ("double", float(t[4]))]
    return items


def fn_payments_info(ctx, params):
    # int (unused), int m, then m times: time, time, double, double, int code, string, string
    rows = [p for p in account_of(ctx).get("payments", []) if in_period(params, p[0])]
    items = [("int", 0), ("int", len(rows))]
    for p in rows:
        items += [("time", int(p[0])), ("time", int(p[1])), ("double", float(p[2])),
                  ("double", float(p[3])), ("int", int(p[4])), ("string", str(p[5])),
                  ("string", str(p[6]))]
    return items


def fn_tpayments_info(ctx, params):
    # int f; when f is not 0: time, time, time, double, double
    acc = account_of(ctx)
    t = acc.get("tpayment")
    if not t:
        return [("int", 0)]
    return [("int", int(acc.get("tpayment_flag", 1))), ("time", int(t[0])), ("time", int(t[1])),
            ("time", int(t[2])), ("double", float(t[3])), ("double", float(t[4]))]


def fn_pay_by_card(ctx, params):
    # int 1 when an unused payment card matches and the account is hers (credited), else int 0
    account, number, secret = params[0][1], params[1][1], params[2][1]
    acc = account_of(ctx)
    with ctx.server.state_lock:
        target = next((a for a in acc.get("accounts", []) if int(a[0]) == account), None)
        for card in acc.get("payment_cards", []):
            if (int(card.get("number", -1)) == number and card.get("secret") == secret and
                    not card.get("used") and target is not None):
                card["used"] = True
                target[1] = float(target[1]) + float(card.get("sum", 0))
                return [("int", 1)]
    return [("int", 0)]


REQUISITES = ("full_name", "actual_address", "juridical_address", "basic_account",
              "payment_recv", "inn", "bank_account", "bank_name", "bank_city", "bank_bic",
              "bank_ks")


def fn_invoice_requisites(ctx, params):
    # string x3, int basic account, string x7, in the order of REQUISITES
    r = account_of(ctx).get("requisites", {})
    return [("int", int(r.get(k, 0))) if k == "basic_account" else ("string", str(r.get(k, "")))
            for k in REQUISITES]


def fn_blocks_info(ctx, params):
    # int n, then n times: int, time start, time end, int object, int kind, string
    rows = [b for b in account_of(ctx).get("blocks", []) if in_period(params, b[1])]
    items = [("int", len(rows))]
    for b in rows:
        items += [("int", int(b[0])), ("time", int(b[1])), ("time", int(b[2])),
                  ("int", int(b[3])), ("int", int(b[4])), ("string", str(b[5]))]
    return items


def fn_change_password(ctx, params):
    # int 1 when old is her password and new is repeated (the password changes), else int 0
    old, new, rep = (p[1] for p in params)
    acc = ctx.account
    with ctx.server.state_lock:
        if acc is not None and old == acc.get("password", "") and new == rep and new:
            acc["password"] = new
            return [("int", 1)]
    return [("int", 0)]


def fn_send_message(ctx, params):
    # nothing; the message is kept with the time of sending, for rpc_messages_info
    acc = ctx.account
    if acc is not None:
        now = int(time.time())
        with ctx.server.state_lock:
            acc.setdefault("messages", []).append([now, now, params[0][1], params[1][1]])
    return []


def fn_messages_info(ctx, params):
    # int n, then n times: time, time, string subject, string body
    with ctx.server.state_lock:
        rows = [m for m in account_of(ctx).get("messages", []) if in_period(params, m[0])]
    items = [("int", len(rows))]
    for m in rows:
        items += [("time", int(m[0])), ("time", int(m[1])), ("string", str(m[2])),
                  ("string", str(m[3]))]
    return items


def fn_service_links(ctx, params):
    # int n, then n times: int id, int number, int type, string label, 2 strings, 2 doubles
    links = account_of(ctx).get("service_links", [])
    items = [("int", len(links))]
    for s in links:
        items += [("int", int(s["id"])), ("int", int(s.get("number", 0))),
                  ("int", int(s.get("type", 0))), ("string", str(s.get("label", ""))),
                  ("string", str(s.get("text1", ""))), ("string", str(s.get("text2", ""))),
                  ("double", float(s.get("value1", 0))), ("double", float(s.get("value2", 0)))]
    return items


def address_word(text):
    """A dotted address as the int that carries it, its first octet most significant."""
    return struct.unpack(">i", socket.inet_aton(text))[0]


def find_link(acc, slink_id):
    return next((s for s in acc.get("service_links", []) if int(s["id"]) == slink_id), None)


def fn_service_link_info(ctx, params):
    # int type, int, string, int, double, double; type 3: int unit and five counted lists
    link = find_link(account_of(ctx), params[0][1]) or {}
    info = link.get("info", {})
    head = info.get("head", [0, "", 0, 0.0, 0.0])
    items = [("int", int(link.get("type", 0))), ("int", int(head[0])), ("string", str(head[1])),
             ("int", int(head[2])), ("double", float(head[3])), ("double", float(head[4]))]
    if link.get("type") != 3:
        return items
    items.append(("int", int(info.get("unit", 1))))

    def amounts(key):
        rows = info.get(key, [])
        return [("int", len(rows))] + [it for r in rows
                                       for it in (("string", str(r[0])), ("int64", int(r[1])))]

    items += amounts("downloaded_curr") + amounts("prepaid_old")
    groups = info.get("ip_groups", [])
    items.append(("int", len(groups)))
    for g in groups:
        items += [("int", int(g["item_id"])), ("int", address_word(g["address"])),
                  ("int", address_word(g["address2"])), ("string", str(g["login"]))]
    borders = info.get("borders", [])
    items.append(("int", len(borders)))
    for b in borders:
        items += [("string", str(b[0])), ("int64", int(b[1])), ("double", float(b[2])),
                  ("int", int(b[3]))]
    return items + amounts("prepaid_rate")


def fn_change_service_password(ctx, params):
    # int 1 when old is the link's (item 0) or the group's password and new is repeated, else 0
    slink_id, item_id, old, new, rep = (p[1] for p in params)
    with ctx.server.state_lock:
        link = find_link(account_of(ctx), slink_id)
        holder = link
        if link is not None and item_id != 0:
            holder = next((g for g in link.get("info", {}).get("ip_groups", [])
                           if int(g["item_id"]) == item_id), None)
        if holder is not None and old == holder.get("password", "") and new == rep and new:
            holder["password"] = new
            return [("int", 1)]
    return [("int", 0)]


# ---------------------------------------------------------------------------------------------
# The subscriber's usage reports (selfcare's report pages and the download), in the order of the
# commands that call them. Each answers the account's "reports" fixture whatever the period; a
# text of a fixture is a JSON string, {"raw_hex": "..."} for bytes sent as they are (not UTF-8,
# NUL, control bytes), or {"repeat": "&", "times": 4100} for a long one. An address is the dotted text or the integer whose most
# significant byte is the first of the dotted form (0xC0A80001 is 192.168.0.1).


class Streamed:
    """An answer sent as it is generated: count records of raw data attributes, never held
    whole; the ledger gets the count."""

    def __init__(self, count, attrs):
        self.count = count
        self.attrs = attrs


def report_fixture(ctx, name, default):
    return ((ctx.account or {}).get("reports") or {}).get(name, default)


def text_item(v):
    """A fixture text: a string, {"raw_hex": ...}, or {"repeat": text, "times": n}."""
    if isinstance(v, dict):
        if "repeat" in v:
            return ("string", v["repeat"] * int(v["times"]))
        return ("string", bytes.fromhex(v["raw_hex"]))
    return ("string", v)


def address_value(v):
    if isinstance(v, str):
        return struct.unpack(">I", socket.inet_aton(v))[0]
    return int(v) & 0xFFFFFFFF


# rpc_services_report: int groups; per group int n; per charge int number, time date, double
# amount, double amount with tax, string text, int number, string text.
# Fixture "services": groups of charges [number, date, amount, with_tax, text, number, text].
def fn_services_report(ctx, params):
    groups = report_fixture(ctx, "services", [])
    items = [("int", len(groups))]
    for g in groups:
        items.append(("int", len(g)))
        for c in g:
            items += [("int", c[0]), ("time", c[1]), ("double", c[2]), ("double", c[3]),
                      text_item(c[4]), ("int", c[5]), text_item(c[6])]
    return items


# rpc_telephony_report: int groups; per group int n; per call time, time, int duration, string,
# string, string key, double amount. Fixture "telephony": groups of
# [time, time, duration, text, text, key, amount].
def fn_telephony_report(ctx, params):
    groups = report_fixture(ctx, "telephony", [])
    items = [("int", len(groups))]
    for g in groups:
        items.append(("int", len(g)))
        for c in g:
            items += [("time", c[0]), ("time", c[1]), ("int", c[2]), text_item(c[3]),
                      text_item(c[4]), text_item(c[5]), ("double", c[6])]
    return items


# rpc_traffic_report: int, double unit, int n; per row int, string name, int64 amount, double A,
# double B, double C. Fixture "traffic": {"unit": u, "rows": [[int, name, amount, A, B, C]]}.
def fn_traffic_report(ctx, params):
    t = report_fixture(ctx, "traffic", {})
    rows = t.get("rows", [])
    items = [("int", t.get("first", 0)), ("double", t.get("unit", 1024.0)), ("int", len(rows))]
    for r in rows:
        items += [("int", r[0]), text_item(r[1]), ("int64", r[2]), ("double", r[3]),
                  ("double", r[4]), ("double", r[5])]
    return items


TRAFFIC_RECORD_TYPES = ("int", "int", "string", "int", "int", "string", "int", "int", "int",
                        "int", "int", "int", "int", "int", "int")


def detail_items(rec):
    out = []
    for i, (t, v) in enumerate(zip(TRAFFIC_RECORD_TYPES, rec)):
        if t == "string":
            out.append(text_item(v))
        elif i in (6, 7):
            out.append(("int", address_value(v)))
        else:
            out.append(("int", v))
    return out


def data_attr(payload):
    return bytes((ATTR_DATA, 0)) + put_u16(4 + len(payload)) + payload


def generated_detail(ctx, n, base):
    """n traffic records made up on the fly, as data attributes: a minute apart from base,
    three traffic classes, addresses counting up from 10.0.0.0 and 192.168.0.0."""
    acc = int(((ctx.account or {}).get("info") or {}).get("id", 1))
    service = data_attr(b"Internet")
    classes = [data_attr(b"local"), data_attr(b"world"), data_attr(b"peering")]
    protos = (6, 17, 1)
    head = struct.Struct(">BBHiBBHi")
    mid = struct.Struct(">BBHiBBHi")
    tail = struct.Struct(">" + "BBHi" * 9)
    yield data_attr(put_i32(n))
    for i in range(n):
        c = i % 3
        yield (head.pack(ATTR_DATA, 0, 8, base + 60 * i, ATTR_DATA, 0, 8, 1) + service +
               mid.pack(ATTR_DATA, 0, 8, acc, ATTR_DATA, 0, 8, c + 1) + classes[c] +
               tail.pack(ATTR_DATA, 0, 8, 0x0A000000 + (i & 0xFFFFFF),
                         ATTR_DATA, 0, 8, (0xC0A80000 + (i & 0xFFFF)) - 2**32,
                         ATTR_DATA, 0, 8, 1 + i % 1000, ATTR_DATA, 0, 8, (i * 1500) % 2**31,
                         ATTR_DATA, 0, 8, 1024 + i % 60000, ATTR_DATA, 0, 8, 80,
                         ATTR_DATA, 0, 8, 0, ATTR_DATA, 0, 8, protos[c], ATTR_DATA, 0, 8, 0))


# rpc_traffic_detail: (int limit, time, time) -> int n; n traffic records of 15 items: int time,
# int service, string service, int account, int class, string class, int source address, int
# destination address, int packets, int bytes, int source port, int destination port, int, int
# protocol, int. Honours the limit (0 or less: all). Fixture "traffic_detail": records of those
# 15 values, or {"generate": N, "start": T} for N records made up as they are sent.
def fn_traffic_detail(ctx, params):
    limit = params[0][1]
    fixture = report_fixture(ctx, "traffic_detail", [])
    if isinstance(fixture, dict):
        n = int(fixture.get("generate", 0))
        if limit > 0:
            n = min(n, limit)
        return Streamed(n, generated_detail(ctx, n, int(fixture.get("start", params[1][1]))))
    rows = fixture[:limit] if limit > 0 else fixture
    items = [("int", len(rows))]
    for r in rows:
        items += detail_items(r)
    return items


# rpc_traffic_grouped: (time, time, int 2) -> int, int, double unit, int groups; per group time
# day, int n; per entry int class, string class, int64 amount, double, double sum.
# Fixture "traffic_days": {"unit": u, "groups": [[day, [[class, name, amount, d, sum]]]]}.
def fn_traffic_grouped(ctx, params):
    t = report_fixture(ctx, "traffic_days", {})
    groups = t.get("groups", [])
    items = [("int", 0), ("int", 0), ("double", t.get("unit", 1024.0)), ("int", len(groups))]
    for day, entries in groups:
        items += [("time", day), ("int", len(entries))]
        for e in entries:
            items += [("int", e[0]), text_item(e[1]), ("int64", e[2]), ("double", e[3]),
                      ("double", e[4])]
    return items


# rpc_traffic_by_ip: (time, time) -> int, int, double unit, int groups; per group int address,
# int n; per entry int class, string class, int64 amount.
# Fixture "traffic_by_ip": {"unit": u, "groups": [[address, [[class, name, amount]]]]}.
def fn_traffic_by_ip(ctx, params):
    t = report_fixture(ctx, "traffic_by_ip", {})
    groups = t.get("groups", [])
    items = [("int", 0), ("int", 0), ("double", t.get("unit", 1024.0)), ("int", len(groups))]
    for addr, entries in groups:
        items += [("int", address_value(addr)), ("int", len(entries))]
        for e in entries:
            items += [("int", e[0]), text_item(e[1]), ("int64", e[2])]
    return items


# rpc_dialup_report: (time, time) -> int n; per entry int A, int B, int, time T1, time T2, int,
# int, string, int, string text, int, int, int, string, int, int64, int64 C1, int64, int64 C2,
# int64 C3, int m, m times (int, int, int64, double, double amount).
# Fixture "dialup": entries {"a", "b", "t1", "t2", "text", "c1", "c2", "c3", "subs": [[...]]}.
def fn_dialup_report(ctx, params):
    entries = report_fixture(ctx, "dialup", [])
    items = [("int", len(entries))]
    for e in entries:
        g = e.get
        items += [("int", g("a", 0)), ("int", g("b", 0)), ("int", 0), ("time", g("t1", 0)),
                  ("time", g("t2", 0)), ("int", 0), ("int", 0), ("string", "x"), ("int", 0),
                  text_item(g("text", "")), ("int", 0), ("int", 0), ("int", 0), ("string", ""),
                  ("int", 0), ("int64", 0), ("int64", g("c1", 0)), ("int64", 0),
                  ("int64", g("c2", 0)), ("int64", g("c3", 0))]
        subs = g("subs", [])
        items.append(("int", len(subs)))
        for s in subs:
            items += [("int", s[0]), ("int", s[1]), ("int64", s[2]), ("double", s[3]),
                      ("double", s[4])]
    return items


def check_reports(acc, where):
    """Builds each report answer of the account once, so that a fixture the core could not send
    ends the start with a line naming it rather than a call with a broken connection."""
    if not isinstance(acc.get("reports"), dict):
        raise ScenarioError("%s: reports must be an object" % where)

    class Probe:
        account = acc

    period = [("time", 0), ("time", 86400)]
    builders = (("services", fn_services_report, period),
                ("telephony", fn_telephony_report, period),
                ("traffic", fn_traffic_report, period),
                ("traffic_detail", fn_traffic_detail, [("int", 0)] + period),
                ("traffic_days", fn_traffic_grouped, period + [("int", 2)]),
                ("traffic_by_ip", fn_traffic_by_ip, period),
                ("dialup", fn_dialup_report, period))
    for name, build, params in builders:
        try:
            answer = build(Probe, params)
            if not isinstance(answer, Streamed):
                for item in answer:
                    encode_item(item)
            if name == "traffic_days":
                daily_traffic(Probe, 0, 86400)
        except (AttributeError, IndexError, KeyError, OSError, TypeError, ValueError,
                struct.error) as e:
            raise ScenarioError("%s: reports.%s: %s: %s" % (where, name, type(e).__name__, e))


# rpc_traffic_graph's chart: one bar a day of the asked period, with axes and a few labels.

GLYPHS = {  # 3x5 pixels, rows top to bottom
    "0": "111101101101111", "1": "010110010010111", "2": "111001111100111",
    "3": "111001111001111", "4": "101101111001001", "5": "111100111001111",
    "6": "111100111101111", "7": "111001001001001", "8": "111101111101111",
    "9": "111101111001111", "K": "101110100110101", "M": "101111111101101",
    "G": "111100101101111", "B": "110101110101110", ".": "000000000000010",
    "/": "001001010100100",
}


def daily_traffic(ctx, start, end):
    """Bytes per day from start to end: the fixture's day groups where it has some in the
    period, else a steady made-up pattern so that a demo shows a readable graph."""
    ndays = max(1, min(366, (end - start + 86399) // 86400))
    days = [0] * ndays
    found = False
    for day, entries in report_fixture(ctx, "traffic_days", {}).get("groups", []):
        if start <= day < start + ndays * 86400:
            days[(day - start) // 86400] += sum(max(0, e[2]) for e in entries)
            found = True
    if not found:
        seed = int(((ctx.account or {}).get("info") or {}).get("id", 1))
        for i in range(ndays):
            d = (start // 86400) + i
            h = hashlib.md5(b"%d/%d" % (seed, d)).digest()
            weekend = 1.6 if (d + 4) % 7 in (5, 6) else 1.0
            days[i] = int((200 + h[0] * 3 + h[1]) * weekend * 2**20)
    return days


def size_label(v):
    for unit, div in (("GB", 2**30), ("MB", 2**20), ("KB", 2**10)):
        if v >= div:
            return "%.1f%s" % (v / div, unit) if v < 10 * div else "%d%s" % (v // div, unit)
    return "%dB" % v


def traffic_png(start, days):
    width, height = 640, 240
    left, right, top, bottom = 60, 12, 14, 28
    img = [bytearray(width) for _ in range(height)]  # palette indexes, 0 white

    def rect(x0, y0, x1, y1, c):
        for y in range(max(0, y0), min(height, y1)):
            img[y][max(0, x0):min(width, x1)] = bytes([c]) * (min(width, x1) - max(0, x0))

    def text(x, y, s, scale=2):
        for ch in s:
            g = GLYPHS.get(ch)
            if g:
                for i, bit in enumerate(g):
                    if bit == "1":
                        rect(x + (i % 3) * scale, y + (i // 3) * scale,
                             x + (i % 3 + 1) * scale, y + (i // 3 + 1) * scale, 1)
            x += 4 * scale

    plot_w, plot_h = width - left - right, height - top - bottom
    peak = max(days) or 1
    for k in range(1, 5):  # grid lines at quarters of the peak
        y = top + plot_h - plot_h * k // 4
        rect(left, y, left + plot_w, y + 1, 3)
    n = len(days)
    slot = plot_w / n
    for i, v in enumerate(days):
        h = int(plot_h * v / peak)
        x0 = left + int(i * slot) + (1 if slot >= 3 else 0)
        x1 = left + int((i + 1) * slot) - (1 if slot >= 3 else 0)
        rect(x0, top + plot_h - h, max(x0 + 1, x1), top + plot_h, 2)
    rect(left - 1, top, left, top + plot_h + 1, 1)  # y axis
    rect(left - 1, top + plot_h, left + plot_w, top + plot_h + 1, 1)  # x axis
    text(2, top, size_label(peak))
    text(2, top + plot_h - 10, "0")
    step = max(1, int(24 // max(slot, 1)) + 1)
    for i in range(0, n, step):  # day of month under the bars
        mday = time.localtime(start + i * 86400).tm_mday
        rect(left + int(i * slot), top + plot_h, left + int(i * slot) + 1, top + plot_h + 4, 1)
        text(left + int(i * slot), top + plot_h + 8, str(mday))

    def chunk(kind, body):
        c = kind + body
        return struct.pack(">I", len(body)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    palette = bytes((255, 255, 255, 34, 34, 34, 51, 102, 170, 221, 221, 221))
    raw = b"".join(b"\x00" + bytes(row) for row in img)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"PLTE", palette) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------------------------------------
# Card logins (webgate) and card sessions (cardwatch). The scenario's "cards" are the prepaid
# cards that rpc_card_authorize knows; a card session lives on the server under the key that
# the authorising call sent, until rpc_card_close ends it. "card_numbers" are the cards that
# rpc_add_card_user turns into accounts.

CARD_REFUSED = 13     # no card of that user, realm and password
CARD_UNKNOWN_KEY = 2  # no card session under that key


def card_address_word(dotted):
    """The address as the core sends it: an int whose lowest byte is the first octet."""
    return struct.unpack("<I", socket.inet_aton(dotted))[0]


# 0x4305: int address, string key, user, realm, password -> int 0 (opens the card session) or
# not 0; with an empty password: int 0, int start, now, end, double balance, int address
def fn_card_authorize(ctx, params):
    key, user, realm, password = (v for _, v in params[1:5])
    if password:
        for card in ctx.sc.cards:
            if (card["user"], card.get("realm", ""), card["password"]) == (user, realm, password):
                with ctx.server.state_lock:
                    ctx.server.card_sessions[key] = card
                return [("int", 0)]
        return [("int", CARD_REFUSED)]
    with ctx.server.state_lock:
        card = ctx.server.card_sessions.get(key)
    if card is None:
        return [("int", CARD_UNKNOWN_KEY)]
    return [("int", 0), ("int", card.get("start", 0)), ("int", card.get("now", 0)),
            ("int", card.get("end", 0)), ("double", float(card.get("balance", 0.0))),
            ("int", card_address_word(card.get("address", "0.0.0.0")))]


# 0x4306: int address, string key, user, realm -> nothing; the card session ends
def fn_card_close(ctx, params):
    with ctx.server.state_lock:
        ctx.server.card_sessions.pop(params[1][1], None)
    return []


# 0x1005: string login, secret (one parameter block) -> int the new user id, 0 when refused
def fn_add_card_user(ctx, params):
    login, secret = params[0][1], params[1][1]
    for number in ctx.sc.card_numbers:
        if (number["login"], number["secret"]) == (login, secret):
            return [("int", number["id"])]
    return [("int", 0)]


BUILTIN_FUNCTIONS = [
    # selfcare entry: language and traffic graph
    {"id": 0x4404, "name": "rpc_get_setting", "params": ["string"], "build": fn_get_setting},
    {"id": -0x4016, "name": "rpc_traffic_graph", "params": ["time", "time"],
     "build": fn_traffic_graph},
    # account information and start page
    {"id": -0x4006, "name": "rpc_user_info", "params": [], "build": fn_user_info},
    {"id": -0x4007, "name": "rpc_set_internet_status", "params": ["int"],
     "build": fn_set_internet_status},
    {"id": -0x4055, "name": "rpc_accounts_list", "params": [], "build": fn_accounts_list,
     "count_index": 0},
    # account pages: payments; card payment and invoices; blocks; password and messages;
    # service links, a link's details and its passwords
    {"id": -0x4037, "name": "rpc_payments_list", "params": [], "build": fn_payments_list},
    {"id": -0x4012, "name": "rpc_payments_info", "params": ["time", "time"],
     "build": fn_payments_info, "count_index": 1},
    {"id": -0x4029, "name": "rpc_tpayments_info", "params": [], "build": fn_tpayments_info},
    {"id": -0x4205, "name": "rpc_pay_by_card", "params": ["int", "int", "string"],
     "build": fn_pay_by_card},
    {"id": -0x4022, "name": "rpc_invoice_requisites", "params": [],
     "build": fn_invoice_requisites},
    {"id": -0x4013, "name": "rpc_blocks_info", "params": ["time", "time"],
     "build": fn_blocks_info},
    {"id": -0x4021, "name": "rpc_change_password", "params": ["string", "string", "string"],
     "build": fn_change_password},
    {"id": -0x4015, "name": "rpc_send_message", "params": ["string", "string"],
     "build": fn_send_message},
    {"id": -0x4014, "name": "rpc_messages_info", "params": ["time", "time"],
     "build": fn_messages_info},
    {"id": -0x4023, "name": "rpc_service_links", "params": [], "build": fn_service_links},
    {"id": -0x4024, "name": "rpc_service_link_info", "params": ["int"],
     "build": fn_service_link_info},
    {"id": -0x4025, "name": "rpc_change_service_password",
     "params": ["int", "int", "string", "string", "string"],
     "build": fn_change_service_password},
    # usage reports and the report download
    {"id": -0x4011, "name": "rpc_services_report", "params": ["time", "time"],
     "build": fn_services_report, "count_index": 0},
    {"id": -0x4099, "name": "rpc_telephony_report", "params": ["time", "time"],
     "build": fn_telephony_report, "count_index": 0},
    {"id": -0x4009, "name": "rpc_traffic_report", "params": ["time", "time"],
     "build": fn_traffic_report, "count_index": 2},
    {"id": -0x4031, "name": "rpc_traffic_detail", "params": ["int", "time", "time"],
     "build": fn_traffic_detail, "count_index": 0},
    {"id": -0x4010, "name": "rpc_traffic_grouped", "params": ["time", "time", "int"],
     "build": fn_traffic_grouped, "count_index": 3},
    {"id": -0x4018, "name": "rpc_traffic_by_ip", "params": ["time", "time"],
     "build": fn_traffic_by_ip, "count_index": 3},
    {"id": -0x4017, "name": "rpc_dialup_report", "params": ["time", "time"],
     "build": fn_dialup_report, "count_index": 0},
    # card logins and registration (webgate), card sessions (cardwatch)
    {"id": 0x4305, "name": "rpc_card_authorize",
     "params": ["int", "string", "string", "string", "string"], "build": fn_card_authorize},
    {"id": 0x4306, "name": "rpc_card_close", "params": ["int", "string", "string", "string"],
     "build": fn_card_close},
    {"id": 0x1005, "name": "rpc_add_card_user", "params": ["string", "string"],
     "build": fn_add_card_user},
    # usage data collector
    {"id": 0x5511, "name": "rpc_iptr_records", "params": ["int", {"repeat": ["string", "int",
                                                                              "int", "int"]}],
     "build": fn_iptr_records, "decode": iptr_decode},
]


def parse_function_key(key):
    try:
        return int(key, 0)
    except (ValueError, TypeError):
        return None


# ---------------------------------------------------------------------------------------------
# Scenario


FAULT_KINDS = ("close_after_ack", "break_after", "count_larger", "wrong_size", "non_data",
               "never_answer", "raw", "reject", "close_after_answer", "trickle", "drip",
               "flood", "stray_after_answer", "deaf")

# What a deaf core's receive buffer holds: a client that writes to it fills its own socket.
DEAF_RCVBUF = 4096
# Packets a flood writes at once.
FLOOD_BATCH = 5000


def hex_bytes(v, where):
    if not isinstance(v, str):
        raise ScenarioError("%s: hexadecimal text expected" % where)
    try:
        return bytes.fromhex(v)
    except ValueError:
        raise ScenarioError("%s: not hexadecimal: %r" % (where, v))


class Scenario:
    def __init__(self, data):
        if not isinstance(data, dict):
            raise ScenarioError("the scenario is a JSON object")
        self.data = data
        self.accounts = {}
        web = data.get("web_account")
        if web is not None:
            self._add_account(web, "web_account", True)
        for i, s in enumerate(data.get("subscribers", [])):
            self._add_account(s, "subscribers[%d]" % i, False)
        self.functions = {}
        for f in BUILTIN_FUNCTIONS:
            self.functions[f["id"]] = dict(f)
        self.by_name = {f["name"]: f["id"] for f in self.functions.values()}
        for key, desc in data.get("functions", {}).items():
            self._add_function(key, desc)
        for acc in self.accounts.values():
            for key, desc in acc.get("functions", {}).items():
                fid = self.function_id(key)
                if fid is None:
                    raise ScenarioError("account %s: unknown function %r" % (acc["login"], key))
                self._answer_of(desc, "account %s: %s" % (acc["login"], key))
        faults = data.get("faults", {})
        if not isinstance(faults, dict):
            raise ScenarioError("faults must be an object")
        self.calls_faults = {}
        for key, f in faults.get("calls", {}).items():
            fid = self.function_id(key)
            if fid is None:
                raise ScenarioError("faults.calls: unknown function %r" % key)
            if not isinstance(f, dict) or f.get("fault") not in FAULT_KINDS:
                raise ScenarioError("faults.calls.%s: fault must be one of %s" %
                                    (key, ", ".join(FAULT_KINDS)))
            f = dict(f)
            if f["fault"] == "raw":
                if not isinstance(f.get("hex"), list):
                    raise ScenarioError("faults.calls.%s: raw needs a list hex" % key)
                f["bytes"] = [hex_bytes(h, "faults.calls.%s.hex" % key) for h in f["hex"]]
            if f["fault"] == "stray_after_answer":
                f["bytes"] = hex_bytes(f.get("hex", "00"), "faults.calls.%s.hex" % key)
            for k in ("ms", "gap_ms", "seconds"):
                if k in f and (not isinstance(f[k], (int, float)) or f[k] < 0):
                    raise ScenarioError("faults.calls.%s: %s must be a number of 0 or more" %
                                        (key, k))
            self.calls_faults[fid] = f
        self.init_bytes = None
        self.access_bytes = None
        if faults.get("mute_at") not in (None, "init", "access", "tls"):
            raise ScenarioError("faults.mute_at must be \"init\", \"access\" or \"tls\"")
        # The ciphertext of a trickle is paced below the TLS layer (PacedTls).
        self.paced_tls = any(f["fault"] == "trickle" and f.get("ciphertext")
                             for f in self.calls_faults.values())
        # A deaf core's small receive buffer is set on the listener, before it listens, so that
        # the window it offers is small from the first segment on.
        self.deaf = any(f["fault"] == "deaf" for f in self.calls_faults.values())
        if "init_hex" in faults:
            self.init_bytes = hex_bytes(faults["init_hex"], "faults.init_hex")
        if "access_hex" in faults:
            self.access_bytes = hex_bytes(faults["access_hex"], "faults.access_hex")
        self.sessions = {}
        for s in data.get("sessions", []):
            key = str(s.get("skey", "")).lower()
            if len(key) != 32 or any(c not in "0123456789abcdef" for c in key):
                raise ScenarioError("sessions: skey must be 32 hexadecimal digits: %r" % key)
            if s.get("login") not in self.accounts:
                raise ScenarioError("sessions: unknown login %r" % s.get("login"))
            self.sessions[key] = {"login": s["login"], "conn": None}
        self.cards = data.get("cards", [])
        for i, card in enumerate(self.cards):
            where = "cards[%d]" % i
            if not isinstance(card, dict) or not all(
                    isinstance(card.get(k, ""), str) for k in ("user", "realm", "password")):
                raise ScenarioError("%s: a card has a text user, realm and password" % where)
            if "user" not in card or "password" not in card:
                raise ScenarioError("%s: a card needs a user and a password" % where)
            try:
                card_address_word(card.get("address", "0.0.0.0"))
            except OSError:
                raise ScenarioError("%s: address must be a dotted IPv4 address" % where)
        self.card_numbers = data.get("card_numbers", [])
        for i, number in enumerate(self.card_numbers):
            if (not isinstance(number, dict) or not isinstance(number.get("login"), str) or
                    not isinstance(number.get("secret"), str) or
                    not isinstance(number.get("id"), int)):
                raise ScenarioError("card_numbers[%d]: needs a text login and secret and an "
                                    "integer id" % i)
        for k in ("ssl_type",):
            v = data.get(k, 0)
            if v is not None and not isinstance(v, int):
                raise ScenarioError("%s must be an integer or null" % k)
        if data.get("user_info_layout", 25) not in (22, 25):
            raise ScenarioError("user_info_layout must be 22 or 25")
        mip = data.get("max_items_per_packet", 0)
        if not isinstance(mip, int) or mip < 0:
            raise ScenarioError("max_items_per_packet must be a non-negative integer")

    def _add_account(self, acc, where, is_web):
        if not isinstance(acc, dict) or not isinstance(acc.get("login"), str):
            raise ScenarioError("%s: an account needs a text login" % where)
        if not isinstance(acc.get("password", ""), str):
            raise ScenarioError("%s: password must be text" % where)
        if acc.get("user_info_layout", 25) not in (22, 25):
            raise ScenarioError("%s: user_info_layout must be 22 or 25" % where)
        if "reports" in acc:
            check_reports(acc, where)
        acc = dict(acc)
        acc["is_web"] = is_web
        self.accounts[acc["login"]] = acc

    def function_id(self, key):
        if key in self.by_name:
            return self.by_name[key]
        fid = parse_function_key(key)
        if fid is not None:
            return fid
        return None

    def _answer_of(self, desc, where):
        if not isinstance(desc, dict):
            raise ScenarioError("%s: a function entry is an object" % where)
        if "answer" not in desc:
            return None
        if not isinstance(desc["answer"], list):
            raise ScenarioError("%s: answer must be a list of items" % where)
        return [item_from_json(o, where) for o in desc["answer"]]

    def _add_function(self, key, desc):
        where = "functions.%s" % key
        if not isinstance(desc, dict):
            raise ScenarioError("%s: a function entry is an object" % where)
        fid = self.by_name.get(key)
        if fid is None:
            given = desc.get("id", key)
            fid = given if isinstance(given, int) else parse_function_key(given)
        if fid is None:
            raise ScenarioError("%s: unknown function; give its id" % where)
        answer = self._answer_of(desc, where)
        entry = self.functions.get(fid)
        if entry is None:
            params = desc.get("params", [])
            check_param_layout(params, where)
            name = desc.get("name", key)
            entry = {"id": fid, "name": name, "params": params, "build": lambda c, p: []}
            self.functions[fid] = entry
            self.by_name[name] = fid
        elif "params" in desc:
            check_param_layout(desc["params"], where)
            entry["params"] = desc["params"]
        if answer is not None:
            entry["answer"] = answer
        if "count_index" in desc:
            entry["count_index"] = int(desc["count_index"])

    def answer_override(self, acc, fid):
        """A fixed answer from the account's own functions, else None."""
        if acc is None:
            return None
        for key, desc in acc.get("functions", {}).items():
            if self.function_id(key) == fid and "answer" in desc:
                return [item_from_json(o, key) for o in desc["answer"]]
        return None


# ---------------------------------------------------------------------------------------------
# Ledger


class Ledger:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.f = open(path, "a", encoding="utf-8")

    def write(self, ev, **fields):
        rec = {"ev": ev}
        rec.update(fields)
        line = json.dumps(rec, separators=(",", ":"), ensure_ascii=True, allow_nan=True)
        with self.lock:
            self.f.write(line + "\n")
            self.f.flush()


# ---------------------------------------------------------------------------------------------
# One connection


def ip_text(v):
    """attr_client_ip carries the address's octets in reverse order."""
    return socket.inet_ntoa(struct.pack("<I", v & 0xFFFFFFFF))


def send_paced_bytes(send, watched, data, ms):
    """Sends data a byte every ms milliseconds; stops once the client sends something on the
    watched socket (its close, say), so that the core reads on."""
    for i in range(len(data)):
        if select.select([watched], [], [], ms / 1000.0)[0]:
            return
        send(data[i:i + 1])


class PacedTls:
    """The server side of TLS through memory buffers, so that the ciphertext can be paced:
    once pace_ms is set, what is sent goes out a byte every pace_ms milliseconds."""

    def __init__(self, ctx, sock):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.pace_ms = 0
        self.run(self.tls.do_handshake)

    def run(self, op, *args):
        while True:
            try:
                result = op(*args)
                self.flush()
                return result
            except ssl.SSLWantReadError:
                self.flush()
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionAbortedError("the client closed the connection")
                self.incoming.write(data)

    def flush(self):
        data = self.outgoing.read()
        if not self.pace_ms:
            self.sock.sendall(data)
            return
        send_paced_bytes(self.sock.sendall, self.sock, data, self.pace_ms)

    def recv(self, n):
        return self.run(self.tls.read, n)

    def sendall(self, data):
        self.run(self.tls.write, data)

    def version(self):
        return self.tls.version()

    def cipher(self):
        return self.tls.cipher()

    def close(self):
        self.sock.close()


class Connection:
    def __init__(self, server, sock, conn_id):
        self.server = server
        self.scenario = server.scenario.data
        self.sc = server.scenario
        self.sock = sock
        self.io = sock
        self.id = conn_id
        self.skey = None
        self.account = None
        self.session_id = os.urandom(16)
        self.challenge = None
        self.closed = False

    def log(self, ev, **fields):
        self.server.ledger.write(ev, conn=self.id, **fields)

    # --- bytes and packets

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            try:
                chunk = self.io.recv(n - len(buf))
            except (ssl.SSLError, OSError):
                chunk = b""
            if not chunk:
                return None
            buf += chunk
        return bytes(buf)

    def recv_packet(self):
        header = self.recv_exact(4)
        if header is None:
            return None
        length = get_u16(header, 2)
        if length < 4:
            raise ProtocolError("packet length %d" % length)
        if header[1] != VERSION:
            raise ProtocolError("packet version %d" % header[1])
        body = self.recv_exact(length - 4)
        if body is None:
            return None
        return Packet.parse(header, body)

    def send_packet(self, p):
        self.io.sendall(p.serialize())

    # --- session layer

    def run(self):
        try:
            self.serve()
        except ProtocolError as e:
            self.log("error", what=str(e))
        except (OSError, ssl.SSLError) as e:
            if not self.server.stopping:
                self.log("error", what="socket: %s" % e)
        except Exception as e:  # a scenario value the core cannot send, or a fault of ours
            self.log("error", what="internal: %s: %s" % (type(e).__name__, e))
            raise
        finally:
            self.shutdown()
            self.log("disconnect", skey=self.skey, closed=self.closed)

    def shutdown(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.io.close()
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass

    def mute(self, at):
        """Answers nothing more: reads what the client sends until it hangs up."""
        self.log("mute", at=at)
        if at == "tls":
            # The client hello and whatever follows are no Dexo packets.
            while self.sock.recv(4096):
                pass
            return
        while self.recv_packet() is not None:
            pass

    def send_paced(self, data, ms):
        """A byte every ms milliseconds; over TLS each byte is a record of its own, unless the
        link paces the ciphertext, which then goes out as whole records a byte at a time."""
        if isinstance(self.io, PacedTls):
            self.io.pace_ms = ms
            self.io.sendall(data)
            return
        send_paced_bytes(self.io.sendall, self.io, data, ms)

    def serve(self):
        faults = self.scenario.get("faults", {})
        if faults.get("mute_at") == "init":
            return self.mute("init")
        init = Packet(RC_SESSION_INIT)
        init.put(ATTR_SESSION_ID, self.session_id)
        if not faults.get("omit_challenge", False):
            self.challenge = os.urandom(16)
            init.put(ATTR_CHALLENGE, self.challenge)
        raw = self.sc.init_bytes
        if raw is not None:
            # A session-init of the scenario's own bytes; its id and challenge, where it
            # carries them in 16 bytes, are the ones the digest is checked against.
            self.io.sendall(raw)
            self.challenge = None
            try:
                mine = Packet.parse(raw[:4], raw[4:get_u16(raw, 2)])
                if len(mine.attrs.get(ATTR_SESSION_ID, b"")) == 16:
                    self.session_id = mine.attrs[ATTR_SESSION_ID]
                if len(mine.attrs.get(ATTR_CHALLENGE, b"")) == 16:
                    self.challenge = mine.attrs[ATTR_CHALLENGE]
            except (ProtocolError, IndexError):
                pass
        else:
            self.send_packet(init)
        self.log("init", session_id=self.session_id.hex(),
                 challenge=self.challenge.hex() if self.challenge else None, raw=raw is not None)

        p = self.recv_packet()
        if p is None:
            return
        if p.code != RC_ACCESS_REQUEST:
            raise ProtocolError("first packet has code %d, not an access request" % p.code)
        if faults.get("mute_at") == "access":
            return self.mute("access")
        if not self.access(p):
            return
        while True:
            p = self.recv_packet()
            if p is None:
                return
            if p.code == RC_CALL:
                if not self.call(p):
                    return
            elif p.code == RC_SESSION_CLOSE:
                self.close(p)
                return
            else:
                self.log("unexpected", code=p.code, data_items=len(p.data))

    def access(self, p):
        login_b = p.attrs.get(ATTR_LOGIN, b"")
        login = login_b.decode("utf-8", errors="replace")
        digest = p.attrs.get(ATTR_DIGEST)
        echoed = p.attrs.get(ATTR_CHALLENGE)
        challenge = self.challenge if self.challenge is not None else self.session_id
        key = p.attrs.get(ATTR_SESSION_ID)
        restore = key is not None
        ip = p.get_int(ATTR_CLIENT_IP)
        acc = self.sc.accounts.get(login)
        digest_ok = False
        if acc is not None and digest is not None:
            want = hashlib.md5(challenge + acc.get("password", "").encode("utf-8")).digest()
            digest_ok = digest == want
        common = {"login": login, "known": acc is not None, "digest_ok": digest_ok,
                  "challenge_ok": echoed == challenge,
                  "login_type": p.get_int(ATTR_LOGIN_TYPE),
                  "client_ip": ip_text(ip) if ip is not None else None}
        faults = self.scenario.get("faults", {})
        accepted = (digest_ok and not faults.get("reject_login", False) and
                    not acc.get("reject", False))
        if restore:
            khex = key.hex()
            with self.server.state_lock:
                sess = self.server.sessions.get(khex)
            found = sess is not None
            accepted = accepted and found and len(key) == 16
            self.log("restore", key=khex, found=found, accepted=accepted,
                     account=sess["login"] if sess else None, **common)
            if accepted:
                self.skey = khex
                self.account = self.sc.accounts.get(sess["login"])
                self.session_id = key
        else:
            self.log("login", ssl_type=p.get_int(ATTR_SSL_TYPE), accepted=accepted,
                     skey=self.session_id.hex() if accepted else None, **common)
            if accepted:
                self.skey = self.session_id.hex()
                self.account = acc
                with self.server.state_lock:
                    self.server.sessions[self.skey] = {"login": login, "conn": self.id}
        if self.sc.access_bytes is not None:
            self.io.sendall(self.sc.access_bytes)
            self.log("accept", raw=True, accepted=accepted)
            return accepted
        if not accepted:
            self.send_packet(Packet(RC_ACCESS_REJECT))
            return False
        ans = Packet(RC_ACCESS_ACCEPT)
        kind = acc.get("login_type", 0)
        if kind is not None:
            ans.put_int(ATTR_LOGIN_TYPE, kind)
        ssl_type = acc.get("ssl_type", self.scenario.get("ssl_type", 0))
        if ssl_type is not None:
            ans.put_int(ATTR_SSL_TYPE, ssl_type)
        self.send_packet(ans)
        self.log("accept", login_type=kind, ssl_type=ssl_type)
        if ssl_type in (1, 2, 3):
            if faults.get("mute_at") == "tls":
                self.mute("tls")
                return False
            return self.start_tls(ssl_type)
        return True

    def start_tls(self, ssl_type):
        ctx = self.server.tls_contexts.get(ssl_type)
        if ctx is None:
            self.log("tls", type=ssl_type, ok=False, what="TLS files not given to the core")
            return False
        try:
            if self.sc.paced_tls:
                self.io = PacedTls(ctx, self.sock)
            else:
                self.io = ctx.wrap_socket(self.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.log("tls", type=ssl_type, ok=False, what=str(e))
            return False
        self.log("tls", type=ssl_type, ok=True, version=self.io.version(),
                 cipher=self.io.cipher()[0])
        return True

    def close(self, p):
        kind = p.get_int(ATTR_END)
        name = CLOSE_KINDS.get(kind, kind)
        if kind == 6 and self.skey is not None:
            with self.server.state_lock:
                self.server.sessions.pop(self.skey, None)
        self.closed = True
        self.log("close", kind=name, skey=self.skey)

    # --- calls

    def next_item(self, state):
        """The next data item of the parameters, reading the next rc_data packet when the
        current one is used up."""
        while state["pos"] >= len(state["packet"].data):
            p = self.recv_packet()
            if p is None:
                raise EOFError
            if p.code != RC_DATA:
                raise ProtocolError("parameter packet has code %d" % p.code)
            state["packet"] = p
            state["pos"] = 0
        d = state["packet"].data[state["pos"]]
        state["pos"] += 1
        return d

    def read_params(self, layout, state, out):
        prev = None
        for e in layout:
            if isinstance(e, dict):
                for _ in range(max(0, prev)):
                    self.read_params(e["repeat"], state, out)
                prev = None
                continue
            data = self.next_item(state)
            v = decode_item(e, data)
            out.append((e, v, data))
            prev = v

    def call(self, p):
        fid = p.get_int(ATTR_FUNCTION)
        if fid is None:
            raise ProtocolError("call without a 4-byte function id")
        entry = self.sc.functions.get(fid)
        fault = self.server.take_fault(fid)
        name = entry["name"] if entry else None
        if entry is None:
            # An unknown function is refused: the client sees no acknowledgment.
            self.log("call", function=fid, name=None, known=False, items=[])
            self.send_packet(Packet(RC_ACCESS_REJECT))
            return True
        if fault and fault["fault"] == "reject":
            # A known function refused as an unknown one is: no acknowledgment.
            self.log("call", function=fid, name=name, known=True, items=[], fault="reject")
            self.send_packet(Packet(RC_ACCESS_REJECT))
            return True
        if fault and fault["fault"] == "never_answer" and not fault.get("ack", True):
            self.log("call", function=fid, name=name, known=True, items=[], fault="never_answer")
            return True
        ack = Packet(RC_DATA)
        ack.put_int(ATTR_FUNCTION, fid)
        self.send_packet(ack)
        if fault and fault["fault"] == "close_after_ack":
            self.log("call", function=fid, name=name, known=True, items=[],
                     fault="close_after_ack")
            return False
        if fault and fault["fault"] == "deaf":
            self.log("call", function=fid, name=name, known=True, items=[], fault="deaf")
            return self.answer_deaf(fid, entry, fault)
        state = {"packet": Packet(RC_DATA), "pos": 0}
        got = []
        try:
            self.read_params(entry["params"], state, got)
        except EOFError:
            self.log("call", function=fid, name=name, known=True,
                     items=[item_record(t, v, d) for t, v, d in got], incomplete=True)
            return False
        rec = {"function": fid, "name": name, "known": True,
               "items": [item_record(t, v, d) for t, v, d in got]}
        extra = len(state["packet"].data) - state["pos"]
        if extra:
            rec["extra_items"] = extra
        if "decode" in entry:
            rec["records"] = entry["decode"]([(t, v) for t, v, d in got])
        if fault:
            rec["fault"] = fault["fault"]
        self.log("call", **rec)
        if fault and fault["fault"] == "never_answer":
            return True
        if fault and fault["fault"] == "drip":
            # Data packets without items or end, one every ms, until the client sends something
            # (its close, say); the core then reads on.
            self.log("answer", function=fid, items=[], packets=0, end=False, fault="drip")
            while not select.select([self.io], [], [], fault.get("ms", 1000) / 1000.0)[0]:
                self.send_packet(Packet(RC_DATA))
            return True
        if fault and fault["fault"] == "flood":
            return self.flood(fid, entry, got, fault)
        if fault and fault["fault"] == "raw":
            for b in fault["bytes"]:
                time.sleep(fault.get("gap_ms", 0) / 1000.0)
                self.io.sendall(b)
            self.log("answer", function=fid, raw=[b.hex() for b in fault["bytes"]], fault="raw")
            return True
        answer = self.answer_of(fid, entry, got)
        hang_up = fault is not None and fault["fault"] in ("close_after_answer",
                                                           "stray_after_answer")
        if hang_up:
            # Held back until the hang-up, so that the answer's last bytes and the close
            # leave in one segment.
            self.io.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        if isinstance(answer, Streamed):
            going_on = self.send_streamed(fid, answer)
        else:
            going_on = self.send_answer(fid, entry, list(answer), fault)
        if hang_up:
            if fault["fault"] == "stray_after_answer":
                # Bytes that belong to no packet, between the answer's end and the hang-up.
                self.io.sendall(fault["bytes"])
                self.log("stray", bytes=fault["bytes"].hex())
            self.hang_up()
            return False
        return going_on

    def answer_of(self, fid, entry, got):
        answer = self.sc.answer_override(self.account, fid)
        if answer is None:
            answer = entry.get("answer")
        if answer is None:
            answer = entry["build"](self, [(t, v) for t, v, d in got])
        return answer

    def send_until(self, data, end):
        """Sends data unless the client has sent something (a packet, its close or its hang-up)
        or the monotonic time end has come; whether it was sent whole. The client is looked at
        between sends of at most 50 ms each, so a client that speaks and then stops reading is
        seen although the socket takes nothing more."""
        view = memoryview(data)
        off = 0
        while off < len(view):
            left = end - time.monotonic()
            if left <= 0:
                return False
            step = min(left, 0.05)
            readable, writable, _ = select.select([self.sock], [self.sock], [], step)
            if readable:
                return False
            if not writable:
                continue
            self.io.settimeout(step)
            try:
                off += self.io.send(view[off:])
            except socket.timeout:
                pass
            finally:
                self.io.settimeout(None)
        return True

    def flood(self, fid, entry, got, fault):
        """The answer's items without attr_end, then rc_data packets without items or end, as
        fast as the socket takes them, until the client sends something or `seconds` pass (the
        core then hangs up)."""
        answer = self.answer_of(fid, entry, got)
        if isinstance(answer, Streamed):
            raise ProtocolError("a flood answers no streamed function")
        items = [tuple(x) for x in answer]
        encoded = [encode_item(it) for it in items]
        self.log("answer", function=fid,
                 items=[item_record(t, v, d) for (t, v), d in zip(items, encoded)],
                 packets=0, end=False, fault="flood")
        end = time.monotonic() + float(fault.get("seconds", 90))
        batch = Packet(RC_DATA).serialize() * FLOOD_BATCH
        sent = 0
        first = b"".join(pk.serialize() for pk in self.pack(encoded, end=False))
        try:
            going = self.send_until(first, end)
            while going and self.send_until(batch, end):
                sent += FLOOD_BATCH
        except OSError:
            self.log("flood", packets=sent, why="socket")
            return False
        if time.monotonic() < end:
            # The client spoke or hung up: the core reads on.
            self.log("flood", packets=sent, why="client")
            return True
        self.log("flood", packets=sent, why="seconds")
        return False

    def answer_deaf(self, fid, entry, fault):
        """Reads nothing after the call: acks and answers it, and every later call of the
        function ahead of time, as fast as the socket takes them, until `seconds` pass; then
        hangs up. A client's parameters and calls pile up in its own socket."""
        answer = self.answer_of(fid, entry, [])
        if isinstance(answer, Streamed):
            raise ProtocolError("deaf answers no streamed function")
        encoded = [encode_item(tuple(it)) for it in answer]
        ack = Packet(RC_DATA)
        ack.put_int(ATTR_FUNCTION, fid)
        one = ack.serialize() + b"".join(pk.serialize() for pk in self.pack(encoded, end=True))
        end = time.monotonic() + float(fault.get("seconds", 90))
        self.log("answer", function=fid, items=[], packets=1, end=True, fault="deaf")
        calls = 1
        batch = one * 1000
        self.io.sendall(one[len(ack.serialize()):])
        try:
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.io.settimeout(left)
                self.io.sendall(batch)
                calls += 1000
        except socket.timeout:
            pass
        except OSError:
            self.log("deaf", answers=calls, why="socket")
            return False
        self.log("deaf", answers=calls, why="seconds")
        return False

    def hang_up(self):
        """Closes the connection at once: over TLS its close_notify first, without waiting for
        the client's."""
        if self.io is not self.sock:
            self.io.settimeout(0)
            try:
                self.io.unwrap()
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
        self.io.shutdown(socket.SHUT_RDWR)

    def send_streamed(self, fid, answer):
        """Sends the data attributes as they come, each packet within the client's limit, the
        last with attr_end; the ledger gets the count, not the items."""
        head = struct.Struct(">BBH")
        end = bytes((ATTR_END, 0)) + put_u16(8) + put_i32(0)
        cur, area, packets = [], 0, 0
        for a in answer.attrs:
            if cur and area + len(a) + END_ATTR_SIZE > MAX_ATTR_AREA:
                self.io.sendall(head.pack(RC_DATA, VERSION, 4 + area) + b"".join(cur))
                packets += 1
                cur, area = [], 0
            cur.append(a)
            area += len(a)
        self.io.sendall(head.pack(RC_DATA, VERSION, 4 + area + len(end)) + end + b"".join(cur))
        self.log("answer", function=fid, records=answer.count, packets=packets + 1, end=True,
                 streamed=True)
        return True

    def send_answer(self, fid, entry, items, fault):
        kind = fault["fault"] if fault else None
        k = int(fault.get("k", 0)) if fault else 0
        stop_after = None
        tail = None
        if kind == "count_larger":
            idx = int(fault.get("index", entry.get("count_index", 0)))
            if idx < len(items) and items[idx][0] in ("int", "int64"):
                t, v = items[idx]
                items[idx] = (t, v + (k if k else 1))
        elif kind == "break_after":
            stop_after = k
        elif kind == "non_data":
            stop_after = k
            tail = Packet(int(fault.get("code", RC_CALL)))
            tail.put_int(ATTR_FUNCTION, fid)
        encoded = [encode_item(it) for it in items]
        if kind == "wrong_size" and k < len(items):
            t, _ = items[k]
            if t in ("int", "time", "double", "int64"):
                encoded[k] = encoded[k][:-1]
        if stop_after is not None:
            items, encoded = items[:stop_after], encoded[:stop_after]
        packets = self.pack(encoded, end=stop_after is None)
        if kind == "trickle":
            # The ledger's answer comes as the trickle begins: it may never end.
            self.log("answer", function=fid,
                     items=[item_record(t, v, d) for (t, v), d in zip(items, encoded)],
                     packets=len(packets), end=True, fault=kind)
            self.send_paced(b"".join(pk.serialize() for pk in packets), fault.get("ms", 40))
            return True
        for pk in packets:
            self.send_packet(pk)
        if tail is not None:
            self.send_packet(tail)
        self.log("answer", function=fid,
                 items=[item_record(t, v, d) for (t, v), d in zip(items, encoded)],
                 packets=len(packets), end=stop_after is None, fault=kind)
        return kind != "break_after"

    def pack(self, encoded, end):
        per = int(self.scenario.get("max_items_per_packet", 0))
        packets = []
        cur = Packet(RC_DATA)
        area = 0
        for d in encoded:
            size = 4 + len(d)
            if size + END_ATTR_SIZE > MAX_ATTR_AREA:
                raise ProtocolError("answer item of %d bytes does not fit one packet" % len(d))
            if cur.data and (area + size + END_ATTR_SIZE > MAX_ATTR_AREA or
                             (per and len(cur.data) >= per)):
                packets.append(cur)
                cur = Packet(RC_DATA)
                area = 0
            cur.put(ATTR_DATA, d)
            area += size
        if end:
            cur.put_int(ATTR_END, 0)
        if cur.data or end:
            packets.append(cur)
        return packets


# ---------------------------------------------------------------------------------------------
# The server


class Server:
    def __init__(self, scenario, ledger, tls_contexts):
        self.scenario = scenario
        self.ledger = ledger
        self.tls_contexts = tls_contexts
        self.state_lock = threading.Lock()
        self.sessions = dict(scenario.sessions)
        self.card_sessions = {}
        self.fault_uses = {}
        self.conns = {}
        self.next_id = 1
        self.stopping = False

    def take_fault(self, fid):
        """The fault for this call of the function, counting its uses when "times" bounds it."""
        f = self.scenario.calls_faults.get(fid)
        if f is None:
            return None
        with self.state_lock:
            used = self.fault_uses.get(fid, 0)
            times = f.get("times")
            if times is not None and used >= int(times):
                return None
            self.fault_uses[fid] = used + 1
        return f

    def serve_connection(self, sock, cid):
        conn = Connection(self, sock, cid)
        with self.state_lock:
            self.conns[cid] = conn
        try:
            conn.run()
        finally:
            with self.state_lock:
                self.conns.pop(cid, None)

    def accept_loop(self, listener):
        while True:
            sock, peer = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.state_lock:
                cid = self.next_id
                self.next_id += 1
            self.ledger.write("connect", conn=cid, peer="%s:%d" % peer)
            threading.Thread(target=self.serve_connection, args=(sock, cid), daemon=True).start()

    def stop(self):
        self.stopping = True
        with self.state_lock:
            conns = list(self.conns.values())
        for c in conns:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def make_tls_contexts(cert, key, dh):
    """Server contexts for the SSL types that an accept can name. Types 1 and 2 are anonymous
    Diffie-Hellman (TLS 1.2 at most); type 3 presents the certificate."""
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    out = {}
    if dh:
        for t in (1, 2):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.set_ciphers("aNULL:!eNULL:@SECLEVEL=0")
            ctx.load_dh_params(dh)
            out[t] = ctx
    if cert and key:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.set_ciphers("ALL:!aNULL:!eNULL:@SECLEVEL=0")
        ctx.load_cert_chain(cert, key)
        if dh:
            ctx.load_dh_params(dh)
        out[3] = ctx
    return out


def write_port_file(path, port):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Simulated billing core (Dexo server side)")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--ledger", required=True)
    ap.add_argument("--port-file")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--tls-dh")
    args = ap.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        ap.error("--tls-cert and --tls-key go together")

    try:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = Scenario(json.load(f))
    except (OSError, ValueError, ScenarioError) as e:
        print("dexo_core: scenario %s: %s" % (args.scenario, e), file=sys.stderr)
        return 2
    try:
        tls = make_tls_contexts(args.tls_cert, args.tls_key, args.tls_dh)
    except (OSError, ssl.SSLError) as e:
        print("dexo_core: TLS files: %s" % e, file=sys.stderr)
        return 2
    ledger = Ledger(args.ledger)
    server = Server(scenario, ledger, tls)

    def on_signal(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if scenario.deaf:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, DEAF_RCVBUF)
    try:
        listener.bind(("127.0.0.1", args.port))
    except OSError as e:
        print("dexo_core: bind 127.0.0.1:%d: %s" % (args.port, e), file=sys.stderr)
        return 1
    listener.listen(64)
    port = listener.getsockname()[1]
    ledger.write("listen", port=port)
    try:
        if args.port_file:
            write_port_file(args.port_file, port)
        print("listening on %d" % port, flush=True)
        server.accept_loop(listener)
    except SystemExit:
        pass
    finally:
        listener.close()
        server.stop()
        ledger.write("stop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
