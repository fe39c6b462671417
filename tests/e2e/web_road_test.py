#!/usr/bin/python3
"""The subscriber's road through a real web server and browser: webgate's login form, a wrong
and a right password, selfcare's start page, logout; the prepaid-card logins with cardwatch's
status page and close, the return to a referring page, the registration by card; Back after the
logout and the close, with scripts and without; the head script under a Content-Security-Policy;
hostile core text and request headers.

    web_road_test.py --build B --source S

lighttpd and the simulated core are started once for all cases (webstack.py) and stopped at the
end, also on failure; headless Chromium is driven by Selenium.
"""

import contextlib
import json
import os
import re
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_case import BrowserStackCase, page_left, run_main  # noqa: E402
from webstack import WebStack, wait_for  # noqa: E402

SKEY = re.compile(r"skey=([0-9a-f]{32})(&|$)")


def raw_request(port, request):
    """Sends request bytes as they are and returns the response's status line and headers."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    return lines[0], lines[1:]


class WebRoadTest(BrowserStackCase):
    @classmethod
    def setUpClass(cls):
        cls.make_tmp("wyn-e2e-")
        cls.start_stack("e2e-run",
                        scenario=os.path.join(cls.args.source, "tests/e2e/scenario.json"),
                        config={"src_redirect": "yes"}, cgi_env={"TZ": "UTC"})
        # A page of the provider's portal that the card logins can return to.
        with open(os.path.join(cls.stack.docroot, "portal.html"), "w") as f:
            f.write("<!DOCTYPE html><title>Portal</title><h1 id='portal'>Portal</h1>")

    # --- helpers

    def login(self, login, password):
        b = self.browser
        submit = self.fill_login_form(login, password)
        page = b.find_element(By.TAG_NAME, "html")
        submit.click()
        WebDriverWait(b, 20).until(page_left(page))
        self.wait_for(By.TAG_NAME, "body")

    def submit_form(self, fields, form="login"):
        """Fills the fields of the page's form (id: value) and submits it."""
        b = self.browser
        for name, value in fields.items():
            field = self.wait_for(By.ID, "field-" + name)
            field.clear()
            field.send_keys(value)
        page = b.find_element(By.TAG_NAME, "html")
        b.find_element(By.CSS_SELECTOR, "form#form-%s input[type=submit]" % form).click()
        WebDriverWait(b, 20).until(page_left(page))
        self.wait_for(By.TAG_NAME, "body")

    def follow(self, link):
        page = self.browser.find_element(By.TAG_NAME, "html")
        link.click()
        WebDriverWait(self.browser, 20).until(page_left(page))

    def form_cmd(self, form):
        """The command that the page's form posts."""
        return self.wait_for(By.CSS_SELECTOR, "#form-%s input[name=cmd]" % form) \
            .get_attribute("value")

    def fact(self, name):
        return self.browser.find_element(By.CSS_SELECTOR, "#fact-%s td" % name).text

    def web_service_sessions_ended(self):
        """Every session of the web service account ended with the terminate kind."""
        # The core logs a close once it has read it, which may be just after the page came.
        deadline = time.monotonic() + 10
        while True:
            keys = [e["skey"] for e in self.ledger_events("login", login="webservice",
                                                          accepted=True)]
            ended = {e["skey"] for e in self.ledger_events("close", kind="terminate")}
            open_keys = [k for k in keys if k not in ended]
            if not open_keys or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertTrue(keys)
        self.assertEqual(open_keys, [])
        return keys

    def ledger_events(self, ev, **match):
        return [e for e in self.stack.ledger()
                if e.get("ev") == ev and all(e.get(k) == v for k, v in match.items())]

    def scripts_off(self):
        """JavaScript off in the browser until the case ends: the pages' head script never runs."""
        self.browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
        self.addCleanup(self.browser.execute_cdp_cmd, "Emulation.setScriptExecutionDisabled",
                        {"value": False})

    def back(self):
        """Back one page; returns how the browser got the page: "back_forward" when it asked
        the server for it again, the page's first way ("navigate") when it kept it whole."""
        b = self.browser
        b.back()
        WebDriverWait(b, 20).until(
            lambda d: d.execute_script("return document.readyState") == "complete")
        return b.execute_script("return performance.getEntriesByType('navigation')[0].type")

    @contextlib.contextmanager
    def hostile_tls_stack(self, name, *mode):
        """A stack of its own whose core is the hostile TLS core of the tests, turning hostile
        at the card login in the way mode names (its options); yields the stack and a dict
        that holds the core's outcome once the block has ended. Each of its cores lets the
        login end by itself, so the programs wait within the bound as served (15 s, within
        the server's read-timeout), which the TLS set-up and handshake of a sanitized program
        on a busy machine never use up."""
        work = os.path.join(self.args.build, "tests", "e2e-%s-%d" % (name, os.getpid()))
        os.makedirs(work, exist_ok=True)
        port_file = os.path.join(work, "hostile.port")
        outcome_file = os.path.join(work, "hostile.outcome")
        core = subprocess.Popen(
            [os.path.join(self.args.build, "tests", "hostile_tls_core"), *mode, "--hostile",
             "0x4305", "--answer", "0x4305=i:0", "--seconds", "60", "--port-file", port_file,
             "--outcome-file", outcome_file], stdout=subprocess.DEVNULL)
        outcome = {}
        try:
            wait_for("hostile TLS core", lambda: os.path.exists(port_file), proc=core)
            with open(port_file) as f:
                port = f.read().strip()
            with WebStack(self.args.build, self.args.source, os.path.join(work, "stack"),
                          config={"core_port": port}) as stack:
                yield stack, outcome
        finally:
            core.terminate()
            core.wait(timeout=30)
        with open(outcome_file) as f:
            outcome.update(json.load(f))

    def start_page_skey(self):
        url = self.browser.current_url
        self.assertIn("/selfcare?", url)
        self.assertIn("cmd=user_reports", url)
        m = SKEY.search(url)
        self.assertIsNotNone(m, url)
        return m.group(1)

    # --- cases

    def test_login_form_offers_login_and_password(self):
        self.browser.get(self.stack.url("webgate"))
        form = self.wait_for(By.ID, "form-login")
        self.assertEqual(form.get_attribute("method"), "post")
        self.assertEqual(self.browser.find_element(By.ID, "field-password")
                         .get_attribute("type"), "password")
        self.assertEqual(self.browser.find_elements(By.ID, "login-message"), [])

    def test_login_form_links_the_card_logins_and_the_registration_and_each_links_back(self):
        b = self.browser
        for link, form, cmd in (("menu-card-login", "login", "card_login"),
                                ("menu-card-login-pin", "login", "card_login_pin"),
                                ("menu-registration", "registration", "registration_proceed")):
            with self.subTest(link=link):
                b.get(self.stack.url("webgate"))
                self.follow(self.wait_for(By.ID, link))
                self.assertEqual(self.form_cmd(form), cmd)
                self.follow(self.wait_for(By.ID, "menu-login"))
                self.assertEqual(self.form_cmd("login"), "login")
                self.assertEqual(b.find_element(By.ID, "field-password").get_attribute("type"),
                                 "password")

    def test_wrong_password_shows_message_13_and_keeps_login(self):
        self.login("alice", "not-her-password")
        self.assertIn("/webgate", self.browser.current_url)
        msg = self.wait_for(By.ID, "login-message")
        self.assertEqual(msg.text.strip(), "Wrong login or password.")
        self.assertEqual(self.browser.find_element(By.ID, "field-login")
                         .get_attribute("value"), "alice")
        refused = self.ledger_events("login", login="alice", accepted=False)
        self.assertTrue(refused)

    def test_right_password_lands_on_start_page_and_logout_returns_to_webgate(self):
        self.login("alice", "alice-pw")
        skey = self.start_page_skey()
        body = self.wait_for(By.TAG_NAME, "body").text
        for text in ("Alice Example", "12.50", "5001", "5002", "-3.25", "50.00"):
            self.assertIn(text, body)
        self.assertEqual(self.fact("is_blocked"), "Non blocked")
        # webgate opened the session with her own login and left it open for selfcare.
        self.assertTrue(self.ledger_events("login", login="alice", accepted=True, skey=skey))
        self.assertTrue(self.ledger_events("close", kind="keep", skey=skey))
        self.assertTrue(self.ledger_events("restore", key=skey, accepted=True))

        logout = self.browser.find_element(By.CSS_SELECTOR, "a[href*='cmd=logout']")
        self.assertIn("skey=" + skey, logout.get_attribute("href"))
        logout.click()
        self.wait_for(By.ID, "form-login")
        self.assertIn("/webgate", self.browser.current_url)
        self.assertTrue(self.ledger_events("close", kind="terminate", skey=skey))
        # The key is dead: selfcare sends the browser back to webgate.
        self.browser.get(self.stack.url("selfcare?skey=%s&cmd=user_reports" % skey))
        self.wait_for(By.ID, "form-login")

    def test_back_after_the_logout_shows_no_account_data(self):
        b = self.browser
        self.login("alice", "alice-pw")
        skey = self.start_page_skey()
        self.follow(b.find_element(By.ID, "menu-info"))
        self.follow(b.find_element(By.ID, "menu-start"))
        # The start page again, posted by its switch: a page that the browser keeps in no
        # back-forward cache, only, without no-store, in its HTTP cache.
        self.follow(self.wait_for(By.ID, "submit-int_status_cmd"))
        self.assertIn("Alice Example", b.find_element(By.TAG_NAME, "body").text)
        self.follow(b.find_element(By.ID, "menu-logout"))
        self.wait_for(By.ID, "form-login")
        refused = len(self.ledger_events("restore", key=skey, accepted=False))
        # Back through the pages of the ended session: none was kept. A page that a link
        # opened is asked for again, and the ended session sends the browser to the login
        # form; the posted one is not sent again unasked.
        for page, asked in (("posted start page", False), ("start page", True),
                            ("account information", True), ("first start page", True)):
            with self.subTest(page=page):
                self.back()
                body = b.find_element(By.TAG_NAME, "body").text
                for text in ("Alice Example", "12.50", "5001", "5002", "-3.25"):
                    self.assertNotIn(text, body)
                if asked:
                    self.wait_for(By.ID, "form-login")
                    refused += 1
                self.assertEqual(len(self.ledger_events("restore", key=skey, accepted=False)),
                                 refused)

    def test_back_after_the_logout_without_scripts_brings_no_earlier_page_or_password(self):
        # The logout's answer asks the browser to drop what it keeps of the site. The page open
        # at the logout is put in the back-forward cache only after that answer came, so
        # Chromium keeps it: the first Back shows it as it was. Every page before it is asked
        # for again and finds the session ended, and the login form comes back empty.
        b = self.browser
        self.scripts_off()
        self.login("alice", "alice-pw")
        skey = self.start_page_skey()
        self.follow(b.find_element(By.ID, "menu-info"))
        self.follow(b.find_element(By.ID, "menu-start"))
        self.follow(b.find_element(By.ID, "menu-logout"))
        self.wait_for(By.ID, "form-login")
        refused = len(self.ledger_events("restore", key=skey, accepted=False))
        self.back()
        for page in ("account information", "first start page", "login form"):
            with self.subTest(page=page):
                how = self.back()
                body = b.find_element(By.TAG_NAME, "body").text
                for text in ("Alice Example", "12.50", "5001", "5002", "-3.25"):
                    self.assertNotIn(text, body)
                for field in b.find_elements(By.ID, "field-password"):
                    self.assertEqual(field.get_attribute("value"), "")
                self.assertEqual(how, "back_forward")
                self.wait_for(By.ID, "form-login")
                if page != "login form":
                    refused += 1
                self.assertEqual(len(self.ledger_events("restore", key=skey, accepted=False)),
                                 refused)

    def test_back_after_the_card_close_without_scripts_brings_no_earlier_page_or_password(self):
        # As after the logout: the status page open at the close is kept, the one before it is
        # asked for again and knows the card session no more, the card login form comes empty.
        b = self.browser
        self.scripts_off()
        b.get(self.stack.url("webgate?cmd=card_login"))
        self.submit_form({"login": "card1", "password": "card1-pw"})
        self.wait_for(By.ID, "facts-card_list")
        self.follow(b.find_element(By.ID, "menu-refresh"))
        self.wait_for(By.ID, "facts-card_list")
        self.follow(b.find_element(By.ID, "menu-close"))
        self.wait_for(By.ID, "form-login")
        self.back()
        with self.subTest(page="first status page"):
            how = self.back()
            self.assertEqual([e.text for e in b.find_elements(By.ID, "facts-card_list")], [])
            self.assertEqual(how, "back_forward")
            self.assertEqual(self.wait_for(By.ID, "missing-card_list").text,
                             "This card session is not known or has ended.")
        with self.subTest(page="card login form"):
            how = self.back()
            self.assertEqual(b.find_element(By.ID, "field-password").get_attribute("value"), "")
            self.assertEqual(how, "back_forward")
            self.assertEqual(self.form_cmd("login"), "card_login")

    def test_card_login_shows_the_status_page_and_close_returns_to_the_card_login(self):
        b = self.browser
        b.get(self.stack.url("webgate?cmd=card_login"))
        self.submit_form({"login": "card1", "password": "not-the-card"})
        self.assertEqual(self.wait_for(By.ID, "login-message").text.strip(),
                         "Wrong login or password.")

        self.submit_form({"login": "card1", "password": "card1-pw"})
        self.wait_for(By.ID, "facts-card_list")
        url = b.current_url
        self.assertIn("/cardwatch?", url)
        self.assertIn("cmd=refresh", url)
        skey = SKEY.search(url).group(1)
        self.assertEqual(
            [self.fact(n) for n in ("epoch", "apoch", "duration", "left", "balance", "ip",
                                    "message")],
            ["22:13:20 14/11/2023", "23:22:05 14/11/2023", "02:05", "1:06:40", "12.500",
             "10.20.30.40", "Success"])
        # No referer came with the login: nothing to go back to.
        self.assertEqual(b.find_elements(By.ID, "back-link"), [])
        # The card session is the ended web service session's key; no live key is on a page.
        self.assertIn(skey, self.web_service_sessions_ended())
        calls = self.ledger_events("call", function=0x4305)
        self.assertEqual([c["items"][2]["value"] for c in calls if c["items"][1]["value"] ==
                          skey], ["card1", ""])
        for key in self.web_service_sessions_ended():
            if key != skey:
                self.assertNotIn(key, b.page_source)

        close = b.find_element(By.ID, "menu-close")
        self.assertIn("skey=" + skey, close.get_attribute("href"))
        close.click()
        self.wait_for(By.ID, "form-login")
        self.assertIn("/webgate?cmd=card_login", b.current_url)
        self.assertEqual(b.find_element(By.CSS_SELECTOR, "input[name=cmd]")
                         .get_attribute("value"), "card_login")
        self.assertTrue(self.ledger_events("call", function=0x4306))
        self.web_service_sessions_ended()
        # The card session is gone: the status page says so, and only so, with the way to a
        # new card login; refresh and close would lead nowhere.
        b.get(self.stack.url("cardwatch?cmd=refresh&skey=" + skey))
        self.assertEqual(self.wait_for(By.ID, "missing-card_list").text,
                         "This card session is not known or has ended.")
        for gone in ("error", "menu-refresh", "menu-close", "fault-card_list"):
            self.assertEqual(b.find_elements(By.ID, gone), [], gone)
        self.follow(b.find_element(By.ID, "missing-card_list-link"))
        self.assertEqual(self.form_cmd("login"), "card_login")

    def test_card_login_with_a_referer_returns_there_from_the_status_page(self):
        b = self.browser
        portal = self.stack.url("portal.html")
        b.get(self.stack.url("webgate?cmd=card_login&http_referer=" +
                             urllib.parse.quote(portal, safe="")))
        self.submit_form({"login": "card1", "password": "card1-pw"})
        back = self.wait_for(By.ID, "back-link")
        self.assertEqual(back.get_attribute("href"), portal)
        self.assertIn("/cardwatch?", b.current_url)
        self.assertEqual(self.fact("message"), "Success")
        # The page's meta refresh brings the browser back after its delay.
        WebDriverWait(b, 20).until(lambda d: d.current_url == portal)
        self.wait_for(By.ID, "portal")

    def test_pin_login_with_src_redirect_returns_to_the_http_referer(self):
        b = self.browser
        portal = self.stack.url("portal.html?from=card&x=1")
        b.get(self.stack.url("webgate?cmd=card_login_pin&http_referer=" +
                             urllib.parse.quote(portal, safe="")))
        referer = b.find_element(By.CSS_SELECTOR, "input[name=http_referer]")
        self.assertEqual(referer.get_attribute("value"), portal)
        self.submit_form({"login": "123456781234"})
        self.wait_for(By.ID, "portal")
        self.assertEqual(b.current_url, portal)
        calls = [c for c in self.ledger_events("call", function=0x4305)
                 if c["items"][2]["value"] == "000001234"]
        self.assertEqual(calls[-1]["items"][4]["value"], "56781234")
        self.web_service_sessions_ended()

    def test_registration_shows_the_new_login(self):
        b = self.browser
        b.get(self.stack.url("webgate?cmd=registration"))
        self.submit_form({"card_number": "42", "secret": "wrong"}, form="registration")
        self.assertIn("No account was made", self.wait_for(By.ID, "missing-new_info").text)
        # A card the core refused is not a service that failed, and made no new account.
        self.assertEqual(b.find_elements(By.ID, "fault-new_info"), [])
        self.assertEqual([h.text for h in b.find_elements(By.CSS_SELECTOR, "main h2")], [])
        b.get(self.stack.url("webgate?cmd=registration"))
        self.submit_form({"card_number": "42", "secret": "card-secret"}, form="registration")
        self.wait_for(By.ID, "facts-new_info")
        self.assertEqual(self.fact("new_login"), "000000042")
        self.assertEqual(self.fact("new_password"), "card-secret")
        self.assertEqual(b.find_elements(By.ID, "missing-new_info"), [])
        self.assertEqual([h.text for h in b.find_elements(By.CSS_SELECTOR, "main h2")],
                         ["Your new account"])
        self.web_service_sessions_ended()

    def test_core_text_with_markup_shows_as_text(self):
        self.login("eve", "p&ss=w%rd+1 x")
        self.start_page_skey()
        name = "<script>document.title='owned'</script> AT&T & Co"
        self.assertIn(name, self.wait_for(By.TAG_NAME, "body").text)
        self.assertNotEqual(self.browser.title, "owned")
        scripts = self.browser.execute_script(
            "return Array.from(document.scripts).map(s => s.text).join('|')")
        self.assertNotIn("owned", scripts)

    def test_crlf_in_referer_or_host_adds_no_header(self):
        inject = "%0d%0aX-Injected:%20yes%0d%0aSet-Cookie:%20evil=1"
        cases = [
            ("webgate?cmd=login&redirect=1&http_referer=http://h/" + inject, "127.0.0.1"),
            ("webgate?" + inject + "=1&redirect=1", "127.0.0.1"),
            ("selfcare?cmd=user_reports&redirect=1&http_referer=" + inject, "127.0.0.1"),
            ("webgate?cmd=login&redirect=1", "127.0.0.1%0d%0aX-Injected:%20yes"),
            ("webgate?cmd=login&redirect=1", "127.0.0.1\rX-Injected: yes"),
            ("webgate?cmd=card_login_pin&login=123456781234&http_referer=http://h/" + inject,
             "127.0.0.1"),
            ("cardwatch?cmd=refresh&referer=http://h/" + inject + "&timestamp=2147483647",
             "127.0.0.1"),
        ]
        for path, host in cases:
            with self.subTest(path=path, host=host):
                req = ("GET /%s HTTP/1.0\r\nHost: %s\r\nReferer: http://x/%s\r\n\r\n" %
                       (path, host, inject)).encode("latin-1")
                status, headers = raw_request(self.stack.port, req)
                self.assertRegex(status, r"^HTTP/1\.[01] (200|302|400) ")
                names = [h.split(":", 1)[0].lower() for h in headers]
                self.assertNotIn("x-injected", names)
                self.assertNotIn("set-cookie", names)
                for h in headers:
                    self.assertRegex(h, r"^[A-Za-z0-9-]+: [^\r\n]*$")

    def test_the_readmes_script_policy_lets_the_head_script_run(self):
        # The login page as served, under a policy of its own in a meta element: without the
        # hash the script never runs (nor does the inline style sheet apply), with the
        # README's script-src it does.
        with open(os.path.join(self.args.source, "README.md"), encoding="utf-8") as f:
            policy = re.search(r"^    (script-src .*)$", f.read(), re.M).group(1)
        with urllib.request.urlopen(self.stack.url("webgate"), timeout=30) as r:
            page = r.read().decode("utf-8")
        b = self.browser
        for n, (csp, listeners, styled) in enumerate((
                ("default-src 'self'", [], False),
                ("default-src 'self'; " + policy, ["pagehide", "pageshow"], False),
                ("default-src 'self'; style-src 'unsafe-inline'; " + policy,
                 ["pagehide", "pageshow"], True))):
            with self.subTest(policy=csp):
                name = "csp-%d.html" % n
                with open(os.path.join(self.stack.docroot, name), "w", encoding="utf-8") as f:
                    f.write(page.replace("<head>", "<head><meta http-equiv="
                                         "\"Content-Security-Policy\" content=\"%s\">" % csp, 1))
                b.get(self.stack.url(name))
                self.wait_for(By.ID, "form-login")
                found = b.execute_cdp_cmd("Runtime.evaluate", {
                    "expression": "Object.keys(getEventListeners(window)).sort()",
                    "includeCommandLineAPI": True, "returnByValue": True})["result"]["value"]
                self.assertEqual(found, listeners)
                header = b.execute_script(
                    "return getComputedStyle(document.querySelector('header')).backgroundColor")
                self.assertEqual(header != "rgba(0, 0, 0, 0)", styled, header)

    def test_templates_and_settings_are_not_served(self):
        for path in ("basic.xslt", "aaa_login.xml", "user_reports.xml", "card_refresh.xml",
                     "web5.cfg"):
            with self.subTest(path=path):
                status, _ = raw_request(self.stack.port, (
                    "GET /%s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
                self.assertRegex(status, r" (403|404) ")

    def test_oversized_post_is_refused_before_any_program_runs(self):
        body = b"cmd=login&password=x&login=" + b"L" * (1 << 20)
        with socket.create_connection(("127.0.0.1", self.stack.port), timeout=30) as s:
            s.sendall(b"POST /webgate HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body))
            try:
                s.sendall(body)
            except OSError:
                pass  # the server refused the body and closed
            status = s.recv(4096).split(b"\r\n", 1)[0].decode("latin-1")
        self.assertRegex(status, r"^HTTP/1\.[01] 413 ")
        self.assertEqual([e for e in self.ledger_events("login")
                          if e.get("login", "").startswith("LLLL")], [])
        for line in self.stack.server_errors().splitlines():
            self.assertLess(len(line), 2000, line[:200])

    def test_readme_lighttpd_lines_are_the_ones_served(self):
        with open(os.path.join(self.args.source, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        block = readme.split("lighttpd's mod_cgi", 1)[1].split("\n\n", 2)[1]
        served = self.stack.httpd_config()
        settings = dict(line.strip().split(" = ", 1) for line in served.splitlines()
                        if re.match(r"^[a-z.-]+ = ", line))
        # The limits the programs rely on are in both.
        shown = dict(line.strip().split(" = ", 1) for line in block.splitlines()
                     if re.match(r"^ *[a-z.-]+ = ", line))
        for name in ("server.max-request-size", "url.access-deny", "cgi.limits"):
            with self.subTest(name=name):
                self.assertEqual(shown.get(name), settings[name])
        for line in block.splitlines():
            line = line.strip()
            with self.subTest(line=line):
                m = re.match(r"^([a-z.-]+) \+?= (.*)$", line)
                if line.startswith("$HTTP"):
                    self.assertIn('cgi.assign = ("" => "")', served)
                    for name in ("webgate", "selfcare", "cardwatch"):
                        self.assertIn(name, served.split("$HTTP", 1)[1].split("\n", 1)[0])
                elif m and m.group(1) == "server.modules":
                    for module in re.findall(r'"(mod_[a-z]+)"', m.group(2)):
                        self.assertIn(module, settings["server.modules"])
                elif m and m.group(1) == "setenv.add-environment":
                    self.assertIn('"WYN5_WEB_CONFIG" =>', served)
                else:
                    self.assertIsNotNone(m)
                    self.assertEqual(settings.get(m.group(1)), m.group(2))

    def test_card_answer_that_stalls_gives_the_form_again_not_a_gateway_timeout(self):
        # A stack of its own whose core begins the answer to the card and stops, or sends an
        # answer of some 620 bytes a byte every 40 ms, which would take longer than the server's
        # read-timeout: the program's wait (2 s here) ends it, well before that timeout would.
        with open(os.path.join(self.args.source, "tests/e2e/scenario.json"),
                  encoding="utf-8") as f:
            scenario = json.load(f)
        scenario.setdefault("functions", {})["rpc_card_authorize"] = {
            "answer": [{"int": 0}, {"string": "x" * 600}]}
        # Each case and what the core's answer event carries.
        for name, fault, key, value in (
                ("stall", {"fault": "raw", "hex": ["c82300"]}, "raw", ["c82300"]),
                ("trickle", {"fault": "trickle", "ms": 40}, "fault", "trickle")):
            with self.subTest(fault=name):
                scenario["faults"] = {"calls": {"rpc_card_authorize": fault}}
                path = self.write_scenario(scenario, "%s-core.json" % name)
                work = os.path.join(self.args.build, "tests", "e2e-%s-%d" % (name, os.getpid()))
                with WebStack(self.args.build, self.args.source, work, scenario=path,
                              cgi_env={"WYN_CORE_ANSWER_TIMEOUT": "2"}) as stack:
                    with urllib.request.urlopen(
                            stack.url("webgate?cmd=card_login&login=card1&password=card1-pw"),
                            timeout=60) as r:
                        self.assertEqual(r.status, 200)
                        self.assertIsNone(r.headers.get("Location"))
                        page = r.read().decode("utf-8")
                    self.assertIn('id="form-login"', page)
                    self.assertEqual([e.get(key) for e in stack.ledger()
                                      if e.get("ev") == "answer" and e.get("function") == 0x4305],
                                     [value])
                    self.assertEqual(stack.sanitizer_reports(), [])

    def test_hostile_cores_end_with_the_commands_page_not_a_gateway_timeout(self):
        # Stacks of their own whose core keeps the card login's link busy in a way no single
        # wait ends: rc_data packets without end behind the answer, as fast as the socket takes
        # them, where the request's bound (2 s here) ends the login, well before the server's
        # read-timeout (20 s) and the core's own end (60 s); or (the TLS core of the tests) a
        # renegotiation asked just before the whole answer, then silence, where a client that
        # renegotiated would wait for a server hello until the bound (15 s as served). The
        # refused renegotiation fails the login's end (an OpenSSL core drops the link on it):
        # the form, no key.
        with open(os.path.join(self.args.source, "tests/e2e/scenario.json"),
                  encoding="utf-8") as f:
            scenario = json.load(f)
        scenario["faults"] = {"calls": {"rpc_card_authorize": {"fault": "flood", "seconds": 60}}}
        path = os.path.join(self.tmp.name, "flood-core.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        login = b"GET /webgate?cmd=card_login&login=card1&password=card1-pw HTTP/1.0\r\n\r\n"
        with self.subTest(core="flood"):
            work = os.path.join(self.args.build, "tests", "e2e-flood-%d" % os.getpid())
            with WebStack(self.args.build, self.args.source, work, scenario=path,
                          cgi_env={"WYN_CORE_ANSWER_TIMEOUT": "2"}) as stack:
                status, headers = raw_request(stack.port, login)
                # The answer never ended: a failed login, the form again.
                self.assertIn(" 200 ", status)
                self.assertFalse([h for h in headers if h.startswith("Location:")])
                self.assertTrue([e for e in stack.ledger()
                                 if e.get("ev") == "answer" and e.get("fault") == "flood"])
                self.assertEqual(stack.sanitizer_reports(), [])
        with self.subTest(core="renegotiation"):
            with self.hostile_tls_stack("renegotiation", "--mode", "renegotiate",
                                        "--ssl-type", "2") as (stack, outcome):
                status, headers = raw_request(stack.port, login)
                self.assertIn(" 200 ", status)
                self.assertFalse([h for h in headers if h.startswith("Location:")])
                self.assertEqual(stack.sanitizer_reports(), [])
            self.assertTrue(outcome["hostile"])
            self.assertEqual(outcome["renegotiation"], "refused")

    def test_card_answer_with_tls_records_behind_it_gives_the_form_without_a_key(self):
        # The TLS core of the tests sends the whole answer to the card and, in its segment, a
        # renegotiation request (which the client refuses) and its close_notify; then it reads
        # nothing and resets the link 50 ms later. The record without data hides the
        # close_notify behind it: the terminate may reach nobody, so no key goes to the browser.
        login = b"GET /webgate?cmd=card_login&login=card1&password=card1-pw HTTP/1.0\r\n\r\n"
        with self.hostile_tls_stack("behind-answer", "--mode", "behind_answer",
                                    "--behind", "hello_request,close_notify",
                                    "--ssl-type", "2") as (stack, outcome):
            status, headers = raw_request(stack.port, login)
            # A failed login: the form again, no Location with the key.
            self.assertIn(" 200 ", status)
            self.assertFalse([h for h in headers if h.startswith("Location:")])
            self.assertEqual(stack.sanitizer_reports(), [])
        self.assertTrue(outcome["hostile"])
        self.assertTrue(outcome["ended"])

    def test_card_login_after_a_refused_renegotiation_gives_the_form_and_says_why(self):
        # The TLS core of the tests asks for a renegotiation just before the whole answer to the
        # card or in its segment behind it, then reads on as a core waiting for the terminate.
        # The client refuses it, and the core, on OpenSSL, takes that as fatal and drops the
        # link without reading the terminate: the web service session stays open on the core,
        # so no key goes to the browser, and the program's standard error says why.
        login = b"GET /webgate?cmd=card_login&login=card1&password=card1-pw HTTP/1.0\r\n\r\n"
        for where in ("--before", "--behind"):
            with self.subTest(renegotiation=where):
                with self.hostile_tls_stack("refused" + where, "--mode", "behind_answer", where,
                                            "hello_request", "--reads-on", "1",
                                            "--ssl-type", "2") as (stack, outcome):
                    status, headers = raw_request(stack.port, login)
                    self.assertIn(" 200 ", status)
                    self.assertFalse([h for h in headers if h.startswith("Location:")])
                    errors = stack.program_errors()
                    self.assertIn("The web service session of the card login may still be open "
                                  "on the core: a refused renegotiation", errors)
                    self.assertNotIn("card1-pw", errors)
                    self.assertEqual(stack.sanitizer_reports(), [])
                self.assertEqual(outcome["renegotiation"], "refused")
                self.assertFalse(outcome["terminated"])

    def test_zz_web_programs_wrote_no_sanitizer_report(self):
        self.assert_no_sanitizer_report()


if __name__ == "__main__":
    run_main()
