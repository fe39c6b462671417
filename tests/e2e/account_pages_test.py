#!/usr/bin/python3
"""The subscriber's account pages through a real web server and browser: the account
information and the start page from either layout of the account record, the payments of a
chosen period, the service links with a link's details and its borders, the service password
change reached from a login holding "&" and "#", the password change, a card payment, and a
message sent and listed.

    account_pages_test.py --build B --source S

lighttpd and the simulated core are started once for all cases (webstack.py) with a scenario
written for this run, its times around now; headless Chromium is driven by Selenium.
"""

import os
import re
import sys
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_case import BrowserStackCase, run_main  # noqa: E402

SKEY = re.compile(r"skey=([0-9a-f]{32})(&|$)")
LOGIN = "a&b #c"
DAY = 86400
GUS = "4a0b0c0d0e0f101112131415161718ff"


def mark_and_follow(browser, element):
    """Clicks a link or submit button and waits until the next page has replaced this one,
    told by a mark on the old page's window (an element gone stale can also mean a page that
    is still loading)."""
    browser.execute_script("window.accountPagesLeft = true")
    element.click()
    WebDriverWait(browser, 20).until(
        lambda d: d.execute_script("return window.accountPagesLeft === undefined") and
        d.execute_script("return document.readyState") == "complete")


def scenario(now):
    """dora with every fixture the pages read; times relative to now."""
    dora = {
        "login": "dora", "password": "dora-pw", "login_type": 3,
        "info": {"id": 105, "basic_account": 6001, "balance": 10.0, "full_name": "Dora Example"},
        "accounts": [[6001, 10.0, 0.0], [6002, 0.0, 0.0]],
        "payment_types": [[1, "c", "Cash", 0, 0], [2, "b", "Bank transfer", 0, 0]],
        "payments": [[now - DAY, now - DAY, 150.25, 177.3, 2, "doc-7", "In the period"],
                     [now - 400 * DAY, now - 400 * DAY, 9, 9, 1, "doc-1", "Long ago"]],
        "tpayment": [now - DAY, now + DAY, 0, 100, 40],
        "payment_cards": [{"number": 987654, "secret": "card&secret#1", "sum": 50}],
        "messages": [],
        "service_links": [
            {"id": 31, "number": 2, "type": 3, "label": "Internet", "text1": "Fast",
             "value1": 100, "value2": 0,
             "info": {"head": [0, "", 0, 0, 0], "unit": 1024,
                      "downloaded_curr": [["local", 1536]], "prepaid_old": [],
                      "ip_groups": [{"item_id": 7, "address": "10.0.0.1",
                                     "address2": "255.255.255.0", "login": LOGIN,
                                     "password": "grp-pw"},
                                    {"item_id": 9, "address": "10.0.0.2",
                                     "address2": "255.255.255.0", "login": "other",
                                     "password": "other-pw"}],
                      "borders": [["b10a", 10240, 1, 1], ["b10b", 10240, 2, 1],
                                  ["b20", 20480, 3, 1], ["s5", 5120, 0.5, 2]],
                      "prepaid_rate": [["rate", 2048]]}},
            {"id": 35, "number": 5, "type": 5, "label": "Dialup", "password": "dial-pw"}],
    }
    # gus's core sends the account record in its 22-item layout; his session is open.
    gus = {"login": "gus", "password": "gus-pw", "login_type": 3, "user_info_layout": 22,
           "info": {"id": 106, "basic_account": 6101, "balance": 3.5, "is_blocked": 1,
                    "full_name": "Gus Short"},
           "accounts": [[6101, 3.5, 0.0]]}
    return {"web_account": {"login": "webservice", "password": "web-secret", "login_type": 0},
            "subscribers": [dora, gus], "settings": {"web_lang": "en"},
            "sessions": [{"skey": GUS, "login": "gus"}], "ssl_type": 0}


class AccountPagesTest(BrowserStackCase):
    @classmethod
    def setUpClass(cls):
        cls.make_tmp("wyn-e2e-pages-")
        cls.now = int(time.time())
        path = cls.write_scenario(scenario(cls.now))
        cls.start_stack("e2e-pages", scenario=path)
        cls.login()

    # --- helpers

    @classmethod
    def login(cls):
        b = cls.browser
        mark_and_follow(b, cls.fill_login_form("dora", "dora-pw"))
        WebDriverWait(b, 20).until(EC.presence_of_element_located((By.ID, "menu-payments")))
        cls.skey = SKEY.search(b.current_url).group(1)

    def follow(self, element):
        """Clicks a link or submit button and waits for the next page."""
        mark_and_follow(self.browser, element)
        self.assertEqual(self.browser.find_elements(By.ID, "error"), [])

    def menu(self, item):
        self.follow(self.browser.find_element(By.ID, item))

    def submit(self, form):
        self.follow(self.browser.find_element(By.ID, "submit-" + form))

    def type_into(self, field, text):
        el = self.browser.find_element(By.ID, "field-" + field)
        el.clear()
        el.send_keys(text)

    def choose(self, field, value):
        Select(self.browser.find_element(By.ID, "field-" + field)).select_by_value(str(value))

    def calls(self, function):
        return [e for e in self.stack.ledger() if e.get("ev") == "call" and
                e.get("function") == function]

    def strings(self, call):
        return [i["value"] for i in call["items"]]

    def table_text(self, row):
        return self.browser.find_element(By.ID, "table-" + row).text

    def look(self, element):
        """The class of a result line and the colours it shows in."""
        return self.browser.execute_script(
            "const s = getComputedStyle(arguments[0]);"
            "return [arguments[0].className, s.backgroundColor, s.borderTopColor];", element)

    def class_look(self, name):
        """The colours of a paragraph of that class on this page, as look gives them."""
        return self.browser.execute_script(
            "const p = document.createElement('p'); p.className = arguments[0];"
            "document.querySelector('main').append(p); const s = getComputedStyle(p);"
            "const look = [p.className, s.backgroundColor, s.borderTopColor]; p.remove();"
            "return look;", name)

    # --- cases

    def facts(self, *names):
        return [self.browser.find_element(By.CSS_SELECTOR, "#fact-%s td" % n).text
                for n in names]

    def test_account_information_and_start_page_from_either_record(self):
        # The cases after this one go on from dora's start page, also when this one fails.
        self.addCleanup(self.browser.get,
                        self.stack.url("selfcare?cmd=user_reports&skey=%s" % self.skey))
        # gus's record has the 22-item layout: no credit, internet status or VAT rate.
        for cmd, names, shown in (
                ("user_info", ("id", "full_name", "basic_account_balance", "is_blocked"),
                 ["106", "Gus Short", "3.50", "Bloked"]),
                ("user_reports", ("full_name", "basic_account_credit", "is_blocked",
                                  "int_status", "vat_rate"),
                 ["Gus Short", "", "Blocked", "", ""])):
            self.browser.get(self.stack.url("selfcare?cmd=%s&skey=%s" % (cmd, GUS)))
            self.wait_for(By.ID, "facts-user_info")
            self.assertEqual(self.browser.find_elements(By.ID, "error"), [], cmd)
            self.assertEqual(self.facts(*names), shown, cmd)
        # dora's has the 25-item one; her pages through the menu, ending on her start page.
        self.browser.get(self.stack.url("selfcare?cmd=user_reports&skey=%s" % self.skey))
        self.menu("menu-info")
        self.assertEqual(self.facts("id", "full_name", "basic_account_balance", "is_blocked"),
                         ["105", "Dora Example", "10.00", "Non blocked"])
        self.menu("menu-start")
        self.assertEqual(self.facts("full_name", "basic_account_credit", "is_blocked",
                                    "int_status", "vat_rate"),
                         ["Dora Example", "0.00", "Non blocked", "0", "18.00"])

    def test_payments_of_a_chosen_period(self):
        self.menu("menu-payments")
        # Without a period the page offers the selectors and no table.
        self.wait_for(By.ID, "form-period")
        self.assertEqual(self.browser.find_elements(By.ID, "table-accounts_payments_info"), [])
        start = time.localtime(self.now - 2 * DAY)
        for side, t in (("s_", start),):
            self.choose(side + "year", t.tm_year)
            self.choose(side + "mon", t.tm_mon - 1)
            self.choose(side + "mday", t.tm_mday)
            self.choose(side + "hour", 0)
            self.choose(side + "min", 0)
        self.choose("e_hour", 23)
        self.choose("e_min", 59)
        self.submit("period")
        text = self.table_text("accounts_payments_info")
        self.assertIn("150.25", text)
        self.assertIn("177.30", text)
        self.assertIn("Bank transfer", text)
        self.assertIn("In the period", text)
        self.assertNotIn("Long ago", text)
        # A promised payment not paid back yet has the time 0 there.
        promised = self.browser.find_elements(By.CSS_SELECTOR, "#table-accounts_tpayment td")
        self.assertEqual([c.text for c in promised][2:], ["not yet", "100.00", "40.00"])
        shown = self.wait_for(By.ID, "period-shown").text
        self.assertIn("00:00:00 %d/%d/%d" % (start.tm_mday, start.tm_mon, start.tm_year), shown)
        asked = self.calls(-0x4012)[-1]
        self.assertEqual(asked["items"][0]["value"], int(time.mktime(
            (start.tm_year, start.tm_mon, start.tm_mday, 0, 0, 0, 0, 0, -1))))
        self.assertNotIn("skey", self.browser.current_url)

    def test_service_details_borders_and_the_change_link_of_a_login_with_amp_and_hash(self):
        self.menu("menu-services")
        text = self.table_text("service_list")
        self.assertIn("IP-traffic", text)
        self.assertIn("Dialup", text)
        self.follow(self.browser.find_element(By.LINK_TEXT, "Internet"))
        self.assertIn("cmd=user_service_info", self.browser.current_url)
        self.assertIn("1.5", self.table_text("downloaded_curr"))
        borders = self.browser.find_element(By.ID, "table-borders")
        max_cell = borders.find_element(By.XPATH, ".//td[text()='Max']")
        self.assertEqual(max_cell.get_attribute("rowSpan"), "3")
        ten = borders.find_element(By.XPATH, ".//td[text()='10']")
        self.assertEqual(ten.get_attribute("rowSpan"), "2")
        # The table stays rectangular: the second row holds the name alone.
        rows = borders.find_elements(By.TAG_NAME, "tr")
        self.assertEqual([len(r.find_elements(By.TAG_NAME, "td")) for r in rows[1:]],
                         [4, 1, 3, 4])

        groups = self.browser.find_element(By.ID, "table-ip_groups")
        row = groups.find_element(By.XPATH, ".//tr[td[text()='%s']]" % LOGIN)
        self.follow(row.find_element(By.LINK_TEXT, "Change"))
        self.assertIn("skey=" + self.skey, self.browser.current_url)
        self.assertEqual(self.wait_for(By.ID, "value-login").text, "Login: " + LOGIN)
        form = self.browser.find_element(By.ID, "form-service_password")
        hidden = {e.get_attribute("name"): e.get_attribute("value")
                  for e in form.find_elements(By.CSS_SELECTOR, "input[type=hidden]")}
        self.assertEqual((hidden["login"], hidden["slink_id"], hidden["item_id"]),
                         (LOGIN, "31", "7"))
        self.type_into("old_password", "grp-pw")
        self.type_into("new_password", "new grp-pw")
        self.type_into("new_password_ret", "new grp-pw")
        self.submit("service_password")
        result = self.wait_for(By.ID, "result-password_change_result")
        self.assertEqual(result.text, "The password was changed.")
        self.assertEqual(self.look(result)[0], "success")
        call = self.calls(-0x4025)[-1]
        self.assertEqual(self.strings(call), [31, 7, "grp-pw", "new grp-pw", "new grp-pw"])
        self.assertNotIn("password", self.browser.current_url)

    def test_password_change(self):
        self.menu("menu-settings")
        self.type_into("old_password", "wrong")
        self.type_into("new_password", "n")
        self.type_into("new_password_ret", "n")
        self.submit("settings")
        result = self.wait_for(By.ID, "result-password_change_result")
        self.assertTrue(result.text.startswith("The password was not changed."), result.text)
        refused = self.look(result)
        self.type_into("old_password", "dora-pw")
        self.type_into("new_password", "dora-pw")
        self.type_into("new_password_ret", "dora-pw")
        self.submit("settings")
        result = self.wait_for(By.ID, "result-password_change_result")
        self.assertEqual(result.text, "The password was changed.")
        # Success and failure look different: each its own class, background and border, and
        # the success stands out from the page as the failure does.
        changed = self.look(result)
        self.assertEqual((refused[0], changed[0]), ("message", "success"))
        self.assertNotEqual(refused[1], changed[1])
        self.assertNotEqual(refused[2], changed[2])
        page = self.look(self.browser.find_element(By.TAG_NAME, "main"))
        self.assertNotEqual(changed[1], page[1])
        self.assertNotEqual(changed[2], page[2])
        self.assertEqual([self.strings(c) for c in self.calls(-0x4021)],
                         [["wrong", "n", "n"], ["dora-pw", "dora-pw", "dora-pw"]])

    def test_card_payment(self):
        self.menu("menu-replenish")
        self.choose("account", 6002)
        self.type_into("card_number", "987654")
        self.type_into("secret", "card&secret#1")
        self.submit("replenish")
        result = self.wait_for(By.ID, "result-replenish_result")
        self.assertEqual(result.text, "The card was sent to the billing system. Your balance "
                                      "shows whether it was credited.")
        # The core's answer is not read: a notice, neither the success look nor that of the
        # failures, standing out from the page.
        sent = self.look(result)
        self.assertEqual(sent[0], "notice")
        page = self.look(self.browser.find_element(By.TAG_NAME, "main"))
        for other in (self.class_look("success"), self.class_look("message"), page):
            self.assertNotEqual(sent[1], other[1], other[0])
            self.assertNotEqual(sent[2], other[2], other[0])
        self.assertEqual(self.wait_for(By.ID, "value-replenish_result_sum").text,
                         "Card number: 987654")
        # The page keeps the account that paid; the secret never reached the URL.
        self.assertEqual(Select(self.browser.find_element(By.ID, "field-account"))
                         .first_selected_option.text, "6002")
        self.assertNotIn("secret", self.browser.current_url)
        call = self.calls(-0x4205)[-1]
        self.assertEqual(self.strings(call), [6002, 987654, "card&secret#1"])
        answer = [e for e in self.stack.ledger() if e.get("ev") == "answer" and
                  e.get("function") == -0x4205][-1]
        self.assertEqual(answer["items"], [{"type": "int", "value": 1}])

    def test_message_sent_and_listed(self):
        self.menu("menu-messages")
        self.type_into("message_subject", "Hello & <b>bye</b>")
        self.type_into("message_body", "First line\nsecond # line")
        self.submit("message")
        result = self.wait_for(By.ID, "result-add_message_result")
        self.assertEqual(result.text, "The message was sent.")
        self.assertEqual(self.look(result)[0], "success")
        self.assertEqual(self.browser.find_elements(By.ID, "table-messages_info"), [])
        self.choose("e_hour", 23)
        self.choose("e_min", 59)
        self.submit("period")
        text = self.table_text("messages_info")
        self.assertIn("Hello & <b>bye</b>", text)
        self.assertIn("First line second # line", text)
        # The form encodes blanks and the line break, so they arrive as typed.
        self.assertEqual(self.strings(self.calls(-0x4015)[-1]),
                         ["Hello & <b>bye</b>", "First line\r\nsecond # line"])

    def test_zz_sessions_kept_and_no_sanitizer_report(self):
        restores = [e for e in self.stack.ledger() if e.get("ev") == "restore" and
                    e.get("key") == self.skey]
        self.assertTrue(restores)
        self.assertTrue(all(e["accepted"] for e in restores))
        self.assert_no_sanitizer_report()


if __name__ == "__main__":
    run_main()
