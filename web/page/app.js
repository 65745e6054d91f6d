// Velmora 2 in a browser: the archive's time line drawn from its peak files, playback through
// the page's audio element, selections with typed start, end and length, and downloads. Plain
// JavaScript on a canvas; everything comes from this server's own API.
'use strict';

const RULER = 26;              // ruler height in CSS pixels
const MIN_SPAN = 10e3;         // the closest zoom: 10 s across
let MAX_SPAN = 60 * 86400e3;   // the widest: the server's longest window (60 days, the ring 42)
const PLAY_AHEAD = 3600e3;     // a click without a selection plays at most this far
const TICKS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600,
               43200, 86400, 172800, 604800].map(s => s * 1e3);

const $ = id => document.getElementById(id);
const canvas = $('timeline');
const ctx = canvas.getContext('2d');
const lane = $('loudness');
const laneCtx = lane.getContext('2d');
const LANE_ABOVE = 15, LANE_BELOW = 27;    // LU above and below the target the lane shows
const LOUDNESS_SPAN = 2 * 86400e3;         // the server gives loudness for two days at most
const checkLane = $('check');
const checkCtx = checkLane.getContext('2d');
const CHECK_SPAN = 6 * 3600e3;             // and the on-air check for six hours
const audio = $('audio');

const state = {
  loggers: [], logger: 0, zone: undefined,
  maxWindow: 60 * 86400e3,  // the longest window the server answers peaks and ranges for
  status: null, newestEnd: null, oldest: null,
  view: { start: Date.now() - 600e3, span: 600e3 },
  peaks: null,          // {start, span, level, cols: [[max,min]|null]}
  stretches: [],        // outages and missing runs near the view
  events: [],
  loudness: null,       // {start, span, target, short: [LUFS|null], integrated, range, peak}
  check: null,          // {start, span, minutes: [{start, state, delay}], findings}
  sel: null,            // {start, end} in ms
  live: true,
  play: null,           // {from, to} of the loaded audio
  hover: null,
  drawn: 0,
  error: null,
};

// ---- Times in the station's zone --------------------------------------------------------

let partsFormat = null;
function makeFormats() {
  const opts = { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit',
                 minute: '2-digit', second: '2-digit', hourCycle: 'h23' };
  try {
    partsFormat = new Intl.DateTimeFormat('en-GB', { ...opts, timeZone: state.zone });
  } catch (e) {
    partsFormat = new Intl.DateTimeFormat('en-GB', opts);  // the zone is unknown here
  }
}
function fields(ms) {
  const f = {};
  for (const p of partsFormat.formatToParts(new Date(ms))) f[p.type] = p.value;
  return { y: +f.year, mo: +f.month, d: +f.day, h: +f.hour % 24, mi: +f.minute, s: +f.second,
           ms: ((ms % 1000) + 1000) % 1000 };
}
function offsetAt(ms) {
  const f = fields(ms);
  return Date.UTC(f.y, f.mo - 1, f.d, f.h, f.mi, f.s) - (ms - fields(ms).ms);
}
// Local fields in the station's zone to an instant (the earlier one when a change repeats it).
function instantOf(y, mo, d, h, mi, s, ms) {
  const guess = Date.UTC(y, mo - 1, d, h, mi, s, ms);
  let t = guess - offsetAt(guess - offsetAt(guess));
  const back = fields(t);
  if (back.h !== h || back.mi !== mi || back.d !== d) t = guess - offsetAt(guess);
  return t;
}
const pad = (n, w = 2) => String(n).padStart(w, '0');
function formatTime(ms, withTenth = true) {
  const f = fields(ms);
  let text = `${f.y}-${pad(f.mo)}-${pad(f.d)} ${pad(f.h)}:${pad(f.mi)}:${pad(f.s)}`;
  if (withTenth) text += '.' + Math.floor(f.ms / 100);
  return text;
}
function formatLength(ms) {
  const tenths = Math.round(ms / 100);
  const h = Math.floor(tenths / 36000), m = Math.floor(tenths / 600) % 60;
  const s = Math.floor(tenths / 10) % 60, t = tenths % 10;
  let out = '';
  if (h) out += h + 'h';
  if (m || (h && (s || t))) out += (h ? pad(m) : m) + 'm';
  if (s || t || !out) out += (out ? pad(s) : s) + (t ? '.' + t : '') + 's';
  return out;
}
// "2026-12-17 14:50:00" and "14:51:00", or the end with its date when it is another day.
function fromTo(a, b, withTenth = false) {
  const x = formatTime(a, withTenth), y = formatTime(b, withTenth);
  return [x, x.slice(0, 10) === y.slice(0, 10) ? y.slice(11) : y];
}
// A time to the tenth, as the fields show it and the downloads cut it.
const toTenth = ms => Math.round(ms / 100) * 100;
// "2026-12-17 14:31[:05[.3]]", ISO 8601 with an offset, or "14:31[:05]" on the view's day.
function parseTime(text) {
  text = text.trim();
  if (/[zZ]$|[+-]\d\d:?\d\d$/.test(text) && /\d{4}-\d\d-\d\d[T ]/.test(text)) {
    const t = Date.parse(text.replace(' ', 'T'));
    return Number.isFinite(t) ? t : null;
  }
  let m = text.match(/^(\d{4})-(\d{1,2})-(\d{1,2})(?:[T ]+(\d{1,2}):(\d\d)(?::(\d\d)(?:[.,](\d+))?)?)?$/);
  let y, mo, d, h = 0, mi = 0, s = 0, frac = '';
  if (m) {
    [y, mo, d] = [+m[1], +m[2], +m[3]];
    if (m[4] !== undefined) [h, mi, s, frac] = [+m[4], +m[5], +(m[6] || 0), m[7] || ''];
  } else if ((m = text.match(/^(\d{1,2}):(\d\d)(?::(\d\d)(?:[.,](\d+))?)?$/))) {
    const day = fields(state.view.start + state.view.span / 2);
    [y, mo, d] = [day.y, day.mo, day.d];
    [h, mi, s, frac] = [+m[1], +m[2], +(m[3] || 0), m[4] || ''];
  } else {
    return null;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return null;
  const ms = Math.round(Number('0.' + (frac || '0')) * 1000);
  const t = instantOf(y, mo, d, h, mi, s, ms);
  const back = fields(t);
  return back.d === d && back.mo === mo ? t : null;
}
// "30s", "5m", "1h30m", "90", "00:05:00"
function parseLength(text) {
  text = text.trim();
  let m = text.match(/^(?:(\d+)h)?\s*(?:(\d+)m)?\s*(?:(\d+(?:\.\d+)?)s)?$/);
  if (m && (m[1] || m[2] || m[3])) return ((+(m[1] || 0)) * 3600 + (+(m[2] || 0)) * 60 + (+(m[3] || 0))) * 1e3;
  if ((m = text.match(/^(\d+(?:\.\d+)?)$/))) return +m[1] * 1e3;
  if ((m = text.match(/^(?:(\d+):)?(\d+):(\d\d(?:\.\d+)?)$/))) return ((+(m[1] || 0)) * 3600 + (+m[2]) * 60 + (+m[3])) * 1e3;
  return null;
}
const iso = ms => new Date(Math.round(ms)).toISOString();

// ---- The server ---------------------------------------------------------------------------

async function api(path, params = {}, signal) {
  const q = new URLSearchParams(params);
  if (state.loggers.length > 1) q.set('logger', state.logger);
  const res = await fetch(`api/${path}?${q}`, { signal, credentials: 'same-origin' });
  if (res.status === 401) { location.reload(); throw new Error('login needed'); }
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}
function clipUrl(kind, from, to, extra = {}) {
  const q = new URLSearchParams({ from: iso(from), to: iso(to), ...extra });
  if (state.loggers.length > 1) q.set('logger', state.logger);
  return `api/${kind}?${q}`;
}

async function loadStatus() {
  try {
    const asked = state.logger;
    const s = await api('status');
    if (asked !== state.logger) return;  // answered for the logger shown before a switch
    state.status = s;
    state.error = null;
    const newest = s.newestComplete && s.newestComplete.end ? Date.parse(s.newestComplete.end) : null;
    const grew = newest !== state.newestEnd;
    state.newestEnd = newest;
    state.oldest = s.oldest ? Date.parse(s.oldest) : null;
    const el = $('status');
    if (newest === null) {
      el.textContent = 'nothing recorded yet';
      el.className = 'status bad';
    } else {
      const age = Math.max(0, Math.round(s.newestComplete.ageSeconds));
      const ago = age < 120 ? `${age} s ago` : age < 7200 ? `${Math.round(age / 60)} min ago` : age < 172800 ? `${Math.round(age / 3600)} h ago` : `${Math.round(age / 86400)} days ago`;
      const when = age < 86400 ? formatTime(newest, false).slice(11) : formatTime(newest, false).slice(0, 16);
      el.textContent = (s.recording ? 'Recording' : 'Not recording') + ` · newest minute ended ${when} (${ago})`;
      $('gotoText').placeholder = formatTime(newest - 3600e3, false).slice(0, 16);
      el.className = 'status ' + (s.recording ? 'ok' : 'bad');
    }
    if (grew && state.live) followLive();
  } catch (e) {
    $('status').textContent = 'server not reachable';
    $('status').className = 'status bad';
  }
}

// The marks of what the recorder noticed on air, as the viewer colours them.
const EVENT_NAMES = {
  silence: 'dead air', stuck: 'stuck level', clipping: 'clipping',
  'loudness-high': 'loudness high', 'loudness-low': 'loudness low',
  mismatch: 'different on air', repeat: 'repeat',
};
const EVENT_COLOURS = {
  silence: '#e62828', stuck: '#be46e6', clipping: '#ffd200',
  'loudness-high': '#ff7814', 'loudness-low': '#2878ff',
  mismatch: '#00aaaa', repeat: '#00aaaa',
};

let peaksAbort = null, peaksTimer = 0;
function requestPeaks(delay = 60) {
  clearTimeout(peaksTimer);
  peaksTimer = setTimeout(loadPeaks, delay);
}
async function loadPeaks() {
  if (peaksAbort) peaksAbort.abort();
  peaksAbort = new AbortController();
  const { start, span } = state.view;
  const columns = Math.max(1, Math.min(4000, Math.round(canvas.width)));
  // The ranges around the view (for marks just outside it), within the server's window.
  const around = Math.max(0, Math.min(span, (state.maxWindow - span) / 2));
  const signal = peaksAbort.signal;
  const [p, r] = await Promise.allSettled([
    api('peaks', { from: iso(start), to: iso(start + span), columns }, signal),
    api('ranges', { from: iso(start - around), to: iso(start + span + around) }, signal),
  ]);
  if (signal.aborted) return;
  state.error = null;
  if (p.status === 'fulfilled') {
    state.peaks = { start, span, level: p.value.level, cols: p.value.peaks };
  } else {
    state.peaks = null;  // never the last view's peaks stretched over this one
    state.error = 'The waveform cannot be shown: ' + p.reason.message;
  }
  if (r.status === 'fulfilled') {
    state.stretches = r.value.stretches.filter(s => s.kind !== 'recorded')
      .map(s => ({ kind: s.kind, start: Date.parse(s.start), end: Date.parse(s.end) }));
    state.events = (r.value.events || []).map(e => ({
      kind: e.kind, start: Date.parse(e.start),
      end: e.end ? Date.parse(e.end) : Date.parse(e.start) + e.seconds * 1000,
      seconds: e.seconds, lasting: e.lasting,
    }));
  } else {
    state.stretches = [];
    state.events = [];
    state.error = state.error || 'The outages cannot be shown: ' + r.reason.message;
  }
  draw();
  loadLoudness(start, span, columns, peaksAbort.signal);
  loadCheck(start, span, peaksAbort.signal);
}

// The on-air check's lane, for a logger checked against another: each minute coloured by
// whether it followed the reference, and the delay behind it as a line.
const CHECK_COLOURS = { match: '#1f6b4a', DIFFERENT: '#00aaaa', repeat: '#3a8f8f',
                        silent: '#3a3f3c', 'not recorded': null };
async function loadCheck(start, span, signal) {
  const g = state.loggers.find(l => l.index === state.logger);
  $('checkLane').hidden = !(g && g.checkAgainst);
  if (!g || !g.checkAgainst) { state.check = null; return; }
  if (span > CHECK_SPAN) {
    state.check = { start, span, tooWide: true, against: g.checkAgainstName };
    drawCheck();
    return;
  }
  try {
    const c = await api('check', { from: iso(start), to: iso(start + span) }, signal);
    state.check = { start, span, against: c.againstName,
                    minutes: c.minutes.map(m => ({ start: Date.parse(m.start), state: m.state,
                                                   delay: m.delaySeconds })),
                    findings: c.findings };
  } catch (e) {
    if (e.name === 'AbortError') return;
    state.check = { start, span, failed: true, against: g.checkAgainstName };
  }
  drawCheck();
}

function drawCheck() {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.round(checkLane.clientWidth * dpr), h = Math.round(checkLane.clientHeight * dpr);
  if (checkLane.width !== w || checkLane.height !== h) { checkLane.width = w; checkLane.height = h; }
  const W = checkLane.clientWidth, H = checkLane.clientHeight;
  checkCtx.setTransform(dpr, 0, 0, dpr, 0, 0);
  checkCtx.fillStyle = '#0b0d0c';
  checkCtx.fillRect(0, 0, W, H);
  const c = state.check;
  checkCtx.font = '11px system-ui, sans-serif';
  checkCtx.textBaseline = 'top';
  checkCtx.textAlign = 'left';
  if (!c || c.tooWide || c.failed) {
    checkCtx.fillStyle = '#7d8a85';
    checkCtx.fillText(c && c.tooWide ? 'on-air check: shown for six hours or less'
                                     : 'on-air check: not available', 6, 4);
    checkLane.dataset.drawn = 0;
    return;
  }
  let drawn = 0, largest = 1;
  for (const m of c.minutes) if (m.delay !== null) largest = Math.max(largest, m.delay);
  for (const m of c.minutes) {
    const colour = CHECK_COLOURS[m.state];
    if (!colour) continue;
    const x = xOf(m.start), x2 = xOf(m.start + 60e3);
    if (x2 < 0 || x > W) continue;
    checkCtx.fillStyle = colour;
    checkCtx.fillRect(x, 0, Math.max(x2 - x, 1 / dpr), H);
    drawn++;
  }
  // The delay: higher is further behind (the top is the largest delay shown).
  checkCtx.strokeStyle = '#9fe0c0';
  checkCtx.lineWidth = 1.5;
  checkCtx.beginPath();
  let open = false;
  for (const m of c.minutes) {
    if (m.delay === null) { open = false; continue; }
    const x = xOf(m.start + 30e3), y = H - 4 - (m.delay / largest) * (H - 22);
    if (open) checkCtx.lineTo(x, y); else checkCtx.moveTo(x, y);
    open = true;
  }
  checkCtx.stroke();
  checkLane.dataset.drawn = drawn;
  const last = [...c.minutes].reverse().find(m => m.state !== 'not recorded');
  let text = `on air vs ${c.against}`;
  if (last && last.state === 'DIFFERENT') text += ': DIFFERENT';
  else if (last && last.delay !== null) text += `: ${last.delay.toFixed(1)} s behind`;
  const mismatches = c.findings.filter(f => f.kind === 'mismatch-start').length;
  const repeats = c.findings.filter(f => f.kind === 'repeat').length;
  if (mismatches) text += ` · ${mismatches} mismatch${mismatches > 1 ? 'es' : ''}`;
  if (repeats) text += ` · ${repeats} repeat${repeats > 1 ? 's' : ''}`;
  checkCtx.fillStyle = '#cfd6d2';
  checkCtx.fillText(text, 6, 3);
}

// The loudness lane: short-term loudness at the view's resolution, from the stored files.
async function loadLoudness(start, span, columns, signal) {
  if (span > LOUDNESS_SPAN) {
    state.loudness = { start, span, tooWide: true };
    drawLane();
    return;
  }
  try {
    const l = await api('loudness', { from: iso(start), to: iso(start + span), columns }, signal);
    state.loudness = { start, span, target: l.targetLufs, short: l.shortTerm,
                       integrated: l.integratedLufs, range: l.rangeLu, peak: l.truePeakDbtp,
                       notStored: l.notStoredMinutes };
  } catch (e) {
    if (e.name === 'AbortError') return;
    state.loudness = null;
  }
  drawLane();
}

function drawLane() {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.round(lane.clientWidth * dpr), h = Math.round(lane.clientHeight * dpr);
  if (lane.width !== w || lane.height !== h) { lane.width = w; lane.height = h; }
  const W = lane.clientWidth, H = lane.clientHeight;
  laneCtx.setTransform(dpr, 0, 0, dpr, 0, 0);
  laneCtx.fillStyle = '#0b0d0c';
  laneCtx.fillRect(0, 0, W, H);
  const l = state.loudness;
  // From well below the target to above it, or to above the loudest value shown (up to 0 LUFS).
  let laneTop = -8, laneBottom = -50;
  if (l && !l.tooWide) {
    const loudest = Math.max(-Infinity, ...l.short.filter(v => v !== null));
    laneBottom = l.target - LANE_BELOW;
    laneTop = Math.min(0, Math.max(l.target + LANE_ABOVE, Math.ceil(loudest + 2)));
  }
  const yOf = lufs => (laneTop - Math.max(laneBottom, Math.min(laneTop, lufs))) /
                      (laneTop - laneBottom) * (H - 2) + 1;
  laneCtx.font = '11px system-ui, sans-serif';
  laneCtx.textBaseline = 'top';
  if (!l || l.tooWide) {
    laneCtx.fillStyle = '#7d8a85';
    laneCtx.textAlign = 'left';
    laneCtx.fillText(l ? 'loudness: shown for two days or less' : 'loudness: not available', 6, 4);
    lane.dataset.drawn = 0;
    return;
  }
  // The short-term loudness: a filled strip from the bottom up to it with a line on top, both
  // broken where nothing is stored.
  const colMs = l.span / l.short.length;
  const colW = Math.max(colMs / state.view.span * W, 1 / dpr);
  let drawn = 0, open = false;
  laneCtx.fillStyle = '#24506e';
  for (let i = 0; i < l.short.length; i++) {
    const v = l.short[i];
    if (v === null) continue;
    const x = xOf(l.start + i * colMs), y = yOf(v);
    laneCtx.fillRect(x, y, colW, H - y);
  }
  laneCtx.strokeStyle = '#5fb8ff';
  laneCtx.lineWidth = 1.5;
  laneCtx.beginPath();
  for (let i = 0; i < l.short.length; i++) {
    const v = l.short[i];
    if (v === null) { open = false; continue; }
    const x = xOf(l.start + (i + 0.5) * colMs), y = yOf(v);
    if (open) laneCtx.lineTo(x, y); else laneCtx.moveTo(x, y);
    open = true;
    drawn++;
  }
  laneCtx.stroke();
  // The target, dashed.
  const ty = yOf(l.target);
  laneCtx.strokeStyle = '#c8a040';
  laneCtx.setLineDash([4, 3]);
  laneCtx.lineWidth = 1;
  laneCtx.beginPath();
  laneCtx.moveTo(0, ty + 0.5);
  laneCtx.lineTo(W, ty + 0.5);
  laneCtx.stroke();
  laneCtx.setLineDash([]);
  lane.dataset.drawn = drawn;
  // Labels: the scale's target, and the figures of the stretch on screen.
  laneCtx.fillStyle = '#c8a040';
  laneCtx.textAlign = 'left';
  laneCtx.fillText(`target ${l.target.toFixed(1)} LUFS`, 6, Math.min(H - 13, ty + 3));
  const f = v => (v === null ? '—' : v.toFixed(1));
  let text = `S (3 s) · I ${f(l.integrated)} LUFS · LRA ${f(l.range)} LU · TP ${f(l.peak)} dBTP`;
  if (l.notStored) text += ` · ${l.notStored} min without loudness (velmora2ctl measures them)`;
  laneCtx.fillStyle = '#cfd6d2';
  laneCtx.textAlign = 'right';
  laneCtx.fillText(text, W - 6, 4);
}

// ---- Drawing --------------------------------------------------------------------------------

function resize() {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.round(canvas.clientWidth * dpr), h = Math.round(canvas.clientHeight * dpr);
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
    requestPeaks(0);
  }
  draw();
  drawLane();
}
const xOf = ms => (ms - state.view.start) / state.view.span * canvas.clientWidth;
const timeOf = x => state.view.start + x / canvas.clientWidth * state.view.span;

function tickStep(minPx) {
  const w = canvas.clientWidth;
  for (const step of TICKS) if (step / state.view.span * w >= minPx) return step;
  return TICKS[TICKS.length - 1];
}

// The local midnights in [a, b], in the station's zone.
function midnightOf(ms) {
  const f = fields(ms);
  return instantOf(f.y, f.mo, f.d, 0, 0, 0, 0);
}
function midnights(a, b) {
  const out = [];
  for (let t = midnightOf(a); t <= b && out.length < 400; t = midnightOf(t + 30 * 3600e3)) {
    if (t >= a) out.push(t);
  }
  return out;
}

let drawQueued = false;
function draw() {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(() => {
    drawQueued = false;
    paint();
    drawLane();
    if (state.check) drawCheck();
  });
}

function paint() {
  const dpr = window.devicePixelRatio || 1;
  const W = canvas.clientWidth, H = canvas.clientHeight;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.fillStyle = '#0b0d0c';
  ctx.fillRect(0, 0, W, H);
  const top = RULER, mid = top + (H - top) / 2, half = (H - top) / 2 - 4;
  const { start, span } = state.view, end = start + span;

  // Before the oldest recording and past the newest complete minute: nothing (yet) recorded.
  ctx.fillStyle = '#161b1c';
  if (state.newestEnd !== null && state.newestEnd < end) {
    const x = Math.max(0, xOf(state.newestEnd));
    ctx.fillRect(x, top, W - x, H - top);
  }
  if (state.oldest !== null && state.oldest > start) {
    const x = Math.min(W, xOf(state.oldest));
    ctx.fillRect(0, top, x, H - top);
    if (x > 150) {
      ctx.fillStyle = '#7d8a85';
      ctx.font = '12px system-ui, sans-serif';
      ctx.textAlign = 'center';
      ctx.fillText('before the oldest recording', x / 2, top + 16);
    }
  }
  // Outages and missing minutes. A clock step is no gap: a line where the time jumps, and
  // the step's size beside it (the audio on either side is continuous).
  for (const s of state.stretches) {
    const a = Math.max(0, xOf(Math.min(s.start, s.end))), b = Math.min(W, xOf(Math.max(s.start, s.end)));
    if (b < 0 || a > W) continue;
    if (s.kind === 'clock-step') {
      // The times the clock skipped (or went over again): a quiet band, no hatching, and a
      // line where the recording goes on.
      ctx.fillStyle = 'rgba(95, 127, 154, 0.25)';
      ctx.fillRect(a, top, Math.max(0, b - a), H - top);
      const x = Math.max(0, Math.min(W - 2, xOf(s.end)));
      ctx.fillStyle = '#5f7f9a';
      ctx.fillRect(x, top, 2, H - top);
      ctx.fillStyle = '#b8cfe0';
      ctx.font = '12px system-ui, sans-serif';
      ctx.textAlign = 'center';
      const text = (s.end < s.start ? 'clock set back ' : 'clock ahead ') +
                   formatLength(Math.abs(s.end - s.start)) + ' · no outage';
      ctx.fillText(text, b - a > 200 ? (a + b) / 2 : Math.min(W - 110, Math.max(110, x)), top + 16);
      continue;
    }
    const w = Math.max(2, b - a);
    ctx.fillStyle = s.kind === 'outage' ? '#3a3422' : '#4a1d1b';
    ctx.fillRect(a, top, w, H - top);
    ctx.strokeStyle = s.kind === 'outage' ? '#6f6540' : '#8c3a35';
    ctx.lineWidth = 1;
    ctx.save();
    ctx.beginPath();
    ctx.rect(a, top, w, H - top);
    ctx.clip();
    for (let x = a - (H - top); x < a + w; x += 10) {
      ctx.moveTo(x, H);
      ctx.lineTo(x + (H - top), top);
    }
    ctx.stroke();
    ctx.restore();
    if (w > 60) {
      ctx.fillStyle = '#e8dcb0';
      ctx.font = '12px system-ui, sans-serif';
      ctx.textAlign = 'center';
      ctx.fillText(s.kind === 'outage' ? 'outage' : 'missing', a + w / 2, top + 16);
    }
  }

  // The waveform, from the last peaks answer placed where its columns lie in this view.
  let drawn = 0;
  const p = state.peaks;
  if (p && p.cols.length) {
    const colMs = p.span / p.cols.length;
    const first = Math.max(0, Math.floor((start - p.start) / colMs));
    const last = Math.min(p.cols.length, Math.ceil((end - p.start) / colMs));
    const colW = colMs / span * W;
    ctx.fillStyle = '#00c880';
    for (let i = first; i < last; i++) {
      const c = p.cols[i];
      if (!c) continue;
      const x = xOf(p.start + i * colMs);
      const y1 = mid - (c[0] + 0.5) / 128 * half, y2 = mid - (c[1] - 0.5) / 128 * half;
      ctx.fillRect(x, y1, Math.max(colW, 1 / dpr), Math.max(y2 - y1, 1 / dpr));
      drawn++;
    }
  }
  state.drawn = drawn;
  canvas.dataset.drawn = drawn;
  ctx.fillStyle = '#2a322e';
  ctx.fillRect(0, mid, W, 1 / dpr);

  // Dead air (and a stuck level, clipping): a wash over its stretch and a bar at the top, at
  // least 2 px wide, so that ten seconds still show when a column covers minutes.
  for (const e of state.events) {
    const a = xOf(e.start), b = xOf(e.lasting ? Math.max(e.end, state.newestEnd || e.end) : e.end);
    if (b < 0 || a > W) continue;
    const x = Math.max(0, a), w = Math.max(2, Math.min(W, b) - x);
    const colour = EVENT_COLOURS[e.kind] || EVENT_COLOURS.silence;
    ctx.fillStyle = colour + '48';
    ctx.fillRect(x, top, w, H - top);
    ctx.fillStyle = colour;
    ctx.fillRect(x, top, w, 4);
    if (w > 90) {
      ctx.font = '12px system-ui, sans-serif';
      ctx.textAlign = 'left';
      const what = EVENT_NAMES[e.kind] || e.kind;
      ctx.fillText(`${what} ${e.seconds.toFixed(1)} s${e.lasting ? ' …' : ''}`, x + 4, top + 18);
    }
  }

  // Selection.
  if (state.sel) {
    const a = xOf(state.sel.start), b = xOf(state.sel.end);
    ctx.fillStyle = 'rgba(90, 150, 255, 0.28)';
    ctx.fillRect(a, top, b - a, H - top);
    ctx.fillStyle = '#7fb0ff';
    ctx.fillRect(a - 1, top, 2, H - top);
    ctx.fillRect(b - 1, top, 2, H - top);
  }

  // Ruler: local times of the station, ticks at round values.
  ctx.fillStyle = '#202623';
  ctx.fillRect(0, 0, W, RULER);
  ctx.fillStyle = '#3d4a44';
  ctx.fillRect(0, RULER - 1, W, 1);
  const step = tickStep(W < 500 ? 70 : 90), minor = tickStep(12);
  ctx.fillStyle = '#9fb3aa';
  const off0 = offsetAt(start);
  for (let t = Math.floor((start + off0) / minor) * minor - off0; t <= end; t += minor) {
    ctx.fillRect(xOf(t), RULER - 5, 1, 4);
  }
  ctx.font = '12px system-ui, sans-serif';
  ctx.textAlign = 'left';
  // Labels never overlap: one that would run into another is left out. Each new day is marked
  // at its midnight with its date, before the times beside it; the first time label carries
  // the date when no midnight comes before it in the view.
  const taken = [], labels = [];  // labels: what the ruler shows, for tests
  const fits = (a, b) => a >= 0 && b <= W && taken.every(([p, q]) => b + 8 <= p || a >= q + 8);
  let firstMidnight = Infinity;
  for (const m of midnights(start, end)) {
    const x = xOf(m), label = formatTime(m, false).slice(0, 10), w = ctx.measureText(label).width;
    firstMidnight = Math.min(firstMidnight, x);
    ctx.fillStyle = '#ffe7a8';
    ctx.fillRect(x, RULER - 8, 1, 7);
    if (!fits(x + 3, x + 3 + w)) continue;
    ctx.fillRect(x, 0, 1, RULER);
    ctx.fillText(label, x + 3, 15);
    taken.push([x, x + 3 + w]);
    labels.push({ x, text: label });
  }
  let dated = false;
  const off = offsetAt(start);
  for (let t = Math.floor((start + off) / step) * step - off; step < 86400e3 && t <= end + step; t += step) {
    const aligned = Math.round((t + offsetAt(t)) / step) * step - offsetAt(t);
    const x = xOf(aligned);
    if (x < 0 || x > W) continue;
    ctx.fillStyle = '#cfe3da';
    ctx.fillRect(x, RULER - 8, 1, 7);
    const text = formatTime(aligned, false);
    if (text.slice(11) === '00:00:00') continue;  // the day's mark stands there
    let label = step < 60e3 ? text.slice(11, 19) : text.slice(11, 16);
    if (!dated && x < firstMidnight) label = `${text.slice(0, 10)} ${label}`;
    const w = ctx.measureText(label).width;
    if (!fits(x + 3, x + 3 + w)) continue;
    ctx.fillRect(x, 2, 1, RULER - 3);
    ctx.fillText(label, x + 3, 15);
    taken.push([x, x + 3 + w]);
    labels.push({ x, text: label });
    dated = true;
  }
  state.rulerLabels = labels;

  // The live edge.
  if (state.newestEnd !== null && state.newestEnd >= start && state.newestEnd <= end) {
    const x = xOf(state.newestEnd);
    ctx.fillStyle = '#ff6b5d';
    ctx.fillRect(x - 1, top, 2, H - top);
  }
  // Play position and hover.
  const pos = playPosition();
  if (pos !== null) {
    ctx.fillStyle = '#ffd23f';
    ctx.fillRect(xOf(pos) - 1, 0, 2, H);
  }
  if (state.hover !== null) {
    ctx.fillStyle = 'rgba(255,255,255,0.55)';
    ctx.fillRect(state.hover, top, 1, H - top);
  }

  const note = $('viewNote');
  const message = state.error ? state.error
    : state.newestEnd === null ? 'Nothing recorded yet'
    : state.peaks && drawn === 0 ? (end <= (state.oldest || 0) ? 'Before the oldest recording' : start >= state.newestEnd ? 'Not recorded yet' : 'Nothing recorded here')
    : '';
  note.hidden = !message;
  note.textContent = message;
  const [shownFrom, shownTo] = fromTo(start, end);
  const across = span >= 2 * 86400e3 ? `${+(span / 86400e3).toFixed(1)} days` : formatLength(span);
  $('viewRange').textContent = `${shownFrom} – ${shownTo} · ${across} across`;
}

// ---- The view -------------------------------------------------------------------------------

function setView(start, span, keepLive = false) {
  span = Math.min(MAX_SPAN, Math.max(MIN_SPAN, span));
  state.view = { start, span };
  if (!keepLive) setLive(false);
  markSpanButtons();
  draw();
  requestPeaks();
}
function followLive() {
  if (state.newestEnd === null) return;
  const span = state.view.span;
  setView(state.newestEnd - span * 0.96, span, true);
}
function setLive(on) {
  state.live = on;
  $('live').setAttribute('aria-pressed', on ? 'true' : 'false');
  if (on) followLive();
}
function markSpanButtons() {
  for (const b of document.querySelectorAll('[data-span]')) {
    b.classList.toggle('active', Math.abs(b.dataset.span * 1e3 - state.view.span) < 1);
  }
}
// Zooms smoothly to a span around an anchor time, which keeps its place on the screen.
let zoomAnim = 0;
function zoomTo(target, anchor) {
  cancelAnimationFrame(zoomAnim);
  // No wider than the server answers for: a wider target would move the view off the anchor.
  target = Math.min(MAX_SPAN, Math.max(MIN_SPAN, target));
  const from = state.view.span, x = (anchor - state.view.start) / from, t0 = performance.now();
  const live = state.live;
  const stepAnim = now => {
    const k = Math.min(1, (now - t0) / 220);
    const e = k * (2 - k);
    const span = Math.exp(Math.log(from) + (Math.log(target) - Math.log(from)) * e);
    if (live && state.newestEnd !== null) setView(state.newestEnd - span * 0.96, span, true);
    else setView(anchor - x * span, span, true);
    if (k < 1) zoomAnim = requestAnimationFrame(stepAnim);
  };
  zoomAnim = requestAnimationFrame(stepAnim);
}
function viewAnchor() {
  const pos = playPosition();
  const { start, span } = state.view;
  return pos !== null && pos >= start && pos <= start + span ? pos : start + span / 2;
}

// ---- Playback --------------------------------------------------------------------------------

function playPosition() {
  if (!state.play) return null;
  return state.play.from + audio.currentTime * 1000;
}
function playFrom(from, to) {
  if (state.newestEnd === null) return;
  to = Math.min(to, state.newestEnd);
  if (!(to > from)) return;
  state.play = { from, to };
  audio.src = clipUrl('audio', from, to, { format: $('playerFormat').value });
  audio.play().catch(() => {});
  tick();
}
function stopPlay() {
  audio.pause();
  if (state.play) audio.currentTime = 0;
  updateTransport();
  draw();
}
function tick() {
  updateTransport();
  const pos = playPosition();
  // The view pages along with the play position, as the viewer's does.
  if (pos !== null && !audio.paused && !state.live) {
    const { start, span } = state.view;
    if (pos > start + span) setView(pos - span * 0.02, span, true);
  }
  draw();
  if (!audio.paused) requestAnimationFrame(tick);
}
function updateTransport() {
  const pos = playPosition();
  $('position').textContent = pos === null ? '—' : formatTime(pos);
  $('play').textContent = audio.paused ? '▶ Play' : '❚❚ Pause';
  $('play').setAttribute('aria-label', audio.paused ? 'Play' : 'Pause');
}

// ---- Selection -------------------------------------------------------------------------------

function setSelection(sel, fromFields = false) {
  if (sel && sel.end < sel.start) sel = { start: sel.end, end: sel.start };
  // To the tenth: the fields show exactly what a download holds.
  if (sel) sel = { start: toTenth(sel.start), end: toTenth(sel.end) };
  state.sel = sel && sel.end - sel.start >= 100 ? sel : null;
  if (!fromFields) showSelection();
  updateMissing();
  draw();
}
function showSelection() {
  const s = state.sel;
  for (const id of ['selStart', 'selEnd', 'selLength']) $(id).classList.remove('invalid');
  $('selStart').value = s ? formatTime(s.start) : '';
  $('selEnd').value = s ? formatTime(s.end) : '';
  $('selLength').value = s ? formatLength(s.end - s.start) : '';
}
function fieldsChanged(which) {
  const start = parseTime($('selStart').value), end = parseTime($('selEnd').value);
  const length = parseLength($('selLength').value);
  $('selStart').classList.toggle('invalid', start === null && $('selStart').value !== '');
  $('selEnd').classList.toggle('invalid', end === null && $('selEnd').value !== '' && which !== 'length');
  $('selLength').classList.toggle('invalid', length === null && $('selLength').value !== '' && which === 'length');
  if (start === null) return;
  let sel = null;
  if (which === 'length' && length !== null) sel = { start, end: start + length };
  else if (end !== null && end > start) sel = { start, end };
  else if (length !== null) sel = { start, end: start + length };
  if (!sel) { $('selEnd').classList.add('invalid'); return; }
  setSelection(sel, true);
  showSelection();
  const { start: vs, span } = state.view;
  if (sel.end < vs || sel.start > vs + span) {
    const want = Math.max(MIN_SPAN, Math.min(MAX_SPAN, (sel.end - sel.start) * 1.25));
    setView(sel.start - (want - (sel.end - sel.start)) / 2, want);
  }
}
let missingAbort = null;
async function updateMissing() {
  const note = $('missingNote');
  const sel = state.sel;
  for (const b of document.querySelectorAll('[data-format]')) b.disabled = !sel;
  if (!sel) { note.hidden = true; $('selNote').hidden = false; return; }
  $('selNote').hidden = true;
  if (missingAbort) missingAbort.abort();
  missingAbort = new AbortController();
  try {
    const r = await api('ranges', { from: iso(sel.start), to: iso(sel.end) }, missingAbort.signal);
    let recorded = 0;
    const holes = [];
    let covered = sel.start;
    for (const s of r.stretches) {
      if (s.kind !== 'recorded') continue;
      const a = Date.parse(s.start), b = Date.parse(s.end);
      if (a > covered + 1) holes.push([covered, a]);
      covered = Math.max(covered, b);
      recorded += b - a;
    }
    if (covered < sel.end - 1) holes.push([covered, sel.end]);
    const downloadable = recorded > 0 && !(state.newestEnd !== null && sel.end > state.newestEnd);
    for (const b of document.querySelectorAll('[data-format]')) b.disabled = !downloadable;
    if (state.newestEnd !== null && sel.end > state.newestEnd) {
      note.textContent = 'The selection reaches past the newest complete minute; it can be downloaded once that is recorded.';
      note.hidden = false;
    } else if (!recorded) {
      note.textContent = 'Nothing was recorded in the selection.';
      note.hidden = false;
    } else if (holes.length) {
      note.textContent = 'No audio in ' + holes.map(([a, b]) => { const [x, y] = fromTo(a, b); return `${x}–${y} (${formatLength(b - a)})`; }).join(', ') +
        ': the clip holds silence there.';
      note.hidden = false;
    } else {
      note.hidden = true;
    }
  } catch (e) {
    if (e.name !== 'AbortError') { note.textContent = e.message; note.hidden = false; }
  }
}
// A download says that it is being prepared until the browser's download begins: the answer
// brings back the page's mark as a cookie (FLAC, MP3 and WMA are made whole first, which for a
// long clip takes a while).
let preparing = null;
function showPreparing(format, length, token) {
  if (preparing) clearInterval(preparing.timer);
  const note = $('downloadNote');
  const what = `${format.toUpperCase()} clip of ${formatLength(length)}`;
  const began = Date.now();
  note.textContent = `Preparing the ${what}…`;
  note.hidden = false;
  const timer = setInterval(() => {
    if (document.cookie.split('; ').includes('velmoraReady=' + token)) {
      clearInterval(timer);
      document.cookie = 'velmoraReady=; Max-Age=0; Path=/; SameSite=Strict';
      note.textContent = `The ${what} is downloading (see the browser's downloads).`;
      setTimeout(() => { if (preparing && preparing.token === token) note.hidden = true; }, 6000);
      return;
    }
    const seconds = Math.round((Date.now() - began) / 1000);
    note.textContent = `Preparing the ${what}… ${seconds} s`;
    if (seconds > 1200) {
      clearInterval(timer);
      note.textContent = `The ${what} did not come; try a shorter stretch or another format.`;
    }
  }, 250);
  preparing = { token, timer };
}
function download(format) {
  const sel = state.sel;
  if (!sel) return;
  const token = Math.random().toString(36).slice(2, 10) + Date.now().toString(36);
  const a = document.createElement('a');
  a.href = clipUrl('export', sel.start, sel.end,
                   { format, timecall: $('timecall').checked ? 1 : 0, ready: token });
  showPreparing(format, sel.end - sel.start, token);
  a.download = '';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// ---- Pointer, wheel, keys --------------------------------------------------------------------

const pointers = new Map();
let gesture = null;
canvas.addEventListener('pointerdown', e => {
  canvas.setPointerCapture(e.pointerId);
  pointers.set(e.pointerId, { x: e.offsetX, y: e.offsetY });
  if (pointers.size === 2) {
    const [a, b] = [...pointers.values()];
    gesture = { kind: 'pinch', dist: Math.abs(a.x - b.x) || 1, span: state.view.span, anchor: timeOf((a.x + b.x) / 2), ax: (a.x + b.x) / 2 };
    return;
  }
  const onRuler = e.offsetY < RULER || e.pointerType === 'touch' && e.offsetY < RULER + 20;
  gesture = { kind: onRuler ? 'pan' : 'press', x0: e.offsetX, t0: timeOf(e.offsetX), view0: { ...state.view }, moved: false };
});
canvas.addEventListener('pointermove', e => {
  state.hover = e.pointerType === 'mouse' ? e.offsetX : null;
  $('cursor').textContent = formatTime(timeOf(e.offsetX));
  if (pointers.has(e.pointerId)) pointers.set(e.pointerId, { x: e.offsetX, y: e.offsetY });
  if (!gesture) { draw(); return; }
  if (gesture.kind === 'pinch' && pointers.size === 2) {
    const [a, b] = [...pointers.values()];
    const span = Math.min(MAX_SPAN, Math.max(MIN_SPAN, gesture.span * gesture.dist / (Math.abs(a.x - b.x) || 1)));
    setView(gesture.anchor - gesture.ax / canvas.clientWidth * span, span);
    return;
  }
  const dx = e.offsetX - gesture.x0;
  if (Math.abs(dx) > 4) gesture.moved = true;
  if (!gesture.moved) return;
  if (gesture.kind === 'pan') {
    setView(gesture.view0.start - dx / canvas.clientWidth * gesture.view0.span, gesture.view0.span);
  } else if (gesture.kind === 'press') {
    setSelection({ start: gesture.t0, end: timeOf(e.offsetX) });
  }
});
function endPointer(e) {
  pointers.delete(e.pointerId);
  if (!gesture) return;
  if (gesture.kind === 'press' && !gesture.moved && e.type === 'pointerup') {
    const t = gesture.t0;
    const sel = state.sel;
    playFrom(t, sel && t >= sel.start && t < sel.end ? sel.end : t + PLAY_AHEAD);
  }
  if (pointers.size === 0) gesture = null;
}
canvas.addEventListener('pointerup', endPointer);
canvas.addEventListener('pointercancel', endPointer);
canvas.addEventListener('pointerleave', () => { state.hover = null; draw(); });
canvas.addEventListener('wheel', e => {
  e.preventDefault();
  if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
    const d = (e.deltaX || e.deltaY) / canvas.clientWidth * state.view.span;
    setView(state.view.start + d, state.view.span);
    return;
  }
  const anchor = timeOf(e.offsetX);
  const span = Math.min(MAX_SPAN, Math.max(MIN_SPAN, state.view.span * Math.exp(e.deltaY * 0.0015)));
  setView(anchor - e.offsetX / canvas.clientWidth * span, span, state.live && e.offsetX > canvas.clientWidth * 0.9);
}, { passive: false });
document.addEventListener('keydown', e => {
  if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return;
  const { start, span } = state.view;
  if (e.key === 'ArrowLeft') setView(start - span / 2, span);
  else if (e.key === 'ArrowRight') setView(start + span / 2, span);
  else if (e.key === '+' || e.key === '=') zoomTo(span / 2, viewAnchor());
  else if (e.key === '-') zoomTo(span * 2, viewAnchor());
  else if (e.key === ' ') { e.preventDefault(); $('play').click(); }
  else return;
});

// ---- Controls --------------------------------------------------------------------------------

for (const b of document.querySelectorAll('[data-span]')) {
  b.addEventListener('click', () => zoomTo(b.dataset.span * 1e3, viewAnchor()));
}
$('stepBack').addEventListener('click', () => setView(state.view.start - state.view.span / 2, state.view.span));
$('stepOn').addEventListener('click', () => setView(state.view.start + state.view.span / 2, state.view.span));
$('live').addEventListener('click', () => setLive(!state.live));
// Go to: the server reads the moment by the rule the viewer and velmora2ctl share (a time
// alone is its most recent occurrence in the recording); a moment that is not recorded gets
// the recorded audio nearest it on either side to go to instead.
function goToTime(t) {
  const span = state.view.span;
  setView(t - span / 2, span);
  state.goto = t;
}
function gotoOffer(label, t) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.addEventListener('click', () => { $('gotoNote').hidden = true; goToTime(t); });
  return b;
}
const GAP_WHAT = {
  outage: (a, b) => `nothing was recorded from ${a} to ${b}`,
  before: (a, b) => `the recording starts at ${b}`,
  after: (a, b) => `the recording ends at ${a}`,
};
$('gotoForm').addEventListener('submit', async e => {
  e.preventDefault();
  const note = $('gotoNote');
  for (const b of note.querySelectorAll('button')) b.remove();
  let m;
  try {
    m = await api('moment', { at: $('gotoText').value });
  } catch (err) {
    $('gotoText').classList.add('invalid');
    $('gotoSaid').textContent = err.message;
    note.hidden = false;
    return;
  }
  $('gotoText').classList.remove('invalid');
  const t = Date.parse(m.time);
  goToTime(t);
  if (m.where === 'recorded' || m.where === 'missing') { note.hidden = true; return; }
  if (m.where === 'nothing') {
    $('gotoSaid').textContent = 'Nothing is recorded yet.';
  } else {
    const [a, b] = fromTo(Date.parse(m.gapStart), Date.parse(m.gapEnd));
    const length = Math.abs(Date.parse(m.gapEnd) - Date.parse(m.gapStart));
    $('gotoSaid').textContent = `${formatTime(t)} is not in the recording: ` +
      GAP_WHAT[m.where](a, b) + (m.where === 'outage' ? ` (${formatLength(length)})` : '') + '.';
    if (m.before) note.append(gotoOffer(`◀ Go to ${formatTime(Date.parse(m.before))}`, Date.parse(m.before)));
    if (m.after) note.append(gotoOffer(`Go to ${formatTime(Date.parse(m.after))} ▶`, Date.parse(m.after)));
  }
  note.hidden = false;
});
$('play').addEventListener('click', () => {
  if (!audio.paused) { audio.pause(); updateTransport(); return; }
  if (state.play && audio.src && audio.currentTime > 0 && !audio.ended) { audio.play(); tick(); return; }
  const sel = state.sel;
  if (sel) playFrom(sel.start, sel.end);
  else playFrom(state.view.start, state.view.start + PLAY_AHEAD);
});
$('stop').addEventListener('click', stopPlay);
audio.addEventListener('ended', () => { audio.currentTime = 0; updateTransport(); draw(); });
audio.addEventListener('pause', updateTransport);
audio.addEventListener('error', () => { if (audio.src) $('position').textContent = 'cannot play this stretch'; });
for (const id of ['selStart', 'selEnd', 'selLength']) {
  const which = id === 'selLength' ? 'length' : id === 'selEnd' ? 'end' : 'start';
  $(id).addEventListener('change', () => fieldsChanged(which));
  $(id).addEventListener('keydown', e => { if (e.key === 'Enter') fieldsChanged(which); });
}
for (const b of document.querySelectorAll('[data-format]')) {
  b.addEventListener('click', () => download(b.dataset.format));
}
// The station whose archive is shown, beside the title and in the window's name.
function showStation() {
  const g = state.loggers.find(l => l.index === state.logger);
  $('station').textContent = g ? g.name : '';
  document.title = g ? `${g.name} · Velmora 2` : 'Velmora 2';
}
// Another logger: the same stretch of time stays in view (or the live edge, when following it),
// drawn from that logger's archive; its ring sets how far the view zooms out.
function chooseLogger(index) {
  const g = state.loggers.find(l => l.index === index);
  if (!g) return;
  state.logger = index;
  $('logger').value = String(index);
  if (g.maxWindowDays) {
    MAX_SPAN = state.maxWindow = g.maxWindowDays * 86400e3;
    if (state.view.span > MAX_SPAN) state.view.span = MAX_SPAN;
  }
  history.replaceState(null, '', index === 0 ? location.pathname + location.search
                                             : `#logger=${index}`);
  showStation();
  state.peaks = null;
  state.loudness = null;
  state.check = null;
  state.stretches = [];
  state.events = [];
  state.newestEnd = null;
  setSelection(null);  // a selection belongs to the logger it was made on
  stopPlay();
  state.play = null;
  draw();
  loadStatus().then(() => (state.live ? followLive() : requestPeaks(0)));
}
$('logger').addEventListener('change', () => chooseLogger(+$('logger').value));
window.addEventListener('resize', resize);

// For tests and scripts: where the view lies on the canvas.
window.velmora = {
  view: () => ({ start: state.view.start, span: state.view.span, width: canvas.clientWidth, ruler: RULER, drawn: state.drawn }),
  setView: (start, span) => setView(start, span),
  state,
};

async function start() {
  try {
    const l = await api('loggers');
    state.loggers = l.loggers;
    state.zone = l.timeZone || undefined;
    if (l.maxWindowDays) {
      state.maxWindow = l.maxWindowDays * 86400e3;
      MAX_SPAN = state.maxWindow;
    }
    const select = $('logger');
    // The loggers of one archive go by their own names here; the archive's name stands beside
    // the title.
    const oneArchive = new Set(l.loggers.map(g => g.archive)).size === 1;
    for (const g of l.loggers) select.add(new Option(oneArchive && g.loggerName ? g.loggerName : g.name, g.index));
    $('loggerBox').hidden = l.loggers.length < 2;
    // The logger of a link or of the page before a reload (#logger=INDEX).
    const asked = /^#logger=(\d+)$/.exec(location.hash);
    const first = asked ? state.loggers.find(g => g.index === +asked[1]) : null;
    state.logger = first ? first.index : 0;
    select.value = String(state.logger);
    const g = first || state.loggers[0];
    if (g && g.maxWindowDays) MAX_SPAN = state.maxWindow = g.maxWindowDays * 86400e3;
    showStation();
  } catch (e) {
    state.error = e.message;
  }
  makeFormats();
  setSelection(null);
  await loadStatus();
  if (state.newestEnd !== null) followLive();
  else setLive(true);
  resize();
  setInterval(loadStatus, 2000);
}
start();
