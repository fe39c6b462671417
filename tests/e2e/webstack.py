#!/usr/bin/python3
"""The web programs under a real web server: the simulated billing core, and lighttpd with
mod_cgi on 127.0.0.1 serving webgate, selfcare and cardwatch with their templates and style
sheet from a docroot in the build tree. Used by the end-to-end test, the demo and the benchmark.

    webstack.py serve --build B --source S --work DIR [--scenario F] [--cgi PATH ...]
                      [--tls-cert CERT --tls-key KEY] [--tls-dh DHPARAMS]

"serve" starts everything, writes DIR/web.env (WEB_URL, WEB_PORT, CORE_PORT, LEDGER, HTTPD_PID:
lighttpd's process, whose reaped children's CPU times are the CGI programs') and runs
until SIGINT or SIGTERM, then stops what it started.
"""

import argparse
import ctypes
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

PROGRAMS = ("webgate", "selfcare", "cardwatch")


def die_with_parent():
    """Runs in the child before exec: the servers get SIGTERM when this script dies, even by
    SIGKILL (a test run that timed out), so nothing is left listening."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(what, check, timeout=20.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("%s exited with status %s" % (what, proc.returncode))
        if check():
            return
        time.sleep(0.05)
    raise RuntimeError("%s did not come up within %.0f s" % (what, timeout))


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


class WebStack:
    """Starts the simulated core and lighttpd; stop() ends both, whatever state they are in."""

    def __init__(self, build, source, work, scenario=None, extra_cgi=(), config=None,
                 cgi_env=None, tls=None):
        self.build = os.path.abspath(build)
        self.source = os.path.abspath(source)
        self.work = os.path.abspath(work)
        self.scenario = scenario or os.path.join(self.source, "sim/core/scenarios/default.json")
        self.extra_cgi = list(extra_cgi)
        self.config = dict(config or {})
        # More variables of the programs' environment, such as TZ for exact page times.
        self.cgi_env = dict(cgi_env or {})
        # The core's TLS files ("cert", "key", "dh"), for accepts that name an SSL type.
        self.tls = dict(tls or {})
        self.docroot = os.path.join(self.work, "docroot")
        self.ledger_path = os.path.join(self.work, "ledger.jsonl")
        self.sanitizer_dir = os.path.join(self.work, "sanitizer")
        self.core = None
        self.httpd = None
        self.logs = []
        self.core_port = None
        self.port = None

    # --- start and stop

    def start(self):
        if os.path.isdir(self.work):
            shutil.rmtree(self.work)
        os.makedirs(self.docroot)
        os.makedirs(self.sanitizer_dir)
        try:
            self._start_core()
            self._fill_docroot()
            self._write_web_config()
            self._start_httpd()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        for proc in (self.httpd, self.core):
            if proc is None or proc.poll() is not None:
                continue
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.httpd = self.core = None
        for f in self.logs:
            f.close()
        self.logs = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _start_core(self):
        port_file = os.path.join(self.work, "core.port")
        log = open(os.path.join(self.work, "core.log"), "w")
        self.logs.append(log)
        argv = ["/usr/bin/python3", os.path.join(self.source, "sim/core/dexo_core.py"),
                "--port", "0", "--scenario", self.scenario, "--ledger", self.ledger_path,
                "--port-file", port_file]
        for what in ("cert", "key", "dh"):
            if self.tls.get(what):
                argv += ["--tls-" + what, self.tls[what]]
        self.core = subprocess.Popen(
            argv, stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        wait_for("simulated core", lambda: os.path.exists(port_file), proc=self.core)
        with open(port_file) as f:
            self.core_port = int(f.read().strip())

    def _fill_docroot(self):
        found = False
        for name in PROGRAMS:
            path = os.path.join(self.build, "bin", name)
            if os.path.exists(path):
                os.symlink(path, os.path.join(self.docroot, name))
                found = True
        for path in self.extra_cgi:
            os.symlink(os.path.abspath(path), os.path.join(self.docroot, os.path.basename(path)))
            found = True
        if not found:
            raise RuntimeError("no web program found in %s/bin" % self.build)
        # The programs read their templates and the style sheet from their own directory.
        for path in glob.glob(os.path.join(self.source, "web", "*")):
            if os.path.isfile(path):
                os.symlink(path, os.path.join(self.docroot, os.path.basename(path)))

    def _write_web_config(self):
        settings = {
            "core_host": "127.0.0.1",
            "core_port": str(self.core_port),
            "web_login": "",
            "web_password": "",
            "aaa_binary": "webgate",
            "user_binary": "selfcare",
            "card_binary": "cardwatch",
        }
        with open(self.scenario, encoding="utf-8") as f:
            web = json.load(f).get("web_account", {})
        settings["web_login"] = web.get("login", "")
        settings["web_password"] = web.get("password", "")
        settings.update(self.config)
        self.web_config = os.path.join(self.work, "web5.cfg")
        with open(self.web_config, "w") as f:
            f.write("# web programs' settings for this run\n")
            for k, v in settings.items():
                f.write("%s = %s\n" % (k, v))

    def _httpd_config(self):
        names = [n for n in PROGRAMS] + [os.path.basename(p) for p in self.extra_cgi]
        san = "log_path=%s/report" % self.sanitizer_dir
        return "\n".join([
            'server.modules = ("mod_access", "mod_redirect", "mod_setenv", "mod_cgi")',
            'server.document-root = "%s"' % self.docroot,
            'server.bind = "127.0.0.1"',
            "server.port = %d" % self.port,
            'server.errorlog = "%s/lighttpd-error.log"' % self.work,
            "server.max-request-size = 64",
            "server.max-keep-alive-requests = 1000",
            'mimetype.assign = (".html" => "text/html", ".png" => "image/png")',
            # Templates, the style sheet and settings files are read by the programs, never served.
            'url.access-deny = (".xml", ".xslt", ".cfg", "~")',
            'url.redirect = ("^/$" => "/webgate")',
            '$HTTP["url"] =~ "^/(%s)$" {' % "|".join(names),
            '  cgi.assign = ("" => "")',
            "}",
            'cgi.limits = ("read-timeout" => 20)',
            "setenv.add-environment = (",
            '  "WYN5_WEB_CONFIG" => "%s",' % self.web_config,
            '  "ASAN_OPTIONS" => "detect_leaks=1:%s",' % san,
            '  "UBSAN_OPTIONS" => "print_stacktrace=1:%s",' % san,
        ] + ['  "%s" => "%s",' % kv for kv in sorted(self.cgi_env.items())] + [
            ")",
            "",
        ])

    def _start_httpd(self):
        conf = os.path.join(self.work, "lighttpd.conf")
        for attempt in range(5):
            self.port = free_port()
            with open(conf, "w") as f:
                f.write(self._httpd_config())
            log = open(os.path.join(self.work, "lighttpd.out"), "w")
            self.logs.append(log)
            self.httpd = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f", conf],
                                          stdout=log, stderr=subprocess.STDOUT,
                                          preexec_fn=die_with_parent)
            try:
                wait_for("lighttpd", lambda: port_open(self.port), proc=self.httpd)
                return
            except RuntimeError:
                if self.httpd.poll() is None or attempt == 4:
                    raise
                # The port was taken between the probe and the bind: try another.

    # --- what the peers saw

    def url(self, path=""):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def ledger(self):
        with open(self.ledger_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def sanitizer_reports(self):
        """Texts of the sanitizer reports that the web programs wrote during this run."""
        out = []
        for path in sorted(glob.glob(os.path.join(self.sanitizer_dir, "report*"))):
            with open(path, errors="replace") as f:
                out.append(f.read())
        return out

    def httpd_config(self):
        """The lighttpd configuration this stack serves with."""
        with open(os.path.join(self.work, "lighttpd.conf")) as f:
            return f.read()

    def server_errors(self):
        path = os.path.join(self.work, "lighttpd-error.log")
        with open(path, errors="replace") as f:
            return f.read()

    def program_errors(self):
        """What the web programs wrote to standard error: lighttpd hands them its own."""
        for log in self.logs:
            log.flush()
        with open(os.path.join(self.work, "lighttpd.out"), errors="replace") as f:
            return f.read()


def serve(args):
    stack = WebStack(args.build, args.source, args.work, args.scenario, args.cgi,
                     dict(kv.split("=", 1) for kv in args.set),
                     tls={"cert": args.tls_cert, "key": args.tls_key, "dh": args.tls_dh})
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    signal.signal(signal.SIGINT, lambda *a: stop.append(1))
    stack.start()
    try:
        env = os.path.join(stack.work, "web.env")
        with open(env + ".tmp", "w") as f:
            f.write("WEB_URL=%s\nWEB_PORT=%d\nCORE_PORT=%d\nLEDGER=%s\nHTTPD_PID=%d\n" %
                    (stack.url("webgate"), stack.port, stack.core_port, stack.ledger_path,
                     stack.httpd.pid))
        os.replace(env + ".tmp", env)
        while not stop:
            if stack.httpd.poll() is not None or stack.core.poll() is not None:
                print("webstack: a server ended on its own; see %s" % stack.work,
                      file=sys.stderr)
                return 1
            time.sleep(0.2)
    finally:
        stack.stop()
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="what", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--build", required=True)
    s.add_argument("--source", required=True)
    s.add_argument("--work", required=True)
    s.add_argument("--scenario")
    s.add_argument("--cgi", action="append", default=[], help="another CGI program to serve")
    s.add_argument("--set", action="append", default=[], help="KEY=VALUE for web5.cfg")
    s.add_argument("--tls-cert", help="the core's certificate (SSL type 3)")
    s.add_argument("--tls-key", help="the core's private key (SSL type 3)")
    s.add_argument("--tls-dh", help="the core's Diffie-Hellman parameters (SSL types 1, 2)")
    args = ap.parse_args()
    return serve(args)


if __name__ == "__main__":
    sys.exit(main())
