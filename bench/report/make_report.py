#!/usr/bin/python3
"""Assembles build/bench-report.md from the sections scripts/bench gathered.

    make_report.py SECTIONS_DIR REPORT_PATH

SECTIONS_DIR holds:
  NN-name.md         markdown sections, taken in name order;
  audio.json, vad.json, worker.json
                     Google Benchmark results (--benchmark_format=json), turned into the audio DSP
                     and worker sections here;
  meta.txt           "key: value" lines for the report's head (date, commit, machine, load).
Rows of every table whose header starts with "| goal" are gathered into the summary at the top.
Standard library only.
"""
import json
import os
import re
import sys


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def runs(data):
    """name -> benchmark entry; median aggregates when repetitions were asked for."""
    out = {}
    if not data:
        return out
    for b in data.get("benchmarks", []):
        name = b.get("run_name") or b["name"]
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("run_type") == "iteration" and name in out and out[name].get("run_type") == "aggregate":
            continue
        out[name] = b
    return out


UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(b, key="cpu_time"):
    return b[key] * UNIT[b.get("time_unit", "ns")]


def context_line(data):
    c = (data or {}).get("context", {})
    if not c:
        return ""
    return (f"{c.get('num_cpus', '?')} CPUs at {c.get('mhz_per_cpu', '?')} MHz, load average "
            f"{', '.join(f'{x:.2f}' for x in c.get('load_avg', []))} when the binary started")


def mark(ok):
    return "yes" if ok else "**NO**"


def audio_section(sections_dir):
    data = load(os.path.join(sections_dir, "audio.json"))
    vad = load(os.path.join(sections_dir, "vad.json"))
    lines = ["### audio DSP", ""]
    if not data:
        lines.append("not run: bench_audio gave no results (see the bench log)")
        lines += ["", "| goal | figure | met? |", "|---|---|---|",
                  "| resampler: ours / libsoxr time ≤ 1.0 | not measured | **NO** |",
                  "| audio DSP: trimmed 40 s snapshot < 2 ms | not measured | **NO** |"]
        return "\n".join(lines) + "\n"
    r = runs(data)
    lines.append("Method: `bench_audio` and `bench_recognizers` (Google Benchmark, release build, 5 repetitions, "
                 "median of the CPU time so that other work on the machine counts less). The resampler rows mix "
                 "one second of stereo audio to mono and convert it to 16 kHz block by block (10 ms) as the "
                 "capture callback does: ours is the streaming Kaiser low-pass (passband to 7 kHz, stopband from "
                 "8 kHz, half-band stages then a polyphase stage, at least 60 dB required), libsoxr runs its LQ and MQ "
                 "recipes with the same passband end and stopband start, and LQ at 15 bits, the lowest precision "
                 "libsoxr accepts and so the closest to our attenuation. Ripple (largest gain error, 100 Hz to "
                 "7 kHz) and attenuation (smallest loss, 8 to 22 kHz) are measured from steady tones through each "
                 "converter. The time goal counts when both sides meet the required response (passband to 7 kHz "
                 "with ripple under 0.05 dB, at least 60 dB from 8 kHz); libsoxr's attenuation is far beyond it. "
                 + context_line(data) + ".")
    lines += ["", "| input | converter | µs per s of audio | ours / this | ripple dB | attenuation dB |",
              "|---|---|---|---|---|---|"]
    goal_rows = []
    for rate in (44100, 48000):
        label = f"{rate / 1000:g} kHz stereo"
        ours = r.get(f"BM_Resample/{rate}/0")
        if not ours:
            lines.append(f"| {label} | ours | not run | | | |")
            continue
        o = seconds(ours) * 1e6
        for code, name in ((0, "ours"), (1, "libsoxr LQ"), (2, "libsoxr MQ"), (3, "libsoxr LQ 15 bits")):
            run = r.get(f"BM_Resample/{rate}/{code}")
            if not run:
                lines.append(f"| {label} | {name} | not run | | | |")
                if code:
                    goal_rows.append((f"resampler: ours / {name} time ≤ 1.0 at {rate / 1000:g} kHz",
                                      "libsoxr not measured", "**NO**"))
                continue
            t = seconds(run) * 1e6
            lines.append(f"| {label} | {name} | {t:.1f} | {o / t:.2f} | {run.get('ripple_db', float('nan')):.4f} | "
                         f"{run.get('attenuation_db', float('nan')):.1f} |")
            if code:
                ours_meets = ours.get("attenuation_db", 0) >= 60 and ours.get("ripple_db", 1e9) < 0.05
                goal_rows.append((f"resampler: ours / {name} time ≤ 1.0 at {rate / 1000:g} kHz",
                                  f"{o / t:.2f}" + ("" if ours_meets else " (ours misses the required response)"),
                                  mark(o / t <= 1.0 and ours_meets)))
        goal_rows.append((f"resampler: stopband attenuation ≥ 60 dB at {rate / 1000:g} kHz",
                          f"{ours.get('attenuation_db', float('nan')):.1f} dB", mark(ours.get("attenuation_db", 0) >= 60)))
    lines.append("")
    lines.append("A ratio at or below 1 means ours takes no more time than libsoxr.")
    capture = [(rate, r.get(f"BM_CapturePath/{rate}")) for rate in (48000, 44100)]
    for rate, run in capture:
        if run:
            lines.append(f"Whole capture path (mix, convert, 16-bit) at {rate / 1000:g} kHz stereo: "
                         f"{seconds(run) * 1e6:.1f} µs per second of audio.")
    design = r.get("BM_ResamplerDesign")
    if design:
        lines.append(f"Filter design for 44.1 kHz, once per capture start: {seconds(design) * 1e3:.2f} ms.")
    lines += ["", "The trim and snapshot goal is judged on CPU time: on a machine this loaded the wall time "
              "mostly measures the wait for a core (both are shown).",
              "", "| measure | CPU ms | wall ms |", "|---|---|---|"]
    trim = r.get("BM_TrimToSpeech40")
    snap = r.get("BM_SnapshotRecentWav40")
    untrimmed = r.get("BM_SnapshotRecentWav40Untrimmed")
    if trim:
        lines.append(f"| speech trim of a 40 s stretch (analysis only) | {seconds(trim) * 1e3:.3f} | "
                     f"{seconds(trim, 'real_time') * 1e3:.3f} |")
    if snap:
        ms_snap = seconds(snap) * 1e3
        lines.append(f"| 40 s snapshot from a full 120 s buffer: copy out, trim, WAV | {ms_snap:.3f} | "
                     f"{seconds(snap, 'real_time') * 1e3:.3f} |")
        goal_rows.append(("audio DSP: trimmed 40 s snapshot < 2 ms (CPU)", f"{ms_snap:.3f} ms (trim alone "
                          f"{seconds(trim) * 1e3:.3f} ms)" if trim else f"{ms_snap:.3f} ms", mark(ms_snap < 2.0)))
    else:
        goal_rows.append(("audio DSP: trimmed 40 s snapshot < 2 ms", "not run", "**NO**"))
    if untrimmed:
        lines.append(f"| the same untrimmed (copy + WAV only) | {seconds(untrimmed) * 1e3:.3f} | "
                     f"{seconds(untrimmed, 'real_time') * 1e3:.3f} |")
    vr = runs(vad)
    v = vr.get("BM_VadAndEnergyGatePerFrame")
    if v:
        us = seconds(v) * 1e6
        lines.append(f"| VAD + energy gate per 10 ms frame (real speech from espeak-ng and quiet) | {us / 1000:.5f} "
                     f"({us:.2f} µs, {us / 10000 * 100:.3f} % of one core in real time) | "
                     f"{seconds(v, 'real_time') * 1e3:.5f} |")
        goal_rows.append(("audio DSP: VAD + energy gate per 10 ms frame < 5 µs", f"{us:.2f} µs", mark(us < 5)))
    elif vad and vad.get("benchmarks"):
        err = vad["benchmarks"][0].get("error_message", "error")
        lines.append(f"| VAD per frame | not run: {err} | |")
        goal_rows.append(("audio DSP: VAD + energy gate per 10 ms frame < 5 µs", "not run", "**NO**"))
    else:
        lines.append("| VAD per frame | not run: bench_recognizers gave no results | |")
    lines += ["", "| goal | figure | met? |", "|---|---|---|"]
    lines += [f"| {g} | {f} | {m} |" for g, f, m in goal_rows]
    return "\n".join(lines) + "\n"


def worker_section(sections_dir):
    data = load(os.path.join(sections_dir, "worker.json"))
    lines = ["### worker", ""]
    goal_press = "worker: hot-key → upload arrival < 150 ms (2880×1800, Lanczos, JPEG Q85; raised from 300 ms)"
    goal_worker = "worker: waiting worker process < 15 MB resident (RSS)"
    goal_both = ("worker: waiting worker + the shot process it keeps ready < 15 MB resident "
                 "(RSS, the pages both map counted once)")
    if not data:
        lines.append("not run: bench_worker gave no results (see the bench log)")
        lines += ["", "| goal | figure | met? |", "|---|---|---|"]
        lines += [f"| {g} | not run | **NO** |" for g in (goal_press, goal_worker, goal_both)]
        return "\n".join(lines) + "\n"
    r = runs(data)
    lines.append("Method: `bench_worker` on its own 2880×1800 Xvfb showing a busy picture, scaled to 1728×1080 "
                 "(Lanczos-3, our own separable scaler) and sent as JPEG Q85 with optimised Huffman tables "
                 "(libjpeg-turbo). KeyPressToUpload: the real program in its worker role, a key "
                 "press sent through XTest, timed until the whole upload has arrived at a loopback receiver, 10 "
                 "presses 1.1 s apart; the worker keeps the copy of the program that takes the next shot started "
                 "and waiting. ShotProcess: a copy started cold at the press (the earlier design: each press started "
                 "its copy). ShotStart: a copy's start until it has warmed its encoder and "
                 "reports ready (what starting ahead takes off the press); ProgramStart: a copy's start and end "
                 "without that (child reaped by 10 ms polls); ShotInProcess: grab + encode + upload with the "
                 "encoder warm (what the waiting copy does at the press); Grab, Encode (scale + JPEG) and Scale "
                 "(Lanczos-3 alone) on their own, single-threaded. Memory from "
                 "/proc/PID/smaps_rollup (PSS divides shared pages among the processes mapping them). "
                 + context_line(data) + ".")
    lines += ["", "These are wall times (a key press waits for real processes), so they carry this machine's load.",
              "", "| step | median ms | min ms | max ms | other |", "|---|---|---|---|---|"]
    def entry(name):
        b = next((v for k, v in r.items() if k.startswith(name)), None)
        return None if not b or b.get("error_occurred") else b
    for name in ("KeyPressToUpload", "ShotProcess", "ShotStart", "ProgramStart", "ShotInProcess", "Grab", "Encode",
                 "Scale"):
        b = next((v for k, v in r.items() if k.startswith(name)), None)
        if not b:
            continue
        if b.get("error_occurred"):
            msg = b.get("error_message", "").splitlines()
            lines.append(f"| {name} | not run: {msg[0] if msg else 'error'} | | | |")
            continue
        med = b.get("median_ms", seconds(b, "real_time") * 1e3)
        extra = f"jpeg_KB {b['jpeg_KB']:.1f}" if "jpeg_KB" in b else ""
        shown = f"{med:.1f}" if "median_ms" in b else f"{med:.1f} (mean)"
        lo = f"{b['min_ms']:.1f}" if "min_ms" in b else "–"
        hi = f"{b['max_ms']:.1f}" if "max_ms" in b else "–"
        lines.append(f"| {name} | {shown} | {lo} | {hi} | {extra} |")

    press, cold = entry("KeyPressToUpload"), entry("ShotProcess")
    rows = []
    if press or cold:
        lines += ["", "Before and after, same run: a copy started at the press against a copy started ahead.", "",
                  "| design | press → upload median ms | worker RSS / PSS MB | waiting shot process RSS / PSS MB | "
                  "together RSS / PSS MB |", "|---|---|---|---|---|"]
        def mb(b, who, when):
            rss, pss = b.get(f"{who}_rss_MB_{when}", -1), b.get(f"{who}_pss_MB_{when}", -1)
            return (rss, pss) if rss >= 0 and pss >= 0 else None
        def pair(v):
            return f"{v[0]:.1f} / {v[1]:.1f}" if v else "–"
        w = mb(press, "worker", "waiting") if press else None
        sh = mb(press, "shot", "waiting") if press else None
        both = (w[0] + sh[0], w[1] + sh[1]) if w and sh else None
        # The copy runs the same program with the same libraries: the pages it shares are already
        # in the worker's RSS, so the two together hold the worker's RSS plus the copy's private pages.
        shot_private = press.get("shot_private_MB_waiting", -1) if press else -1
        distinct = w[0] + shot_private if w and shot_private >= 0 else None
        if cold:
            # The earlier worker waited alone; its process is the same but for the listener. Its PSS
            # is not shown: measured here it shares pages with the waiting copy, which it did not.
            rss_only = f"{w[0]:.1f} / –" if w else "–"
            lines.append(f"| before: copy started at the press (+ press observation, < 1 ms) | "
                         f"{cold.get('median_ms', seconds(cold, 'real_time') * 1e3):.1f} | {rss_only} | none | {rss_only} |")
        if press:
            lines.append(f"| after: copy started ahead, waiting | {press['median_ms']:.1f} | {pair(w)} | {pair(sh)} | "
                         f"{pair(both)} |")
            wa, sa = mb(press, "worker", "after"), mb(press, "shot", "after")
            lines.append(f"| after, once the 10 shots are done | – | {pair(wa)} | {pair(sa)} | "
                         f"{pair((wa[0] + sa[0], wa[1] + sa[1]) if wa and sa else None)} |")
            rows.append((goal_press, f"{press['median_ms']:.1f} ms median (max {press.get('max_ms', float('nan')):.1f}); "
                         f"cold copy {cold['median_ms']:.1f} ms" if cold and "median_ms" in cold else
                         f"{press['median_ms']:.1f} ms median", mark(press["median_ms"] < 150)))
            rows.append((goal_worker, f"{w[0]:.1f} MB RSS, {w[1]:.1f} MB PSS" if w else "not measured",
                         mark(bool(w) and w[0] < 15)))
            if distinct is not None and both:
                rows.append((goal_both, f"{distinct:.1f} MB (worker RSS {w[0]:.1f} + the copy's private pages "
                             f"{shot_private:.1f}); PSS together {both[1]:.1f} MB; RSS added up, shared pages "
                             f"twice, {both[0]:.1f} MB", mark(distinct < 15)))
            else:
                rows.append((goal_both, f"{both[0]:.1f} MB RSS added up, {both[1]:.1f} MB PSS" if both else
                             "not measured", mark(False)))
    if not rows:
        rows = [(g, "not run", "**NO**") for g in (goal_press, goal_worker, goal_both)]
    lines += ["", "| goal | figure | met? |", "|---|---|---|"]
    lines += [f"| {g} | {f} | {m} |" for g, f, m in rows]
    return "\n".join(lines) + "\n"


def goal_rows(text, area):
    rows, in_goal = [], False
    for line in text.splitlines():
        s = line.strip()
        if s.lower().startswith("| goal"):
            in_goal = True
            continue
        if in_goal and s.startswith("|---"):
            continue
        if in_goal and s.startswith("|"):
            cells = [c.strip() for c in s.strip("|").split("|")]
            goal = cells[0] if cells[0].lower().startswith(area.lower()) else f"{area}: {cells[0]}"
            rows.append([goal] + cells[1:])
        else:
            in_goal = False
    return rows


def verdict_rows(text, area):
    """Rows of a section without a goal table whose last cell gives a verdict ("met" / "missed")."""
    rows = []
    for line in text.splitlines():
        s = line.strip()
        if not s.startswith("|") or s.startswith("|---"):
            continue
        cells = [c.strip() for c in s.strip("|").split("|")]
        last = cells[-1].lower()
        verdict = re.search(r"\b(met|missed|not measured)\b", last)
        if not verdict:
            continue
        ok = verdict.group(1) == "met"
        first, last_cell = cells[0].replace("**", ""), cells[-1].replace("**", "")
        rows.append([f"{area}: {first}" + (f" ({last_cell})" if last_cell != first else ""),
                     "see the section", "yes" if ok else "**NO**"])
    return rows


def main():
    sections_dir, report = sys.argv[1], sys.argv[2]
    parts = []
    for name in sorted(os.listdir(sections_dir)):
        if re.match(r"\d\d-.*\.md$", name):
            with open(os.path.join(sections_dir, name)) as f:
                parts.append(f.read().strip() + "\n")
        elif name == "audio.json":
            parts.append(audio_section(sections_dir))
        elif name == "worker.json":
            parts.append(worker_section(sections_dir))
    meta = {}
    try:
        with open(os.path.join(sections_dir, "meta.txt")) as f:
            for line in f:
                if ":" in line:
                    k, v = line.split(":", 1)
                    meta[k.strip()] = v.strip()
    except OSError:
        pass

    summary, missing = [], []
    for text in parts:
        m = re.match(r"#+\s*(.+)", text)
        area = m.group(1).strip() if m else "?"
        rows = goal_rows(text, area) or verdict_rows(text, area)
        if not rows:
            missing.append(area)
        summary += rows

    out = ["# Orvalin performance report", ""]
    for k in ("date", "commit", "machine", "load", "build"):
        if k in meta:
            out.append(f"- {k}: {meta[k]}")
    out += ["",
            "Every comparison below was measured side by side in this run and is quoted as a ratio; absolute "
            "times drift on a shared machine (the load average above shows how busy it was). Re-run with "
            "`scripts/bench`.", "",
            "## Goals", "", "| goal | figure | met? |", "|---|---|---|"]
    for row in summary:
        cells = row + [""] * (3 - len(row))
        out.append("| " + " | ".join(cells[:3]) + " |")
    missed = [r for r in summary if "NO" in (r[2] if len(r) > 2 else "")]
    out += ["", f"{len(missed)} goal(s) missed or not measured (marked **NO**)." if missed else "Every goal measured was met."]
    if missing:
        out.append("Sections without a goal table (read them below): " + ", ".join(missing) + ".")
    out += ["", "## Areas", ""]
    out += [p + "\n" for p in parts]
    with open(report, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
