"""How new connections are best spread over one event loop per CPU: the loop responder's three
ways (SO_REUSEPORT listeners, a shared EPOLLEXCLUSIVE listener, an acceptor handing each to the
least-loaded loop) beside today's epoll responder, all answering the same fixed bytes.

Run by `run_bench.py --responders` (scripts/bench --responders). For each server core count the
four run on the same CPUs, wrk on the others; every round gives each of them the same time in
slices ordered A B C D, D C B A, so that noise from other work weighs on all alike. Besides req/s,
p99 and CPU per request it reports how evenly the loops share the work: the busiest loop thread's
CPU against the mean, and the open connections per loop half-way through a round's last slice
(the table shows the round whose loops were furthest apart).
Kept-alive connections first; then, with an answer that carries "Connection: close", a new
connection for every request, which puts the cost of the spreading itself on every request.
"""

import os
import statistics
import threading
import time

import run_bench as rb

KINDS = ("today", "reuseport", "exclusive", "acceptor")
PORTS = {"today": 3002, "reuseport": 3004, "exclusive": 3005, "acceptor": 3006}
LABELS = {"today": "today's responder", "reuseport": "reuseport", "exclusive": "exclusive", "acceptor": "acceptor"}

# An answer shaped like the service's GET of one record: the status line, the security headers,
# a request id and a small JSON body. Only its size matters to the responders.
BODY = ('{"id":1,"name":"Erika Mustermann","email":"erika.mustermann@example.org",'
        '"phone":"+49 30 1234567","department":"Vertrieb"}')
ANSWER = ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          + "".join(f"{k}: {v}\r\n" for k, v in rb.SECURITY_HEADERS.items())
          + f"X-Request-Id: 00000000-0000-4000-8000-000000000001\r\nContent-Length: {len(BODY)}\r\n\r\n"
          + BODY)


def start(kind, args, cpus, answer_path):
    loops = str(len(cpus))
    port = str(PORTS[kind])
    if kind == "today":
        argv = [args.minimal, port, answer_path, loops]
    else:
        argv = [args.loop, f"--spread={kind}", port, answer_path, loops]
    err = open(os.path.join(args.out, f"{kind}-stderr.log"), "wb")
    proc = rb.subprocess.Popen(rb.taskset(cpus, argv), stdout=rb.subprocess.DEVNULL, stderr=err)
    err.close()
    rb.wait_for_port(PORTS[kind], proc)
    return rb.Server(kind, proc, PORTS[kind], args.out)


def loop_cpu(server):
    """CPU seconds so far of each loop thread ("loop N"), by name."""
    out = {}
    pid = server.proc.pid
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        if name.startswith("loop "):
            fields = text.rsplit(")", 1)[1].split()
            out[name] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return out


def loop_conns(server):
    """Connections registered in each epoll set of the server, less the one listener or inbox
    every loop's set holds; empty for today's responder (one set shared by all)."""
    if server.kind == "today":
        return []
    pid = server.proc.pid
    counts = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:[eventpoll]":
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                counts.append(sum(1 for line in f if line.startswith("tfd:")) - 1)
        except OSError:
            continue
    return sorted(counts)


def run_slice(args, server, conns, seconds, wrk_cpus):
    """One wrk run with the loops' share of it: their CPU and, half-way, their connections."""
    before = loop_cpu(server)
    spread = []
    timer = threading.Timer(seconds / 2, lambda: spread.extend(loop_conns(server)))
    timer.start()
    try:
        r = rb.run_wrk(args, server, ENDPOINT, conns, seconds, wrk_cpus)
    finally:
        timer.cancel()
    after = loop_cpu(server)
    r["loop_cpu"] = {name: after[name] - before.get(name, 0) for name in after}
    r["loop_conns"] = spread
    return r


ENDPOINT = rb.Endpoint("fixed", "GET of the fixed answer", "GET", "/")


def run_round(args, servers, conns, wrk_cpus):
    slices = rb.round_slices(args, conns)
    length = max(1, args.duration // slices)
    parts = {kind: [] for kind in servers}
    for n in range(slices):
        for kind in (list(servers) if n % 2 == 0 else list(reversed(servers))):
            parts[kind].append(run_slice(args, servers[kind], conns, length, wrk_cpus))
    merged = {}
    for kind, runs in parts.items():
        r = rb.merge_runs(runs)
        loops = {}
        for run in runs:
            for name, s in run["loop_cpu"].items():
                loops[name] = loops.get(name, 0) + s
        mean = statistics.mean(loops.values()) if loops else 0
        r["loop_imbalance"] = max(loops.values()) / mean if mean else 0
        r["loop_conns"] = runs[-1]["loop_conns"]
        merged[kind] = r
    return merged


def measure_mode(args, mode, cores, layout, answer_path, deadline):
    """The cells of one core count and one answer (keep-alive, or close after each request)."""
    cpus, wrk_cpus = layout["server"], layout["wrk"]
    servers = {}
    cells = []
    try:
        for kind in KINDS:
            servers[kind] = start(kind, args, cpus, answer_path)
        for s in servers.values():  # warm-up, not measured
            rb.run_wrk(args, s, ENDPOINT, 64, 1, wrk_cpus)
        for conns in (args.conns if mode == "keep-alive" else args.churn_conns):
            if time.time() > deadline:
                print(f"  deadline reached: {cores} cores, {mode}, {conns} connections and later left out", flush=True)
                break
            cell = {"cores": cores, "mode": mode, "conns": conns, "cpus": cpus, "wrk_cpus": wrk_cpus,
                    "wrk_threads": rb.wrk_threads(args, conns, wrk_cpus), "runs": {k: [] for k in KINDS}}
            for rnd in range(args.rounds):
                for kind, r in run_round(args, servers, conns, wrk_cpus).items():
                    cell["runs"][kind].append(r)
                    print(f"  {cores} cores {mode} c={conns:<5d} round {rnd + 1} {kind:9s} {r['rps']:>9.0f} req/s "
                          f"p99 {r['p99_us']:>7d} us cpu/req {r['cpu_us_per_req']:5.2f} us "
                          f"busiest loop {r['loop_imbalance']:.2f}x conns/loop {r['loop_conns']}"
                          + (f" socket errors {r['socket_errors']}" if r["socket_errors"] else ""), flush=True)
            cells.append(cell)
    finally:
        for s in servers.values():
            s.stop()
    return cells


def measure_cores(args, cores, answers, deadline):
    """The cells of one core count, kept-alive connections first; a cell not begun before the
    deadline is left out."""
    args.cores = cores
    layout = rb.cpu_layout(args)
    print(f"== {cores} server cores: servers on {rb.cpu_list(layout['server'])}, wrk on "
          f"{rb.cpu_list(layout['wrk'])}, machine {layout['busy_before'] * 100:.0f} % busy", flush=True)
    cells = []
    for mode, path in answers.items():
        cells += measure_mode(args, mode, cores, layout, path, deadline)
    return cells


def spread_text(values, fmt):
    """The median and, across rounds, the range."""
    med = statistics.median(values)
    if len(values) < 2:
        return fmt(med)
    return f"{fmt(med)} ({fmt(min(values))}–{fmt(max(values))})"


def kilo(v):
    return f"{v / 1000:.0f}k" if v >= 10000 else f"{v / 1000:.1f}k"


def us(v):
    return f"{v / 1000:.1f} ms" if v >= 10000 else f"{v:.0f} µs"


def conns_text(counts):
    return f"{min(counts)}–{max(counts)}" if counts else "—"


def widest(runs):
    """The connections per loop of the round whose loops were furthest apart."""
    return max((r["loop_conns"] for r in runs), key=lambda c: max(c) - min(c) if c else -1)


def markdown(cells, args):
    out = []
    for cores, mode in [(n, m) for n in args.cores_list for m in ("keep-alive", "close")]:
        mine = [c for c in cells if c["cores"] == cores and c["mode"] == mode]
        if not mine:
            continue
        what = "kept-alive connections" if mode == "keep-alive" else "a new connection for every request"
        out += ["", f"**{cores} server cores, {what}** (CPUs {rb.cpu_list(mine[0]['cpus'])}; wrk on the other "
                    f"{len(mine[0]['wrk_cpus'])} CPUs; wrk threads: "
                    + ", ".join(f"{c['wrk_threads']} at {c['conns']:,}" for c in mine)
                    + f"). Median of {args.rounds} rounds, the rounds' range in brackets.", "",
                "| conns | variant | req/s | × today | p99 | CPU/req | busiest loop | conns per loop (widest round) |",
                "|---:|---|---:|---:|---:|---:|---:|---:|"]
        for c in mine:
            base = statistics.median(r["rps"] for r in c["runs"]["today"]) or 1
            for kind in KINDS:
                runs = c["runs"][kind]
                rps = [r["rps"] for r in runs]
                # One connection keeps one loop busy whatever the spreading: nothing to compare.
                imbalance = "—" if kind == "today" or c["conns"] == 1 else spread_text([r["loop_imbalance"] for r in runs],
                                                                    lambda v: f"{v:.2f}×")
                out.append(f"| {c['conns']:,} | {LABELS[kind]} | {spread_text(rps, kilo)} | "
                           f"{statistics.median(rps) / base:.2f} | "
                           f"{spread_text([r['p99_us'] for r in runs], us)} | "
                           f"{spread_text([r['cpu_us_per_req'] for r in runs], lambda v: f'{v:.2f} µs')} | "
                           f"{imbalance} | {conns_text(widest(runs))} |")
    return "\n".join(out)


def widen_ports():
    """In the benchmark's own network namespace: every local port for wrk's connections, since
    with one connection per request each port is held for a second before it may be reused."""
    if os.environ.get("ANSP_BENCH_NETNS"):
        with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
            f.write("1024 65535\n")


def main(args):
    """The whole comparison; returns its markdown. Bounded: every wrk run by its duration, the
    run as a whole by args.deadline minutes."""
    answers = {"keep-alive": ANSWER}
    if args.churn_conns:
        # wrk opens a new connection after an answer that says so: each request is an accept.
        answers["close"] = ANSWER.replace("Content-Type:", "Connection: close\r\nContent-Type:", 1)
        widen_ports()
    for mode, text in answers.items():
        answers[mode] = os.path.join(args.out, f"answer-{mode}.http")
        with open(answers[mode], "w", newline="") as f:
            f.write(text)
    deadline = time.time() + args.deadline * 60
    cells = []
    for cores in args.cores_list:
        cells += measure_cores(args, cores, answers, deadline)
    with open(os.path.join(args.out, "responders.json"), "w") as f:
        rb.json.dump([{k: v for k, v in c.items() if k != "runs"} | {"runs": {
            kind: [{k: v for k, v in r.items() if k != "hist"} for r in runs] for kind, runs in c["runs"].items()}}
            for c in cells], f, indent=2)
    text = (f"Run of {time.strftime('%F %T')}, {os.cpu_count()} CPUs, Linux {os.uname().release}; "
            f"{args.rounds} rounds per cell, each giving every server {args.duration} s "
            f"in slices ordered {', '.join(LABELS[k] for k in KINDS)}, then back.\n" + markdown(cells, args))
    with open(os.path.join(args.out, "responders.md"), "w") as f:
        f.write(text + "\n")
    return text
