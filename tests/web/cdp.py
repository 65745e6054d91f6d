"""A small client of Chromium's DevTools protocol over its WebSocket, on Python's standard library
alone: enough to start a headless browser, open a page, send input, evaluate script, take
screenshots and follow network and download events. Also a PNG reader for the screenshots."""

import base64
import json
import os
import queue
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import zlib
from urllib.parse import urlparse


class WebSocket:
    """A client WebSocket (RFC 6455): text messages out (masked), messages in, pings answered."""

    def __init__(self, url, timeout=60):
        u = urlparse(url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        path = u.path + (('?' + u.query) if u.query else '')
        self.sock.sendall((f'GET {path} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\n'
                           'Upgrade: websocket\r\nConnection: Upgrade\r\n'
                           f'Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n').encode())
        head = b''
        while b'\r\n\r\n' not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError('the browser closed the DevTools connection')
            head += chunk
        if b' 101 ' not in head.split(b'\r\n', 1)[0]:
            raise ConnectionError('DevTools refused the WebSocket: ' + head.decode(errors='replace'))
        self.sock.settimeout(None)

    def _read_exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError('the DevTools connection closed')
            data += chunk
        return bytes(data)

    def _send_frame(self, opcode, payload):
        header = bytearray([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header.append(0x80 | n)
        elif n < 65536:
            header.append(0x80 | 126)
            header += struct.pack('>H', n)
        else:
            header.append(0x80 | 127)
            header += struct.pack('>Q', n)
        mask = os.urandom(4)
        header += mask
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes(header) + masked)

    def send(self, text):
        self._send_frame(0x1, text.encode())

    def receive(self):
        """The next whole message as text; None when the connection closed."""
        message = bytearray()
        while True:
            b0, b1 = self._read_exact(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack('>H', self._read_exact(2))[0]
            elif n == 127:
                n = struct.unpack('>Q', self._read_exact(8))[0]
            mask = self._read_exact(4) if b1 & 0x80 else None
            payload = self._read_exact(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x8:
                return None
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode in (0x0, 0x1, 0x2):
                message += payload
                if b0 & 0x80:
                    return message.decode()

    def close(self):
        try:
            self._send_frame(0x8, b'')
        except OSError:
            pass
        self.sock.close()


class Browser:
    """Headless Chromium with its own empty profile, driven through one page session."""

    def __init__(self, chromium='/usr/bin/chromium', width=1200, height=800, download_dir=None):
        self.profile = tempfile.mkdtemp(prefix='velmora-chromium-')
        args = [chromium, '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--user-data-dir=' + self.profile, '--remote-debugging-port=0',
                '--autoplay-policy=no-user-gesture-required', '--mute-audio',
                f'--window-size={width},{height}', 'about:blank']
        if os.geteuid() == 0:
            args.insert(1, '--no-sandbox')  # Chromium's sandbox refuses to run as root
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        url = None
        deadline = time.time() + 60
        log = b''
        while time.time() < deadline and url is None:
            ready, _, _ = select.select([self.process.stderr], [], [], 1)
            if ready:
                line = self.process.stderr.readline()
                if not line:
                    break
                log += line
                m = re.search(rb'DevTools listening on (ws://\S+)', line)
                if m:
                    url = m.group(1).decode()
        if url is None:
            self.quit()
            raise RuntimeError('Chromium did not start: ' + log.decode(errors='replace')[-2000:])
        # Keep draining Chromium's stderr so that it never blocks on a full pipe.
        threading.Thread(target=self._drain, daemon=True).start()
        self.ws = WebSocket(url)
        self.next_id = 0
        self.replies = {}
        self.events = queue.Queue()
        self.all_events = []
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        threading.Thread(target=self._listen, daemon=True).start()
        target = self.call('Target.createTarget', url='about:blank')['targetId']
        self.session = self.call('Target.attachToTarget', targetId=target, flatten=True)['sessionId']
        if download_dir:
            self.call('Browser.setDownloadBehavior', behavior='allow', downloadPath=download_dir,
                      eventsEnabled=True)
        for domain in ('Page', 'Runtime', 'Network'):
            self.send(domain + '.enable')

    def _drain(self):
        for _ in iter(self.process.stderr.readline, b''):
            pass

    def _listen(self):
        while True:
            try:
                text = self.ws.receive()
            except (OSError, ConnectionError):
                text = None
            if text is None:
                with self.cond:
                    self.replies['closed'] = True
                    self.cond.notify_all()
                return
            msg = json.loads(text)
            with self.cond:
                if 'id' in msg:
                    self.replies[msg['id']] = msg
                    self.cond.notify_all()
                else:
                    self.all_events.append(msg)
                    self.cond.notify_all()

    def call(self, method, session=None, timeout=60, **params):
        with self.cond:
            self.next_id += 1
            ident = self.next_id
        msg = {'id': ident, 'method': method, 'params': params}
        if session:
            msg['sessionId'] = session
        self.ws.send(json.dumps(msg))
        deadline = time.time() + timeout
        with self.cond:
            while ident not in self.replies:
                if 'closed' in self.replies or time.time() > deadline:
                    raise RuntimeError(f'no answer to {method}')
                self.cond.wait(0.5)
            reply = self.replies.pop(ident)
        if 'error' in reply:
            raise RuntimeError(f'{method}: {reply["error"]}')
        return reply.get('result', {})

    def send(self, method, **params):
        """A command to the page's session."""
        return self.call(method, session=self.session, **params)

    def evaluate(self, expression):
        r = self.send('Runtime.evaluate', expression=expression, returnByValue=True,
                      awaitPromise=True)
        if 'exceptionDetails' in r:
            raise RuntimeError('script failed: ' + json.dumps(r['exceptionDetails'])[:500])
        return r['result'].get('value')

    def wait_for(self, expression, timeout=60, what=None):
        deadline = time.time() + timeout
        last = ''
        while time.time() < deadline:
            try:
                value = self.evaluate(expression)
            except RuntimeError as e:  # the page is still loading its script
                value, last = None, str(e)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f'timed out waiting for {what or expression} {last[:300]}')

    def events_named(self, method):
        with self.cond:
            return [e for e in self.all_events if e.get('method') == method]

    def wait_event(self, method, predicate=lambda e: True, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for e in self.events_named(method):
                if predicate(e):
                    return e
            time.sleep(0.1)
        raise AssertionError(f'no {method} event came')

    def navigate(self, url):
        self.send('Page.navigate', url=url)

    def click(self, x, y):
        for kind in ('mouseMoved', 'mousePressed', 'mouseReleased'):
            self.send('Input.dispatchMouseEvent', type=kind, x=x, y=y, button='left',
                      buttons=1 if kind == 'mousePressed' else 0, clickCount=1)

    def drag(self, x1, y, x2, steps=8):
        self.send('Input.dispatchMouseEvent', type='mouseMoved', x=x1, y=y)
        self.send('Input.dispatchMouseEvent', type='mousePressed', x=x1, y=y, button='left',
                  buttons=1, clickCount=1)
        for i in range(1, steps + 1):
            self.send('Input.dispatchMouseEvent', type='mouseMoved', x=x1 + (x2 - x1) * i / steps,
                      y=y, button='left', buttons=1)
        self.send('Input.dispatchMouseEvent', type='mouseReleased', x=x2, y=y, button='left',
                  buttons=0, clickCount=1)

    def type_text(self, text):
        self.send('Input.insertText', text=text)

    def press_enter(self):
        self.send('Input.dispatchKeyEvent', type='keyDown', key='Enter', code='Enter',
                  windowsVirtualKeyCode=13, text='\r')
        self.send('Input.dispatchKeyEvent', type='keyUp', key='Enter', code='Enter',
                  windowsVirtualKeyCode=13)

    def box(self, selector):
        """The element's box in CSS pixels: x, y, width, height."""
        return self.evaluate('(() => { const r = document.querySelector(%s).getBoundingClientRect();'
                             ' return [r.x, r.y, r.width, r.height]; })()' % json.dumps(selector))

    def screenshot(self):
        return base64.b64decode(self.send('Page.captureScreenshot', format='png')['data'])

    def quit(self):
        try:
            if getattr(self, 'ws', None):
                self.ws.close()
        finally:
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(20)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            shutil.rmtree(self.profile, ignore_errors=True)


def read_png(data):
    """(width, height, rows) of an 8-bit RGB or RGBA PNG; rows are lists of (r, g, b)."""
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError('not a PNG')
    pos, idat, width, height, kind = 8, b'', 0, 0, 0
    while pos < len(data):
        n, tag = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if tag == b'IHDR':
            width, height, depth, kind = struct.unpack('>IIBB', body[:10])
            if depth != 8 or kind not in (2, 6):
                raise ValueError('only 8-bit RGB(A) PNGs')
        elif tag == b'IDAT':
            idat += body
        pos += 12 + n
    bpp = 3 if kind == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows
