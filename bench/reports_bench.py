#!/usr/bin/python3
"""selfcare's traffic detail page and report download of 10^4, 10^5 and 10^6 records that the
simulated core makes up and streams: wall time, CPU time and peak memory of the selfcare
process, the size of what it wrote, and how both grow with the number of records.

    reports_bench.py [--build B] [--sizes 10000,100000,1000000]

The page keeps every row in memory twice (the page document and the HTML result), so a page of
10^6 rows needs several GB; it is left out, with a line saying so, when the machine has not
that much memory free. The download should stay within about three times its file's size.
Each run counts only when its output is the whole report: the page has one table row per
record and the download one item per record, its closing tag and its exact Content-Length;
a run that falls short prints FAILED instead of its times and the benchmark exits with 1.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
START = 1700000000
# Bytes of memory that a page row needs at most, for the check before a large page.
PAGE_BYTES_PER_ROW = 8000


def mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def key(i):
    return "%032x" % (0xB0 + i)


def run_selfcare(build, cfg, query, out_path):
    env = {"PATH": "/usr/bin:/bin", "REQUEST_METHOD": "GET", "REMOTE_ADDR": "127.0.0.1",
           "QUERY_STRING": query, "WYN5_WEB_CONFIG": cfg, "TZ": "UTC"}
    with open(out_path, "wb") as out:
        t0 = time.monotonic()
        p = subprocess.Popen([os.path.join(build, "bin", "selfcare")], env=env, stdout=out,
                             stderr=subprocess.DEVNULL, cwd=os.path.join(TOP, "web"))
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss * 1024, p.returncode


def body_of(path):
    """The size of the response body and the Content-Length header, if any."""
    with open(path, "rb") as f:
        head = f.read(4096)
    cut = head.find(b"\n\n")
    length = None
    for line in head[:cut].split(b"\n"):
        if line.startswith(b"Content-Length: "):
            length = int(line[16:])
    return os.path.getsize(path) - cut - 2, length


def count_in(path, needle):
    """How often needle occurs in the file, read in pieces (a page can be larger than memory)."""
    n = 0
    keep = b""
    with open(path, "rb") as f:
        while True:
            piece = f.read(1 << 20)
            if not piece:
                return n
            text = keep + piece
            n += text.count(needle)
            # The tail that a needle could still start in, and no whole needle already counted.
            keep = text[-(len(needle) - 1):] if len(needle) > 1 else b""


def ends_with(path, tail):
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        size = f.tell()
        f.seek(max(0, size - len(tail)))
        return f.read() == tail


def shortfall(what, n, path, size, length):
    """Why the output is not the whole report of n records, or None when it is."""
    if what == "page":
        rows = count_in(path, b"<tr><td>")
        return None if rows == n else "%d table rows" % rows
    items = count_in(path, b"<item ")
    if items != n:
        return "%d items" % items
    if not ends_with(path, b"</wyn5_report>\n"):
        return "no closing </wyn5_report>"
    if length != size:
        return "Content-Length %s for %d bytes" % (length, size)
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("WYN_BUILD_DIR",
                                                      os.path.join(TOP, "build-bench")))
    ap.add_argument("--sizes", default=os.environ.get("WYN_REPORTS_BENCH_SIZES",
                                                      "10000,100000,1000000"))
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    if not os.path.exists(os.path.join(args.build, "bin", "selfcare")):
        print("reports_bench: selfcare not built in %s; skipped" % args.build)
        return 0

    work = tempfile.mkdtemp(prefix="wyn_bench_reports_")
    scenario = {
        "web_account": {"login": "web", "password": "web-pw"},
        "subscribers": [{"login": "r%d" % n, "password": "x", "info": {"id": 100 + i},
                         "reports": {"traffic_detail": {"generate": n, "start": START}}}
                        for i, n in enumerate(sizes)],
        "sessions": [{"skey": key(i), "login": "r%d" % n} for i, n in enumerate(sizes)],
    }
    with open(os.path.join(work, "scenario.json"), "w") as f:
        json.dump(scenario, f)
    port_file = os.path.join(work, "core.port")
    core = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(TOP, "sim/core/dexo_core.py"), "--port", "0",
         "--scenario", os.path.join(work, "scenario.json"), "--ledger", "/dev/null",
         "--port-file", port_file], stdout=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        with open(port_file) as f:
            port = int(f.read())
        cfg = os.path.join(work, "web5.cfg")
        with open(cfg, "w") as f:
            f.write("core_port = %d\nweb_login = web\nweb_password = web-pw\nweb_lang = 'en'\n"
                    "traffic_detail_report = yes\ntraffic_detail_report_size = %d\n" %
                    (port, max(sizes)))
        period = ("s_hour=0&s_min=0&s_mday=1&s_mon=10&s_year=2023&"
                  "e_hour=0&e_min=0&e_mday=1&e_mon=11&e_year=2023")
        print("reports_bench: %d cores; the core makes the records up as it sends them" %
              os.cpu_count())
        print("%-9s %9s %9s %9s %11s %11s %9s %12s" % ("what", "records", "wall s", "cpu s",
                                                       "peak MB", "output MB", "peak/out",
                                                       "us/record"))
        out = os.path.join(work, "out")
        results = {}
        failed = False
        for i, n in enumerate(sizes):
            for what in ("page", "download"):
                if what == "page" and n * PAGE_BYTES_PER_ROW > mem_available():
                    print("%-9s %9d   left out: needs about %.0f GB, %.0f GB free" %
                          (what, n, n * PAGE_BYTES_PER_ROW / 2**30, mem_available() / 2**30))
                    continue
                query = ("cmd=download&start=%d&end=%d&skey=%s" % (START, START + 86400, key(i))
                         if what == "download" else
                         "cmd=user_reports_traffic_detail&%s&skey=%s" % (period, key(i)))
                wall, cpu, peak, rc = run_selfcare(args.build, cfg, query, out)
                size, length = body_of(out)
                # selfcare exits with 0 whatever the page shows: what counts is what it wrote.
                short = "status %d" % rc if rc != 0 else shortfall(what, n, out, size, length)
                os.unlink(out)
                if short is not None:
                    print("%-9s %9d   FAILED: %s, not the whole report of %d records" %
                          (what, n, short, n))
                    failed = True
                    continue
                results[(what, n)] = (wall, peak)
                print("%-9s %9d %9.2f %9.2f %11.1f %11.1f %9.2f %12.2f" %
                      (what, n, wall, cpu, peak / 2**20, size / 2**20, peak / max(size, 1),
                       wall / n * 1e6))
        for what in ("page", "download"):
            done = [n for n in sizes if (what, n) in results]
            for a, b in zip(done, done[1:]):
                (ta, ma), (tb, mb) = results[(what, a)], results[(what, b)]
                print("growth %-9s %d -> %d records (x%.0f): time x%.1f, peak memory x%.1f" %
                      (what, a, b, b / a, tb / ta, mb / ma))
    finally:
        core.terminate()
        core.wait()
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
