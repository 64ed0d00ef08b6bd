"""Formatting of the benchmark results: stdout lines, the Markdown report and the figure."""

import math

GOAL_SPEEDUP_PSD = 6.0
GOAL_SPEEDUP_CROSS = 10.0
GOAL_FLOOR_RATIO = 1.25
GOAL_THREADS = 1.8
HEADLINE_NFTS = (256, 1024, 4096)


def fmt_time(s):
    if s is None or (isinstance(s, float) and math.isnan(s)):
        return "-"
    if s < 1e-3:
        return f"{s * 1e6:.3g} µs"
    if s < 1.0:
        return f"{s * 1e3:.3g} ms"
    return f"{s:.3g} s"


def fmt_bytes(b):
    if b < 1024:
        return f"{b} B"
    for unit in ("KiB", "MiB", "GiB"):
        b /= 1024.0
        if b < 1024 or unit == "GiB":
            return f"{b:.3g} {unit}"
    return f"{b:.3g} GiB"


def fmt_n(n):
    e = int(round(math.log10(n))) if n > 0 else 0
    return f"1e{e}" if 10**e == n else str(n)


def fmt_ratio(r):
    if r is not None and not math.isnan(r) and r >= 10:
        return f"{r:.0f}×"
    return f"{r:.2f}×" if r is not None and not math.isnan(r) else "-"


def met(ok):
    return "yes" if ok else "**no**"


def extra_bytes(row):
    """What one pelmora call adds: the traced peak (outputs and anything NumPy makes)
    and the threaded engine's per-call result buffers, which tracemalloc cannot see."""
    return row["traced_bytes"] + row["engine_call_bytes"]


def progress_line(row):
    return (f"{row['kind']:5s} {row['dtype']:7s} t={row['threads']} N={fmt_n(row['N']):>4s} "
            f"Nft={row['Nft']:<6d} pelmora {fmt_time(row['pelmora_s']):>10s}  "
            f"SciPy {fmt_time(row['scipy_s']):>10s}  x{row['scipy_s'] / row['pelmora_s']:6.1f}  "
            f"floor {fmt_time(row['floor_s']):>10s}  /floor {row['pelmora_s'] / row['floor_s']:5.2f}")


TABLE_HEADER = ("| config | N | Nft | dtype | threads | pelmora | SciPy | speed-up | FFT floor "
                "| ratio to floor | pelmora extra memory | memory goal | engine scratch held "
                "| SciPy extra memory |")


def table_row(row):
    return (f"| {row['kind']} | {fmt_n(row['N'])} | {row['Nft']} | {row['dtype']} "
            f"| {row['threads']} | {fmt_time(row['pelmora_s'])} | {fmt_time(row['scipy_s'])} "
            f"| {fmt_ratio(row['scipy_s'] / row['pelmora_s'])} | {fmt_time(row['floor_s'])} "
            f"| {fmt_ratio(row['pelmora_s'] / row['floor_s'])} | {fmt_bytes(extra_bytes(row))} "
            f"| {fmt_bytes(row['budget_bytes'])} | {fmt_bytes(row['scratch_bytes'])} "
            f"| {fmt_bytes(row['scipy_traced_bytes'])} |")


def table(rows):
    lines = [TABLE_HEADER, "|" + "---|" * TABLE_HEADER.count(" | ") + "---|"]
    order = {"psd": 0, "cross": 1}
    for row in sorted(rows, key=lambda r: (order[r["kind"]], r["dtype"] != "float64",
                                           r["N"], r["Nft"], r["threads"])):
        lines.append(table_row(row))
    return "\n".join(lines)


def overhead_table(rows):
    lines = ["| call | dtype | threads | fastest call | median call | FFT floor "
             "| overhead over the floor | SciPy fastest call |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['kind']} | {r['dtype']} | {r['threads']} | {fmt_time(r['min_s'])} "
                     f"| {fmt_time(r['median_s'])} | {fmt_time(r['floor_s'])} "
                     f"| {fmt_time(r['overhead_s'])} | {fmt_time(r['scipy_min_s'])} |")
    return "\n".join(lines)


def find(rows, **key):
    for r in rows:
        if all(r[k] == v for k, v in key.items()):
            return r
    return None


def headline(rows):
    """The key rows at the largest N measured, each against its goal."""
    if not rows:
        return ["No shapes were measured."]
    ntop = max(r["N"] for r in rows)
    nfts = [n for n in HEADLINE_NFTS if find(rows, N=ntop, Nft=n)] or \
        sorted({r["Nft"] for r in rows if r["N"] == ntop})
    out = [f"All at N = {fmt_n(ntop)}; times are medians.", ""]

    for kind, goal in (("psd", GOAL_SPEEDUP_PSD), ("cross", GOAL_SPEEDUP_CROSS)):
        what = ("`CDensor.psd` against `scipy.signal.welch`" if kind == "psd" else
                "`CDensor.cross` against SciPy's `welch(x)`, `welch(y)`, `csd(x, y)`")
        out += [f"**{kind}, float64, 1 thread** ({what}; goals: ≥ {goal:g}× SciPy, "
                f"≤ {GOAL_FLOOR_RATIO}× the FFT floor)", "",
                "| Nft | pelmora | SciPy | speed-up | goal met | FFT floor | ratio to floor "
                "| goal met |", "|---|---|---|---|---|---|---|---|"]
        for nft in nfts:
            r = find(rows, kind=kind, dtype="float64", threads=1, N=ntop, Nft=nft)
            if r is None:
                continue
            sp = r["scipy_s"] / r["pelmora_s"]
            fl = r["pelmora_s"] / r["floor_s"]
            out.append(f"| {nft} | {fmt_time(r['pelmora_s'])} | {fmt_time(r['scipy_s'])} "
                       f"| {fmt_ratio(sp)} | {met(sp >= goal)} | {fmt_time(r['floor_s'])} "
                       f"| {fmt_ratio(fl)} | {met(fl <= GOAL_FLOOR_RATIO)} |")
        out.append("")

    out += [f"**threads = 2 against threads = 1**, float64 (goal: ≥ {GOAL_THREADS}× on an idle "
            "2-core machine; the floor column is the same ratio for the bare FFT executes)", "",
            "| call | N | Nft | 1 thread | 2 threads | speed-up | goal met | floor speed-up |",
            "|---|---|---|---|---|---|---|---|"]
    sizes = sorted({r["N"] for r in rows if r["N"] >= 10**6}) or [ntop]
    for kind in ("psd", "cross"):
        for n in sizes:
            for nft in nfts:
                r1 = find(rows, kind=kind, dtype="float64", threads=1, N=n, Nft=nft)
                r2 = find(rows, kind=kind, dtype="float64", threads=2, N=n, Nft=nft)
                if r1 is None or r2 is None:
                    continue
                s = r1["pelmora_s"] / r2["pelmora_s"]
                out.append(f"| {kind} | {fmt_n(n)} | {nft} | {fmt_time(r1['pelmora_s'])} "
                           f"| {fmt_time(r2['pelmora_s'])} | {fmt_ratio(s)} "
                           f"| {met(s >= GOAL_THREADS)} "
                           f"| {fmt_ratio(r1['floor_s'] / r2['floor_s'])} |")
    out.append("")

    out += ["**float32 against float64**, 1 thread (goal: float32 no slower)", "",
            "| call | Nft | float64 | float32 | float32 / float64 | goal met |",
            "|---|---|---|---|---|---|"]
    for kind in ("psd", "cross"):
        for nft in nfts:
            r64 = find(rows, kind=kind, dtype="float64", threads=1, N=ntop, Nft=nft)
            r32 = find(rows, kind=kind, dtype="float32", threads=1, N=ntop, Nft=nft)
            if r64 is None or r32 is None:
                continue
            q = r32["pelmora_s"] / r64["pelmora_s"]
            out.append(f"| {kind} | {nft} | {fmt_time(r64['pelmora_s'])} "
                       f"| {fmt_time(r32['pelmora_s'])} | {q:.2f} | {met(q <= 1.0)} |")
    out.append("")
    return out


def floor_scaling(rows):
    """Median speed-up of the bare FFT executes from one thread to two at N >= 1e6: near
    2 on an idle two-core machine, lower when something else takes a core. None when
    no such pair was measured."""
    ratios = []
    for r2 in rows:
        if r2["threads"] != 2 or r2["N"] < 10**6:
            continue
        r1 = find(rows, kind=r2["kind"], dtype=r2["dtype"], threads=1, N=r2["N"], Nft=r2["Nft"])
        if r1 is not None:
            ratios.append(r1["floor_s"] / r2["floor_s"])
    if not ratios:
        return None
    ratios.sort()
    m = len(ratios)
    return ratios[m // 2] if m % 2 else 0.5 * (ratios[m // 2 - 1] + ratios[m // 2])


def markdown(rows, overhead, env, run):
    quick = run["quick"]
    lb, la = run["load_before"], run["load_after"]
    lines = ["# Benchmarks", ""]
    lines += [
        "Generated by `make bench` (`bench/run.py`); do not edit by hand.",
        "",
    ]
    if quick:
        lines += ["> **Quick run** (`--quick`): a smoke run on short signals with few "
                  "repetitions. Its numbers say little; run `make bench` on an idle machine "
                  "for the full table.", ""]
    scaling = floor_scaling(rows)
    if lb[0] >= 0.5 or (scaling is not None and scaling < 1.7):
        why = [f"1-minute load average {lb[0]:.2f} before the run"]
        if scaling is not None:
            why.append(f"the bare FFT executes ran only {scaling:.2f}× faster on two threads "
                       "than on one (median over N ≥ 1e6)")
        lines += ["> The machine was not idle (" + "; ".join(why) + "): times are noisy, "
                  "the two-thread rows most of all. Run `make bench` again on an idle "
                  "machine before drawing conclusions.", ""]
    lines += ["## Headline", ""] + headline(rows)

    worst = {}
    for r in rows:
        worst[r["dtype"]] = max(worst.get(r["dtype"], 0.0), r["deviation"])
    lines += [
        "## How it is measured", "",
        "- Every pelmora and SciPy time is the median of several calls ("
        + run["repeats_text"] + ") after an untimed warm-up call, timed "
        "with `time.perf_counter` with the garbage collector paused. Signals are C-contiguous "
        "arrays of the estimator's dtype, standard normal noise; the estimators use the Hann "
        "window and a hop of Nft/2, and SciPy gets the same work: `window='hann'`, "
        "`nperseg=Nft`, `noverlap=Nft-Nstep`, `detrend=False`, the same dtype. The cross "
        "rows compare one `cross(x, y)` call with SciPy's three calls `welch(x)`, `welch(y)`, "
        "`csd(x, y)`. SciPy's time does not depend on the estimator's thread count; the same "
        "SciPy measurement stands in both thread rows.",
        "- The FFT floor is `bench/fft_floor`: the same number of `fftw_execute` "
        "(`fftwf_execute` for float32) calls as the estimate makes — Navg = (N − Nft)/Nstep + 1 "
        "for psd, 2·Navg for cross — on one FFTW_ESTIMATE real-to-complex plan of size Nft "
        "between distinct `fftw_malloc`'d buffers, with no window and no accumulation; median "
        "of as many runs as pelmora's calls, after a warm-up. For two threads the executes are split the way the "
        "engine splits segments, one plan per thread, thread start and join timed. The floor "
        "transforms one cache-resident buffer over and over, while the estimate streams the "
        "signal from memory, so the ratio cannot quite reach 1.",
        "- Extra memory: the peak that `tracemalloc` sees during one call (NumPy reports its "
        "allocations to it: the outputs, any copy of an input, SciPy's temporaries), plus, "
        "for two threads, the engine's per-call result buffers, which come from the C++ heap "
        "and are counted by formula: threads·Nout values for psd, threads·4·Nout for cross. "
        "The memory goal is the outputs plus threads·(Nft + 3·Nout) values. The engine scratch "
        "held by an estimator between calls is counted by formula, per worker (one per "
        "thread): Nft + 2·Nout values for psd, 2·Nout more once cross has run; the window "
        "(Nft values) is not included.",
        "- pelmora's density differs from SciPy's by the constant factor sum(w²)/Nft of the "
        "mean-1 window and by the doubled last bin of an even Nft; its cross density is "
        "X·conj(Y), SciPy's csd(x, y) is conj(X)·Y. With that mapping every result of the run "
        "was checked against SciPy's: largest deviation relative to the largest bin "
        + ", ".join(f"{v:.1e} ({k})" for k, v in sorted(worst.items())) + ".",
        "- SciPy 1.17's `welch` and `csd` run on `ShortTimeFFT`, which computes in float64 "
        "and complex128 whatever the input, and casts the result back to float32 for float32 "
        "input: SciPy's float32 rows do float64 work.",
        "",
    ]

    lines += ["## All shapes", "", table(rows), ""]
    if overhead:
        lines += [
            "## Call overhead on a short signal", "",
            "N = Nft = 256: one segment, one FFT execute for psd and two for cross. Time per "
            "call over many calls (fastest and median); the overhead is the fastest call "
            "minus the floor's time per execute (from 100000 executes). With two threads "
            "the one segment goes to one worker thread, which the call starts and joins.", "",
            overhead_table(overhead), "",
        ]

    blas = env["blas_vars"]
    lines += [
        "## Environment", "",
        f"- CPU: {env['cpu']}, {env['cores']} cores ({env['usable_cores']} usable); "
        f"SIMD: {env['simd']}; caches per core: {env.get('caches', 'unknown')}",
        f"- {env['platform']}, Python {env['python']}",
        f"- NumPy {env['numpy']}, SciPy {env['scipy']} (its FFTs: `scipy.fft`, one worker), "
        f"pelmora {env['pelmora']}",
        f"- FFTW: {env['fftw_double']} (double), {env['fftw_float']} (float)",
        f"- Run: `{run['command']}`, {run['wall_s']:.0f} s; 1-minute load average "
        f"{lb[0]:.2f} before, {la[0]:.2f} after (the run itself keeps a core busy)",
        "- No BLAS routine lies on any measured path: pelmora transforms with FFTW and "
        "combines with its own loops, and SciPy's `welch`/`csd` with `detrend=False` use "
        "`scipy.fft` and element-wise NumPy operations, so `OPENBLAS_*` settings do not "
        "change these numbers."
        + (" OPENBLAS_CORETYPE is set here to "
           f"`{blas['OPENBLAS_CORETYPE']}`." if "OPENBLAS_CORETYPE" in blas else
           " OPENBLAS_CORETYPE is not set in this environment."),
        "",
        "![speed-up against SciPy by Nft](benchmarks.png)",
        "",
    ]
    return "\n".join(lines)


def figure(rows, env, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if not rows:
        return
    ntop = max(r["N"] for r in rows)
    top = [r for r in rows if r["N"] == ntop]
    configs = sorted({(r["kind"], r["dtype"], r["threads"]) for r in top},
                     key=lambda c: (c[0] != "psd", c[1] != "float64", c[2]))
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(12, 5.2))
    colors = {("psd", "float64"): "tab:blue", ("psd", "float32"): "tab:cyan",
              ("cross", "float64"): "tab:red", ("cross", "float32"): "tab:orange"}
    for kind, dtype, threads in configs:
        pts = sorted((r for r in top if (r["kind"], r["dtype"], r["threads"]) ==
                      (kind, dtype, threads)), key=lambda r: r["Nft"])
        nft = [r["Nft"] for r in pts]
        style = dict(color=colors.get((kind, dtype)), marker="o" if threads == 1 else "s",
                     linestyle="-" if threads == 1 else "--",
                     label=f"{kind} {dtype} threads={threads}")
        ax1.plot(nft, [r["scipy_s"] / r["pelmora_s"] for r in pts], **style)
        ax2.plot(nft, [r["pelmora_s"] / r["floor_s"] for r in pts], **style)
    nfts = sorted({r["Nft"] for r in top})
    for ax in (ax1, ax2):
        ax.set_xscale("log", base=2)
        ax.set_xticks(nfts)
        ax.set_xticklabels([str(n) for n in nfts])
        ax.set_xlabel("Nft (FFT length, samples)")
        ax.grid(True, which="both", alpha=0.3)
    ax1.set_ylabel("speed-up against SciPy (SciPy time / pelmora time)")
    ax1.set_title(f"Speed-up against SciPy, N = {fmt_n(ntop)}")
    ax1.axhline(1.0, color="grey", linewidth=0.8)
    ax1.set_ylim(bottom=0)
    ax2.set_ylabel("pelmora time / FFT floor time")
    ax2.set_title(f"Time relative to the bare FFT executes, N = {fmt_n(ntop)}")
    ax2.axhline(1.0, color="grey", linewidth=0.8)
    ax2.axhline(GOAL_FLOOR_RATIO, color="grey", linewidth=0.8, linestyle=":")
    ax2.set_ylim(bottom=0)
    ax1.legend(fontsize=8)
    fig.suptitle(f"{env['cpu']}, {env['cores']} cores; NumPy {env['numpy']}, "
                 f"SciPy {env['scipy']}, {env['fftw_double']}", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
