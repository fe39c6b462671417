"""What the end-to-end tests share: headless Chromium under Selenium, a test class that starts the
web stack (webstack.py) and one browser for all its cases and stops both at the end, also on
failure, and the command line of a test script (--build B --source S, then unittest's own).
"""

import argparse
import json
import os
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from webstack import WebStack


def make_browser(profile_dir):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--disable-background-networking", "--no-first-run",
                 "--user-data-dir=%s" % profile_dir):
        opts.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    driver.set_page_load_timeout(30)
    return driver


def page_left(element):
    """A condition for WebDriverWait: the page that element belongs to has been replaced. While
    the next page takes its place, Chromium may answer for the old page's node that it "does not
    belong to the document" instead of calling it stale: that is the same fact."""
    def left(_driver):
        try:
            element.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as e:
            if "does not belong to the document" in str(e):
                return True
            raise
    return left


class BrowserStackCase(unittest.TestCase):
    """A subclass's setUpClass calls make_tmp, then start_stack; tearDownClass stops it all."""

    args = None  # the script's --build and --source, set by run_main

    @classmethod
    def make_tmp(cls, prefix):
        """A temporary folder for the run (cls.tmp), removed at the end."""
        cls.tmp = tempfile.TemporaryDirectory(prefix=prefix)

    @classmethod
    def write_scenario(cls, scenario, name="scenario.json"):
        """Writes a simulated core's scenario into cls.tmp; returns its path."""
        path = os.path.join(cls.tmp.name, name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        return path

    @classmethod
    def start_stack(cls, work_name, **stack_options):
        """Starts the web stack in build/tests/<work_name>-<pid> and the browser (its profile in
        cls.tmp); the stack is stopped again when the browser cannot start."""
        work = os.path.join(cls.args.build, "tests", "%s-%d" % (work_name, os.getpid()))
        cls.stack = WebStack(cls.args.build, cls.args.source, work, **stack_options)
        cls.stack.start()
        try:
            cls.browser = make_browser(os.path.join(cls.tmp.name, "profile"))
        except BaseException:
            cls.stack.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.browser.quit()
        finally:
            cls.stack.stop()
            cls.tmp.cleanup()

    @classmethod
    def fill_login_form(cls, login, password):
        """Opens webgate's login page and types login and password; returns the submit button,
        so that the caller clicks it and waits for the next page its own way."""
        b = cls.browser
        b.get(cls.stack.url("webgate"))
        field = WebDriverWait(b, 20).until(
            EC.presence_of_element_located((By.ID, "field-login")))
        field.clear()
        field.send_keys(login)
        b.find_element(By.ID, "field-password").send_keys(password)
        return b.find_element(By.CSS_SELECTOR, "form#form-login input[type=submit]")

    def wait_for(self, by, what):
        return WebDriverWait(self.browser, 20).until(EC.presence_of_element_located((by, what)))

    def assert_no_sanitizer_report(self):
        reports = self.stack.sanitizer_reports()
        self.assertEqual(reports, [], "\n".join(reports)[:4000])


def run_main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    BrowserStackCase.args, rest = ap.parse_known_args()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
