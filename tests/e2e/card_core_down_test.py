#!/usr/bin/python3
"""cardwatch's status page and the registration by card through a real web server and browser
while the billing core is down (its port refuses every connection): each page says that the
card service is not available now, and neither blames the card session or the card.

    card_core_down_test.py --build B --source S

The settings name a loopback port that is bound and never listens, held for the whole run; the
simulated core runs beside it, so its ledger shows that nothing reached a core.
"""

import os
import socket
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_case import BrowserStackCase, page_left, run_main  # noqa: E402

FAULT = "The card service is not available at the moment. Please try again later."


class CardCoreDownTest(BrowserStackCase):
    @classmethod
    def setUpClass(cls):
        cls.make_tmp("wyn-e2e-core-down-")
        cls.down = socket.socket()
        cls.down.bind(("127.0.0.1", 0))
        try:
            cls.start_stack("e2e-core-down",
                            scenario=os.path.join(cls.args.source, "tests/e2e/scenario.json"),
                            config={"core_port": str(cls.down.getsockname()[1])})
        except BaseException:
            cls.down.close()
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.down.close()

    def assert_no_core_reached(self):
        self.assertEqual([e for e in self.stack.ledger() if e.get("ev") == "connect"], [])

    def test_status_page_says_the_service_is_not_available(self):
        b = self.browser
        b.get(self.stack.url("cardwatch?cmd=refresh&skey=" + "ab" * 16))
        self.assertEqual(self.wait_for(By.ID, "fault-card_list").text, FAULT)
        self.assertEqual(b.find_element(By.ID, "fault-card_list").get_attribute("class"),
                         "error")
        # The page stands alone as for an ended session, with the way to a new card login.
        for gone in ("missing-card_list", "facts-card_list", "menu-refresh", "error"):
            self.assertEqual(b.find_elements(By.ID, gone), [], gone)
        self.assertNotIn("not known", b.find_element(By.TAG_NAME, "body").text)
        self.assertIn("cmd=card_login",
                      b.find_element(By.ID, "missing-card_list-link").get_attribute("href"))
        self.assert_no_core_reached()

    def test_registration_says_the_service_is_not_available(self):
        b = self.browser
        b.get(self.stack.url("webgate?cmd=registration"))
        self.wait_for(By.ID, "field-card_number").send_keys("42")
        b.find_element(By.ID, "field-secret").send_keys("card-secret")
        page = b.find_element(By.TAG_NAME, "html")
        b.find_element(By.CSS_SELECTOR, "form#form-registration input[type=submit]").click()
        WebDriverWait(b, 20).until(page_left(page))
        self.assertEqual(self.wait_for(By.ID, "fault-new_info").text, FAULT)
        for gone in ("missing-new_info", "facts-new_info"):
            self.assertEqual(b.find_elements(By.ID, gone), [], gone)
        # No heading of a new account above the text that there is none.
        self.assertEqual([h.text for h in b.find_elements(By.CSS_SELECTOR, "main h2")], [])
        self.assertNotIn("Check its number", b.find_element(By.TAG_NAME, "body").text)
        self.assert_no_core_reached()

    def test_zz_web_programs_wrote_no_sanitizer_report(self):
        self.assert_no_sanitizer_report()


if __name__ == "__main__":
    run_main()
