// A private X server (Xvfb) and the few X tools the window test needs: xdotool to find the
// window, read its title and size and press keys, ImageMagick to take screenshots and count
// their colours.

import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import { sleep, waitFor } from './system.mjs';

export const kScreen = { width: 1280, height: 1024 };

// Runs a tool against the display; resolves with its standard output.
export function x(display, file, args, { timeoutMs = 30_000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env: { ...process.env, DISPLAY: display }, timeout: timeoutMs, maxBuffer: 16 << 20 },
      (err, stdout, stderr) => {
        if (err) reject(new Error(`${file} ${args.join(' ')}: ${err.message}${stderr ? `\n${stderr}` : ''}`));
        else resolve(stdout.toString());
      });
  });
}

// Starts Xvfb on the first free display number (it says which on the extra descriptor).
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${kScreen.width}x${kScreen.height}x24`, '-nolisten', 'tcp'], {
    detached: true,
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => {
    err += d.toString();
  });
  let fdOut = '';
  child.stdio[3].on('data', (d) => {
    fdOut += d.toString();
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let gone = false;
  void exited.then(() => {
    gone = true;
  });
  const num = await waitFor('Xvfb to name its display', () => {
    if (gone) throw new Error(`Xvfb exited: ${err}`);
    const m = /^(\d+)\n/.exec(fdOut);
    return m ? m[1] : null;
  }, { timeoutMs: 30_000, everyMs: 50 });
  const display = `:${num}`;
  return {
    display,
    async stop() {
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        // Already gone.
      }
      await Promise.race([exited, sleep(10_000)]);
      if (!gone) {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {
          // Gone meanwhile.
        }
        await exited;
      }
    },
  };
}

// The visible top-level window whose title is exactly title.
export async function findWindow(display, title, timeoutMs = 60_000) {
  const escaped = title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return waitFor(`a window titled ${title}`, async () => {
    let out;
    try {
      out = await x(display, 'xdotool', ['search', '--onlyvisible', '--name', `^${escaped}$`]);
    } catch {
      return null;  // xdotool exits 1 while nothing matches
    }
    const ids = out.split('\n').map((s) => s.trim()).filter(Boolean);
    return ids.length ? ids[ids.length - 1] : null;
  }, { timeoutMs, everyMs: 100 });
}

// Ids of the visible windows of a window class (a program's windows and its popup menus).
export async function visibleWindowsOf(display, cls) {
  try {
    const out = await x(display, 'xdotool', ['search', '--onlyvisible', '--class', cls]);
    return out.split('\n').map((s) => s.trim()).filter(Boolean).sort();
  } catch {
    return [];  // xdotool exits 1 while nothing matches
  }
}

export async function windowTitle(display, id) {
  return (await x(display, 'xdotool', ['getwindowname', id])).replace(/\n$/, '');
}

export async function windowSize(display, id) {
  const out = await x(display, 'xdotool', ['getwindowgeometry', '--shell', id]);
  const get = (k) => Number(new RegExp(`^${k}=(\\d+)$`, 'm').exec(out)?.[1]);
  return { width: get('WIDTH'), height: get('HEIGHT') };
}

export async function screenshot(display, file) {
  await x(display, 'import', ['-window', 'root', file]);
  return file;
}

// Number of distinct colours in an image (a blank screen has one or two).
export async function colours(display, file) {
  return Number((await x(display, 'identify', ['-format', '%k', file])).trim());
}

// The colour of one pixel as six hex digits (RRGGBB).
export async function pixel(display, file, px, py) {
  const out = await x(display, 'convert', [file, '-crop', `1x1+${px}+${py}`, '-depth', '8', '-format', '%[hex:p{0,0}]', 'info:']);
  return out.trim().slice(0, 6).toUpperCase();
}

// Root-mean-square difference of two same-sized images, 0 (same) to 1.
export async function difference(display, a, b, crop) {
  const args = ['-metric', 'RMSE'];
  const inputs = crop ? [`${a}[${crop}]`, `${b}[${crop}]`] : [a, b];
  // compare exits 1 when the images differ and prints the metric on standard error.
  return new Promise((resolve, reject) => {
    execFile('compare', [...args, ...inputs, 'null:'], { env: { ...process.env, DISPLAY: display }, timeout: 30_000 },
      (err, _stdout, stderr) => {
        const m = /\(([\d.e+-]+)\)/.exec(stderr.toString());
        if (m) resolve(Number(m[1]));
        else reject(new Error(`compare: ${err?.message ?? ''} ${stderr}`));
      });
  });
}

export function removeFile(file) {
  fs.rmSync(file, { force: true });
}

// Asks the window to close as a window manager does (WM_PROTOCOLS / WM_DELETE_WINDOW), the way a
// user's click on the close button reaches the program. The display has no window manager and
// xdotool of this Debian cannot send the message, so libX11 is called through Python's ctypes.
const kCloseScript = `
import ctypes, sys
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('l', ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [('xclient', ClientMessage), ('pad', ctypes.c_long * 24)]
dpy = x.XOpenDisplay(None)
if not dpy:
    sys.exit('cannot open the display')
win = int(sys.argv[1])
ev = Event()
ev.xclient.type = 33  # ClientMessage
ev.xclient.window = win
ev.xclient.message_type = x.XInternAtom(dpy, b'WM_PROTOCOLS', 0)
ev.xclient.format = 32
ev.xclient.l[0] = x.XInternAtom(dpy, b'WM_DELETE_WINDOW', 0)
ev.xclient.l[1] = 0  # CurrentTime
if not x.XSendEvent(dpy, win, 0, 0, ctypes.byref(ev)):
    sys.exit('XSendEvent failed')
x.XFlush(dpy)
x.XCloseDisplay(dpy)
`;

export async function closeWindow(display, id) {
  await x(display, 'python3', ['-c', kCloseScript, String(id)]);
}
