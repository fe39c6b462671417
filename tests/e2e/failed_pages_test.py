#!/usr/bin/python3
"""Pages that tell the truth when the core fails, through a real web server and browser: every
list whose answer fails shows the error and no "empty" text, a records page that failed offers
no download, the pages of a report not made look like errors, and the menu and the forms keep
their layout at 1024 and 1280 px.

    failed_pages_test.py --build B --source S

lighttpd and the simulated core are started once for all cases (webstack.py). erin's core
answers every list of hers with an answer that holds no items; fay has nothing to list.
"""

import os
import sys
import urllib.request

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_case import BrowserStackCase, run_main  # noqa: E402

ERIN = "7a0b0c0d0e0f101112131415161718ff"
FAY = "8a0b0c0d0e0f101112131415161718ff"
# 1 November 2023 00:00 to 1 December 2023 00:00 in the selectors.
PERIOD = ("s_hour=0&s_min=0&s_mday=1&s_mon=10&s_year=2023&e_hour=0&e_min=0&e_mday=1&e_mon=11"
          "&e_year=2023")
LISTS = ("rpc_accounts_list", "rpc_payments_info", "rpc_blocks_info", "rpc_messages_info",
         "rpc_service_links", "rpc_services_report", "rpc_telephony_report", "rpc_traffic_report",
         "rpc_traffic_detail", "rpc_traffic_grouped", "rpc_traffic_by_ip", "rpc_dialup_report")
# Each page that lists something, with the id of its table.
PAGES = (
    ("user_reports", "accounts_list"),
    ("user_payments&" + PERIOD, "accounts_payments_info"),
    ("user_blocks&" + PERIOD, "accounts_blocks_info"),
    ("user_additional&" + PERIOD, "messages_info"),
    ("user_services_list", "service_list"),
    ("user_reports_services&" + PERIOD, "accounts_service_info"),
    ("user_reports_telephony&" + PERIOD, "user_tel_report"),
    ("user_reports_traffic&" + PERIOD, "accounts_traffic_info"),
    ("user_reports_traffic_detail&" + PERIOD, "accounts_traffic_info_detail"),
    ("user_reports_traffic_group_day&" + PERIOD, "accounts_traffic_group_info"),
    ("user_reports_traffic_group_ip&" + PERIOD, "accounts_traffic_group_by_ip_info"),
    ("user_reports_dialup&" + PERIOD, "dialup_report"),
)


def scenario():
    erin = {"login": "erin", "password": "erin-pw", "login_type": 3,
            "info": {"id": 107, "basic_account": 6201, "full_name": "Erin Failed"},
            "functions": {name: {"answer": []} for name in LISTS}}
    fay = {"login": "fay", "password": "fay-pw", "login_type": 3,
           "info": {"id": 108, "basic_account": 6301, "full_name": "Fay Empty"}}
    return {"web_account": {"login": "webservice", "password": "web-secret", "login_type": 0},
            "subscribers": [erin, fay], "settings": {"web_lang": "en"},
            "sessions": [{"skey": ERIN, "login": "erin"}, {"skey": FAY, "login": "fay"}],
            "ssl_type": 0}


class FailedPagesTest(BrowserStackCase):
    @classmethod
    def setUpClass(cls):
        cls.make_tmp("wyn-e2e-failed-")
        path = cls.write_scenario(scenario())
        cls.start_stack("e2e-failed", scenario=path, config={"traffic_detail_report": "yes"})

    # --- helpers

    def open(self, query, skey):
        self.browser.get(self.stack.url("selfcare?cmd=%s&skey=%s" % (query, skey)))
        self.wait_for(By.ID, "title")

    def found(self, css):
        return self.browser.find_elements(By.CSS_SELECTOR, css)

    def look(self, element):
        """The colours an element shows in."""
        return self.browser.execute_script(
            "const s = getComputedStyle(arguments[0]);"
            "return [s.backgroundColor, s.borderTopColor];", element)

    def width(self, px):
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": px, "height": 900, "deviceScaleFactor": 1, "mobile": False})
        self.addCleanup(self.browser.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})

    def calls(self, function):
        return [e for e in self.stack.ledger() if e.get("ev") == "call" and
                e.get("function") == function]

    # --- cases

    def test_a_failed_list_says_nothing_of_being_empty(self):
        for query, table in PAGES:
            with self.subTest(page=query.split("&")[0]):
                # With nothing to list, the page says so.
                self.open(query, FAY)
                self.assertEqual(self.found("#error"), [])
                self.assertTrue(self.found("#table-%s + p.empty" % table))
                # A list whose answer failed may have been cut short: the error, no such text.
                self.open(query, ERIN)
                self.assertTrue(self.found("#error"))
                self.assertTrue(self.found("#table-" + table))
                self.assertEqual([p.text for p in self.found("p.empty")], [])

    def test_a_records_page_that_failed_offers_no_download(self):
        self.open("user_reports_traffic_detail&" + PERIOD, FAY)
        self.assertIn("cmd=download&start=1698796800&end=1701388800",
                      self.browser.find_element(By.ID, "download").get_attribute("href"))
        self.open("user_reports_traffic_detail&" + PERIOD, ERIN)
        self.assertTrue(self.found("#error"))
        self.assertEqual(self.found("#download"), [])

    def test_report_not_made_pages_look_like_the_errors_of_the_other_pages(self):
        self.open("user_reports_traffic_detail&" + PERIOD, ERIN)
        error = self.look(self.browser.find_element(By.ID, "error"))
        cases = (
            (ERIN, "start=1698796800&end=1701388800", "the billing system did not send it in full",
             2),
            # Cut to 32 bits, 4294967396 would ask for 100; -5 would ask for before 1970.
            (FAY, "start=4294967396&end=1701388800", "its period cannot be reported", 0),
            (FAY, "start=1698796800&end=-5", "its period cannot be reported", 0),
        )
        for skey, period, says, calls in cases:
            with self.subTest(period=period):
                asked = len(self.calls(-0x4031))
                url = self.stack.url("selfcare?cmd=download&%s&skey=%s" % (period, skey))
                with urllib.request.urlopen(url, timeout=30) as r:
                    self.assertEqual(r.headers["Content-Type"], "text/html; charset=UTF-8")
                    self.assertIsNone(r.headers["Content-Disposition"])
                self.browser.get(url)
                self.assertEqual(self.wait_for(By.ID, "title").text, "Report not made")
                text = self.browser.find_element(By.CSS_SELECTOR, "main p.error")
                self.assertIn(says, text.text)
                self.assertEqual(self.look(text), error)
                # One call for each of the two requests; none for a period that cannot be
                # reported.
                self.assertEqual(len(self.calls(-0x4031)), asked + calls)

    def test_menu_entries_and_form_fields_keep_their_lines(self):
        pages = (("selfcare?cmd=user_reports&skey=" + FAY, "form-int_status_cmd"),
                 ("selfcare?cmd=user_settings&skey=" + FAY, "form-settings"),
                 ("selfcare?cmd=user_replenish&skey=" + FAY, "form-replenish"),
                 ("selfcare?cmd=user_additional&skey=" + FAY, "form-message"),
                 ("selfcare?cmd=user_reports_traffic_group_day&skey=" + FAY, "form-period"),
                 ("webgate", "form-login"))
        for px in (1024, 1280):
            self.width(px)
            for url, form in pages:
                with self.subTest(width=px, page=url.split("&")[0]):
                    self.browser.get(self.stack.url(url))
                    self.wait_for(By.ID, form)
                    self.assertEqual(self.browser.execute_script("return innerWidth"), px)
                    # Each menu entry on one line: one box, as tall as the shortest entry.
                    boxes = self.browser.execute_script(
                        "return [...document.querySelectorAll('nav a')].map(a => "
                        "[a.textContent, a.getClientRects().length, "
                        "a.getBoundingClientRect().height]);")
                    self.assertTrue(boxes)
                    low = min(h for _, _, h in boxes)
                    for name, n, h in boxes:
                        self.assertEqual(n, 1, name)
                        self.assertLess(h, 1.5 * low, name)
                    # Every input of the form starts at the same left edge (of its margin),
                    # the submit button too, whatever the length of the labels before them.
                    lefts = self.browser.execute_script(
                        "return [...document.querySelectorAll('#%s > div')].map(d => {"
                        "const e = d.querySelector('input:not([type=hidden]), select, textarea');"
                        "return [d.textContent.slice(0, 20), e.getBoundingClientRect().left -"
                        "parseFloat(getComputedStyle(e).marginLeft)];});" % form)
                    self.assertTrue(lefts)
                    self.assertEqual({round(x) for _, x in lefts}, {round(lefts[0][1])}, lefts)
                    # The label of a text area stands at its top: its text, for a label's
                    # box may be as tall as its line.
                    area = self.found("#%s textarea" % form)
                    if area:
                        label, box = self.browser.execute_script(
                            "const t = arguments[0]; const r = document.createRange();"
                            "r.selectNodeContents(t.parentNode.querySelector('label'));"
                            "return [r.getBoundingClientRect(), t.getBoundingClientRect()];",
                            area[0])
                        self.assertLess(label["bottom"], box["top"] + box["height"] / 2)
                        self.assertGreaterEqual(label["top"], box["top"] - 2)

    def test_zz_web_programs_wrote_no_sanitizer_report(self):
        self.assert_no_sanitizer_report()


if __name__ == "__main__":
    run_main()
