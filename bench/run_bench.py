#!/usr/bin/env python3
"""Side-by-side load benchmark of the service, an nginx that gives the same answers,
and two minimal responders (the service's socket pattern alone, on epoll and on
io_uring) that send the service's own answer bytes.

Started by scripts/bench, which builds the release binaries and starts the private
database first. All servers run on the same CPUs (the "core budget"), wrk on the
others; every round of a measured cell runs service, nginx, minimal, io_uring and
then the same backwards, each for half its time (at one connection: in slices of a second,
all servers on one CPU), and the cell reports each round's
ratio, the worst round, medians, CPU per request and the tail of the latency
distribution.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import pictures
from progress import Progress

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
SERVICE_PORT = 3000
NGINX_PORT = 3001
PORTS = {"service": SERVICE_PORT, "nginx": NGINX_PORT, "minimal": 3002, "uring": 3003}
# Measured in this order in every round.
KINDS = ("service", "nginx", "minimal", "uring")
LABELS = {"service": "service", "nginx": "nginx", "minimal": "minimal (epoll)", "uring": "minimal (io_uring)"}
README_BEGIN = "<!-- bench results: begin (written by scripts/bench) -->"
README_END = "<!-- bench results: end -->"

SECURITY_HEADERS = {
    "x-xss-protection": "0",
    "x-content-type-options": "nosniff",
    "x-frame-options": "SAMEORIGIN",
    "cross-origin-embedder-policy": "require-corp",
    "cross-origin-opener-policy": "same-origin",
    "cross-origin-resource-policy": "same-origin",
    "origin-agent-cluster": "?1",
    "referrer-policy": "no-referrer",
    "x-dns-prefetch-control": "off",
    "x-download-options": "noopen",
    "x-permitted-cross-domain-policies": "none",
}

MONITOR_JSON = ('{"pid":{"cpu":0.3312,"ram":9437184,"conns":4},'
                '"os":{"cpu":2.3529411764705883,"ram":1686310912,"total_ram":25213788160,'
                '"load_avg":0.41,"conns":21}}')


class Endpoint:
    def __init__(self, key, name, method, path, headers=None, script="report.lua", fixed_body=True):
        self.key = key
        self.name = name
        self.method = method
        self.path = path
        self.headers = headers or {}
        self.script = script
        self.fixed_body = fixed_body  # False: the body differs by nature (live figures)


ENDPOINTS = [
    Endpoint("get1", "GET /v1/ansprechpartner/1", "GET", "/v1/ansprechpartner/1"),
    Endpoint("all", "GET /v1/ansprechpartner/all", "GET", "/v1/ansprechpartner/all"),
    Endpoint("missing", "GET /missing (404)", "GET", "/missing"),
    Endpoint("notallowed", "GET /v1/ansprechpartner/new (405)", "GET", "/v1/ansprechpartner/new"),
    Endpoint("monitor", "GET /dbg/monitor (JSON)", "GET", "/dbg/monitor", {"Accept": "application/json"},
             fixed_body=False),
    Endpoint("post", "POST /v1/ansprechpartner/new", "POST", "/v1/ansprechpartner/new", script="post_new.lua"),
]
ENDPOINT_KEYS = {ep.key: i for i, ep in enumerate(ENDPOINTS)}


# --------------------------------------------------------------------------- processes

def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cpus.extend(range(int(a), int(b) + 1))
        elif part:
            cpus.append(int(part))
    return cpus


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


NICE = 0  # --nice: the same priority for both servers and wrk, above other work on the machine


def taskset(cpus, argv):
    prefix = ["nice", "-n", str(NICE)] if NICE else []
    if cpus is None:
        return prefix + argv
    return prefix + ["taskset", "-c", cpu_list(cpus)] + argv


def wait_for_port(port, proc, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server on port {port} exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {timeout} s")


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def status_fields(path, names):
    """Integer fields of a /proc status file, 0 for those missing."""
    values = dict.fromkeys(names, 0)
    try:
        with open(path) as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in values:
                    values[name] = int(rest.split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return values


class Server:
    """One running server: the service, nginx (master and workers) or a minimal responder."""

    def __init__(self, kind, proc, port, run_dir):
        self.kind = kind
        self.proc = proc
        self.port = port
        self.run_dir = run_dir

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def cpu_seconds(self):
        """User and system CPU time of all the server's processes (all their threads)."""
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])  # utime, stime
            except (OSError, IndexError, ValueError):
                pass
        return total / os.sysconf("SC_CLK_TCK")

    def thread_ids(self):
        """(pid, tid) of every thread of every process of the server."""
        for pid in self.pids():
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for tid in tids:
                yield pid, tid

    def context_switches(self):
        """Voluntary and involuntary context switches of every thread: its wake-ups so far."""
        total = 0
        for pid, tid in self.thread_ids():
            v = status_fields(f"/proc/{pid}/task/{tid}/status",
                              ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))
            total += sum(v.values())
        return total

    def pin(self, cpus):
        """Every thread of the server onto cpus (threads started later inherit it)."""
        for _, tid in self.thread_ids():
            try:
                os.sched_setaffinity(int(tid), cpus)
            except OSError:
                pass  # a thread that ended meanwhile

    def threads(self):
        return sum(status_fields(f"/proc/{pid}/status", ("Threads",))["Threads"] for pid in self.pids())

    def rss_kb(self):
        return sum(status_kb(p, "VmRSS") for p in self.pids())

    def stop(self):
        if self.proc.poll() is None:
            # nginx: TERM is a fast shutdown of master and workers; the others have no handler.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_service(args, cpus, extra_env=None):
    log_path = os.path.join(args.out, "service-stdout.log")
    out = open(log_path, "wb")
    env = dict(os.environ)
    env.setdefault("NO_COLOR", "1")
    env.update(extra_env or {})
    proc = subprocess.Popen(taskset(cpus, [args.service]), stdout=out, stderr=subprocess.STDOUT, env=env,
                            cwd=args.out)
    out.close()
    wait_for_port(SERVICE_PORT, proc)
    return Server("service", proc, SERVICE_PORT, args.out)


def start_nginx(args, cpus, workers):
    run_dir = os.path.join(args.out, "nginx")
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    with open(os.path.join(BENCH_DIR, "nginx.conf.in")) as f:
        conf = f.read()
    conf = (conf.replace("@WORKERS@", str(workers)).replace("@DIR@", run_dir)
            .replace("@PORT@", str(NGINX_PORT)).replace("@MONITOR_JSON@", MONITOR_JSON))
    conf_path = os.path.join(run_dir, "nginx.conf")
    with open(conf_path, "w") as f:
        f.write(conf)
    proc = subprocess.Popen(taskset(cpus, [args.nginx, "-c", conf_path, "-p", run_dir]),
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(run_dir, "stderr.log"), "wb"))
    wait_for_port(NGINX_PORT, proc)
    # Every worker up before the first measurement.
    deadline = time.time() + 10
    while len(children(proc.pid)) < workers and time.time() < deadline:
        time.sleep(0.05)
    return Server("nginx", proc, NGINX_PORT, run_dir)


def start_responder(kind, args, cpus, workers, answer_path):
    binary = args.minimal if kind == "minimal" else args.uring
    err = open(os.path.join(args.out, f"{kind}-stderr.log"), "wb")
    proc = subprocess.Popen(taskset(cpus, [binary, str(PORTS[kind]), answer_path, str(workers)]),
                            stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    wait_for_port(PORTS[kind], proc)
    return Server(kind, proc, PORTS[kind], args.out)


def start(kind, args, cpus, workers):
    return start_service(args, cpus) if kind == "service" else start_nginx(args, cpus, workers)


def access_log_path(server):
    if server.kind == "service":
        return os.path.join(server.run_dir, "service-stdout.log")
    if server.kind == "nginx":
        return os.path.join(server.run_dir, "nginx-access.log")
    return None


class RssSampler:
    """Peak of the summed RSS of a server's processes, sampled every 100 ms."""

    def __init__(self, server, interval=0.1):
        self.server = server
        self.interval = interval
        self.peak_kb = server.rss_kb()
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.interval):
            kb = self.server.rss_kb()
            self.samples.append((time.time(), kb))
            self.peak_kb = max(self.peak_kb, kb)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak_kb


# --------------------------------------------------------------------------- answers

def request_bytes(ep):
    headers = dict(ep.headers)
    if ep.method == "POST":
        headers["X-Idempotency-Key"] = "00000000-0000-4000-8000-%012x" % (time.time_ns() // 1000 % 10**12)
        headers["Content-Length"] = "0"
    lines = [f"{ep.method} {ep.path} HTTP/1.1", "Host: 127.0.0.1"] + [f"{k}: {v}" for k, v in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def fetch_raw(port, ep):
    """One answer on a keep-alive connection, as the bytes on the wire (head and Content-Length body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
        conn.sendall(request_bytes(ep))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                raise RuntimeError(f"port {port} closed before the end of the answer head")
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0]
        m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.IGNORECASE)
        size = len(head) + 4 + (int(m.group(1)) if m else 0)
        while len(data) < size:
            chunk = conn.recv(65536)
            if not chunk:
                raise RuntimeError(f"port {port} closed before the end of the answer body")
            data += chunk
        return data[:size]


def fetch(port, ep):
    head, _, body = fetch_raw(port, ep).partition(b"\r\n\r\n")
    head_lines = head.decode("latin-1").split("\r\n")
    status = int(head_lines[0].split()[1])
    fields = {}
    for line in head_lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), value.strip())
    return status, fields, body


def compare_answers(endpoints, ports):
    """Differences between the others' answers and the service's; empty when they agree."""
    problems = []
    for ep in endpoints:
        answers = {kind: fetch(port, ep) for kind, port in ports.items()}
        s_status, s_fields, s_body = answers["service"]
        for kind, (status, fields, body) in answers.items():
            if kind == "service":
                continue
            if s_status != status:
                problems.append(f"{ep.name}: status {s_status} vs {kind} {status}")
            if ep.fixed_body and s_body != body:
                problems.append(f"{ep.name}: body {s_body[:80]!r} vs {kind} {body[:80]!r}")
            if not ep.fixed_body and len(s_body) and s_body[:1] != body[:1]:
                problems.append(f"{ep.name}: body {s_body[:80]!r} vs {kind} {body[:80]!r}")
            if s_fields.get("content-type") != fields.get("content-type"):
                problems.append(f"{ep.name}: Content-Type {s_fields.get('content-type')!r} vs {kind} "
                                f"{fields.get('content-type')!r}")
        for kind, (_, fields, _) in answers.items():
            missing = [k for k, v in SECURITY_HEADERS.items() if fields.get(k) != v]
            if missing:
                problems.append(f"{ep.name}: {kind} lacks security headers {', '.join(missing)}")
            if not fields.get("x-request-id"):
                problems.append(f"{ep.name}: {kind} sends no X-Request-Id")
    return problems


def report_problems(problems, what):
    for p in problems:
        print(f"  answer mismatch: {p}", flush=True)
    if not problems:
        print(f"  answers agree ({what}): status, body, Content-Type, security headers, X-Request-Id", flush=True)


# --------------------------------------------------------------------------- wrk

def wrk_threads(args, conns, wrk_cpus):
    """wrk gives each thread connections / threads (rounded down), so the count divides the
    connections: 16 on 13 threads would open only 13."""
    cpus = len(wrk_cpus) if wrk_cpus else os.cpu_count()
    most = max(1, min(cpus, conns, args.wrk_threads or 16))
    return next(t for t in range(most, 0, -1) if conns % t == 0)


def run_wrk(args, server, ep, conns, duration, wrk_cpus):
    # Connections are spread over the threads: 10,000 on one thread would measure wrk.
    threads = wrk_threads(args, conns, wrk_cpus)
    argv = [args.wrk, "-t", str(threads), "-c", str(conns), "-d", f"{duration}s", "--timeout", "5s",
            "-s", os.path.join(BENCH_DIR, "wrk", ep.script)]
    for k, v in ep.headers.items():
        argv += ["-H", f"{k}: {v}"]
    argv.append(f"http://127.0.0.1:{server.port}{ep.path}")
    if ep.method != "GET" and ep.script == "report.lua":
        raise ValueError("non-GET endpoints need their own script")
    cpu_before = server.cpu_seconds()
    out = subprocess.run(taskset(wrk_cpus, argv), capture_output=True, text=True, timeout=duration + 60)
    cpu_used = server.cpu_seconds() - cpu_before
    m = re.search(r"ANSP_RESULT (\{.*\})", out.stdout)
    if not m:
        raise RuntimeError(f"wrk gave no result:\n{out.stdout}\n{out.stderr}")
    r = json.loads(m.group(1))
    r["hist"] = parse_histogram(r.get("hist", ""))
    r["cpu_s"] = cpu_used
    return with_rates(r)


def parse_histogram(text):
    """wrk's latency histogram as printed by report.lua: {microseconds: count}."""
    hist = {}
    for bucket in filter(None, text.split(",")):
        value, count = bucket.split(":")
        hist[int(value)] = hist.get(int(value), 0) + int(count)
    return hist


def percentile(hist, p):
    """The value at percentile p of a histogram, ranked as wrk ranks it."""
    total = sum(hist.values())
    if not total:
        return 0
    rank = round(p / 100 * total + 0.5)
    seen = 0
    for value in sorted(hist):
        seen += hist[value]
        if seen >= rank:
            return value
    return max(hist)


def with_rates(r):
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
    r["socket_errors"] = r["connect"] + r["read"] + r["write"] + r["timeout"]
    # Server CPU per answered request: less sensitive to other load on the machine than req/s.
    r["cpu_us_per_req"] = r["cpu_s"] * 1e6 / r["requests"] if r["requests"] else 0
    r["cpu_cores"] = r["cpu_s"] / (r["duration_us"] / 1e6)
    return r


PERCENTILES = (("p50_us", 50), ("p99_us", 99), ("p999_us", 99.9))


def merge_runs(parts):
    """One server's round from its slices: counts and times added, percentiles from the added
    histograms; where a slice came without one (report.lua leaves out the costly ones), the
    worse of the slices' own percentiles."""
    r = {k: sum(p[k] for p in parts)
         for k in ("requests", "duration_us", "connect", "read", "write", "timeout", "status", "cpu_s")}
    exact = all(p["hist"] or not p["requests"] for p in parts)
    hist = {}
    for p in parts:
        for value, count in p["hist"].items():
            hist[value] = hist.get(value, 0) + count
    for key, q in PERCENTILES:
        r[key] = percentile(hist, q) if exact else max(p[key] for p in parts)
    r["hist"] = hist if exact else {}
    r["max_us"] = max(p["max_us"] for p in parts)
    return with_rates(r)


def round_slices(args, conns):
    """How many slices a round gives each server. With one connection there is one request in
    flight: the figure is the round trip between two threads, which on a virtual machine shifts
    by a quarter every few seconds with where the host runs them (seen for every server alike,
    with each thread on one CPU throughout), so slices of a second keep the servers in step."""
    return max(2, args.duration) if conns == 1 else 2


def run_round(args, servers, kinds, ep, conns, wrk_cpus):
    """One round of a cell: every server for args.duration seconds, in slices ordered
    A B C D D C B A (and so on), so that a machine getting slower or faster during the round
    weighs on every server alike (each server's slices are centred on the same moment)."""
    slices = round_slices(args, conns)
    length = max(1, args.duration // slices)
    parts = {kind: [] for kind in kinds}
    for n in range(slices):
        for kind in (kinds if n % 2 == 0 else list(reversed(kinds))):
            parts[kind].append(run_wrk(args, servers[kind], ep, conns, length, wrk_cpus))
    return {kind: merge_runs(runs) for kind, runs in parts.items()}


def one_in_flight_cpus(layout, conns):
    """With one connection no server can use a second CPU; every server then runs on the same
    one, and wrk on one of its own, so that all of them pay the same distance between the two
    threads. None: every server keeps its CPUs."""
    if conns != 1 or not layout["server"] or not layout["wrk"]:
        return None
    # The last of each set: away from CPU 0, which takes the network device's interrupts.
    return [layout["server"][-1]], [layout["wrk"][-1]]


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except OSError:
        return 0


# --------------------------------------------------------------------------- phases

def cell_conns(args, ep):
    return args.conns if ep.key in args.wide else args.other_conns


def start_table_servers(args, layout, ep, checked, servers):
    """The servers for one endpoint, into servers (the caller stops them): the service and nginx, and
    the responders with the service's answer."""
    cpus, workers = layout["server"], layout["workers"]
    servers["service"] = start_service(args, cpus)
    servers["nginx"] = start_nginx(args, cpus, workers)
    if not checked:
        report_problems(compare_answers(ENDPOINTS, {k: s.port for k, s in servers.items()}), "service and nginx")
    if ep.key in args.floor:
        answer_path = os.path.join(args.out, f"answer-{ep.key}.http")
        with open(answer_path, "wb") as f:
            f.write(fetch_raw(SERVICE_PORT, ep))
        for kind in ("minimal", "uring"):
            if getattr(args, kind):
                servers[kind] = start_responder(kind, args, cpus, workers, answer_path)
        others = {k: s.port for k, s in servers.items() if k != "nginx"}
        if len(others) > 1:
            report_problems(compare_answers([ep], others), "service and responders, " + ep.name)


def measure_cell(args, servers, kinds, ep, conns, wrk_cpus, cell):
    for rnd in range(args.rounds):
        round_runs = run_round(args, servers, kinds, ep, conns, wrk_cpus)
        for kind in kinds:
            r = round_runs[kind]
            cell["runs"][kind].append(r)
            print(f"  {ep.name:34s} c={conns:<5d} round {rnd + 1} {kind:8s} {r['rps']:>10.0f} req/s "
                  f"p50 {r['p50_us']:>6d} p99 {r['p99_us']:>6d} p99.9 {r['p999_us']:>6d} us "
                  f"cpu/req {r['cpu_us_per_req']:5.1f} us on {r['cpu_cores']:.1f} cores"
                  + (f" socket errors {r['socket_errors']}" if r["socket_errors"] else ""), flush=True)


def table_kinds(args, ep):
    return [k for k in KINDS if k in ("service", "nginx") or (ep.key in args.floor and getattr(args, k))]


def table_plan(args):
    """Expected seconds of every table cell, in the order phase_table runs them."""
    plan = []
    for key in args.endpoints:
        ep = ENDPOINTS[ENDPOINT_KEYS[key]]
        for conns in cell_conns(args, ep):
            runs = len(table_kinds(args, ep)) * round_slices(args, conns)
            plan.append(args.rounds * (len(table_kinds(args, ep)) * args.duration + 0.2 * runs))
    return plan


def redis_plan(args):
    # Each measurement starts its own service (and the first a warm-up second).
    return [args.duration + 2.5] * (args.rounds * 2 * len(args.other_conns))


def phase_table(args, layout, progress, cores_text):
    endpoints = [ENDPOINTS[ENDPOINT_KEYS[k]] for k in args.endpoints]
    results = []
    checked = False
    for ep in endpoints:
        servers = {}
        try:
            start_table_servers(args, layout, ep, checked, servers)
            checked = True
            kinds = [k for k in KINDS if k in servers]
            samplers = {kind: RssSampler(s) for kind, s in servers.items()}
            for kind in kinds:  # warm-up, not measured
                run_wrk(args, servers[kind], ep, 64, 1, layout["wrk"])
            mine = []
            for conns in cell_conns(args, ep):
                cell = {"endpoint": ep.name, "key": ep.key, "conns": conns, "kinds": kinds,
                        "wrk_threads": wrk_threads(args, conns, layout["wrk"]), "runs": {k: [] for k in kinds}}
                progress.begin(f"{ep.name}, {conns:,} connections, {cores_text}")
                pinned = one_in_flight_cpus(layout, conns)
                if pinned:
                    for s in servers.values():
                        s.pin(pinned[0])
                try:
                    measure_cell(args, servers, kinds, ep, conns, pinned[1] if pinned else layout["wrk"], cell)
                finally:
                    if pinned:
                        for s in servers.values():
                            s.pin(layout["server"])
                    progress.end()
                mine.append(cell)
            time.sleep(0.3)
            for kind, sampler in samplers.items():
                peak = sampler.stop()
                for cell in mine:
                    cell.setdefault("peak_rss_kb", {})[kind] = peak
            # Every request left a line (the service's and nginx's access logs).
            for kind in ("service", "nginx"):
                sent = sum(r["requests"] for cell in mine for r in cell["runs"][kind])
                lines = count_lines(access_log_path(servers[kind]))
                for cell in mine:
                    cell.setdefault("log_lines", {})[kind] = lines
                    cell.setdefault("requests_total", {})[kind] = sent
            results.extend(mine)
        finally:
            for s in servers.values():
                s.stop()
            for s in servers.values():
                path = access_log_path(s)
                if path:
                    try:
                        os.remove(path)
                    except OSError:
                        pass
    return results


def summarise_cell(cell):
    out = {"endpoint": cell["endpoint"], "key": cell["key"], "conns": cell["conns"], "kinds": cell["kinds"],
           "wrk_threads": cell["wrk_threads"]}
    for kind in cell["kinds"]:
        runs = cell["runs"][kind]
        out[kind] = {
            "rps": statistics.median(r["rps"] for r in runs),
            "rps_rounds": [r["rps"] for r in runs],
            "p50_us": statistics.median(r["p50_us"] for r in runs),
            "p99_us": statistics.median(r["p99_us"] for r in runs),
            "p999_us": statistics.median(r["p999_us"] for r in runs),
            "worst_p99_us": max(r["p99_us"] for r in runs),
            "cpu_us_per_req": statistics.median(r["cpu_us_per_req"] for r in runs),
            "cpu_cores": statistics.median(r["cpu_cores"] for r in runs),
            "peak_rss_kb": cell.get("peak_rss_kb", {}).get(kind, 0),
            "errors": sum(r["socket_errors"] for r in runs),
            "non2xx": sum(r["status"] for r in runs),
            "log_lines": cell.get("log_lines", {}).get(kind, 0),
            "requests": cell.get("requests_total", {}).get(kind, 0),
        }
    # Service against nginx round by round: the two shared each round's time span.
    out["ratios"] = [s["rps"] / n["rps"] if n["rps"] else 0
                     for s, n in zip(cell["runs"]["service"], cell["runs"]["nginx"])]
    out["worst"] = min(out["ratios"])
    out["ratio"] = statistics.median(out["ratios"])
    if "minimal" in out and out["minimal"]["cpu_us_per_req"]:
        out["over_minimal"] = out["service"]["cpu_us_per_req"] / out["minimal"]["cpu_us_per_req"]
    if "minimal" in out and "uring" in out and out["minimal"]["cpu_us_per_req"]:
        out["uring_gain"] = 1 - out["uring"]["cpu_us_per_req"] / out["minimal"]["cpu_us_per_req"]
    return out


def fmt_us(us):
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.0f} µs"


def fmt_mb(kb):
    return f"{kb / 1024:.1f} MB"


def fmt_rps(r, kind):
    return f"{r[kind]['rps']:,.0f}" if kind in r else "–"


def fmt_cpu(r, kind):
    return f"{r[kind]['cpu_us_per_req']:.1f}" if kind in r else "–"


def throughput_markdown(rows):
    lines = ["| Route | Conns | Service req/s | nginx req/s | Service ÷ nginx, per round | Worst round "
             "| Minimal (epoll) req/s | Minimal (io_uring) req/s |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        rounds = " · ".join(f"{x:.2f}" for x in r["ratios"])
        lines.append(f"| {r['endpoint']} | {r['conns']:,} | {fmt_rps(r, 'service')} | {fmt_rps(r, 'nginx')} | "
                     f"{rounds} | **{r['worst']:.2f}** | {fmt_rps(r, 'minimal')} | {fmt_rps(r, 'uring')} |")
    return "\n".join(lines)


def cost_markdown(rows):
    lines = ["| Route | Conns | CPU µs/req: service / nginx / epoll / io_uring | Service ÷ epoll CPU "
             "| Cores busy: service / nginx / epoll / io_uring "
             "| p99 service / nginx | p99.9 service / nginx | p50 service / nginx |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        s, n = r["service"], r["nginx"]
        cpu = " / ".join(fmt_cpu(r, k) for k in KINDS)
        over = f"{r['over_minimal']:.2f}" if "over_minimal" in r else "–"
        # Below the server CPUs' count when other work took them: a noisy cell.
        cores = " / ".join(f"{r[k]['cpu_cores']:.1f}" if k in r else "–" for k in KINDS)
        lines.append(f"| {r['endpoint']} | {r['conns']:,} | {cpu} | {over} | {cores} | "
                     f"{fmt_us(s['p99_us'])} / {fmt_us(n['p99_us'])} | {fmt_us(s['p999_us'])} / {fmt_us(n['p999_us'])} | "
                     f"{fmt_us(s['p50_us'])} / {fmt_us(n['p50_us'])} |")
    return "\n".join(lines)


EXPECTS_ERROR_STATUS = {"missing", "notallowed"}


def table_notes(rows):
    notes = []
    for r in rows:
        for kind in r["kinds"]:
            e = r[kind]
            if e["errors"]:
                notes.append(f"{LABELS[kind]} had {e['errors']} socket errors at {r['endpoint']} c={r['conns']}")
            if e["non2xx"] and r["key"] not in EXPECTS_ERROR_STATUS:
                notes.append(f"{LABELS[kind]} gave {e['non2xx']} answers other than 2xx/3xx at {r['endpoint']} "
                             f"c={r['conns']}")
    lost = sorted({r["endpoint"] for r in rows if r["service"]["log_lines"] < r["service"]["requests"]})
    if lost:
        notes.append("the service's access log holds fewer lines than requests answered: " + "; ".join(lost))
    seen = set()
    for r in rows:
        if r["endpoint"] in seen:
            continue
        seen.add(r["endpoint"])
        notes.append(f"peak RSS at {r['endpoint']}: " + ", ".join(
            f"{LABELS[k]} {fmt_mb(r[k]['peak_rss_kb'])}" for k in r["kinds"]))
    for r in rows:
        if "uring_gain" in r and r["conns"] == 512:
            notes.append(f"minimal responder at {r['endpoint']}, 512 connections: io_uring needs "
                         f"{abs(r['uring_gain']) * 100:.0f} % {'less' if r['uring_gain'] >= 0 else 'more'} "
                         f"CPU per request than epoll")
    return [f"- {n}" for n in notes]


def open_idle_connections(port, count, path="/v1/ansprechpartner/1"):
    """count keep-alive connections, each left idle after one answered request.

    One at a time, so the figure is what an idle connection costs, not the spare
    buffers a server keeps after a burst of requests arriving at once."""
    socks = []
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("a connection closed before its answer")
            data += chunk
        socks.append(s)
    return socks


def phase_idle(args, layout):
    """Wake-ups (context switches of all threads) and CPU of a server nobody talks to."""
    result = {}
    for kind in ("service", "nginx"):
        s = start(kind, args, layout["server"], layout["workers"])
        try:
            time.sleep(args.idle_settle)
            switches, cpu, t0 = s.context_switches(), s.cpu_seconds(), time.time()
            time.sleep(args.idle_seconds)
            seconds = time.time() - t0
            entry = {"seconds": seconds, "wakeups_per_s": (s.context_switches() - switches) / seconds,
                     "cpu_percent": (s.cpu_seconds() - cpu) * 100 / seconds, "rss_kb": s.rss_kb(),
                     "threads": s.threads()}
        finally:
            s.stop()
        result[kind] = entry
        print(f"  {kind:8s} idle over {seconds:.0f} s: {entry['wakeups_per_s']:.1f} wake-ups/s, "
              f"{entry['cpu_percent']:.2f} % of a core, RSS {fmt_mb(entry['rss_kb'])}, {entry['threads']} threads",
              flush=True)
    return result


def phase_memory(args, layout):
    result = {}
    ep = ENDPOINTS[0]
    for kind in ("service", "nginx"):
        s = start(kind, args, layout["server"], layout["workers"])
        try:
            time.sleep(1.0)
            idle = s.rss_kb()
            socks = open_idle_connections(s.port, args.idle_conns)
            time.sleep(1.0)
            with_conns = s.rss_kb()
            for sock in socks:
                sock.close()
            del socks
            time.sleep(1.0)
            entry = {"idle_rss_kb": idle, "rss_with_idle_conns_kb": with_conns,
                     "per_conn_bytes": (with_conns - idle) * 1024 / args.idle_conns}
            if kind == "service":
                # RSS over a long run at 512 connections, after a 5 s warm-up.
                sampler = RssSampler(s, interval=1.0)
                run_wrk(args, s, ep, 512, args.soak, layout["wrk"])
                sampler.stop()
                samples = [kb for t, kb in sampler.samples[5:]] or [s.rss_kb()]
                entry.update({"soak_seconds": args.soak, "soak_rss_first_kb": samples[0],
                              "soak_rss_min_kb": min(samples), "soak_rss_max_kb": max(samples),
                              "soak_growth": (max(samples) - min(samples)) / min(samples)})
            result[kind] = entry
            print(f"  {kind:8s} idle RSS {fmt_mb(idle)}, with {args.idle_conns} idle connections "
                  f"{fmt_mb(with_conns)} ({entry['per_conn_bytes']:.0f} bytes each)"
                  + (f"; {args.soak} s at 512 connections: RSS {fmt_mb(entry['soak_rss_min_kb'])} to "
                     f"{fmt_mb(entry['soak_rss_max_kb'])} ({entry['soak_growth'] * 100:.1f} %)"
                     if kind == "service" else ""), flush=True)
        finally:
            s.stop()
    return result


def phase_scaling(args, layout):
    ep = ENDPOINTS[0]
    steps = [n for n in (1, 2, 4, 8) if n <= len(layout["server"] or [])]
    result = []
    for n in steps:
        cpus = layout["server"][:n]
        s = start_service(args, cpus)
        try:
            run_wrk(args, s, ep, 512, 1, layout["wrk"])
            runs = [run_wrk(args, s, ep, 512, args.duration, layout["wrk"])["rps"] for _ in range(args.rounds)]
            rps = statistics.median(runs)
        finally:
            s.stop()
        entry = {"cores": n, "rps": rps}
        if result:
            entry["gain"] = rps / result[-1]["rps"]
        result.append(entry)
        print(f"  service on {n} core(s): {rps:,.0f} req/s" + (f" ({entry['gain']:.2f}x)" if "gain" in entry else ""),
              flush=True)
    return result


REDIS_PORT = 6399


def start_redis(args, cpus):
    """A redis-server without persistence on loopback, for the shared answer store."""
    argv = [args.redis, "--port", str(REDIS_PORT), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
            "--protected-mode", "no", "--dir", args.out]
    proc = subprocess.Popen(taskset(cpus, argv), stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(args.out, "redis.log"), "wb"))
    wait_for_port(REDIS_PORT, proc)
    return Server("redis", proc, REDIS_PORT, args.out)


def redis_flush():
    """Empties Redis between runs, so that fresh keys never fill its memory."""
    with socket.create_connection(("127.0.0.1", REDIS_PORT), timeout=30) as c:
        c.sendall(b"FLUSHALL\r\n")
        c.recv(64)


def redis_cell_env(args, store, url):
    """The service's settings for one measurement: Redis, or an in-process store large enough
    for the warm-up and the whole measurement (a full store answers most requests with a cheap
    503, which would flatter the in-process figure)."""
    if store == "redis":
        return {"IDEMPOTENCY_REDIS_URL": url}
    return {"IDEMPOTENCY_STORE_MB": str(args.store_mb)}


def ok_rates(r, redis_used):
    """A measurement's figures over its 2xx answers only; the others are counted apart."""
    ok = r["requests"] - r["status"]
    seconds = r["duration_us"] / 1e6
    r["ok"] = ok
    r["ok_rps"] = ok / seconds if seconds else 0
    r["cpu_us_per_ok"] = r["cpu_s"] * 1e6 / ok if ok else 0
    r["redis_cpu_us_per_ok"] = redis_used * 1e6 / ok if ok else 0
    return r


def phase_redis(args, layout, progress, cores_text):
    """POST with a fresh key per request: the answer store in the process, then in Redis on loopback.
    Redis gets one CPU of its own, taken from wrk's; the service keeps the server CPUs.
    Fair to both: every measurement starts a service of its own (so the in-process store starts
    empty, sized by --store-mb for all it will hold) after Redis was emptied; only 2xx answers count
    as throughput, and CPU is per 2xx answer; the others are reported beside."""
    ep = ENDPOINTS[ENDPOINT_KEYS["post"]]
    wrk_cpus = layout["wrk"]
    redis_cpus = None
    if wrk_cpus and len(wrk_cpus) > 1:
        redis_cpus, wrk_cpus = wrk_cpus[:1], wrk_cpus[1:]
    redis = start_redis(args, redis_cpus)
    url = f"redis://127.0.0.1:{REDIS_PORT}/0"
    cells = {(store, conns): [] for store in ("in-process", "redis") for conns in args.other_conns}
    try:
        for rnd in range(args.rounds):
            for conns in args.other_conns:
                for store in ("in-process", "redis"):
                    progress.begin(f"POST with fresh keys, store {store}, {conns} connections, round {rnd + 1}, "
                                   f"{cores_text}")
                    redis_flush()
                    s = start_service(args, layout["server"], redis_cell_env(args, store, url))
                    try:
                        # Warm-up, not measured: GETs, which wait for nothing. A warm-up POST run would
                        # end with requests still waiting for Redis, and the connections wrk drops
                        # under them leave the loops spinning through the measurement.
                        run_wrk(args, s, ENDPOINTS[ENDPOINT_KEYS["get1"]], conns, 1, wrk_cpus)
                        redis_before = redis.cpu_seconds()
                        r = run_wrk(args, s, ep, conns, args.duration, wrk_cpus)
                        r = ok_rates(r, redis.cpu_seconds() - redis_before)
                    finally:
                        s.stop()
                    cells[(store, conns)].append(r)
                    progress.end()
                    print(f"  POST new {store:10s} c={conns:<4d} round {rnd + 1} {r['ok_rps']:>10.0f} 2xx/s "
                          f"p99 {r['p99_us']:>6d} us cpu per 2xx: service {r['cpu_us_per_ok']:5.1f} us "
                          f"redis {r['redis_cpu_us_per_ok']:5.1f} us"
                          + (f" non-2xx {r['status']}" if r["status"] else "")
                          + (f" socket errors {r['socket_errors']}" if r["socket_errors"] else ""), flush=True)
                    if store == "in-process" and r["status"]:
                        print(f"  the in-process store refused {r['status']} answers: raise --store-mb "
                              f"({args.store_mb})", flush=True)
    finally:
        redis.stop()
    rows = []
    for (store, conns), runs in cells.items():
        rows.append({"store": store, "conns": conns,
                     "rps": statistics.median(r["ok_rps"] for r in runs),
                     "rps_rounds": [r["ok_rps"] for r in runs],
                     "p99_us": statistics.median(r["p99_us"] for r in runs),
                     "cpu_us_per_req": statistics.median(r["cpu_us_per_ok"] for r in runs),
                     "redis_cpu_us_per_req": statistics.median(r["redis_cpu_us_per_ok"] for r in runs),
                     "non2xx": sum(r["status"] for r in runs),
                     "errors": sum(r["socket_errors"] for r in runs)})
    for conns in args.other_conns:
        base = next(r for r in rows if r["store"] == "in-process" and r["conns"] == conns)
        for r in rows:
            if r["conns"] == conns:
                r["ratio"] = r["rps"] / base["rps"] if base["rps"] else 0
                # Round by round: the two stores ran side by side in each.
                r["ratios"] = [a / b if b else 0 for a, b in zip(r["rps_rounds"], base["rps_rounds"])]
    return rows


def redis_markdown(rows):
    out = ["", "POST /v1/ansprechpartner/new, fresh key per request: answer store in the process vs in Redis on loopback "
           "(a service started afresh for each measurement, its in-process store large enough for all of it; "
           "2xx answers only, CPU per 2xx answer)", "",
           "| store | conns | 2xx/s | ratio | ratio per round | p99 | service CPU/req | redis CPU/req | non-2xx | socket errors |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        rounds = " · ".join(f"{x:.2f}" for x in r["ratios"])
        out.append(f"| {r['store']} | {r['conns']} | {r['rps']:,.0f} | {r['ratio']:.2f} | {rounds} | "
                   f"{fmt_us(r['p99_us'])} | {r['cpu_us_per_req']:.1f} µs | {r['redis_cpu_us_per_req']:.1f} µs | "
                   f"{r['non2xx']} | {r['errors']} |")
    return "\n".join(out)


def cpu_busy(cpus, seconds=1.0):
    """Share of non-idle time per CPU over a short look: other work on a shared machine."""
    def sample():
        times = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    v = [int(x) for x in fields[:8]]
                    times[int(name[3:])] = (sum(v), v[3] + v[4])  # total, idle + iowait
        return times
    a = sample()
    time.sleep(seconds)
    b = sample()
    busy = {}
    for c in cpus:
        total = b[c][0] - a[c][0]
        busy[c] = 1 - (b[c][1] - a[c][1]) / total if total > 0 else 0
    return busy


def cpu_layout(args):
    available = sorted(os.sched_getaffinity(0))
    # How busy other work keeps each CPU just before the run: where to pin, and the noise to expect.
    busy = cpu_busy(available)
    if args.server_cpus:
        server = parse_cpus(args.server_cpus)
        wrk = [c for c in available if c not in server]
    elif len(available) >= 4:
        budget = args.cores or min(4, len(available) // 2)
        # The servers get the CPUs that other work leaves most idle.
        server = sorted(sorted(available, key=lambda c: (round(busy[c], 1), c))[:budget])
        wrk = [c for c in available if c not in server]
    else:
        server, wrk = None, None  # too few cores to pin apart
    workers = len(server) if server else len(available)
    return {"server": server, "wrk": wrk, "workers": workers, "cpus": len(available),
            "busy_before": sum(busy.values()) / len(available)}


def layout_text(layout, args):
    if not layout["server"]:
        where = f"servers and wrk unpinned on {layout['cpus']} CPUs"
    else:
        where = (f"servers on CPUs {cpu_list(layout['server'])} ({len(layout['server'])}), "
                 f"wrk on CPUs {cpu_list(layout['wrk'])} ({len(layout['wrk'])})")
    return (f"{where}; the machine {layout['busy_before'] * 100:.0f} % busy before the run; "
            f"{layout['workers']} workers each (nginx worker_processes, the responders' threads; "
            f"the service's start size follows its CPUs); {args.rounds} rounds per cell, each giving every server "
            f"{args.duration} s in two halves ordered {', '.join(LABELS[k] for k in KINDS)}, then back; "
            f"at 1 connection in {round_slices(args, 1)} slices so ordered, with every server on one CPU of "
            f"its set and wrk on one of its own")


def raise_open_files(want):
    """10,000 connections need more descriptors than the usual soft limit; servers and wrk inherit it."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= want:
        return soft
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    except (ValueError, OSError):
        return soft
    return target


def cores_text(cores):
    return f"{cores} server cores" if cores else "servers unpinned"


def targets_markdown(rows, redis_rows):
    """The load targets the service is held to, each with the cell that decides it."""
    out = []

    def line(what, ok, figure):
        out.append(f"- {'met' if ok else '**missed**'}: {what}: {figure}")

    def worst(cells, value):
        return min(cells, key=value) if cells else None

    def extreme(cells, value):
        return max(cells, key=value) if cells else None

    def where(r):
        return f"{r['endpoint']} c={r['conns']:,}"

    wide = [r for r in rows if r["key"] in ("get1", "all")]
    if wide:
        r = worst(wide, lambda r: r["worst"])
        line("GET /1 and /all, worst round ≥ 1.1 × nginx", r["worst"] >= 1.1, f"{r['worst']:.2f} ({where(r)})")
    other = [r for r in rows if r["key"] not in ("get1", "all") and r["conns"] in (64, 512)]
    if other:
        r = worst(other, lambda r: r["worst"])
        line("404, 405, monitor JSON, POST at 64 and 512, worst round ≥ 1.0 × nginx", r["worst"] >= 1.0,
             f"{r['worst']:.2f} ({where(r)})")
    if rows:
        def ratio(r, key):
            return r["service"][key] / r["nginx"][key] if r["nginx"][key] else float("inf")
        r = extreme(rows, lambda r: ratio(r, "cpu_us_per_req"))
        line("CPU per request ≤ nginx's in every cell", ratio(r, "cpu_us_per_req") <= 1.0,
             f"at most {ratio(r, 'cpu_us_per_req'):.2f} × ({where(r)})")
        r = extreme(rows, lambda r: ratio(r, "p99_us"))
        line("p99 ≤ nginx's in every cell", ratio(r, "p99_us") <= 1.0, f"at most {ratio(r, 'p99_us'):.2f} × ({where(r)})")
        r = extreme(rows, lambda r: ratio(r, "p999_us"))
        line("p99.9 ≤ 1.5 × nginx's", ratio(r, "p999_us") <= 1.5, f"at most {ratio(r, 'p999_us'):.2f} × ({where(r)})")
    floor = [r for r in rows if "over_minimal" in r]
    if floor:
        r = extreme(floor, lambda r: r["over_minimal"])
        line("CPU per request ≤ 1.3 × the minimal (epoll) responder's", r["over_minimal"] <= 1.3,
             f"at most {r['over_minimal']:.2f} × ({where(r)})")
        def p99_over(r):
            return r["service"]["p99_us"] / r["minimal"]["p99_us"] if r["minimal"]["p99_us"] else float("inf")
        r = extreme(floor, p99_over)
        out.append(f"- p99 against the minimal (epoll) responder's: at most {p99_over(r):.2f} × ({where(r)})")
    refused = sum(r["service"]["non2xx"] for r in rows if r["key"] == "post")
    if refused:
        out.append(f"- the POST cells got {refused:,} answers other than 2xx (a full answer store answers 503): "
                   f"their req/s count those too")
    refused = sum(r["non2xx"] for r in (redis_rows or []))
    if refused:
        out.append(f"- the Redis comparison got {refused:,} answers other than 2xx, not counted in its 2xx/s")
    shared = [r for r in (redis_rows or []) if r["store"] == "redis" and r["conns"] in (64, 512)]
    if shared:
        r = worst(shared, lambda r: r["ratio"])
        line("POST with fresh keys, Redis ≥ 0.7 × the in-process store at 64 and 512", r["ratio"] >= 0.7,
             f"{r['ratio']:.2f} (c={r['conns']})")
    return out


def core_section_markdown(entry, args):
    md = [f"**{cores_text(entry['cores'])}**: {layout_text(entry['layout'], args)}."]
    rows = entry.get("table")
    if rows:
        md += ["", throughput_markdown(rows), "", cost_markdown(rows), ""] + table_notes(rows)
    if entry.get("redis"):
        md += [redis_markdown(entry["redis"])]
    targets = targets_markdown(rows or [], entry.get("redis"))
    if targets:
        md += ["", f"Targets at {cores_text(entry['cores'])}:", ""] + targets
    if entry.get("picture_links"):
        md += [""] + [" ".join(f"![{alt}]({link})" for alt, link in entry["picture_links"])]
    return md


def report_markdown(report, args):
    md = [f"Run of {report['time']} on {report['machine']}."]
    for entry in report["cores"]:
        md += [""] + core_section_markdown(entry, args)
    if "idle" in report:
        md.append("")
        for kind, e in report["idle"].items():
            md.append(f"- idle {kind} over {e['seconds']:.0f} s: {e['wakeups_per_s']:.1f} wake-ups per second "
                      f"(context switches of all threads), {e['cpu_percent']:.2f} % of a core, "
                      f"RSS {fmt_mb(e['rss_kb'])}, {e['threads']} threads")
        e = report["idle"]["service"]
        md.append(f"- {'met' if e['wakeups_per_s'] < 10 and e['rss_kb'] <= 16 * 1024 else '**missed**'}: "
                  f"idle service under 10 wake-ups per second and at most 16 MB RSS")
    if "memory" in report:
        m = report["memory"]
        for kind in ("service", "nginx"):
            e = m[kind]
            md.append(f"- {kind}: idle RSS {fmt_mb(e['idle_rss_kb'])}; {args.idle_conns:,} idle keep-alive "
                      f"connections cost {e['per_conn_bytes']:,.0f} bytes each")
        e = m["service"]
        md.append(f"- {'met' if e['per_conn_bytes'] <= 128 else '**missed**'}: an idle kept-alive connection "
                  f"costs the service at most 128 bytes of RSS")
        md.append(f"- service over {e['soak_seconds']} s at 512 connections: RSS {fmt_mb(e['soak_rss_min_kb'])} "
                  f"to {fmt_mb(e['soak_rss_max_kb'])} ({e['soak_growth'] * 100:.1f} %)")
    if report.get("scaling"):
        md.append("- service GET /v1/ansprechpartner/1 at 512 connections by server cores: " + ", ".join(
            f"{e['cores']}: {e['rps']:,.0f} req/s" + (f" ({e['gain']:.2f}x)" if "gain" in e else "")
            for e in report["scaling"]))
    return "\n".join(md)


def write_readme(path, text):
    """Replaces the generated block of the README; False when its markers are missing."""
    with open(path) as f:
        readme = f.read()
    begin, end = readme.find(README_BEGIN), readme.find(README_END)
    if begin < 0 or end < begin:
        return False
    readme = readme[:begin + len(README_BEGIN)] + "\n" + text + "\n" + readme[end:]
    with open(path, "w") as f:
        f.write(readme)
    return True


def parse_list(text):
    return [int(x) for x in text.split(",")]


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--service", help="the release service binary (needed but with --responders)")
    p.add_argument("--responders", action="store_true",
                   help="only the comparison of how connections are spread over one loop per CPU "
                        "(bench/spread_bench.py): the loop responder's three ways beside the epoll responder")
    p.add_argument("--loop", default=None, help="the loop responder (--responders)")
    p.add_argument("--cores-list", type=parse_list, default=None,
                   help="server core counts, each measured in turn, wrk on the other CPUs (2,4,7; quick 2); "
                        "counts that leave wrk fewer than 2 CPUs are left out")
    p.add_argument("--churn-conns", type=parse_list, default=[64, 512],
                   help="connections of the --responders cells where every request opens a new one (64,512)")
    p.add_argument("--deadline", type=float, default=30,
                   help="minutes after which the --responders comparison begins no further cell (30)")
    p.add_argument("--out", required=True, help="directory for logs and results")
    p.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    p.add_argument("--wrk", default=shutil.which("wrk") or "/usr/bin/wrk")
    p.add_argument("--minimal", default=None, help="the epoll minimal responder (none: not measured)")
    p.add_argument("--uring", default=None, help="the io_uring minimal responder (none: not measured)")
    p.add_argument("--redis", default=shutil.which("redis-server") or "/usr/bin/redis-server")
    p.add_argument("--store-mb", type=int, default=4096,
                   help="IDEMPOTENCY_STORE_MB of the redis phase's in-process measurements: room for every "
                        "answer of one (4096)")
    p.add_argument("--quick", action="store_true",
                   help="fewer cells (16, 512, 10,000 connections for GET /1 and /all, 512 for the rest), "
                        "2 rounds of 2 s, a short soak: a smoke run of a few minutes")
    p.add_argument("--rounds", type=int, default=None, help="rounds per cell (3, quick 2)")
    p.add_argument("--duration", type=int, default=None,
                   help="seconds per server and round, run in two halves (at 1 connection: slices of a second) (6, quick 2)")
    p.add_argument("--soak", type=int, default=None, help="seconds of the RSS run at 512 connections (60, quick 15)")
    p.add_argument("--conns", type=parse_list, default=None,
                   help="connections for the --wide routes (1,16,64,512,10000; quick 16,512,10000)")
    p.add_argument("--other-conns", type=parse_list, default=None,
                   help="connections for the other routes (64,512; quick 512)")
    p.add_argument("--wide", type=lambda t: t.split(","), default=["get1", "all"],
                   help="routes measured at every --conns count")
    p.add_argument("--floor", type=lambda t: t.split(","), default=["get1", "all"],
                   help="routes the minimal responders are measured on too")
    p.add_argument("--endpoints", type=lambda t: t.split(","), default=list(ENDPOINT_KEYS),
                   help="comma list of " + ",".join(ENDPOINT_KEYS))
    p.add_argument("--phases", type=lambda t: t.split(","), default=["table", "idle", "memory", "scaling", "redis"])
    p.add_argument("--cores", type=int, default=None, help="one server core count in place of --cores-list")
    p.add_argument("--pictures-dir", default=None,
                   help="where the pictures are copied for the README (linked from its results block)")
    p.add_argument("--server-cpus", default=None, help="explicit server CPU list, e.g. 0-3")
    p.add_argument("--wrk-threads", type=int, default=0, help="wrk threads (default: one per wrk CPU, at most 16)")
    p.add_argument("--idle-conns", type=int, default=10000)
    p.add_argument("--idle-seconds", type=float, default=10.0, help="length of the idle measurement")
    p.add_argument("--idle-settle", type=float, default=2.0, help="wait after start-up before it")
    p.add_argument("--readme", default=None, help="README whose generated results block is rewritten")
    p.add_argument("--nice", type=int, default=0, help="niceness of servers and wrk (negative: less noise from "
                   "other work on a shared machine; root only)")
    args = p.parse_args()
    global NICE
    NICE = args.nice
    args.rounds = args.rounds or (2 if args.quick or args.responders else 3)
    args.duration = args.duration or (2 if args.quick else 4 if args.responders else 6)
    args.soak = args.soak or (15 if args.quick else 60)
    args.conns = args.conns or ([16, 512, 10000] if args.quick else [1, 16, 64, 512, 10000])
    args.other_conns = args.other_conns or ([512] if args.quick else [64, 512])
    if args.cores:
        args.cores_list = [args.cores]
    args.cores_list = args.cores_list or ([2] if args.quick and not args.responders else [2, 4, 7])
    for kind in ("minimal", "uring"):
        path = getattr(args, kind)
        if path and not os.access(path, os.X_OK):
            print(f"{LABELS[kind]}: {path} not built, not measured", flush=True)
            setattr(args, kind, None)
    os.makedirs(args.out, exist_ok=True)
    busy = [port for port in PORTS.values() if not port_free(port)]
    if busy:
        sys.exit(f"ports {', '.join(map(str, busy))} must be free")
    most = max(args.conns + args.other_conns + [args.idle_conns])
    files = raise_open_files(most + 2000)
    if files < most + 100:
        sys.exit(f"open-files limit {files} is too low for {most} connections (raise the hard limit)")

    if args.responders:
        if not (args.minimal and args.loop):
            sys.exit("--responders needs --minimal and --loop")
        import spread_bench
        print("\n" + spread_bench.main(args))
        return
    if not args.service:
        sys.exit("--service is needed")

    available = len(os.sched_getaffinity(0))
    counts = [c for c in args.cores_list if c <= available - 2] if available >= 4 else [None]
    for c in args.cores_list:
        if c not in counts and counts != [None]:
            print(f"{c} server cores: too many for {available} CPUs (wrk needs 2), left out", flush=True)
    if not counts:
        sys.exit(f"no server core count of {args.cores_list} fits {available} CPUs")
    plan = []
    for _ in counts:
        plan += (table_plan(args) if "table" in args.phases else []) + (redis_plan(args) if "redis" in args.phases else [])
    progress = Progress(plan)
    print(f"{len(plan)} cells at {', '.join(cores_text(c) for c in counts)}; {progress.left_text()}", flush=True)
    report = {"time": time.strftime("%F %T"), "machine": f"{available} CPUs, Linux {os.uname().release}",
              "rounds": args.rounds, "duration": args.duration, "cores": []}
    layout = None
    for cores in counts:
        args.cores = cores
        layout = cpu_layout(args)
        print(f"== {cores_text(cores)}: {layout_text(layout, args)}", flush=True)
        entry = {"cores": cores, "layout": layout}
        if "table" in args.phases:
            entry["table"] = [summarise_cell(c) for c in phase_table(args, layout, progress, cores_text(cores))]
            drawn = pictures.draw(entry["table"], cores, args.out, LABELS, KINDS)
            entry["pictures"] = drawn
            if args.pictures_dir and drawn:
                os.makedirs(args.pictures_dir, exist_ok=True)
                links = []
                for path in drawn:
                    shutil.copy(path, args.pictures_dir)
                    link = os.path.relpath(os.path.join(args.pictures_dir, os.path.basename(path)),
                                           os.path.dirname(os.path.abspath(args.readme)) if args.readme else args.out)
                    links.append((os.path.basename(path)[:-4], link))
                entry["picture_links"] = links
        if "redis" in args.phases:
            entry["redis"] = phase_redis(args, layout, progress, cores_text(cores))
        report["cores"].append(entry)
    # Idle, memory and scaling once, at the widest core count.
    if "idle" in args.phases:
        report["idle"] = phase_idle(args, layout)
    if "memory" in args.phases:
        report["memory"] = phase_memory(args, layout)
    if "scaling" in args.phases:
        report["scaling"] = phase_scaling(args, layout)

    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(report, f, indent=2)
    text = report_markdown(report, args)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text + "\n")
    print("\n" + text)
    if args.readme:
        if write_readme(args.readme, text):
            print(f"\n{args.readme}: results block rewritten")
        else:
            print(f"\n{args.readme}: no results block ({README_BEGIN} ... {README_END}), left alone")


if __name__ == "__main__":
    main()
