#!/usr/bin/python3
"""Every page of the three web programs at the widths a subscriber brings, through a real web
server and browser: no page scrolls sideways in a window of 1024 or 1280 px, the traffic records
fit a 1024 px window with each cell on one line, and on a phone 390 px wide the pages are laid
out at its width and read without zooming: the menu wraps, a wide table scrolls in its own box,
a form's fields stay on the screen, each menu link and check box is a target of 24 by 24 px. A
login or a name of one long word breaks inside the window at every width.

    page_layout_test.py --build B --source S

lighttpd and the simulated core (sim/core/scenarios/default.json, with open sessions for alice,
for wally, whose one traffic record names a service too long for any window, and for three
subscribers of long words) are started once for all cases. Each page's screenshot is left in the
stack's work folder (screens/) to be looked at.
"""

import json
import os
import sys

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_case import BrowserStackCase, run_main  # noqa: E402

ALICE = "5a0b0c0d0e0f101112131415161718ff"
WALLY = "6a0b0c0d0e0f101112131415161718ff"
# Subscribers whose login or name is one word longer than a phone's width, or than any window,
# each with an open session: their start page and account information show it in their facts.
LONG_WORDS = (("mail", "7a0b0c0d0e0f101112131415161718ff",
               {"login": "firstname.lastname@gmail.com"}),
              ("login50", "8a0b0c0d0e0f101112131415161718ff",
               {"login": "abcdefghijklmnopqrstuvwxy" * 2}),
              ("name300", "9a0b0c0d0e0f101112131415161718ff",
               {"full_name": "Maximilian" * 30}))
# December 2025, which holds alice's reports.
PERIOD = ("s_hour=0&s_min=0&s_mday=1&s_mon=11&s_year=2025&e_hour=0&e_min=0&e_mday=1&e_mon=0"
          "&e_year=2026")
SELFCARE = ("user_reports", "user_info", "user_payments&" + PERIOD, "user_replenish",
            "user_invoice", "user_blocks&" + PERIOD, "user_services_list",
            "user_service_info&slink_id=31", "user_settings", "user_additional&" + PERIOD,
            "user_reports_services&" + PERIOD, "user_reports_telephony&" + PERIOD,
            "user_reports_traffic&" + PERIOD, "user_reports_traffic_detail&" + PERIOD,
            "user_reports_traffic_group_day&display_graph=1&" + PERIOD,
            "user_reports_traffic_group_ip&" + PERIOD, "user_reports_dialup&" + PERIOD)
WEBGATE = ("login", "card_login", "card_login_pin", "registration",
           "registration_proceed&card_number=42&secret=card-secret",
           "registration_proceed&card_number=42&secret=wrong")
RECORDS = "selfcare?cmd=user_reports_traffic_detail&%s&skey=%s" % (PERIOD, ALICE)


def scenario(source):
    with open(os.path.join(source, "sim/core/scenarios/default.json"), encoding="utf-8") as f:
        s = json.load(f)
    record = [1764547800, 1, "x" * 400, 5101, 1, "local", "10.1.2.3", "10.0.0.53", 1, 90,
              40000, 53, 0, 17, 0]
    s["subscribers"].append({
        "login": "wally", "password": "wally-pw", "login_type": 3,
        "info": {"id": 109, "basic_account": 5101, "full_name": "Wally Wide"},
        "accounts": [[5101, 1.0, 0.0]], "reports": {"traffic_detail": [record]}})
    s["sessions"] = [{"skey": ALICE, "login": "alice"}, {"skey": WALLY, "login": "wally"}]
    for n, (name, skey, info) in enumerate(LONG_WORDS):
        login = "long-%s" % name
        s["subscribers"].append({
            "login": login, "password": "long-pw", "login_type": 3,
            "info": dict({"id": 110 + n, "basic_account": 5201 + n, "full_name": "Lee Long"},
                         **info),
            "accounts": [[5201 + n, 1.0, 0.0]]})
        s["sessions"].append({"skey": skey, "login": login})
    return s


class PageLayoutTest(BrowserStackCase):
    @classmethod
    def setUpClass(cls):
        cls.make_tmp("wyn-e2e-layout-")
        path = cls.write_scenario(scenario(cls.args.source))
        cls.start_stack("e2e-layout", scenario=path, config={"traffic_detail_report": "yes"})
        cls.screens = os.path.join(cls.stack.work, "screens")
        os.makedirs(cls.screens)

    # --- helpers

    def window(self, px):
        """A window px wide; below 600 px a phone's, whose layout follows the page's viewport."""
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": px, "height": 844 if px < 600 else 900, "deviceScaleFactor": 1,
            "mobile": px < 600})
        self.addCleanup(self.browser.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})

    def pages(self):
        """(name, path) of every page; the card status page through a card login."""
        out = [(q.split("&")[0], "selfcare?cmd=%s&skey=%s" % (q, ALICE)) for q in SELFCARE]
        out += [(q.split("&")[0] + ("" if "&" not in q else "-" + q.rsplit("=", 1)[1]),
                 "webgate?cmd=" + q) for q in WEBGATE]
        out.append(("card_refresh", "webgate?cmd=card_login&login=card1&password=card1-pw"))
        return out

    def open(self, name, path, px):
        self.browser.get(self.stack.url(path))
        self.wait_for(By.ID, "title")
        self.browser.save_screenshot(os.path.join(self.screens, "%s-%d.png" % (name, px)))

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def assert_no_sideways_scroll(self):
        width, inner = self.js("return [document.documentElement.scrollWidth, innerWidth]")
        self.assertLessEqual(width, inner)

    # --- cases

    def test_the_traffic_records_fit_a_1024_px_window_each_cell_on_one_line(self):
        self.window(1024)
        self.open("records", RECORDS, 1024)
        self.assert_no_sideways_scroll()
        # Every column inside the window, Protocol the last; each cell's text one line.
        heads, right, lines = self.js(
            "const t = document.getElementById('table-accounts_traffic_info_detail');"
            "const r = document.createRange();"
            "return [[...t.rows[0].cells].map(c => c.textContent),"
            "t.rows[0].cells[t.rows[0].cells.length - 1].getBoundingClientRect().right,"
            "[...t.querySelectorAll('td')].map(c => {r.selectNodeContents(c);"
            "return [c.textContent, r.getClientRects().length];})];")
        self.assertEqual(heads[-1], "Protocol")
        self.assertLessEqual(right, self.js("return document.documentElement.clientWidth"))
        self.assertEqual(len(lines), 8 * 11)
        self.assertEqual([cell for cell in lines if cell[1] != 1], [])

    def test_no_page_scrolls_sideways_in_a_window_of_1024_or_1280_px(self):
        for px in (1024, 1280):
            self.window(px)
            for name, path in self.pages():
                with self.subTest(width=px, page=name):
                    self.open(name, path, px)
                    self.assertEqual(self.js("return innerWidth"), px)
                    self.assert_no_sideways_scroll()

    def test_pages_read_on_a_390_px_phone_without_zooming(self):
        self.window(390)
        check_boxes = 0
        for name, path in self.pages():
            with self.subTest(page=name):
                self.open(name, path, 390)
                # Laid out at the phone's width at full scale, not at 980 px and shrunk.
                self.assertEqual(self.js("return [innerWidth, visualViewport.scale]"), [390, 1])
                self.assertEqual(self.js("return getComputedStyle(document.body).fontSize"),
                                 "16px")
                self.assert_no_sideways_scroll()
                # The menu wraps: every entry on the screen, a long menu on several lines.
                entries = self.js(
                    "return [...document.querySelectorAll('nav a')].map(a => {"
                    "const b = a.getBoundingClientRect(); return [a.textContent, b.right, b.top];})")
                for entry, right, _ in entries:
                    self.assertLessEqual(right, 390, entry)
                if len(entries) > 3:
                    self.assertGreater(len({top for _, _, top in entries}), 1)
                # Each field and button of a form, and each table's box, on the screen; the
                # fields in the text's size, which the phone would zoom to on a touch.
                boxes = self.js(
                    "return [...document.querySelectorAll('input:not([type=hidden]), select,"
                    "textarea, table')].map(e => [e.id || e.name || e.tagName,"
                    "e.getBoundingClientRect().right, e.tagName == 'TABLE' ? 16 :"
                    "parseFloat(getComputedStyle(e).fontSize)]);")
                for box, right, size in boxes:
                    self.assertLessEqual(right, 390, box)
                    self.assertGreaterEqual(size, 16, box)
                # A finger's target: each menu link and check box at least 24 by 24 px, and
                # no two menu links overlap.
                targets = self.js(
                    "return [...document.querySelectorAll('nav a, input[type=checkbox]')].map("
                    "e => {const b = e.getBoundingClientRect();"
                    "return [e.id || e.textContent, e.tagName, b.left, b.top, b.right,"
                    "b.bottom];})")
                check_boxes += len([t for t in targets if t[1] == "INPUT"])
                for target, _, left, top, right, bottom in targets:
                    self.assertGreaterEqual(right - left, 24, target)
                    self.assertGreaterEqual(bottom - top, 24, target)
                links = [t for t in targets if t[1] == "A"]
                for i, a in enumerate(links):
                    for b in links[i + 1:]:
                        self.assertFalse(a[2] < b[4] and b[2] < a[4] and a[3] < b[5] and
                                         b[3] < a[5], (a[0], b[0]))
        # The graph's switch of the day report.
        self.assertGreater(check_boxes, 0)

    def test_a_long_word_in_the_facts_breaks_inside_the_window(self):
        for px in (390, 1024, 1280):
            self.window(px)
            for name, skey, info in LONG_WORDS:
                (fact, word), = info.items()
                for cmd in ("user_reports", "user_info"):
                    with self.subTest(width=px, page=cmd, value=name):
                        self.open("%s-%s" % (cmd, name),
                                  "selfcare?cmd=%s&skey=%s" % (cmd, skey), px)
                        # A phone widens its layout to a page wider than its screen.
                        self.assertEqual(self.js("return innerWidth"), px)
                        self.assert_no_sideways_scroll()
                        # The whole word is shown, within the window.
                        text, right = self.js(
                            "const c = document.querySelector('#fact-' + arguments[0] + ' td');"
                            "return [c.textContent, c.getBoundingClientRect().right];", fact)
                        self.assertEqual(text.strip(), word)
                        self.assertLessEqual(right, px)

    def test_a_table_wider_than_the_window_scrolls_in_its_own_box(self):
        cases = (("records", RECORDS, 390),
                 ("wide-records", RECORDS.replace(ALICE, WALLY), 390),
                 ("wide-records", RECORDS.replace(ALICE, WALLY), 1024))
        for name, path, px in cases:
            with self.subTest(page=name, width=px):
                self.window(px)
                self.open(name, path, px)
                self.assert_no_sideways_scroll()
                box = self.js(
                    "const t = document.getElementById('table-accounts_traffic_info_detail');"
                    "const before = t.scrollLeft; t.scrollLeft = 100;"
                    "return [t.scrollWidth > t.clientWidth, t.scrollLeft - before,"
                    "t.getBoundingClientRect().right <= document.documentElement.clientWidth];")
                self.assertEqual(box, [True, 100, True])

    def test_zz_web_programs_wrote_no_sanitizer_report(self):
        self.assert_no_sanitizer_report()


if __name__ == "__main__":
    run_main()
