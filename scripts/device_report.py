"""A meeting recorded on a real device: the figures that need no truth.

scripts/meeting-report DIR comes here when DIR holds no truth.jsonl (no
simulated board played it). DIR holds what the host recorded:

  host-recording.wav   the device's voice as the host received it (arecord)
  recording.start      the wall clock when the recording began (date +%s.%N)
  directions.jsonl     the serial line's direction reports (kt800ctl --json
                       watch, or kt800ctl live --directions-log)
  directions.start     the wall clock when the reports began

Either pair may be missing. Writes report.md, report.png and figures.json to
--out (default DIR) and prints the table: the levels the host received, the
direction over time, and the gaps (digital silence in the recording, a
silent serial line).
"""
import json
import os
import time

WIN_S = 0.1
GAP_S = 0.02         # digital silence this long is a gap in the voice
LINE_QUIET_S = 1.0   # the device reports several times a second


def wall_start(directory, name):
    try:
        with open(os.path.join(directory, name)) as f:
            return float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def read_reports(directory):
    """[(seconds since the reports began, [angles], [levels])]"""
    out = []
    try:
        f = open(os.path.join(directory, "directions.jsonl"))
    except OSError:
        return out
    with f:
        for line in f:
            try:
                d = json.loads(line)
                out.append((float(d["t"]), list(d["angles"]), list(d["levels"])))
            except (ValueError, KeyError, TypeError):
                continue
    return out


def silence_runs(x, rate, min_s):
    """[(from, to)] seconds of runs of exact zeros at least min_s long."""
    import numpy as np
    zero = np.all(x == 0, axis=1) if x.ndim == 2 else x == 0
    if not zero.any():
        return []
    edges = np.flatnonzero(np.diff(np.concatenate(([0], zero.astype(np.int8), [0]))))
    runs = []
    for a, b in zip(edges[::2], edges[1::2]):
        if (b - a) / rate >= min_s:
            runs.append((a / rate, b / rate))
    return runs


def report(args):
    import warnings
    warnings.simplefilter("ignore")
    import numpy as np
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from scipy.io import wavfile

    d = args.dir
    out = args.out or d
    os.makedirs(out, exist_ok=True)
    wav = os.path.join(d, "host-recording.wav")
    rec_start = wall_start(d, "recording.start")
    dir_start = wall_start(d, "directions.start")
    reports = read_reports(d)
    if not os.path.exists(wav) and not reports:
        raise SystemExit("meeting-report: %s holds no truth.jsonl, no host-recording.wav and no directions.jsonl" % d)
    # One time axis: seconds since the earlier of the two starts.
    starts = [s for s in (rec_start, dir_start) if s is not None]
    origin = min(starts) if starts else 0.0
    rec_off = (rec_start - origin) if rec_start is not None else 0.0
    dir_off = (dir_start - origin) if dir_start is not None else 0.0

    levels_t, levels_db, gaps, rec_s = [], [], [], 0.0
    speech_db = floor_db = None
    if os.path.exists(wav):
        rate, data = wavfile.read(wav)
        if data.ndim == 1:
            data = data[:, None]
        scale = 32768.0 if data.dtype == np.int16 else (2147483648.0 if data.dtype == np.int32 else 1.0)
        x = data.astype(np.float64) / scale
        rec_s = len(x) / rate
        win = int(rate * WIN_S)
        nw = len(x) // win
        if nw:
            p = (x[:nw * win, 0] ** 2).reshape(nw, win).mean(axis=1)
            levels_db = list(10 * np.log10(np.maximum(p, 1e-13)))
            levels_t = list(rec_off + (np.arange(nw) + 0.5) * WIN_S)
            heard = np.array(levels_db) > -120
            if heard.any():
                speech_db = float(np.percentile(np.array(levels_db)[heard], 90))
                floor_db = float(np.percentile(np.array(levels_db)[heard], 10))
        gaps = [(a + rec_off, b + rec_off) for a, b in silence_runs(data, rate, GAP_S)]

    # Reports that name a source, and the serial line's quiet stretches.
    named = [(t + dir_off, a[0], l[0]) for t, a, l in reports if 0 <= a[0] <= 180]
    times = [t + dir_off for t, _, _ in reports]
    quiet = [(a, b) for a, b in zip(times, times[1:]) if b - a > LINE_QUIET_S]
    span = (times[-1] - times[0]) if len(times) > 1 else 0.0
    hist = {}
    for _, a, _ in named:
        hist[10 * int(a // 10)] = hist.get(10 * int(a // 10), 0) + 1
    where = sorted(hist.items(), key=lambda kv: -kv[1])[:3]

    def f(v, unit="", digits=1):
        return "n/a" if v is None else "%.*f%s" % (digits, v, unit)
    rows = [
        ("host recording", "%.1f s" % rec_s if rec_s else "none"),
        ("host level, speech (90th percentile of 100 ms windows)", f(speech_db, " dBFS")),
        ("host level, floor (10th percentile)", f(floor_db, " dBFS")),
        ("speech over floor", f(None if speech_db is None else speech_db - floor_db, " dB")),
        ("gaps in the host's audio (digital silence >= 20 ms)", "%d, %.2f s in all" % (
            len(gaps), sum(b - a for a, b in gaps))),
        ("direction reports (per second)", "%d (%s)" % (len(reports), f(len(reports) / span if span else None, "", 2))),
        ("reports naming a source", "%d (%.0f %%)" % (len(named), 100.0 * len(named) / len(reports) if reports else 0)),
        ("where the sources were reported most (10-degree bins)",
         ", ".join("%d-%d deg: %d" % (a, a + 10, n) for a, n in where) or "none"),
        ("serial line quiet > 1 s", "%d, %.1f s in all" % (len(quiet), sum(b - a for a, b in quiet))),
    ]
    table = "| Figure | Value |\n|---|---|\n" + "\n".join("| %s | %s |" % r for r in rows)

    fig, ax = plt.subplots(3, 1, figsize=(13, 9), sharex=True, gridspec_kw={"height_ratios": [2.2, 2.0, 0.8]})
    if named:
        ax[0].scatter([t for t, _, _ in named], [a for _, a, _ in named],
                      s=[4 + 30 * max(0.0, min(1.0, l)) for _, _, l in named], color="k")
    ax[0].set_ylim(0, 180)
    ax[0].set_ylabel("reported direction (deg)")
    ax[0].set_title("a meeting on the device: %s" % os.path.abspath(d))
    if levels_t:
        ax[1].plot(levels_t, levels_db, lw=1, color="k", label="host received")
        if speech_db is not None:
            ax[1].axhline(speech_db, color="C2", lw=0.8, ls="--", label="speech (90th pct)")
            ax[1].axhline(floor_db, color="C0", lw=0.8, ls="--", label="floor (10th pct)")
        ax[1].legend(loc="upper right", fontsize=8)
    ax[1].set_ylim(-100, 0)
    ax[1].set_ylabel("level (dBFS)")
    for a, b in gaps:
        ax[2].axvspan(a, b, color="red", alpha=0.3)
    for a, b in quiet:
        ax[2].axvspan(a, b, ymin=0.5, color="purple", alpha=0.3)
    ax[2].plot([], [], color="red", alpha=0.3, lw=8, label="host got digital silence")
    ax[2].plot([], [], color="purple", alpha=0.3, lw=8, label="no direction report")
    ax[2].legend(loc="lower right", fontsize=8)
    ax[2].set_yticks([])
    ax[2].set_ylabel("gaps")
    ax[2].set_xlabel("seconds since the recording began")
    fig.tight_layout()
    png = os.path.join(out, "report.png")
    fig.savefig(png, dpi=80)

    md = ["# Meeting report (a device, no simulated board)", "",
          "- folder: `%s`" % os.path.abspath(d),
          "- recording began: %s" % (time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(rec_start)) if rec_start else "unknown"),
          "- made: %s" % time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
          "", table, "",
          "Without the board's truth there is no direction error, ERLE or delay: who sat where and what "
          "the room did are not known. The levels are what the host recorded.", "",
          "## Gaps", ""]
    marks = ["- %.2f-%.2f s: the host got digital silence (%.2f s)" % (a, b, b - a) for a, b in gaps]
    marks += ["- %.2f-%.2f s: no direction report (%.1f s)" % (a, b, b - a) for a, b in quiet]
    md += sorted(marks) or ["- none"]
    md += ["", "![the meeting](report.png)", ""]
    with open(os.path.join(out, "report.md"), "w") as fmd:
        fmd.write("\n".join(md))
    figures = {
        "truth": False, "recording_s": rec_s, "speech_dbfs": speech_db, "floor_dbfs": floor_db,
        "gaps": gaps, "direction_reports": len(reports), "reports_naming_a_source": len(named),
        "reports_per_s": len(reports) / span if span else None, "where_reported": where,
        "serial_quiet": quiet,
    }
    with open(os.path.join(out, "figures.json"), "w") as fj:
        json.dump(figures, fj, indent=1)
    print(table)
    print("\nreport: %s\npicture: %s" % (os.path.join(out, "report.md"), png))
