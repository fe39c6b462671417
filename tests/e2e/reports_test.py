#!/usr/bin/python3
"""selfcare's reports through a real web server and browser: each report page for a period
chosen in its form, the day report with its traffic graph, the start page's graph, the
report download saved by the browser and checked for well-formedness, and a download whose
answer fails, which shows a page and saves no file.

    reports_test.py --build B --source S

lighttpd and the simulated core (sim/core/scenarios/reports.json, whose names hold markup,
NUL, control bytes and bytes that are not UTF-8) are started once for all cases.
"""

import json
import os
import re
import sys
import time
import urllib.request
import xml.dom.minidom

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_case import BrowserStackCase, run_main  # noqa: E402

SKEY = re.compile(r"skey=([0-9a-f]{32})")
DAVE = "3a0b0c0d0e0f101112131415161718ff"


class ReportsTest(BrowserStackCase):
    @classmethod
    def setUpClass(cls):
        cls.make_tmp("wyn-e2e-reports-")
        cls.downloads = os.path.join(cls.tmp.name, "downloads")
        os.makedirs(cls.downloads)
        with open(os.path.join(cls.args.source, "sim/core/scenarios/reports.json"),
                  encoding="utf-8") as f:
            scenario = json.load(f)
        # dave's core answers his traffic records with a negative count.
        scenario["subscribers"].append({
            "login": "dave", "password": "dave-pw", "login_type": 3,
            "functions": {"rpc_traffic_detail": {"answer": [{"int": -1}]}}})
        scenario["sessions"].append({"skey": DAVE, "login": "dave"})
        path = cls.write_scenario(scenario)
        cls.start_stack("e2e-reports", scenario=path, config={"traffic_detail_report": "yes"})
        cls.browser.execute_cdp_cmd("Page.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": cls.downloads})
        cls.skey = cls.login()

    @classmethod
    def login(cls):
        b = cls.browser
        cls.fill_login_form("alice", "alice-pw").click()
        WebDriverWait(b, 20).until(lambda d: "/selfcare?" in d.current_url)
        return SKEY.search(b.current_url).group(1)

    def image_width(self, element_id):
        """The width of a loaded image, 0 while it has not loaded or is broken."""
        img = self.wait_for(By.ID, element_id)
        WebDriverWait(self.browser, 20).until(
            lambda d: d.execute_script("return arguments[0].complete", img))
        return self.browser.execute_script("return arguments[0].naturalWidth", img)

    def open_report(self, menu_id, graph=False):
        """Opens the report from the menu, chooses November 2023 and shows it."""
        b = self.browser
        b.get(self.stack.url("selfcare?cmd=user_reports&skey=%s" % self.skey))
        self.wait_for(By.ID, menu_id).click()
        self.wait_for(By.ID, "form-period")
        for field, value in (("s_mday", "1"), ("s_mon", "10"), ("s_year", "2023"),
                             ("s_hour", "0"), ("s_min", "0"), ("e_mday", "1"),
                             ("e_mon", "11"), ("e_year", "2023"), ("e_hour", "0"),
                             ("e_min", "0")):
            Select(b.find_element(By.ID, "field-" + field)).select_by_value(value)
        if graph:
            b.find_element(By.ID, "field-display_graph").click()
        # A mark on the old page's window tells when the new page has replaced it.
        b.execute_script("window.periodFormSent = true")
        b.find_element(By.ID, "submit-period").click()
        WebDriverWait(b, 20).until(
            lambda d: d.execute_script("return window.periodFormSent === undefined") and
            d.execute_script("return document.readyState") == "complete")
        shown = self.wait_for(By.ID, "period-shown").text
        self.assertEqual(shown, "Period: 00:00:00 1/11/2023 to 00:00:00 1/12/2023")
        self.assertEqual(b.find_elements(By.ID, "error"), [])

    def table(self, row):
        """The texts of the table's cells, row by row, head included."""
        t = self.wait_for(By.ID, "table-" + row)
        return [[c.text for c in tr.find_elements(By.CSS_SELECTOR, "th, td")]
                for tr in t.find_elements(By.TAG_NAME, "tr")]

    def test_start_page_shows_a_readable_graph(self):
        self.browser.get(self.stack.url("selfcare?cmd=user_reports&skey=%s" % self.skey))
        self.assertEqual(self.image_width("graph"), 640)

    def test_each_report_for_a_chosen_period(self):
        cases = [
            ("menu-charges", "accounts_service_info", 4,
             ["22:13:20 14/11/2023", "1.25", "AT&T <b>'x'</b>", "7"]),
            ("menu-telephony", "user_tel_report", 10,
             ["Total:", "", "26:3:6", "", "", "b-key", "2.5000"]),
            ("menu-traffic", "accounts_traffic_info", 4,
             ["local & <lan> 'x'", "1.00", "0.5000", "0.5000"]),
            ("menu-traffic-detail", "accounts_traffic_info_detail", 6,
             ["Tue Nov 14 22:13:20 2023", "Internet & Co <x> 'y' (1)", "5001", "world (2)",
              "192.168.0.1", "10.0.0.1", "10", "1500", "40000", "80", "tcp"]),
            ("menu-traffic-ip", "accounts_traffic_group_by_ip_info", 3,
             ["200.1.2.3", "0.00", "0.00", "2.00"]),
            ("menu-dialup", "dialup_report", 3,
             ["3", "-4", "22:13:20 14/11/2023", "22:13:20 14/11/2023", "ppp0 & <modem>", "0",
              "0", "0", "0.000000"]),
        ]
        for menu, row, rows, wanted in cases:
            with self.subTest(report=menu):
                self.open_report(menu)
                cells = self.table(row)
                self.assertEqual(len(cells), rows)
                self.assertIn(wanted, cells)
                if menu == "menu-charges":
                    total = self.browser.find_element(By.ID, "value-sum_with_tax").text
                    self.assertEqual(total, "Total with tax: 4.62")

    def test_day_report_with_its_graph(self):
        self.open_report("menu-traffic-day", graph=True)
        cells = self.table("accounts_traffic_group_info")
        self.assertEqual(cells[0], ["Day", "unknown, MB", "local, MB", "world, MB", "peering, MB",
                                    "Amount"])
        self.assertEqual(cells[1], ["00:00:00 14/11/2023", "0.00", "2.00", "2.00", "0.00", "2.25"])
        self.assertEqual(self.image_width("period-graph"), 640)
        self.assertTrue(self.browser.find_element(By.ID, "field-display_graph").is_selected())
        src = self.browser.find_element(By.ID, "period-graph").get_attribute("src")
        self.assertIn("cmd=graph&start=1698796800&end=1701388800", src)
        graphs = [e for e in self.stack.ledger()
                  if e.get("ev") == "call" and e.get("function") == -0x4016 and
                  e["items"][0]["value"] == 1698796800]
        self.assertTrue(graphs)

    def test_download_saved_by_the_browser_is_well_formed(self):
        self.open_report("menu-traffic-detail")
        link = self.wait_for(By.ID, "download")
        self.assertIn("cmd=download&start=1698796800&end=1701388800",
                      link.get_attribute("href"))
        # As the web server sends it: a file that no browser or cache keeps a copy of.
        with urllib.request.urlopen(link.get_attribute("href"), timeout=30) as r:
            self.assertEqual(r.headers["Content-Disposition"], "attachment;filename=report.xml")
            self.assertEqual(r.headers["Cache-Control"], "no-store")
        link.click()
        path = os.path.join(self.downloads, "report.xml")
        deadline = time.monotonic() + 30
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(path), os.listdir(self.downloads))
        with open(path, "rb") as f:
            data = f.read()
        doc = xml.dom.minidom.parseString(data)
        items = doc.getElementsByTagName("item")
        self.assertEqual(len(items), 5)
        self.assertEqual(items[0].getAttribute("service_name"), "Internet & Co <x> 'y' (1)")
        self.assertEqual(items[1].getAttribute("service_name"), "NUL (2)")
        self.assertEqual(items[3].getAttribute("service_name"), "&" * 3999)
        self.assertEqual(items[2].getAttribute("proto"), "200")
        self.assertTrue(data.endswith(b"</wyn5_report>\n"))

    def test_download_whose_answer_fails_shows_a_page_and_saves_no_file(self):
        url = self.stack.url("selfcare?cmd=download&start=1698796800&end=1701388800&skey=" + DAVE)
        with urllib.request.urlopen(url, timeout=30) as r:
            self.assertEqual(r.headers["Content-Type"], "text/html; charset=UTF-8")
            self.assertIsNone(r.headers["Content-Disposition"])
            self.assertEqual(r.headers["Cache-Control"], "no-store")
        before = sorted(os.listdir(self.downloads))
        self.browser.get(url)
        self.assertEqual(self.wait_for(By.ID, "title").text, "Report not made")
        self.assertIn("The traffic report could not be made",
                      self.browser.find_element(By.TAG_NAME, "main").text)
        # The menu leads back to the reports in dave's session.
        self.assertIn("skey=" + DAVE, self.browser.find_element(
            By.ID, "menu-traffic-detail").get_attribute("href"))
        # The browser has finished the request and made its answer this page, so no download
        # of it can follow.
        WebDriverWait(self.browser, 20).until(lambda d: d.execute_script(
            "var n = performance.getEntriesByType('navigation')[0];"
            "return document.readyState == 'complete' && n !== undefined &&"
            " n.name == arguments[0] && n.responseEnd > 0", url))
        self.assertEqual(sorted(os.listdir(self.downloads)), before)

    def test_zz_web_programs_wrote_no_sanitizer_report(self):
        self.assert_no_sanitizer_report()


if __name__ == "__main__":
    run_main()
