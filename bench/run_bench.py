#!/usr/bin/env python3
"""Side-by-side load benchmark of the service and an nginx that gives the same answers.

Started by scripts/bench, which builds the release binary and starts the private
database first. Both servers run on the same CPUs (the "core budget"), wrk on the
others; every measured cell alternates service, nginx, service, nginx ... for the
given number of rounds and reports medians.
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

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
SERVICE_PORT = 3000
NGINX_PORT = 3001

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
    def __init__(self, name, method, path, headers=None, script="report.lua", fixed_body=True):
        self.name = name
        self.method = method
        self.path = path
        self.headers = headers or {}
        self.script = script
        self.fixed_body = fixed_body  # False: the body differs by nature (live figures)


ENDPOINTS = [
    Endpoint("GET /v1/ansprechpartner/1", "GET", "/v1/ansprechpartner/1"),
    Endpoint("GET /v1/ansprechpartner/all", "GET", "/v1/ansprechpartner/all"),
    Endpoint("GET /missing (404)", "GET", "/missing"),
    Endpoint("POST /v1/ansprechpartner/new", "POST", "/v1/ansprechpartner/new", script="post_new.lua"),
    Endpoint("GET /dbg/monitor (JSON)", "GET", "/dbg/monitor", {"Accept": "application/json"}, fixed_body=False),
]
ENDPOINT_KEYS = {"get1": 0, "all": 1, "missing": 2, "post": 3, "monitor": 4}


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


class Server:
    """One running server: the service or nginx (master and workers)."""

    def __init__(self, kind, proc, port, run_dir):
        self.kind = kind
        self.proc = proc
        self.port = port
        self.run_dir = run_dir

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def cpu_seconds(self):
        """User and system CPU time of all the server's processes."""
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])  # utime, stime
            except (OSError, IndexError, ValueError):
                pass
        return total / os.sysconf("SC_CLK_TCK")

    def rss_kb(self):
        return sum(status_kb(p, "VmRSS") for p in self.pids())

    def stop(self):
        if self.proc.poll() is None:
            # nginx: TERM is a fast shutdown of master and workers; the service has no handler.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_service(args, cpus):
    log_path = os.path.join(args.out, "service-stdout.log")
    out = open(log_path, "wb")
    env = dict(os.environ)
    env.setdefault("NO_COLOR", "1")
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


def start(kind, args, cpus, workers):
    return start_service(args, cpus) if kind == "service" else start_nginx(args, cpus, workers)


def access_log_path(server):
    if server.kind == "service":
        return os.path.join(server.run_dir, "service-stdout.log")
    return os.path.join(server.run_dir, "nginx-access.log")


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

def fetch(port, method, path, headers):
    conn = socket.create_connection(("127.0.0.1", port), timeout=5)
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in headers.items()]
    if method == "POST":
        lines.append("Content-Length: 0")
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    conn.close()
    head, _, body = data.partition(b"\r\n\r\n")
    head_lines = head.decode("latin-1").split("\r\n")
    status = int(head_lines[0].split()[1])
    fields = {}
    for line in head_lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), value.strip())
    return status, fields, body


def compare_answers(endpoints):
    """Differences between the service's and nginx's answers; empty when they agree."""
    problems = []
    for ep in endpoints:
        headers = dict(ep.headers)
        if ep.method == "POST":
            headers["X-Idempotency-Key"] = "00000000-0000-4000-8000-%012x" % (int(time.time() * 1000) % 10**12)
        answers = {}
        for kind, port in (("service", SERVICE_PORT), ("nginx", NGINX_PORT)):
            answers[kind] = fetch(port, ep.method, ep.path, headers)
        (s_status, s_fields, s_body), (n_status, n_fields, n_body) = answers["service"], answers["nginx"]
        if s_status != n_status:
            problems.append(f"{ep.name}: status {s_status} vs nginx {n_status}")
        if ep.fixed_body and s_body != n_body:
            problems.append(f"{ep.name}: body {s_body[:80]!r} vs nginx {n_body[:80]!r}")
        if not ep.fixed_body and len(s_body) and s_body[:1] != n_body[:1]:
            problems.append(f"{ep.name}: body {s_body[:80]!r} vs nginx {n_body[:80]!r}")
        if s_fields.get("content-type") != n_fields.get("content-type"):
            problems.append(f"{ep.name}: Content-Type {s_fields.get('content-type')!r} vs nginx "
                            f"{n_fields.get('content-type')!r}")
        for kind, fields in (("service", s_fields), ("nginx", n_fields)):
            missing = [k for k, v in SECURITY_HEADERS.items() if fields.get(k) != v]
            if missing:
                problems.append(f"{ep.name}: {kind} lacks security headers {', '.join(missing)}")
            if not fields.get("x-request-id"):
                problems.append(f"{ep.name}: {kind} sends no X-Request-Id")
    return problems


# --------------------------------------------------------------------------- wrk

def run_wrk(args, server, ep, conns, duration, wrk_cpus):
    cpus = len(wrk_cpus) if wrk_cpus else os.cpu_count()
    threads = max(1, min(cpus, conns, args.wrk_threads or 16))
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
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
    r["socket_errors"] = r["connect"] + r["read"] + r["write"] + r["timeout"]
    # Server CPU per answered request: less sensitive to other load on the machine than req/s.
    r["cpu_us_per_req"] = cpu_used * 1e6 / r["requests"] if r["requests"] else 0
    return r


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except OSError:
        return 0


# --------------------------------------------------------------------------- phases

def phase_table(args, layout):
    endpoints = [ENDPOINTS[ENDPOINT_KEYS[k]] for k in args.endpoints]
    results = []
    checked = False
    for ep in endpoints:
        servers = {kind: start(kind, args, layout["server"], layout["workers"]) for kind in ("service", "nginx")}
        try:
            if not checked:
                problems = compare_answers(ENDPOINTS)
                checked = True
                for p in problems:
                    print(f"  answer mismatch: {p}", flush=True)
                if not problems:
                    print("  answers agree: status, body, Content-Type, security headers, X-Request-Id", flush=True)
            samplers = {kind: RssSampler(s) for kind, s in servers.items()}
            for kind, s in servers.items():  # warm-up, not measured
                run_wrk(args, s, ep, 64, 1, layout["wrk"])
            for conns in args.conns:
                cell = {"endpoint": ep.name, "conns": conns, "service": [], "nginx": []}
                for rnd in range(args.rounds):
                    for kind in ("service", "nginx"):
                        r = run_wrk(args, servers[kind], ep, conns, args.duration, layout["wrk"])
                        cell[kind].append(r)
                        print(f"  {ep.name:32s} c={conns:<4d} round {rnd + 1} {kind:8s} {r['rps']:>10.0f} req/s "
                              f"p50 {r['p50_us']:>6d} us p99 {r['p99_us']:>6d} us cpu/req {r['cpu_us_per_req']:5.1f} us"
                              + (f" socket errors {r['socket_errors']}" if r["socket_errors"] else ""), flush=True)
                results.append(cell)
            time.sleep(0.3)
            for kind, sampler in samplers.items():
                peak = sampler.stop()
                for cell in results:
                    if cell["endpoint"] == ep.name:
                        cell[kind + "_peak_rss_kb"] = peak
            # Every request left a line (the 10 % margin covers lines of requests still in flight).
            for kind, s in servers.items():
                sent = sum(r["requests"] for cell in results if cell["endpoint"] == ep.name for r in cell[kind])
                lines = count_lines(access_log_path(s))
                for cell in results:
                    if cell["endpoint"] == ep.name:
                        cell[kind + "_log_lines"] = lines
                        cell[kind + "_requests_total"] = sent
        finally:
            for s in servers.values():
                s.stop()
            for s in servers.values():
                try:
                    os.remove(access_log_path(s))
                except OSError:
                    pass
    return results


def summarise_cell(cell):
    out = {"endpoint": cell["endpoint"], "conns": cell["conns"]}
    for kind in ("service", "nginx"):
        runs = cell[kind]
        out[kind] = {
            "rps": statistics.median(r["rps"] for r in runs),
            "p50_us": statistics.median(r["p50_us"] for r in runs),
            "p99_us": statistics.median(r["p99_us"] for r in runs),
            "cpu_us_per_req": statistics.median(r["cpu_us_per_req"] for r in runs),
            "peak_rss_kb": cell.get(kind + "_peak_rss_kb", 0),
            "errors": sum(r["socket_errors"] for r in runs),
            "non2xx": sum(r["status"] for r in runs),
            "log_lines": cell.get(kind + "_log_lines", 0),
            "requests": cell.get(kind + "_requests_total", 0),
        }
    out["ratio"] = out["service"]["rps"] / out["nginx"]["rps"] if out["nginx"]["rps"] else 0
    return out


def fmt_us(us):
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.0f} µs"


def fmt_mb(kb):
    return f"{kb / 1024:.1f} MB"


def table_markdown(rows):
    lines = ["| Endpoint | Conns | Service req/s | nginx req/s | Ratio | Service p50 / p99 | nginx p50 / p99 "
             "| Service CPU/req | nginx CPU/req | Service peak RSS | nginx peak RSS |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        s, n = r["service"], r["nginx"]
        lines.append(f"| {r['endpoint']} | {r['conns']} | {s['rps']:,.0f} | {n['rps']:,.0f} | {r['ratio']:.2f} | "
                     f"{fmt_us(s['p50_us'])} / {fmt_us(s['p99_us'])} | {fmt_us(n['p50_us'])} / {fmt_us(n['p99_us'])} | "
                     f"{s['cpu_us_per_req']:.1f} µs | {n['cpu_us_per_req']:.1f} µs | "
                     f"{fmt_mb(s['peak_rss_kb'])} | {fmt_mb(n['peak_rss_kb'])} |")
    return "\n".join(lines)


def open_idle_connections(port, count, path="/v1/ansprechpartner/1"):
    """count keep-alive connections, each after one answered request, left idle."""
    socks = []
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        socks.append(s)
    for s in socks:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("a connection closed before its answer")
            data += chunk
    return socks


def phase_memory(args, layout):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.idle_conns + 1000
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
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
    steps = [n for n in (1, 2, 4, 8) if n <= len(layout["server"])]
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
    if args.server_cpus:
        server = parse_cpus(args.server_cpus)
        wrk = [c for c in available if c not in server]
    elif len(available) >= 4:
        budget = args.cores or min(4, len(available) // 2)
        # The servers get the CPUs that other work leaves most idle.
        busy = cpu_busy(available)
        server = sorted(sorted(available, key=lambda c: (round(busy[c], 1), c))[:budget])
        wrk = [c for c in available if c not in server]
    else:
        server, wrk = None, None  # too few cores to pin apart
    workers = len(server) if server else len(available)
    return {"server": server, "wrk": wrk, "workers": workers}


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--service", required=True, help="the release service binary")
    p.add_argument("--out", required=True, help="directory for logs and results")
    p.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    p.add_argument("--wrk", default=shutil.which("wrk") or "/usr/bin/wrk")
    p.add_argument("--quick", action="store_true", help="2 s runs, short soak: a smoke run of a few minutes")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--duration", type=int, default=None, help="seconds per wrk run (5, quick 2)")
    p.add_argument("--soak", type=int, default=None, help="seconds of the RSS run at 512 connections (60, quick 15)")
    p.add_argument("--conns", type=lambda t: [int(x) for x in t.split(",")], default=[64, 512])
    p.add_argument("--endpoints", type=lambda t: t.split(","), default=list(ENDPOINT_KEYS),
                   help="comma list of " + ",".join(ENDPOINT_KEYS))
    p.add_argument("--phases", type=lambda t: t.split(","), default=["table", "memory", "scaling"])
    p.add_argument("--cores", type=int, default=None, help="server core budget (default min(4, cores/2))")
    p.add_argument("--server-cpus", default=None, help="explicit server CPU list, e.g. 0-3")
    p.add_argument("--wrk-threads", type=int, default=0, help="wrk threads (default: one per wrk CPU, at most 16)")
    p.add_argument("--idle-conns", type=int, default=10000)
    p.add_argument("--nice", type=int, default=0, help="niceness of servers and wrk (negative: less noise from "
                   "other work on a shared machine; root only)")
    args = p.parse_args()
    global NICE
    NICE = args.nice
    args.duration = args.duration or (2 if args.quick else 5)
    args.soak = args.soak or (15 if args.quick else 60)
    os.makedirs(args.out, exist_ok=True)
    if not port_free(SERVICE_PORT) or not port_free(NGINX_PORT):
        sys.exit(f"ports {SERVICE_PORT} and {NGINX_PORT} must be free")

    layout = cpu_layout(args)
    print(f"server CPUs {cpu_list(layout['server']) if layout['server'] else 'unpinned'} (the least busy), "
          f"wrk CPUs {cpu_list(layout['wrk']) if layout['wrk'] else 'unpinned'}, nginx workers {layout['workers']}, "
          f"{args.rounds} rounds of {args.duration} s", flush=True)
    report = {"layout": layout, "rounds": args.rounds, "duration": args.duration, "time": time.strftime("%F %T")}
    if "table" in args.phases:
        rows = [summarise_cell(c) for c in phase_table(args, layout)]
        report["table"] = rows
    if "memory" in args.phases:
        report["memory"] = phase_memory(args, layout)
    if "scaling" in args.phases:
        report["scaling"] = phase_scaling(args, layout)

    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(report, f, indent=2)
    md = []
    if "table" in report:
        md.append(table_markdown(report["table"]))
        lost = [f"{r['endpoint']} c={r['conns']}" for r in report["table"]
                if r["service"]["log_lines"] < r["service"]["requests"]]
        if lost:
            md.append("\nService access log holds fewer lines than requests answered: " + "; ".join(sorted(set(lost))))
    if "memory" in report:
        m = report["memory"]
        md.append("")
        for kind in ("service", "nginx"):
            e = m[kind]
            md.append(f"- {kind}: idle RSS {fmt_mb(e['idle_rss_kb'])}; {args.idle_conns} idle keep-alive connections "
                      f"cost {e['per_conn_bytes']:.0f} bytes each")
        e = m["service"]
        md.append(f"- service over {e['soak_seconds']} s at 512 connections: RSS {fmt_mb(e['soak_rss_min_kb'])} "
                  f"to {fmt_mb(e['soak_rss_max_kb'])} ({e['soak_growth'] * 100:.1f} %)")
    if "scaling" in report:
        md.append("- service GET /v1/ansprechpartner/1 at 512 connections by server cores: " + ", ".join(
            f"{e['cores']}: {e['rps']:,.0f} req/s" + (f" ({e['gain']:.2f}x)" if "gain" in e else "")
            for e in report["scaling"]))
    text = "\n".join(md)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text + "\n")
    print("\n" + text)


if __name__ == "__main__":
    main()
