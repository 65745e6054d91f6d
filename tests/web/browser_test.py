#!/usr/bin/env python3
"""The page of velmora2-web in a real browser (headless Chromium through its DevTools protocol):
it draws the waveform, goes to a typed time, plays from a click (the audio element fetches the
stretch clicked), selects by dragging and by typing, names a missing minute, downloads a WAV
that equals the server's export, and fits a phone's screen.

    browser_test.py BUILD_DIR [SCREENSHOT_DIR]
"""

import calendar
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from urllib.parse import parse_qs, urlparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

BUILD = None
SHOTS = None
START = 1393668000  # 2014-03-01 10:00:00 UTC: minute 0 of the fixture
WAVE = (0x00, 0xC8, 0x80)


def utc(text):
    """Seconds since 1970 of a "YYYY-MM-DD HH:MM:SS" UTC text."""
    return calendar.timegm(time.strptime(text, '%Y-%m-%d %H:%M:%S'))


def iso_param_seconds(text):
    m = re.match(r'(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?Z$', text)
    assert m, 'not a UTC ISO time: ' + text
    whole = utc(f'{m[1]}-{m[2]}-{m[3]} {m[4]}:{m[5]}:{m[6]}')
    return whole + (float('0.' + m[7]) if m[7] else 0.0)


def green_share(png, box, dpr=1, colour=WAVE):
    """Share of the box's pixels that are the waveform's green (or the colour given)."""
    width, height, rows = cdp.read_png(png)
    x0, y0 = int(box[0] * dpr), int(box[1] * dpr)
    x1, y1 = min(width, int((box[0] + box[2]) * dpr)), min(height, int((box[1] + box[3]) * dpr))
    hits = total = 0
    for y in range(y0, y1, 2):
        for x in range(x0, x1, 2):
            r, g, b = rows[y][x]
            total += 1
            if abs(r - colour[0]) < 40 and abs(g - colour[1]) < 40 and abs(b - colour[2]) < 40:
                hits += 1
    return hits / max(1, total)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix='velmora-web-browser-')
        root = cls.root = os.path.join(cls.tmp.name, 'archive')
        os.mkdir(root)
        cls.downloads = os.path.join(cls.tmp.name, 'downloads')
        os.mkdir(cls.downloads)
        # Minutes 0..29 from 10:00 UTC, minute 12 missing, an hour's outage before minute 20.
        subprocess.run([os.path.join(BUILD, 'tests', 'make_web_fixture'), root, str(START), '30',
                        '12', '20'], check=True)
        # Dead air the recorder noted: 10 s from 10:05:20 (minute 5, tenth 200).
        with open(os.path.join(root, 'logger1', 'events.tsv'), 'w') as f:
            f.write('2014-03-01T10:05:20.0Z\t2014-03-01T10:05:20.0+00:00\t5\t200\tsilence-start\t0.0\n'
                    '2014-03-01T10:05:30.0Z\t2014-03-01T10:05:30.0+00:00\t5\t300\tsilence-end\t10.0\n')
        env = dict(os.environ, TZ='UTC')
        env.pop('JOURNAL_STREAM', None)
        cls.server = subprocess.Popen(
            [os.path.join(BUILD, 'velmora2', 'velmora2-web'), '--archive', root, '--listen',
             '127.0.0.1:0'], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = cls.server.stderr.readline().decode()
        m = re.search(r'listening on (http://127\.0\.0\.1:\d+/)', line)
        if not m:
            cls.server.kill()
            raise RuntimeError('velmora2-web did not start: ' + line)
        cls.base = m.group(1)
        os.environ['TZ'] = 'UTC'  # the browser shows the station's zone; both are UTC here
        cls.browser = cdp.Browser(download_dir=cls.downloads)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.server.terminate()
        cls.server.wait(20)
        cls.tmp.cleanup()

    def second_server(self, config, root):
        """velmora2-web with a configuration on an archive, beside the class's own server: the
        process and its address (None when it did not start)."""
        env = dict(os.environ, TZ='UTC')
        env.pop('JOURNAL_STREAM', None)
        server = subprocess.Popen(
            [os.path.join(BUILD, 'velmora2', 'velmora2-web'), '--config', config, '--archive',
             root, '--listen', '127.0.0.1:0'], env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        m = re.search(r'listening on (http://127\.0\.0\.1:\d+/)', server.stderr.readline().decode())
        return server, m.group(1) if m else None

    def shot(self, name):
        png = self.browser.screenshot()
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            with open(os.path.join(SHOTS, name + '.png'), 'wb') as f:
                f.write(png)
        return png

    def view(self):
        return self.browser.evaluate('velmora.view()')

    def x_of(self, seconds):
        """The page x (CSS px) of a time on the canvas."""
        v = self.view()
        box = self.browser.box('#timeline')
        return box[0] + (seconds * 1000 - v['start']) / v['span'] * v['width']

    def wait_drawn(self):
        # The peaks answer for the present view has come and been drawn.
        self.browser.wait_for('velmora.state.peaks && velmora.state.peaks.start === velmora.state.view.start'
                              ' && velmora.view().drawn > 0', what='the waveform')
        time.sleep(0.3)

    def set_field(self, selector, text, enter=True):
        b = self.browser
        b.evaluate('document.querySelector(%r).select(); document.querySelector(%r).focus()' % (selector, selector))
        b.evaluate('document.querySelector(%r).value = ""' % selector)
        b.type_text(text)
        if enter:
            b.press_enter()

    def test_find_hear_select_and_download(self):
        b = self.browser
        b.navigate(self.base)
        self.wait_drawn()
        box = b.box('#timeline')
        # Live: the view ends at the newest complete minute, 11:30, and shows audio.
        v = self.view()
        self.assertAlmostEqual((v['start'] + v['span'] * 0.96) / 1000, utc('2014-03-01 11:30:00'), delta=1)
        wave_box = [box[0], box[1] + 30, box[2] * 0.9, box[3] - 34]
        self.assertGreater(green_share(self.shot('live'), wave_box), 0.3,
                           'the waveform is not drawn at the live edge')
        status = b.evaluate('document.getElementById("status").textContent')
        self.assertIn('Not recording', status)

        # Go to a typed time: the view centres on it and draws; the missing minute is marked.
        gx, gy, gw, gh = b.box('#gotoText')
        b.click(gx + gw / 2, gy + gh / 2)
        b.type_text('2014-03-01 10:10:00')
        bx, by, bw, bh = b.box('#gotoForm button')
        b.click(bx + bw / 2, by + bh / 2)
        b.wait_for('Math.abs(velmora.view().start + velmora.view().span / 2 - Date.UTC(2014, 2, 1, 10, 10)) < 1000',
                   what='the view at the typed time')
        self.wait_drawn()
        png = self.shot('goto')
        t = utc('2014-03-01 10:00:00')
        before = [self.x_of(t + 5 * 60 + 20), box[1] + 30, 40, box[3] - 34]
        missing = [self.x_of(t + 12 * 60 + 10), box[1] + 30, 30, box[3] - 34]
        self.assertGreater(green_share(png, before), 0.3, 'no waveform before the missing minute')
        self.assertLess(green_share(png, missing), 0.02, 'the missing minute is drawn as audio')

        # Click to play: the audio element asks for the stretch from the clicked time.
        clicked = t + 8 * 60
        b.click(self.x_of(clicked), box[1] + box[3] / 2)
        req = b.wait_event('Network.requestWillBeSent',
                           lambda e: '/api/audio?' in e['params']['request']['url'])
        q = parse_qs(urlparse(req['params']['request']['url']).query)
        seconds_per_px = self.view()['span'] / 1000 / box[2]
        self.assertAlmostEqual(iso_param_seconds(q['from'][0]), clicked, delta=2 * seconds_per_px)
        self.assertEqual(q['format'][0], 'wav')
        resp = b.wait_event('Network.responseReceived',
                            lambda e: e['params']['requestId'] == req['params']['requestId'])
        self.assertIn(resp['params']['response']['status'], (200, 206))
        self.assertEqual(resp['params']['response']['mimeType'], 'audio/wav')
        b.wait_for('document.getElementById("audio").currentTime > 0.3', what='playback to run')
        first = b.evaluate('document.getElementById("position").textContent')
        time.sleep(1.2)
        later = b.evaluate('document.getElementById("position").textContent')
        self.assertNotEqual(first, later, 'the play position does not move')
        self.assertTrue(later.startswith('2014-03-01 10:08:'), later)
        self.shot('playing')
        b.click(*[c + d / 2 for c, d in zip(b.box('#stop')[:2], b.box('#stop')[2:])])

        # Drag a selection of about 30 s; start, end and length show it.
        y = box[1] + box[3] * 0.6
        b.drag(self.x_of(t + 9 * 60), y, self.x_of(t + 9 * 60 + 30))
        sel = b.evaluate('velmora.state.sel')
        self.assertIsNotNone(sel, 'dragging made no selection')
        self.assertAlmostEqual(sel['start'] / 1000, t + 9 * 60, delta=2 * seconds_per_px)
        self.assertAlmostEqual((sel['end'] - sel['start']) / 1000, 30, delta=4 * seconds_per_px)
        self.assertTrue(b.evaluate('document.getElementById("selStart").value').startswith('2014-03-01 10:0'))
        self.shot('selected')

        # Typed start and length make the selection exact.
        self.set_field('#selStart', '2014-03-01 10:09:00')
        self.set_field('#selLength', '20s')
        self.assertEqual(b.evaluate('document.getElementById("selEnd").value'), '2014-03-01 10:09:20.0')
        sel = b.evaluate('velmora.state.sel')
        self.assertEqual((sel['start'] / 1000, sel['end'] / 1000), (t + 540, t + 560))

        # Download the WAV: named from its time, the same bytes as the server's export.
        wx, wy, ww, wh = b.box('[data-format="wav"]')
        b.click(wx + ww / 2, wy + wh / 2)
        begin = b.wait_event('Browser.downloadWillBegin')
        self.assertEqual(begin['params']['suggestedFilename'], '2014-03-01 10-09-00 20s.wav')
        b.wait_event('Browser.downloadProgress', lambda e: e['params'].get('state') == 'completed')
        files = [f for f in os.listdir(self.downloads) if not f.endswith('.crdownload')]
        self.assertEqual(len(files), 1, files)
        with open(os.path.join(self.downloads, files[0]), 'rb') as f:
            got = f.read()
        with urllib.request.urlopen(self.base + 'api/export?from=2014-03-01T10:09:00Z'
                                    '&to=2014-03-01T10:09:20Z&format=wav') as r:
            want = r.read()
        self.assertEqual(len(got), 44 + 20 * 44100 * 2)
        self.assertEqual(got, want, 'the downloaded WAV differs from the export')

        # A selection across the missing minute names it.
        self.set_field('#selStart', '2014-03-01 10:11:30')
        self.set_field('#selLength', '2m')
        b.wait_for('!document.getElementById("missingNote").hidden', what='the missing-stretch note')
        note = b.evaluate('document.getElementById("missingNote").textContent')
        self.assertIn('10:12:00', note)
        self.assertIn('silence', note)
        self.shot('missing')

    def go_to(self, text):
        b = self.browser
        b.evaluate('document.getElementById("gotoText").value = ""')
        gx, gy, gw, gh = b.box('#gotoText')
        b.click(gx + gw / 2, gy + gh / 2)
        b.type_text(text)
        bx, by, bw, bh = b.box('#gotoForm button')
        b.click(bx + bw / 2, by + bh / 2)

    def test_go_to_a_time_alone_and_into_the_outage(self):
        b = self.browser
        b.navigate(self.base)
        self.wait_drawn()
        # A time alone is its most recent occurrence in the recording, years before today.
        self.go_to('10:10')
        b.wait_for('Math.abs(velmora.view().start + velmora.view().span / 2 - Date.UTC(2014, 2, 1, 10, 10)) < 1000',
                   what='the view at 10:10 of the recording')
        self.assertTrue(b.evaluate('document.getElementById("gotoNote").hidden'))
        # Into the outage (10:20 to 11:20): said, with the recorded edges on either side.
        self.go_to('10:45')
        b.wait_for('!document.getElementById("gotoNote").hidden', what='the outage note')
        said = b.evaluate('document.getElementById("gotoNote").textContent')
        self.assertIn('2014-03-01 10:45:00.0 is not in the recording: nothing was recorded from '
                      '2014-03-01 10:20:00 to 11:20:00 (1h)', said)
        self.assertIn('Go to 2014-03-01 10:19:59.9', said)
        self.assertIn('Go to 2014-03-01 11:20:00.0', said)
        b.wait_for('velmora.state.peaks && velmora.state.peaks.start === velmora.state.view.start',
                   what='the peaks of the outage')
        time.sleep(0.3)
        self.shot('goto-outage')
        buttons = b.evaluate('[...document.querySelectorAll("#gotoNote button")].length')
        self.assertEqual(buttons, 2)
        x, y, w, h = b.box('#gotoNote button:last-of-type')
        b.click(x + w / 2, y + h / 2)
        b.wait_for('Math.abs(velmora.view().start + velmora.view().span / 2 - Date.UTC(2014, 2, 1, 11, 20)) < 1000',
                   what='the view at the edge after the outage')
        self.assertTrue(b.evaluate('document.getElementById("gotoNote").hidden'))
        # Nonsense is refused with the forms.
        self.go_to('soon')
        b.wait_for('!document.getElementById("gotoNote").hidden', what='the refusal')
        self.assertIn('is not a time', b.evaluate('document.getElementById("gotoNote").textContent'))

    def test_zoomed_out_to_the_whole_ring_and_across_midnight(self):
        b = self.browser
        b.navigate(self.base)
        self.wait_drawn()
        limits = b.evaluate('fetch("api/loggers").then(r => r.json())')
        self.assertEqual((limits['maxWindowDays'], limits['ringDays']), (60, 42))
        # Zoom out step by step past three weeks to the widest view: never a refusal, and the
        # recording is still drawn where it lies.
        for _ in range(16):
            b.evaluate('document.dispatchEvent(new KeyboardEvent("keydown", {key: "-"}))')
            time.sleep(0.3)
        b.wait_for('velmora.view().span === 60 * 86400e3', what='the widest view')
        b.wait_for('velmora.state.peaks && velmora.state.peaks.span === velmora.view().span',
                   what='the peaks of the widest view')
        time.sleep(0.3)
        self.assertIsNone(b.evaluate('velmora.state.error'))
        self.assertTrue(b.evaluate('document.getElementById("viewNote").hidden'),
                        b.evaluate('document.getElementById("viewNote").textContent'))
        self.assertGreater(b.evaluate('velmora.view().drawn'), 0, 'the recording is not drawn')
        self.shot('widest')
        labels = b.evaluate('velmora.state.rulerLabels.map(l => l.text)')
        self.assertTrue(all(re.fullmatch(r'\d{4}-\d\d-\d\d', t) for t in labels), labels)

        # A day from 20:00: the readout keeps the end's date, the ruler marks the new day.
        b.evaluate('velmora.setView(Date.UTC(2014, 2, 1, 20), 86400e3)')
        b.wait_for('velmora.state.peaks && velmora.state.peaks.start === velmora.view().start',
                   what='the peaks of the day')
        time.sleep(0.3)
        self.assertEqual(b.evaluate('document.getElementById("viewRange").textContent'),
                         '2014-03-01 20:00:00 – 2014-03-02 20:00:00 · 24h across')
        labels = b.evaluate('velmora.state.rulerLabels')
        midnight = [l for l in labels if l['text'] == '2014-03-02']
        self.assertEqual(len(midnight), 1, labels)
        self.assertAlmostEqual(midnight[0]['x'], b.box('#timeline')[2] * 4 / 24, delta=1)
        self.assertTrue(min(labels, key=lambda l: l['x'])['text'].startswith('2014-03-01 '), labels)
        self.shot('across-midnight')

    def test_the_fields_after_a_drag_are_what_is_downloaded(self):
        b = self.browser
        b.navigate(self.base)
        self.wait_drawn()
        b.evaluate('velmora.setView(Date.UTC(2014, 2, 1, 10, 9), 60e3)')
        self.wait_drawn()
        box = b.box('#timeline')
        y = box[1] + box[3] * 0.6
        b.drag(box[0] + box[2] * 0.137, y, box[0] + box[2] * 0.671)
        sel = b.evaluate('velmora.state.sel')
        self.assertEqual(sel['start'] % 100, 0)
        self.assertEqual(sel['end'] % 100, 0)
        start = b.evaluate('document.getElementById("selStart").value')
        end = b.evaluate('document.getElementById("selEnd").value')
        b.wait_for('!document.querySelector(\'[data-format="flac"]\').disabled', what='the download buttons')
        wx, wy, ww, wh = b.box('[data-format="flac"]')
        b.click(wx + ww / 2, wy + wh / 2)
        self.assertIn('Preparing the FLAC clip of ', b.evaluate('document.getElementById("downloadNote").textContent'))
        begin = b.wait_event('Browser.downloadWillBegin', lambda e: 'format=flac' in e['params']['url'])
        q = parse_qs(urlparse(begin['params']['url']).query)
        b.wait_for('document.getElementById("downloadNote").textContent.includes("is downloading")',
                   what='the note that the download has begun')
        self.shot('downloading')
        shown = lambda seconds: time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(int(seconds))) + '.%d' % round(seconds % 1 * 10)
        self.assertEqual(shown(iso_param_seconds(q['from'][0])), start)
        self.assertEqual(shown(iso_param_seconds(q['to'][0])), end)

    def test_dead_air_is_marked(self):
        b = self.browser
        b.navigate(self.base)
        self.wait_drawn()
        gx, gy, gw, gh = b.box('#gotoText')
        b.click(gx + gw / 2, gy + gh / 2)
        b.type_text('2014-03-01 10:05:25')
        bx, by, bw, bh = b.box('#gotoForm button')
        b.click(bx + bw / 2, by + bh / 2)
        b.wait_for('Math.abs(velmora.view().start + velmora.view().span / 2 - Date.UTC(2014, 2, 1, 10, 5, 25)) < 1000',
                   what='the view at the dead air')
        self.wait_drawn()
        b.wait_for('velmora.state.events.length === 1', what='the events of the ranges answer')
        png = self.shot('dead-air')
        box = b.box('#timeline')
        t = utc('2014-03-01 10:05:20')
        # The bar over the stretch's top (at least 2 px even where 10 s is less than a pixel).
        bar = [self.x_of(t + 5) - 0.5, box[1] + 27, 1, 2]
        self.assertGreater(green_share(png, bar, colour=(0xE6, 0x28, 0x28)), 0.5,
                           'the dead air is not marked')
        after = [self.x_of(t + 60), box[1] + 27, 2, 2]
        self.assertLess(green_share(png, after, colour=(0xE6, 0x28, 0x28)), 0.1,
                        'a mark after the dead air')

    def test_the_loudness_lane_follows_the_view(self):
        b = self.browser
        b.navigate(self.base)
        self.wait_drawn()
        gx, gy, gw, gh = b.box('#gotoText')
        b.click(gx + gw / 2, gy + gh / 2)
        b.type_text('2014-03-01 10:10:00')
        bx, by, bw, bh = b.box('#gotoForm button')
        b.click(bx + bw / 2, by + bh / 2)
        b.wait_for('Math.abs(velmora.view().start + velmora.view().span / 2 - Date.UTC(2014, 2, 1, 10, 10)) < 1000',
                   what='the view at the typed time')
        self.wait_drawn()
        b.wait_for('velmora.state.loudness && velmora.state.loudness.start === velmora.state.view.start'
                   ' && +document.getElementById("loudness").dataset.drawn > 0', what='the loudness lane')
        time.sleep(0.3)
        png = self.shot('loudness')
        lane = b.box('#loudness')
        t = utc('2014-03-01 10:00:00')
        strip = (0x24, 0x50, 0x6E)
        # The short-term loudness is a strip where minutes are stored, none in the missing minute.
        stored = [self.x_of(t + 6 * 60), lane[1], self.x_of(t + 11 * 60) - self.x_of(t + 6 * 60), lane[3]]
        missing = [self.x_of(t + 12 * 60 + 10), lane[1], 30, lane[3]]
        self.assertGreater(green_share(png, stored, colour=strip), 0.5, 'no loudness strip')
        self.assertEqual(green_share(png, missing, colour=strip), 0, 'loudness drawn in the missing minute')
        text = b.evaluate('JSON.stringify(velmora.state.loudness.integrated)')
        self.assertNotEqual(text, 'null')

    def test_fits_a_phone(self):
        b = self.browser
        b.send('Emulation.setDeviceMetricsOverride', width=390, height=844, deviceScaleFactor=2,
               mobile=True)
        try:
            b.navigate(self.base)
            self.wait_drawn()
            self.assertLessEqual(b.evaluate('document.documentElement.scrollWidth'), 390,
                                 'the page is wider than the phone')
            box = b.box('#timeline')
            self.assertGreater(green_share(self.shot('phone'), [box[0], box[1] + 30, box[2] * 0.9, box[3] - 34], dpr=2), 0.3)
            # Every control a finger may tap is at least 44 px each way.
            small = b.evaluate("""[...document.querySelectorAll('button, select, input, label.check')]
                .filter(e => e.offsetParent !== null && e.type !== 'checkbox')
                .map(e => [e.id || e.dataset.span || e.dataset.format || e.textContent.trim().slice(0, 20),
                           e.getBoundingClientRect().width, e.getBoundingClientRect().height])
                .filter(([name, w, h]) => w < 44 || h < 44)""")
            self.assertEqual(small, [], 'too small to tap')
            self.shot('phone-controls')
            # Two fingers spread from 80 to 240 px apart zoom in about three times.
            b.send('Emulation.setTouchEmulationEnabled', enabled=True, maxTouchPoints=2)
            y, cx = box[1] + box[3] / 2, box[0] + box[2] / 2
            span = self.view()['span']
            fingers = lambda d: [{'x': cx - d, 'y': y, 'id': 1}, {'x': cx + d, 'y': y, 'id': 2}]
            b.send('Input.dispatchTouchEvent', type='touchStart', touchPoints=fingers(40))
            for d in range(50, 130, 10):
                b.send('Input.dispatchTouchEvent', type='touchMove', touchPoints=fingers(d))
            b.send('Input.dispatchTouchEvent', type='touchEnd', touchPoints=[])
            b.wait_for(f'Math.abs({span} / velmora.view().span - 3) < 0.6', what='the pinch to zoom in')
        finally:
            b.send('Emulation.setTouchEmulationEnabled', enabled=False)
            b.send('Emulation.clearDeviceMetricsOverride')


    def test_a_token_opens_the_page(self):
        # A second server on the same archive, with a token: the browser gets the token form,
        # and with the token typed in, the page and its audio.
        token = 'k7Jq2vX9pL4m+N8rT/1wZ5yB3c='
        secret = os.path.join(self.tmp.name, 'token')
        with open(secret, 'w') as f:
            f.write(token + '\n')
        os.chmod(secret, 0o600)
        config = os.path.join(self.tmp.name, 'velmora2.conf')
        with open(config, 'w', encoding='utf-8') as f:
            f.write(f'web_token = {secret}\nstation = Studio Süd\n')
        server, base = self.second_server(config, self.root)
        try:
            self.assertTrue(base, 'the server with a token did not start')
            b = self.browser
            b.navigate(base)
            b.wait_for('!!document.querySelector("input[name=t]")', what='the token form')
            self.assertFalse(b.evaluate('typeof velmora !== "undefined"'), 'the page came without the token')
            x, y, w, h = b.box('input[name=t]')
            b.click(x + w / 2, y + h / 2)
            b.type_text(token)
            b.press_enter()
            self.wait_drawn()
            self.assertIn('Not recording', b.evaluate('document.getElementById("status").textContent'))
            # The station's name from the configuration, beside the title and in the window's.
            self.assertEqual(b.evaluate('document.getElementById("station").textContent'), 'Studio Süd')
            self.assertEqual(b.evaluate('document.title'), 'Studio Süd · Velmora 2')
            self.shot('station')
        finally:
            server.terminate()
            server.wait(20)

    def test_switching_loggers_keeps_the_time_in_view(self):
        # A second server on an archive of two loggers: logger 1 as the fixture (an hour's outage
        # from 10:20), "Off-air" (logger 2) recorded without a break at the same times.
        root = os.path.join(self.tmp.name, 'two-loggers')
        os.mkdir(root)
        fixture = os.path.join(BUILD, 'tests', 'make_web_fixture')
        subprocess.run([fixture, root, str(START), '30', '12', '20', '1'], check=True)
        subprocess.run([fixture, root, str(START), '30', '-1', '-1', '2'], check=True)
        config = os.path.join(self.tmp.name, 'two-loggers.conf')
        with open(config, 'w', encoding='utf-8') as f:
            f.write('station = Radio Nord\n\n[logger 2]\nname = Off-air\n')
        server, base = self.second_server(config, root)
        try:
            self.assertTrue(base, 'the server of two loggers did not start')
            b = self.browser
            b.navigate(base)
            self.wait_drawn()
            self.assertFalse(b.evaluate('document.getElementById("loggerBox").hidden'))
            self.assertEqual(b.evaluate('[...document.querySelectorAll("#logger option")].map(o => o.text)'),
                             ['Logger 1', 'Off-air'])
            # 10:21 to 10:29: logger 1's outage, recorded by logger 2.
            b.evaluate('velmora.setView(Date.UTC(2014, 2, 1, 10, 21), 8 * 60e3)')
            # Nothing of logger 1 to draw there: the answer for the view, drawn empty.
            b.wait_for('velmora.state.peaks && velmora.state.peaks.start === velmora.state.view.start',
                       what="logger 1's peaks")
            time.sleep(0.3)
            box = b.box('#timeline')
            wave = (box[0], box[1] + 26, box[2], box[3] - 26)
            self.assertLess(green_share(self.shot('logger-1-outage'), wave), 0.005)
            before = self.view()
            b.evaluate('document.getElementById("logger").value = "1";'
                       'document.getElementById("logger").dispatchEvent(new Event("change"))')
            b.wait_for('velmora.state.logger === 1', what='the switch to logger 2')
            self.wait_drawn()
            after = self.view()
            self.assertEqual((after['start'], after['span']), (before['start'], before['span']),
                             'the time in view moved with the switch')
            self.assertEqual(b.evaluate('document.getElementById("station").textContent'),
                             'Radio Nord · Off-air')
            self.assertGreater(green_share(self.shot('logger-2-same-time'), wave), 0.05)
            self.assertEqual(b.evaluate('location.hash'), '#logger=1')
            # Reloaded (or opened from a link), the page shows the same logger.
            b.navigate('about:blank')
            b.wait_for('location.href === "about:blank"', what='the page to go')
            b.navigate(base + '#logger=1')
            self.wait_drawn()
            self.assertEqual(b.evaluate('document.getElementById("logger").value'), '1')
            self.assertEqual(b.evaluate('velmora.state.status.name'), 'Radio Nord · Off-air')
        finally:
            server.terminate()
            server.wait(20)

    def test_the_live_edge_is_followed(self):
        # Runs last (by name): it adds a minute to the archive, as the recorder would.
        b = self.browser
        b.navigate(self.base)
        self.wait_drawn()
        b.wait_for('velmora.state.live', what='Live at the start')
        live_end = 'velmora.view().start + velmora.view().span * 0.96'
        self.assertAlmostEqual(b.evaluate(live_end) / 1000, utc('2014-03-01 11:30:00'), delta=1)
        subprocess.run([os.path.join(BUILD, 'tests', 'make_web_fixture'), self.root, str(START),
                        '31', '12', '20'], check=True)
        b.wait_for(f'Math.abs({live_end} - Date.UTC(2014, 2, 1, 11, 31)) < 1000',
                   what='the view to follow the new minute')
        self.wait_drawn()
        status = b.evaluate('document.getElementById("status").textContent')
        self.assertIn('11:31', status)
        self.shot('live-followed')


if __name__ == '__main__':
    BUILD = os.path.abspath(sys.argv[1])
    SHOTS = sys.argv[2] if len(sys.argv) > 2 else None
    unittest.main(argv=[sys.argv[0], '-v'])
