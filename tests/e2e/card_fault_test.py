#!/usr/bin/python3
"""Card logins through the real web server against a core whose answer to the card
authorisation breaks off after the result 0: the browser gets the login form again, and no
response carries a key of the web service account's sessions; cardwatch's status page says
that the card service is not available, not that the card session is unknown.

    card_fault_test.py --build B --source S
"""

import argparse
import json
import os
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webstack import WebStack  # noqa: E402


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class CardFaultTest(unittest.TestCase):
    args = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="wyn-card-fault-")
        with open(os.path.join(cls.args.source, "tests/e2e/scenario.json"), encoding="utf-8") as f:
            scenario = json.load(f)
        scenario.setdefault("faults", {})["calls"] = {
            "rpc_card_authorize": {"fault": "break_after", "k": 1}}
        path = os.path.join(cls.tmp.name, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        work = os.path.join(cls.args.build, "tests", "e2e-card-fault-%d" % os.getpid())
        cls.stack = WebStack(cls.args.build, cls.args.source, work, scenario=path)
        cls.stack.start()
        cls.opener = urllib.request.build_opener(NoRedirect)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.stack.stop()
        finally:
            cls.tmp.cleanup()

    def post(self, fields):
        data = urllib.parse.urlencode(fields).encode()
        with self.opener.open(self.stack.url("webgate"), data=data, timeout=60) as r:
            return r.status, dict(r.headers), r.read().decode("utf-8")

    def test_broken_answer_shows_the_form_and_no_service_key(self):
        for fields in ({"cmd": "card_login", "login": "card1", "password": "card1-pw"},
                       {"cmd": "card_login_pin", "login": "123456781234"}):
            with self.subTest(cmd=fields["cmd"]):
                before = len(self.stack.ledger())
                status, headers, body = self.post(fields)
                self.assertEqual(status, 200)
                self.assertNotIn("Location", headers)
                self.assertIn('id="form-login"', body)
                self.assertIn('value="%s"' % fields["cmd"], body)
                seen = self.stack.ledger()[before:]
                keys = [e["skey"] for e in seen if e.get("ev") == "login" and
                        e.get("login") == "webservice" and e.get("accepted")]
                calls = [e for e in seen if e.get("ev") == "call" and
                         e.get("function") == 0x4305]
                self.assertEqual(len(calls), 1)
                self.assertIn(calls[0]["items"][1]["value"], keys)
                for key in keys:  # the language's session and the card call's
                    self.assertNotIn(key, body)
                    self.assertNotIn(key, json.dumps(headers))

    def test_cut_status_answer_says_the_service_is_not_available(self):
        # The failed login still left the core a card session, under the key that the core
        # was sent; its status answer breaks off after the result 0 as well.
        before = len(self.stack.ledger())
        self.post({"cmd": "card_login", "login": "card1", "password": "card1-pw"})
        key = [e for e in self.stack.ledger()[before:] if e.get("ev") == "call" and
               e.get("function") == 0x4305][0]["items"][1]["value"]
        before = len(self.stack.ledger())
        with self.opener.open(self.stack.url("cardwatch?cmd=refresh&skey=" + key),
                              timeout=60) as r:
            self.assertEqual(r.status, 200)
            body = r.read().decode("utf-8")
        self.assertIn('<p class="error" id="fault-card_list">The card service is not available '
                      'at the moment. Please try again later.</p>', body)
        self.assertNotIn("not known", body)
        answers = [e for e in self.stack.ledger()[before:] if e.get("ev") == "answer" and
                   e.get("function") == 0x4305]
        self.assertEqual([a["items"][0]["value"] for a in answers], [0])

    def test_zz_web_programs_wrote_no_sanitizer_report(self):
        reports = self.stack.sanitizer_reports()
        self.assertEqual(reports, [], "\n".join(reports)[:4000])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    CardFaultTest.args, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
