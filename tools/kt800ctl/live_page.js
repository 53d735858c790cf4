// The KT800 live view: the device's direction reports on the array's half
// plane, its levels and mutes, and its settings records, from the events of
// the kt800ctl that serves this page.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
// The compass: the array centre, the radius of the sources, of the truth.
const CX = 200, CY = 212, R_SRC = 150, R_TRUTH = 184;
const SLOTS = 4;

const view = {
  fields: null,          // the records' field tables, from the first event
  trailS: 10,
  reports: [],           // {seq, t, angles, levels}, oldest first
  device: null,
  truth: null,
  eventT: 0,             // the view's time in the last event
  eventAt: 0,            // performance.now() when it came
  events: 0,
};

function $(id) { return document.getElementById(id); }

function svg(tag, attrs, parent) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

// Degrees on the array's axis (0 beyond microphone 3, 90 in front, 180
// beyond microphone 0) to a point of the drawing.
function at(deg, r) {
  const a = deg * Math.PI / 180;
  return [CX + r * Math.cos(a), CY - r * Math.sin(a)];
}

function inPlane(deg) { return deg >= 0 && deg <= 180; }

function drawGrid() {
  const g = $("grid");
  for (const r of [R_SRC * 0.4, R_SRC * 0.7, R_SRC]) {
    const [x0, y0] = at(0, r), [x1, y1] = at(180, r);
    svg("path", {d: `M ${x0} ${y0} A ${r} ${r} 0 0 0 ${x1} ${y1}`, class: "ring"}, g);
  }
  for (let d = 0; d <= 180; d += 30) {
    const [x, y] = at(d, R_SRC), [lx, ly] = at(d, R_SRC + 14);
    svg("line", {x1: CX, y1: CY, x2: x, y2: y, class: "spoke"}, g);
    const t = svg("text", {x: lx, y: ly + 4, class: "tick"}, g);
    t.textContent = d + "\u00b0";
  }
  // The array: four microphones 40 mm apart, microphone 3 towards 0 degrees.
  const dev = $("device");
  svg("line", {x1: CX - 38, y1: CY, x2: CX + 38, y2: CY, class: "array"}, dev);
  for (let m = 0; m < 4; ++m) {
    const x = CX - 30 + 20 * m;
    svg("circle", {cx: x, cy: CY, r: 3.5, class: "mic"}, dev);
    const t = svg("text", {x: x, y: CY + 16, class: "mic-label"}, dev);
    t.textContent = String(m);
  }
  svg("circle", {id: "origin", cx: CX, cy: CY, r: 1.5, class: "origin"}, dev);
  // The loudspeaker, a few centimetres in front of the array's centre.
  const s = svg("g", {id: "speaker", class: "speaker"}, dev);
  svg("rect", {x: CX - 5, y: CY - 17, width: 5, height: 7}, s);
  svg("path", {d: `M ${CX} ${CY - 17} L ${CX + 6} ${CY - 22} L ${CX + 6} ${CY - 5} L ${CX} ${CY - 10} Z`}, s);
  svg("title", {}, s).textContent = "loudspeaker";
  const src = $("sources");
  for (let k = 0; k < SLOTS; ++k) {
    const g2 = svg("g", {id: "source" + k, class: "source slot" + k, visibility: "hidden"}, src);
    svg("line", {x1: CX, y1: CY, x2: CX, y2: CY, class: "beam"}, g2);
    svg("circle", {id: "src" + k, cx: CX, cy: CY, r: 6}, g2);
    svg("text", {class: "level-label", x: CX, y: CY}, g2);
  }
}

function now() {
  return view.eventT + (performance.now() - view.eventAt) / 1000;
}

function drawSources() {
  const last = view.reports[view.reports.length - 1];
  for (let k = 0; k < SLOTS; ++k) {
    const g = $("source" + k);
    const deg = last ? last.angles[k] : 360;
    if (!last || !inPlane(deg)) {
      g.setAttribute("visibility", "hidden");
      continue;
    }
    const level = last.levels[k];
    const [x, y] = at(deg, R_SRC);
    const c = g.querySelector("circle"), l = g.querySelector("line"), t = g.querySelector("text");
    c.setAttribute("cx", x.toFixed(2));
    c.setAttribute("cy", y.toFixed(2));
    c.setAttribute("r", (5 + 14 * Math.min(1, Math.max(0, level))).toFixed(1));
    c.dataset.angle = deg;
    l.setAttribute("x2", x.toFixed(2));
    l.setAttribute("y2", y.toFixed(2));
    const [lx, ly] = at(deg, R_SRC - 26);
    t.setAttribute("x", lx.toFixed(1));
    t.setAttribute("y", (ly + 4).toFixed(1));
    t.textContent = level.toFixed(2);
    g.setAttribute("visibility", "visible");
  }
}

// Older reports fade and sink towards the centre.
function drawTrail() {
  const g = $("trail");
  const t = now();
  while (g.firstChild) g.removeChild(g.firstChild);
  for (const r of view.reports) {
    const age = t - r.t;
    if (age > view.trailS) continue;
    for (let k = 0; k < SLOTS; ++k) {
      if (!inPlane(r.angles[k])) continue;
      const [x, y] = at(r.angles[k], R_SRC * (1 - 0.55 * age / view.trailS));
      svg("circle", {cx: x.toFixed(1), cy: y.toFixed(1), r: 2.5, class: "trail slot" + k,
                     opacity: (1 - age / view.trailS).toFixed(2)}, g);
    }
  }
}

function drawTruth() {
  const g = $("truth");
  while (g.firstChild) g.removeChild(g.firstChild);
  const tr = view.truth;
  $("truth-head").hidden = !tr;
  if (!tr) {
    $("truth-line").textContent = "";
    return;
  }
  for (const p of tr.talkers) {
    const [x, y] = at(p.angle, R_TRUTH);
    const m = svg("g", {class: "talker" + (p.talking ? " talking" : "")}, g);
    svg("path", {d: `M ${x} ${y - 7} L ${x + 7} ${y} L ${x} ${y + 7} L ${x - 7} ${y} Z`}, m);
    const t = svg("text", {x: x, y: y - 10, class: "talker-name"}, m);
    t.textContent = p.name;
  }
  const who = tr.talkers.filter(p => p.talking).map(p => `${p.name} at ${p.angle}\u00b0`);
  $("truth-line").textContent = `simulated board, ${tr.name || "scenario"}: ${tr.t.toFixed(1)} of ${tr.duration} s; ` +
    (who.length ? who.join(", ") + " talking" : "nobody talking") + (tr.far_end ? "; the far end talks" : "") +
    (tr.ended ? "; the meeting has ended" : "");
}

function sourceTable() {
  const body = document.querySelector("#source-table tbody");
  while (body.firstChild) body.removeChild(body.firstChild);
  const last = view.reports[view.reports.length - 1];
  const talking = view.truth ? view.truth.talkers.filter(p => p.talking) : [];
  for (let k = 0; k < SLOTS; ++k) {
    const deg = last ? last.angles[k] : 360;
    const tr = document.createElement("tr");
    tr.className = "slot" + k;
    const cells = [String(k + 1), inPlane(deg) ? deg + "\u00b0" : "none",
                   inPlane(deg) ? last.levels[k].toFixed(2) : ""];
    if (view.truth) {
      let text = "";
      if (inPlane(deg) && talking.length) {
        let best = talking[0];
        for (const p of talking) if (Math.abs(p.angle - deg) < Math.abs(best.angle - deg)) best = p;
        text = `${best.name} at ${best.angle}\u00b0, off by ${Math.abs(best.angle - deg).toFixed(0)}\u00b0`;
      }
      cells.push(text);
    }
    for (const c of cells) tr.appendChild(document.createElement("td")).textContent = c;
    body.appendChild(tr);
  }
}

function levels() {
  const d = view.device || {};
  const tr = view.truth;
  let db = null, label;
  if (tr) {
    label = "the host receives";
    db = tr.host_dbfs;
  } else {
    // No recording here: the strongest source's level as the device reports it.
    label = "the device reports (strongest source)";
    const last = view.reports[view.reports.length - 1];
    if (last && inPlane(last.angles[0])) db = 20 * Math.log10(Math.max(last.levels[0], 1e-5));
  }
  $("level-label").textContent = label;
  $("level").value = db === null ? -90 : Math.max(-90, db);
  $("level-text").textContent = db === null ? "silent" : (tr ? db.toFixed(1) + " dBFS" : db.toFixed(1) + " dB");
  const mic = d.mic;
  $("volume-text").textContent = mic ? `step ${mic.byLineOutVol} of 20 (${2 * mic.byLineOutVol - 42} dB)` : "-";
  $("speaker-mute").textContent = tr && tr.speaker_mute !== null ? (tr.speaker_mute ? "on (the host's control)" : "off (the host's control)")
    : "set by the host; the device does not report it";
  $("mic-mute").textContent = d.micmute === null || d.micmute === undefined ? "not known (no query reads it; set it here)"
    : (d.micmute ? "on" : "off") + " (as last set here)";
  const ul = $("links");
  while (ul.firstChild) ul.removeChild(ul.firstChild);
  for (const l of d.links || []) {
    const li = ul.appendChild(document.createElement("li"));
    li.className = l.up ? "good" : "bad";
    li.textContent = `${l.role}: ${l.path} ` + (l.up ? "open" : "lost" + (l.error ? ": " + l.error : ""));
  }
  $("firmware").textContent = d.firmware ? "firmware " + d.firmware : "";
  const age = d.last_report_age;
  $("settings-state").textContent = (d.settings_error ? "settings: " + d.settings_error + ". " : "") +
    (d.settings_age !== null && d.settings_age !== undefined ? `records read ${d.settings_age.toFixed(1)} s ago. ` : "") +
    (age === null || age === undefined ? "no direction report yet" : `last direction report ${age.toFixed(1)} s ago (${d.reports} in all)`);
}

// ---- changes ----------------------------------------------------------------

function token() {
  const meta = document.querySelector('meta[name="kt800-token"]').content;
  if (meta) return meta;
  return $("token-input").value.trim() || sessionStorage.getItem("kt800-token") || "";
}

async function change(path, body) {
  let r;
  try {
    r = await fetch(path, {
      method: "POST",
      headers: {"Content-Type": "application/json", "X-KT800-Token": token()},
      body: JSON.stringify(body),
    });
  } catch (e) {
    return {ok: false, error: "the view does not answer"};
  }
  try {
    return await r.json();
  } catch (e) {
    return {ok: false, error: "HTTP " + r.status};
  }
}

function refusal(j) {
  if (j.refused_by === "device") return "the device did not keep it: " + j.error;
  if (j.refused_by === "kt800ctl") return "refused: " + j.error;
  return j.error;
}

function rangeText(f) {
  const fmt = v => f.float ? v.toFixed(1) : String(v);
  return f.ends_only ? `${fmt(f.lo)} or ${fmt(f.hi)}` : `${fmt(f.lo)} to ${fmt(f.hi)}`;
}

function buildRecords() {
  for (const rec of ["mic", "aec"]) {
    const body = document.querySelector(`#record-${rec} tbody`);
    while (body.firstChild) body.removeChild(body.firstChild);
    for (const f of view.fields[rec]) {
      const tr = body.appendChild(document.createElement("tr"));
      tr.id = `field-${rec}-${f.name}`;
      tr.appendChild(document.createElement("td")).textContent = f.name;
      tr.appendChild(document.createElement("td")).textContent = rangeText(f);
      const held = tr.appendChild(document.createElement("td"));
      held.className = "held";
      const cell = tr.appendChild(document.createElement("td"));
      const msg = tr.appendChild(document.createElement("td"));
      msg.className = "message";
      if (!f.settable) {
        cell.textContent = "moves with the volume buttons";
        continue;
      }
      const input = cell.appendChild(document.createElement("input"));
      input.type = "number";
      input.min = f.lo;
      input.max = f.hi;
      input.step = f.float ? "any" : "1";
      input.dataset.fresh = "1";
      input.addEventListener("input", () => { input.dataset.fresh = ""; });
      const button = cell.appendChild(document.createElement("button"));
      button.type = "button";
      button.textContent = "set";
      const send = async () => {
        const v = input.value.trim();
        if (v === "") return;
        msg.textContent = "sending...";
        const j = await change("/api/set", {record: rec, set: {[f.name]: Number(v)}});
        msg.textContent = j.ok ? "set" : refusal(j);
        msg.className = "message " + (j.ok ? "good" : "bad");
        if (j[rec]) showRecord(rec, j[rec], true);
      };
      button.addEventListener("click", send);
      input.addEventListener("keydown", e => { if (e.key === "Enter") send(); });
    }
  }
}

// The record as the device holds it; an input the user is not editing
// follows it.
function showRecord(rec, values, reset) {
  if (!view.fields || !values) return;
  for (const f of view.fields[rec]) {
    const tr = $(`field-${rec}-${f.name}`);
    if (!tr) continue;
    const v = values[f.name];
    tr.querySelector(".held").textContent = v === null ? "-" : String(v);
    const input = tr.querySelector("input");
    if (input && (reset || input.dataset.fresh) && document.activeElement !== input) {
      input.value = v;
      input.dataset.fresh = "1";
    }
  }
}

function wireButtons() {
  const volume = async up => {
    $("volume-message").textContent = "sending...";
    const j = await change("/api/volume", {step: up ? "up" : "down"});
    $("volume-message").textContent = j.ok ? "" : refusal(j);
    $("volume-message").className = "message " + (j.ok ? "good" : "bad");
  };
  $("volume-up").addEventListener("click", () => volume(true));
  $("volume-down").addEventListener("click", () => volume(false));
  const mute = async on => {
    $("mic-message").textContent = "sending...";
    const j = await change("/api/micmute", {on: on});
    $("mic-message").textContent = j.ok ? "" : refusal(j);
    $("mic-message").className = "message " + (j.ok ? "good" : "bad");
  };
  $("mic-mute-on").addEventListener("click", () => mute(true));
  $("mic-mute-off").addEventListener("click", () => mute(false));
  if (!document.querySelector('meta[name="kt800-token"]').content) {
    // Served beyond the loopback address: the token comes with the address
    // the tool printed (#token=...), or is typed in.
    const m = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
    if (m) sessionStorage.setItem("kt800-token", m[1]);
    $("token-input").value = sessionStorage.getItem("kt800-token") || "";
    $("token-input").addEventListener("change", () => sessionStorage.setItem("kt800-token", $("token-input").value.trim()));
    $("token-box").hidden = false;
  }
}

// ---- events -----------------------------------------------------------------

function take(ev) {
  view.events += 1;
  document.body.dataset.events = view.events;
  view.eventT = ev.t;
  view.eventAt = performance.now();
  if (ev.fields) {
    view.fields = ev.fields;
    view.trailS = ev.trail_s;
    view.reports = [];
    buildRecords();
  }
  for (const r of ev.reports) {
    if (!view.reports.length || r.seq > view.reports[view.reports.length - 1].seq) view.reports.push(r);
  }
  while (view.reports.length && view.reports[0].t < ev.t - view.trailS) view.reports.shift();
  if (view.reports.length) document.body.dataset.report = view.reports[view.reports.length - 1].seq;
  view.device = ev.device;
  view.truth = ev.truth;
  showRecord("mic", ev.device.mic, false);
  showRecord("aec", ev.device.aec, false);
  drawSources();
  drawTruth();
  sourceTable();
  levels();
}

function connect() {
  const es = new EventSource("/events");
  es.onopen = () => { $("conn").textContent = "live"; $("conn").className = "good"; };
  es.onmessage = m => {
    try {
      take(JSON.parse(m.data));
    } catch (e) {
      $("conn").textContent = "bad event: " + e;
    }
  };
  // EventSource connects again by itself.
  es.onerror = () => { $("conn").textContent = "reconnecting"; $("conn").className = "bad"; };
}

function frame() {
  if (view.eventAt) {
    drawTrail();
    if (performance.now() - view.eventAt > 2000) {
      $("conn").textContent = "no news from kt800ctl for " + ((performance.now() - view.eventAt) / 1000).toFixed(0) + " s";
      $("conn").className = "bad";
    }
  }
  requestAnimationFrame(frame);
}

drawGrid();
wireButtons();
connect();
requestAnimationFrame(frame);
