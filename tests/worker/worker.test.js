'use strict';

// Plays the server's side against real worker processes: a control-port
// listener on a kernel-picked port, its own header codec, HTTP over the
// worker's data port.

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');

const APPS = path.resolve(__dirname, '..', 'apps');
const HEAD = 76;
// A generous deadline for anything awaited: the cases run side by side, on
// a machine that may be busy with other tests.
const WAIT_MS = 15000;

// --- header codec, written from the wire layout ---------------------------

const A = { answer: 1, system: 2, sequential: 4, error: 8, blocks: 16, require: 32, blocking: 64, inactive: 128 };

function makeId() {
  return Buffer.from(crypto.randomBytes(18).map((b) => (b % 127) + 1));
}

function packet({ a, b = 0x02, id = makeId(), server = '', handler = '', index = -1, lock = 0, payload }) {
  const head = Buffer.alloc(HEAD);
  head.writeUInt32LE(payload.length, 0);
  head[4] = a;
  head[5] = b;
  id.copy(head, 6);
  Buffer.from(server).copy(head, 24, 0, 32);
  Buffer.from(handler).copy(head, 56, 0, 16);
  head.writeInt16LE(index, 72);
  head.writeUInt16LE(lock, 74);
  return Buffer.concat([head, payload]);
}

function cString(buf, from, width) {
  const field = buf.subarray(from, from + width);
  const nul = field.indexOf(0);
  return field.subarray(0, nul < 0 ? width : nul).toString();
}

function parsePacket(buf) {
  const size = buf.readUInt32LE(0);
  const payload = buf.subarray(HEAD, HEAD + size);
  const blocks = [];
  let p = 0;
  while (p < payload.length && payload[p] === 0) {
    const len = payload.readUInt32LE(p + 1);
    blocks.push({ tag: payload[p + 5], data: payload.subarray(p + 6, p + 6 + len).toString() });
    p += 6 + len;
  }
  const text = payload.subarray(p).toString();
  return {
    raw: buf,
    size,
    a: buf[4],
    b: buf[5],
    id: buf.subarray(6, 24),
    server: cString(buf, 24, 32),
    handler: cString(buf, 56, 16),
    index: buf.readInt16LE(72),
    lock: buf.readUInt16LE(74),
    blocks,
    bodyBytes: payload.subarray(p),
    body: text.trim() === '' ? null : JSON.parse(text),
  };
}

// The server writes every scalar as a string and ends the body with a line feed.
function serverJson(obj) {
  const strings = JSON.parse(JSON.stringify(obj), (k, v) => (v !== null && typeof v !== 'object' ? String(v) : v));
  return Buffer.from(`${JSON.stringify(strings)}\n`);
}

// --- server side of one control link ---------------------------------------

class Link {
  constructor(socket) {
    this.socket = socket;
    this.packets = [];
    this.waiters = [];
    this.closed = false;
    socket.setNoDelay(true);
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= HEAD && pending.length >= HEAD + pending.readUInt32LE(0)) {
        const n = HEAD + pending.readUInt32LE(0);
        this.packets.push(parsePacket(pending.subarray(0, n)));
        pending = pending.subarray(n);
      }
      this.wake();
    });
    socket.on('close', () => { this.closed = true; this.wake(); });
    socket.on('error', () => {});
  }

  wake() {
    for (const w of [...this.waiters]) w();
  }

  // Next packet that matches; later ones stay queued.
  take(match = () => true, ms = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const i = this.packets.findIndex(match);
        if (i >= 0) {
          done();
          resolve(this.packets.splice(i, 1)[0]);
        } else if (this.closed) {
          done();
          reject(new Error(`control link closed${this.context ? `; worker stderr: ${this.context()}` : ''}`));
        }
      };
      const timer = setTimeout(() => { done(); reject(new Error('no packet in time')); }, ms);
      const done = () => { clearTimeout(timer); this.waiters = this.waiters.filter((w) => w !== check); };
      this.waiters.push(check);
      check();
    });
  }

  closedSoon(ms = WAIT_MS) {
    return this.take(() => false, ms).then(() => false, (err) => err.message.startsWith('control link closed'));
  }

  // A request the way the server sends one to worker process 2k: pair k in the header.
  requestBytes(body, { handler = 'api', index = 2, id = makeId() } = {}) {
    const payload = Buffer.isBuffer(body) ? body : serverJson(body);
    return { id, bytes: packet({ a: A.sequential, id, server: 'main', handler, index: Math.trunc(index / 2), payload }) };
  }

  async ask(body, options) {
    const { id, bytes } = this.requestBytes(body, options);
    this.socket.write(bytes);
    return this.answerTo(id);
  }

  answerTo(id) {
    return this.take((p) => (p.a & A.answer) !== 0 && p.id.equals(id));
  }

  // The server's acceptance: the normalised header, the request's own body.
  acceptHandshake(hs) {
    this.socket.write(packet({ a: A.answer | A.system | A.sequential, b: 0, id: hs.id, payload: serverJson(hs.body) }));
  }

  // Answers a request of the worker with the request's own header flags plus `a`.
  reply(req, { a = 0, payload = Buffer.alloc(0) } = {}) {
    this.socket.write(packet({ a: (req.a & ~A.blocks) | A.answer | a, b: req.b, id: req.id, server: req.server, handler: req.handler, index: req.index, lock: req.lock, payload }));
  }
}

// --- processes ---------------------------------------------------------------

const running = new Set();
after(() => { for (const child of running) child.kill('SIGKILL'); });

function canBind(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.on('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// A port for the worker to bind. Kernel-picked ports share their range with
// the local ends of outgoing connections, which could take the port before
// the worker binds it, so draw below that range, above the server's own
// default range (20001..20700) and apart from the range the C++ tests share
// out among their processes (10000..19999). No port is drawn twice here.
const drawn = new Set();
async function freePort() {
  let low = 32768;
  try { low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]); } catch (_) { /* default */ }
  const first = 21000;
  const last = Math.max(first + 1000, low) - 1;
  for (;;) {
    const port = first + crypto.randomInt(last - first + 1);
    if (drawn.has(port)) continue;
    drawn.add(port);
    if (await canBind(port)) return port;
  }
}

async function listen() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

function startProcess(app, args) {
  const child = spawn(process.execPath, [path.join(APPS, app), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { out.stdout += d; });
  child.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => child.on('close', (code, signal) => { running.delete(child); resolve({ code, signal }); }));
  return { child, out, exited };
}

// Whether the process itself holds a listening socket on the port (another
// process might listen there instead).
function listensOn(pid, port) {
  let inodes;
  try {
    inodes = new Set(fs.readdirSync(`/proc/${pid}/fd`)
      .map((fd) => { try { return fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch (_) { return ''; } })
      .map((link) => /^socket:\[(\d+)\]$/.exec(link)?.[1])
      .filter(Boolean));
  } catch (_) {
    return false;
  }
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs.readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1).some((line) => {
    const f = line.trim().split(/\s+/);
    return f.length > 9 && f[3] === '0A' && f[1].endsWith(hex) && inodes.has(f[9]);
  });
}

// Another process may still take the drawn data port first; the worker then
// dies on its bind and is started again with another port.
async function startWorker(app, options = {}) {
  for (let attempt = 1; ; attempt++) {
    const w = await launchWorker(app, options);
    if (!w.failure && (options.probe === false || await listening(w))) return w;
    await within(w.exited, WAIT_MS, 'exit after a failed start').catch(() => w.child.kill('SIGKILL'));
    if (attempt >= 3 || !w.out.stderr.includes('EADDRINUSE')) {
      throw new Error(`worker did not start: ${w.failure?.message ?? 'no listener'}; stderr: ${w.out.stderr}`);
    }
  }
}

async function listening(w) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    if (listensOn(w.child.pid, w.dataPort)) return true;
    if (w.child.exitCode !== null || w.link.closed || Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Starts an app with the server's command line and returns once it has
// connected, with its first packet (the handshake) unanswered; `failure`
// is set when it got no further.
async function launchWorker(app, { handler = 'api', index = 2, keepAlive = 10, extra = [] }) {
  const control = await listen();
  const dataPort = await freePort();
  const connected = new Promise((resolve) => control.once('connection', resolve));
  const proc = startProcess(app, [
    '--server-name', 'main', '--main-server-name', 'main', '--handler-name', handler,
    '--process-index', String(index), '--inner-control-port', String(control.address().port),
    '--port', String(dataPort), '--host', '127.0.0.1', '--keep-alive-timeout', String(keepAlive),
    '--leading', '--leak-protected', ...extra,
  ]);
  const w = { ...proc, dataPort, handler, index, link: null, handshake: null, failure: null };
  try {
    const died = proc.exited.then(() => { throw new Error('worker died'); });
    const socket = await within(Promise.race([connected, died]), WAIT_MS, 'connecting').finally(() => control.close());
    w.link = new Link(socket);
    w.link.context = () => `${JSON.stringify(proc.out.stderr)} exit ${proc.child.exitCode} ${proc.child.signalCode}`;
    w.handshake = await w.link.take();
  } catch (err) {
    w.failure = err;
  }
  return w;
}

async function untilReady(w) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const answer = await w.link.ask({ name: 'zyl_check_ready' }, w);
    if (answer.body.ready === true) return answer;
    assert.deepEqual(answer.body, { ready: false, pid: 0 });
    assert.ok(Date.now() < deadline, 'worker never became ready');
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function readyWorker(app, options) {
  const w = await startWorker(app, options);
  w.link.acceptHandshake(w.handshake);
  await untilReady(w);
  return w;
}

// Polls until the predicate holds; fails after the deadline.
async function until(predicate, what, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`waited too long for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

function within(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} took too long`)), ms); })])
    .finally(() => clearTimeout(timer));
}

function get(port, target, { method = 'GET', body, agent } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, method, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ res, reused: req.reusedSocket, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The data port listens on its own time; retry until it does.
async function call200(port, target) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    try {
      return JSON.parse((await get(port, target)).body.toString());
    } catch (err) {
      if (err.code !== 'ECONNREFUSED' || Date.now() > deadline) throw err;
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

function rssBytes(pid) {
  return Number(fs.readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]) * 4096;
}

// --- tests -------------------------------------------------------------------

describe('worker module', { concurrency: true, timeout: 120000 }, () => {
  test('handshake, readiness, HTTP, exit', async () => {
    const w = await startWorker('hello.js');
    const hs = w.handshake;

    assert.equal(hs.a, A.system | A.sequential, 'flag byte A');
    assert.equal(hs.b, 0x02, 'flag byte B');
    assert.equal(hs.id.length, 18);
    assert.ok(hs.id.every((byte) => byte >= 1 && byte <= 127), 'id bytes within 1..127');
    assert.deepEqual(hs.raw.subarray(24, 56), Buffer.concat([Buffer.from('main'), Buffer.alloc(28)]));
    assert.deepEqual(hs.raw.subarray(56, 72), Buffer.concat([Buffer.from('api'), Buffer.alloc(13)]));
    assert.equal(hs.index, 2);
    assert.equal(hs.lock, 0);
    assert.equal(hs.size, hs.raw.length - HEAD);
    assert.equal(hs.blocks.length, 0);
    assert.deepEqual(hs.body, { name: 'zylserver_initiaize_connection', handler: 'api', process_index: 2, server: 'main' });

    w.link.acceptHandshake(hs);

    const ready = await untilReady(w);
    assert.equal(ready.body.pid, w.child.pid);
    assert.equal(ready.a, A.answer | A.sequential, 'answer keeps the request flags');
    assert.equal(ready.b, 0x02);
    assert.equal(ready.server, 'main');
    assert.equal(ready.handler, 'api');
    assert.equal(ready.index, 1);

    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const first = await get(w.dataPort, '/some/path?x=1', { agent });
    assert.equal(first.res.statusCode, 200);
    assert.equal(first.body.toString(), 'hello from api #2 at /some/path?x=1\n');
    assert.equal(first.res.headers['content-length'], String(first.body.length));
    assert.equal(first.res.headers.connection, 'keep-alive');
    assert.equal(first.res.headers['keep-alive'], 'timeout=10', 'idle limit from --keep-alive-timeout');

    const post = crypto.randomBytes(300000);
    const echoed = await get(w.dataPort, '/echo', { method: 'POST', body: post, agent });
    assert.ok(echoed.reused, 'keep-alive connection reused');
    assert.ok(echoed.body.equals(post), 'POST body echoed byte for byte');
    assert.equal(echoed.res.headers['content-length'], String(post.length));

    const streamed = await get(w.dataPort, '/?size=100000', { agent });
    assert.equal(streamed.body.length, 100000);
    assert.equal(streamed.res.headers['content-length'], '100000');
    assert.equal(streamed.res.headers['transfer-encoding'], undefined);

    const head = await get(w.dataPort, '/?size=5000', { method: 'HEAD', agent });
    assert.equal(head.body.length, 0);
    assert.equal(head.res.headers['content-length'], '0', 'HEAD promises no body to the relay');

    const closing = await get(w.dataPort, '/?close=1', { agent });
    assert.equal(closing.res.headers.connection, 'close');
    agent.destroy();

    const bye = await w.link.ask({ name: 'zyl_exit' }, w);
    assert.equal(bye.a & (A.answer | A.error), A.answer);
    assert.deepEqual(bye.body, {});
    assert.deepEqual(await within(w.exited, WAIT_MS, 'exit'), { code: 0, signal: null });
    assert.equal(w.out.stdout, '', 'nothing on stdout');
    assert.equal(w.out.stderr, '', 'nothing on stderr');
  });

  test('framing: split packets, several per write, large packets', async () => {
    const w = await readyWorker('bus_client.js');

    const split = w.link.requestBytes({ name: 'zyl_check_ready' }, w);
    w.link.socket.write(split.bytes.subarray(0, 1));
    await new Promise((r) => setTimeout(r, 30));
    w.link.socket.write(split.bytes.subarray(1, HEAD));
    await new Promise((r) => setTimeout(r, 30));
    w.link.socket.write(split.bytes.subarray(HEAD));
    assert.deepEqual((await w.link.answerTo(split.id)).body, { ready: true, pid: w.child.pid });

    const unknown = w.link.requestBytes({ name: 'no_such_event' }, w);
    const echo = w.link.requestBytes({ name: 'echo', n: 1 }, w);
    w.link.socket.write(Buffer.concat([unknown.bytes, echo.bytes]));
    const [u, e] = await Promise.all([w.link.answerTo(unknown.id), w.link.answerTo(echo.id)]);
    assert.equal(u.a & A.error, A.error);
    assert.deepEqual(u.body, { message: "Unknown event 'no_such_event'" });
    assert.deepEqual(e.body.echo, { name: 'echo', n: '1' });

    // Leading blocks are skipped before the JSON body.
    const block = Buffer.concat([Buffer.from([0, 3, 0, 0, 0, 9]), Buffer.from('xyz')]);
    const withBlock = w.link.requestBytes(Buffer.concat([block, serverJson({ name: 'echo', b: 1 })]), w);
    withBlock.bytes[4] |= A.blocks;
    w.link.socket.write(withBlock.bytes);
    assert.deepEqual((await w.link.answerTo(withBlock.id)).body.echo, { name: 'echo', b: '1' });

    const big = 'é'.repeat(150000);
    const large = await w.link.ask({ name: 'echo', big }, w);
    assert.equal(large.body.echo.big, big);
  });

  test('app events: results, errors, blocks', async () => {
    const w = await readyWorker('bus_client.js');
    const cases = [
      { name: 'echo', check: (p) => { assert.equal(p.a & A.error, 0); assert.equal(p.body.pid, w.child.pid); assert.equal(p.body.handler, 'api'); } },
      { name: 'boom', check: (p) => { assert.equal(p.a & A.error, A.error); assert.deepEqual(p.body, { message: 'boom went the handler' }); } },
      {
        name: 'with_blocks',
        check: (p) => {
          assert.equal(p.a & (A.error | A.blocks), A.blocks);
          assert.deepEqual(p.blocks, [{ tag: 0, data: 'first' }, { tag: 7, data: 'second' }]);
          assert.deepEqual(p.body, { ok: true });
        },
      },
    ];
    for (const c of cases) c.check(await w.link.ask({ name: c.name }, w));
  });

  test('requests of the worker: header, answers, blocks, errors', async () => {
    const w = await startWorker('bus_client.js', { extra: ['2000'], probe: false });
    const call = (target) => get(w.dataPort, target).then((r) => JSON.parse(r.body.toString()));

    // Until the app's start-up is done the worker is not ready.
    w.link.acceptHandshake(w.handshake);
    assert.deepEqual((await w.link.ask({ name: 'zyl_check_ready' }, w)).body, { ready: false, pid: 0 });
    await untilReady(w);

    const restart = call('/restart?handler=web&cause=too%20big');
    const sent = await w.link.take();
    assert.equal(sent.a, A.system | A.sequential);
    assert.equal(sent.b, 0x02);
    assert.ok(sent.id.every((byte) => byte >= 1 && byte <= 127));
    assert.equal(sent.index, -1);
    assert.deepEqual(sent.body, { name: 'zylserver_restart_processes', handler: 'web', cause: 'too big' });
    w.link.reply(sent, { payload: serverJson(sent.body) });
    assert.deepEqual(await restart, { body: { name: 'zylserver_restart_processes', handler: 'web', cause: 'too big' } });

    const options = {
      sequential: false, handler: 'web', server: 'other', processIndex: 3, blocking: true, includeInactive: true,
      bypassPause: true, requireServers: true, lockMode: 4, lockCounter: 2, blocks: ['ab', 'cde'],
    };
    const parallel = call(`/request?body=${encodeURIComponent('{"name":"fan_out"}')}&options=${encodeURIComponent(JSON.stringify(options))}`);
    const out = await w.link.take();
    assert.equal(out.a, A.blocks | A.require | A.blocking | A.inactive);
    assert.equal(out.b, 0x02 | 0x04 | (4 << 3));
    assert.equal(out.server, 'other');
    assert.equal(out.handler, 'web');
    assert.equal(out.index, 3);
    assert.equal(out.lock, 2);
    assert.deepEqual(out.blocks, [{ tag: 0, data: 'ab' }, { tag: 0, data: 'cde' }]);
    assert.deepEqual(out.body, { name: 'fan_out' });
    // A parallel answer carries only the blocks collected from the targets.
    const collected = Buffer.concat([Buffer.from([0, 2, 0, 0, 0, 5]), Buffer.from('xy')]);
    w.link.reply(out, { a: A.blocks, payload: collected });
    assert.deepEqual(await parallel, { body: {}, blocks: [[5, 'xy']] });

    const failing = call(`/request?body=${encodeURIComponent('{"name":"lock_it"}')}`);
    const req = await w.link.take();
    assert.equal(req.a, A.sequential);
    w.link.reply(req, { a: A.error, payload: Buffer.from('{"message":"No connection to \'x\' server"}') });
    assert.deepEqual(await failing, { error: "No connection to 'x' server" });

    // Two requests in flight, answered in reverse order.
    const one = call(`/request?body=${encodeURIComponent('{"name":"one"}')}`);
    const two = call(`/request?body=${encodeURIComponent('{"name":"two"}')}`);
    const p1 = await w.link.take((p) => p.body?.name === 'one');
    const p2 = await w.link.take((p) => p.body?.name === 'two');
    w.link.reply(p2, { payload: serverJson({ got: 2 }) });
    w.link.reply(p1, { payload: serverJson({ got: 1 }) });
    assert.deepEqual(await Promise.all([one, two]), [{ body: { got: '1' }, blocks: [] }, { body: { got: '2' }, blocks: [] }]);
  });

  test('nothing but the handshake goes out before it is answered', async () => {
    const w = await startWorker('bus_client.js');
    const asked = call200(w.dataPort, '/restart?handler=h&cause=c');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(w.link.packets.length, 0);
    w.link.acceptHandshake(w.handshake);
    const sent = await w.link.take();
    assert.equal(sent.body.name, 'zylserver_restart_processes');
    w.link.reply(sent, { payload: serverJson(sent.body) });
    assert.equal((await asked).body.handler, 'h');
  });

  test('long-lived data moves between two workers byte for byte', async () => {
    const payload = 'quote" back\\slash ünïcødé 😀 \u0001 {"not":"json"}';
    const [a, b] = await Promise.all([
      readyWorker('long_live.js', { index: 2, extra: [payload] }),
      readyWorker('long_live.js', { index: 3 }),
    ]);
    assert.deepEqual((await a.link.ask({ name: 'init_long_live_data' }, a)).body, {});
    assert.deepEqual((await b.link.ask({ name: 'init_long_live_data' }, b)).body, {});
    assert.equal((await get(b.dataPort, '/data')).body.toString(), 'init api #3');

    const got = await a.link.ask(Buffer.from('{"name": "get_long_live_data"}'), a);
    assert.equal(got.a & A.error, 0);
    assert.deepEqual(got.body, { name: 'accept_long_live_data', data: payload });

    const accepted = await b.link.ask(Buffer.from(got.bodyBytes), b);
    assert.equal(accepted.a & A.error, 0);
    assert.deepEqual(accepted.body, {});
    const shown = await get(b.dataPort, '/data');
    assert.ok(shown.body.equals(Buffer.from(payload)), 'reserve holds the exact data');
    assert.equal(shown.res.headers['content-length'], String(Buffer.byteLength(payload)));
  });

  test('exit lets an in-flight response finish but not an idle keep-alive socket', async () => {
    // An idle socket would hold the worker for the whole keep-alive time.
    const w = await readyWorker('hold.js', { keepAlive: 300 });
    const idle = new http.Agent({ keepAlive: true });
    assert.equal((await get(w.dataPort, '/warm-up', { agent: idle })).body.toString(), 'answered /warm-up\n');
    // The held request is answered only after the exit request.
    const held = get(w.dataPort, '/?hold=1');
    await until(() => w.out.stdout.includes('holding /?hold=1\n'), 'the held request to arrive');
    assert.deepEqual((await w.link.ask({ name: 'zyl_exit' }, w)).body, {});
    const finished = await held;
    assert.equal(finished.res.statusCode, 200);
    assert.equal(finished.body.toString(), 'released /?hold=1\n');
    assert.equal((await within(w.exited, WAIT_MS, 'exit with an idle keep-alive socket open')).code, 0);
    assert.ok(await w.link.closedSoon(), 'control link closed');
    idle.destroy();
  });

  test('a failing get callback becomes an error answer', async () => {
    const w = await readyWorker('fail_get.js');
    const answer = await w.link.ask(Buffer.from('{"name": "get_long_live_data"}'), w);
    assert.equal(answer.a & (A.answer | A.error), A.answer | A.error);
    assert.deepEqual(answer.body, { message: 'fail_get refuses to hand over its data' });
  });

  test('losing the control link stops the worker; keep-alive 0 closes every response', async () => {
    const w = await readyWorker('hello.js', { keepAlive: 0 });
    const r = await get(w.dataPort, '/');
    assert.equal(r.res.headers.connection, 'close');
    assert.equal(r.res.headers['content-length'], String(r.body.length));

    // The body comes with the request: no interim "100 Continue" may precede the answer.
    const raw = await new Promise((resolve, reject) => {
      const s = net.connect(w.dataPort, '127.0.0.1');
      const chunks = [];
      s.on('data', (c) => chunks.push(c));
      s.on('end', () => resolve(Buffer.concat(chunks).toString('latin1')));
      s.on('error', reject);
      s.write('POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nabcde');
    });
    assert.match(raw, /^HTTP\/1\.1 200 OK\r\n/);
    assert.match(raw, /\r\nContent-Length: 5\r\n/i);
    assert.ok(raw.endsWith('\r\n\r\nabcde'), raw);

    w.link.socket.destroy();
    assert.equal((await within(w.exited, WAIT_MS, 'exit')).code, 0);
  });

  test('the exit request is answered even when the app stays', async () => {
    const w = await readyWorker('ignore_exit.js');
    assert.deepEqual((await w.link.ask({ name: 'zyl_exit' }, w)).body, {});
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(w.child.exitCode, null, 'still running');
    assert.equal((await w.link.ask({ name: 'zyl_check_ready' }, w)).body.ready, true);
    assert.equal((await get(w.dataPort, '/')).body.toString(), 'still here\n');
    w.child.kill('SIGKILL');
  });

  test('no server to connect to: exit code 1 after retrying', async () => {
    const port = await freePort();
    const started = Date.now();
    const p = startProcess('hello.js', ['--handler-name', 'api', '--process-index', '0', '--inner-control-port', String(port), '--port', '0']);
    // It tries for five seconds of its own, after its start.
    const { code } = await within(p.exited, 5000 + WAIT_MS, 'exit');
    assert.equal(code, 1);
    assert.ok(Date.now() - started >= 2000, 'retried for a while');
    assert.equal(p.out.stderr.trim().split('\n').length, 1, 'one line on stderr');
    assert.match(p.out.stderr, /control port/);
    assert.equal(p.out.stdout, '');
  });

  test('grow.js holds more memory as time passes', async () => {
    const w = await readyWorker('grow.js', { extra: ['40', '400'] });
    const before = rssBytes(w.child.pid);
    await until(() => rssBytes(w.child.pid) - before > 20e6, 'the resident set to grow by more than 20 MB');
    w.child.kill('SIGKILL');
  });
});
