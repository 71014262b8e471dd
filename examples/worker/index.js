'use strict';

// Worker side of the console server: serves the app's HTTP handler on the
// data port and talks to the server over the control port's event bus.

const http = require('http');
const net = require('net');
const crypto = require('crypto');
const { constants: bufferConstants } = require('buffer');

const HEADER_SIZE = 76;
const ID_SIZE = 18;
const SERVER_NAME_SIZE = 32;
const HANDLER_NAME_SIZE = 16;
const BLOCK_HEAD_SIZE = 6;

const FLAG_ANSWER = 0x01;
const FLAG_SYSTEM = 0x02;
const FLAG_SEQUENTIAL = 0x04;
const FLAG_ERROR = 0x08;
const FLAG_HAS_BLOCKS = 0x10;
const FLAG_REQUIRE_SERVERS = 0x20;
const FLAG_BLOCKING = 0x40;
const FLAG_INCLUDE_INACTIVE = 0x80;

const FLAG_B0 = 0x01;
const FLAG_B1 = 0x02;
const FLAG_BYPASS_PAUSE = 0x04;

const CONNECT_RETRY_MS = 100;
const CONNECT_DEADLINE_MS = 5000;
const EXIT_GRACE_MS = 2000;

const RESERVED_EVENTS = new Set([
  'zyl_check_ready',
  'init_long_live_data',
  'get_long_live_data',
  'accept_long_live_data',
  'zyl_exit',
]);

// ---------------------------------------------------------------------------
// Wire codec

function writeName(buf, offset, width, name) {
  const bytes = Buffer.from(String(name ?? ''), 'utf8');
  bytes.copy(buf, offset, 0, Math.min(bytes.length, width));
}

function readName(buf, offset, width) {
  let end = offset;
  while (end < offset + width && buf[end] !== 0) end++;
  return buf.toString('utf8', offset, end);
}

function encodeHeader(h) {
  const id = h.id;
  if (!Buffer.isBuffer(id) || id.length !== ID_SIZE) {
    throw new Error('Incorrect message ID size');
  }
  const buf = Buffer.alloc(HEADER_SIZE);
  buf.writeUInt32LE((h.size ?? 0) >>> 0, 0);
  buf[4] = (h.answer ? FLAG_ANSWER : 0)
    | (h.system ? FLAG_SYSTEM : 0)
    | (h.sequential ? FLAG_SEQUENTIAL : 0)
    | (h.error ? FLAG_ERROR : 0)
    | (h.hasBlocks ? FLAG_HAS_BLOCKS : 0)
    | (h.requireServers ? FLAG_REQUIRE_SERVERS : 0)
    | (h.blocking ? FLAG_BLOCKING : 0)
    | (h.includeInactive ? FLAG_INCLUDE_INACTIVE : 0);
  buf[5] = (h.flagB0 ? FLAG_B0 : 0)
    | (h.flagB1 ? FLAG_B1 : 0)
    | (h.bypassPause ? FLAG_BYPASS_PAUSE : 0)
    | (((h.lockMode ?? 0) & 0x07) << 3);
  id.copy(buf, 6);
  writeName(buf, 24, SERVER_NAME_SIZE, h.server);
  writeName(buf, 56, HANDLER_NAME_SIZE, h.handler);
  // Only the low 16 bits travel.
  buf.writeInt16LE(((h.processIndex ?? -1) << 16) >> 16, 72);
  buf.writeUInt16LE((h.lockCounter ?? 0) & 0xffff, 74);
  return buf;
}

function decodeHeader(buf) {
  const a = buf[4];
  const b = buf[5];
  return {
    size: buf.readUInt32LE(0),
    answer: (a & FLAG_ANSWER) !== 0,
    system: (a & FLAG_SYSTEM) !== 0,
    sequential: (a & FLAG_SEQUENTIAL) !== 0,
    error: (a & FLAG_ERROR) !== 0,
    hasBlocks: (a & FLAG_HAS_BLOCKS) !== 0,
    requireServers: (a & FLAG_REQUIRE_SERVERS) !== 0,
    blocking: (a & FLAG_BLOCKING) !== 0,
    includeInactive: (a & FLAG_INCLUDE_INACTIVE) !== 0,
    flagB0: (b & FLAG_B0) !== 0,
    flagB1: (b & FLAG_B1) !== 0,
    bypassPause: (b & FLAG_BYPASS_PAUSE) !== 0,
    lockMode: (b >> 3) & 0x07,
    id: Buffer.from(buf.subarray(6, 6 + ID_SIZE)),
    server: readName(buf, 24, SERVER_NAME_SIZE),
    handler: readName(buf, 56, HANDLER_NAME_SIZE),
    processIndex: buf.readInt16LE(72),
    lockCounter: buf.readUInt16LE(74),
  };
}

function toBlock(block) {
  if (Buffer.isBuffer(block) || block instanceof Uint8Array) return { tag: 0, data: Buffer.from(block) };
  if (block && (Buffer.isBuffer(block.data) || block.data instanceof Uint8Array)) {
    return { tag: (block.tag ?? 0) & 0xff, data: Buffer.from(block.data) };
  }
  throw new TypeError('A block must be a Buffer or { tag, data: Buffer }');
}

function encodeBody(body) {
  if (body == null) return Buffer.alloc(0);
  if (Buffer.isBuffer(body)) return body;
  if (typeof body === 'string') return Buffer.from(body, 'utf8');
  const text = JSON.stringify(body);
  if (text === undefined) throw new TypeError('The body cannot be written as JSON');
  return Buffer.from(text, 'utf8');
}

function encodePayload(body, blocks) {
  const parts = [];
  for (const raw of blocks ?? []) {
    const { tag, data } = toBlock(raw);
    const head = Buffer.alloc(BLOCK_HEAD_SIZE);
    head.writeUInt32LE(data.length, 1);
    head[5] = tag;
    parts.push(head, data);
  }
  parts.push(encodeBody(body));
  return Buffer.concat(parts);
}

function encodePacket(header, body, blocks) {
  const payload = encodePayload(body, blocks);
  const head = encodeHeader({ ...header, size: payload.length, hasBlocks: (blocks?.length ?? 0) > 0 });
  return Buffer.concat([head, payload]);
}

// Blocks lead the payload; the JSON body starts at the first byte that is
// not a block marker.
function splitPayload(payload) {
  const blocks = [];
  let p = 0;
  while (p < payload.length && payload[p] === 0) {
    if (p + BLOCK_HEAD_SIZE > payload.length) break;
    const length = payload.readUInt32LE(p + 1);
    const end = p + BLOCK_HEAD_SIZE + length;
    if (end > payload.length) break;
    blocks.push({ tag: payload[p + 5], data: Buffer.from(payload.subarray(p + BLOCK_HEAD_SIZE, end)) });
    p = end;
  }
  return { blocks, body: payload.subarray(p) };
}

function parseBody(bytes) {
  const text = bytes.toString('utf8');
  if (text.trim() === '') return null;
  return JSON.parse(text);
}

// Cuts a byte stream into packets: 76 header bytes, then the size the
// header announces. Chunks may split packets anywhere or carry several.
class Framer {
  constructor(onPacket, maxPacket = bufferConstants.MAX_LENGTH) {
    this.onPacket = onPacket;
    this.maxPacket = maxPacket;
    this.chunks = [];
    this.length = 0;
    this.need = -1;
  }

  push(chunk) {
    if (chunk.length === 0) return;
    this.chunks.push(chunk);
    this.length += chunk.length;
    for (;;) {
      if (this.need < 0) {
        if (this.length < HEADER_SIZE) return;
        const need = HEADER_SIZE + this.peekHeader().readUInt32LE(0);
        if (need > this.maxPacket) {
          throw new Error(`Packet of ${need} bytes exceeds the limit of ${this.maxPacket}`);
        }
        this.need = need;
      }
      if (this.length < this.need) return;
      const packet = this.take(this.need);
      this.need = -1;
      this.onPacket(packet);
    }
  }

  peekHeader() {
    if (this.chunks[0].length < HEADER_SIZE) this.chunks = [Buffer.concat(this.chunks)];
    return this.chunks[0];
  }

  take(n) {
    this.length -= n;
    const first = this.chunks[0];
    if (first.length === n) return this.chunks.shift();
    if (first.length > n) {
      this.chunks[0] = first.subarray(n);
      return first.subarray(0, n);
    }
    const parts = [];
    let got = 0;
    while (got < n) {
      const chunk = this.chunks[0];
      if (got + chunk.length <= n) {
        parts.push(chunk);
        this.chunks.shift();
        got += chunk.length;
      } else {
        const k = n - got;
        parts.push(chunk.subarray(0, k));
        this.chunks[0] = chunk.subarray(k);
        got = n;
      }
    }
    return Buffer.concat(parts, n);
  }
}

// ---------------------------------------------------------------------------
// Command line

const VALUE_OPTIONS = {
  '--server-name': ['serverName', 'text'],
  '--main-server-name': ['mainServerName', 'text'],
  '--handler-name': ['handlerName', 'text'],
  '--process-index': ['processIndex', 'int'],
  '--inner-control-port': ['innerControlPort', 'int'],
  '--port': ['port', 'int'],
  '--host': ['host', 'text'],
  '--keep-alive-timeout': ['keepAliveTimeout', 'int'],
};

const FLAG_OPTIONS = {
  '--slave': 'slave',
  '--disable-sys': 'disableSys',
  '--disable-cron': 'disableCron',
  '--leading': 'leading',
  '--leak-protected': 'leakProtected',
};

function parseArgs(argv) {
  const config = {
    slave: false,
    serverName: '',
    mainServerName: '',
    handlerName: '',
    processIndex: 0,
    innerControlPort: 0,
    port: 0,
    host: '127.0.0.1',
    keepAliveTimeout: null,
    disableSys: false,
    disableCron: false,
    leading: false,
    leakProtected: false,
    args: [],
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (Object.prototype.hasOwnProperty.call(FLAG_OPTIONS, arg)) {
      config[FLAG_OPTIONS[arg]] = true;
    } else if (Object.prototype.hasOwnProperty.call(VALUE_OPTIONS, arg)) {
      const [key, kind] = VALUE_OPTIONS[arg];
      if (i + 1 >= argv.length) throw new Error(`Missing value for ${arg}`);
      const value = argv[++i];
      if (kind === 'int') {
        if (!/^-?\d+$/.test(value)) throw new Error(`Invalid value for ${arg}: '${value}'`);
        config[key] = Number.parseInt(value, 10);
      } else {
        config[key] = value;
      }
    } else {
      config.args.push(arg);
    }
  }
  return config;
}

// ---------------------------------------------------------------------------
// HTTP responses: the server relays by Content-Length and knows no chunked
// coding, so the whole body is buffered and sent with its length at the end.

function applyHeaders(res, headers) {
  if (!headers) return;
  if (Array.isArray(headers)) {
    const pairs = headers.length > 0 && Array.isArray(headers[0])
      ? headers
      : Array.from({ length: headers.length >> 1 }, (_, i) => [headers[2 * i], headers[2 * i + 1]]);
    const merged = new Map();
    for (const [name, value] of pairs) {
      const key = String(name).toLowerCase();
      if (!merged.has(key)) merged.set(key, [name, []]);
      merged.get(key)[1].push(value);
    }
    for (const [name, values] of merged.values()) {
      res.setHeader(name, values.length === 1 ? values[0] : values);
    }
    return;
  }
  for (const name of Object.keys(headers)) {
    if (headers[name] !== undefined) res.setHeader(name, headers[name]);
  }
}

function headersSentError() {
  const err = new Error('Cannot write headers after they are sent to the client');
  err.code = 'ERR_HTTP_HEADERS_SENT';
  return err;
}

function makeResponseClass(forceClose) {
  return class BufferedResponse extends http.ServerResponse {
    constructor(req, options) {
      super(req, options);
      this.zylChunks = [];
      this.zylLength = 0;
      this.zylEnded = false;
      this.zylFinal = false;
      this.zylHead = req.method === 'HEAD';
    }

    writeHead(statusCode, reason, headers) {
      if (this.zylFinal) return super.writeHead(statusCode, reason, headers);
      if (this.zylEnded) throw headersSentError();
      if (typeof reason !== 'string') {
        headers = reason;
        reason = undefined;
      }
      const code = statusCode | 0;
      if (code < 100 || code > 999) {
        const err = new RangeError(`Invalid status code: ${statusCode}`);
        err.code = 'ERR_HTTP_INVALID_STATUS_CODE';
        throw err;
      }
      this.statusCode = code;
      if (reason !== undefined) this.statusMessage = reason;
      applyHeaders(this, headers);
      return this;
    }

    flushHeaders() {}

    // The server has told the client to go on already and hands over whole
    // requests, bodies included.
    writeContinue(callback) {
      if (callback) process.nextTick(callback);
    }

    // Other interim (1xx) responses go out at once; the server relays them
    // and goes on reading the final response.

    write(chunk, encoding, callback) {
      if (typeof encoding === 'function') {
        callback = encoding;
        encoding = undefined;
      }
      if (this.zylEnded) {
        const err = new Error('write after end');
        err.code = 'ERR_STREAM_WRITE_AFTER_END';
        if (callback) process.nextTick(callback, err);
        return false;
      }
      let buf;
      if (Buffer.isBuffer(chunk)) buf = chunk;
      else if (typeof chunk === 'string') buf = Buffer.from(chunk, encoding || 'utf8');
      else if (chunk instanceof Uint8Array) buf = Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
      else throw new TypeError('The "chunk" argument must be of type string or an instance of Buffer or Uint8Array');
      if (buf.length > 0) {
        this.zylChunks.push(buf);
        this.zylLength += buf.length;
      }
      if (callback) process.nextTick(callback);
      return true;
    }

    end(chunk, encoding, callback) {
      if (typeof chunk === 'function') {
        callback = chunk;
        chunk = undefined;
      } else if (typeof encoding === 'function') {
        callback = encoding;
        encoding = undefined;
      }
      if (this.zylEnded) {
        if (callback) process.nextTick(callback);
        return this;
      }
      if (chunk != null) this.write(chunk, encoding);
      this.zylEnded = true;
      const body = Buffer.concat(this.zylChunks, this.zylLength);
      this.zylChunks = null;

      const status = this.statusCode;
      const bodilessStatus = status < 200 || status === 204 || status === 304;
      this.removeHeader('Transfer-Encoding');
      if (bodilessStatus) this.removeHeader('Content-Length');
      else this.setHeader('Content-Length', this.zylHead ? 0 : body.length);
      if (forceClose) this.setHeader('Connection', 'close');

      this.zylFinal = true;
      super.writeHead(status);
      const data = bodilessStatus || this.zylHead || body.length === 0 ? undefined : body;
      return callback ? super.end(data, callback) : super.end(data);
    }

    // Drops what the app buffered so an error page can replace it.
    zylDiscard() {
      if (this.zylEnded) return false;
      this.zylChunks = [];
      this.zylLength = 0;
      return true;
    }
  };
}

// ---------------------------------------------------------------------------
// Bus replies and helpers

class Reply {
  constructor(body, blocks) {
    this.body = body;
    this.blocks = blocks ?? [];
  }
}

function reply(body, blocks) {
  return new Reply(body, blocks);
}

function errorText(err) {
  if (err instanceof Error) return err.message;
  return String(err);
}

function newId() {
  const id = crypto.randomBytes(ID_SIZE);
  for (let i = 0; i < ID_SIZE; i++) id[i] = (id[i] % 127) + 1;
  return id;
}

// ---------------------------------------------------------------------------
// The worker

class Worker {
  constructor(handler, options = {}) {
    if (typeof handler !== 'function') throw new TypeError('The HTTP handler must be a function');
    this.config = parseArgs(options.argv ?? process.argv.slice(2));
    this.args = this.config.args;
    this.isReady = false;
    this.httpServer = null;

    this.callbacks = {
      startup: options.startup,
      init: options.init,
      get: options.get,
      accept: options.accept,
      onExit: options.onExit,
    };
    this.events = new Map();
    this.pending = new Map();
    this.queue = [];
    this.socket = null;
    this.linked = false;
    this.linkLost = false;
    this.stopping = false;
    this.inflight = 0;

    let resolveReady;
    this.readyPromise = new Promise((resolve) => { resolveReady = resolve; });
    this.resolveReady = resolveReady;

    this.startHttp(handler);
    if (this.config.innerControlPort > 0) this.connect(Date.now() + CONNECT_DEADLINE_MS);
  }

  log(text) {
    const who = `${this.config.handlerName || 'worker'}#${this.config.processIndex}`;
    process.stderr.write(`[${who}] ${String(text).replace(/\s*[\r\n]+\s*/g, ' ')}\n`);
  }

  fatal(text) {
    this.log(text);
    this.stopping = true;
    process.exit(1);
  }

  // --- HTTP side -----------------------------------------------------------

  startHttp(handler) {
    const { keepAliveTimeout, port, host } = this.config;
    const ServerResponse = makeResponseClass(keepAliveTimeout === 0);
    const server = http.createServer({ ServerResponse }, (req, res) => this.serve(handler, req, res));
    // The server hands over whole requests, bodies included: no "100 Continue".
    server.on('checkContinue', (req, res) => this.serve(handler, req, res));
    if (keepAliveTimeout > 0) server.keepAliveTimeout = keepAliveTimeout * 1000;
    server.on('error', (err) => this.fatal(`HTTP server error on ${host}:${port}: ${err.message}`));
    this.httpServer = server;
    const listen = () => {
      if (this.stopping) return;
      server.listen(port, host, () => {
        this.isReady = true;
        this.resolveReady(this);
      });
    };
    if (!this.callbacks.startup) {
      listen();
      return;
    }
    // The app's own start-up runs first; until then the server hears "not ready".
    Promise.resolve()
      .then(() => this.callbacks.startup())
      .then(listen, (err) => this.fatal(`Start-up failed: ${errorText(err)}`));
  }

  serve(handler, req, res) {
    this.inflight++;
    let counted = true;
    const done = () => {
      if (counted) {
        counted = false;
        this.inflight--;
      }
    };
    res.once('finish', done);
    res.once('close', done);
    const fail = (err) => {
      this.log(`HTTP handler failed for ${req.method} ${req.url}: ${errorText(err)}`);
      if (res.zylDiscard()) {
        res.statusCode = 500;
        res.setHeader('Content-Type', 'text/plain');
        res.end('Internal Server Error');
      }
    };
    try {
      const result = handler(req, res);
      if (result && typeof result.then === 'function') result.then(undefined, fail);
    } catch (err) {
      fail(err);
    }
  }

  whenReady() {
    return this.readyPromise;
  }

  // --- Control link ----------------------------------------------------------

  connect(deadline) {
    const port = this.config.innerControlPort;
    const socket = net.connect({ host: '127.0.0.1', port });
    let connected = false;
    socket.once('connect', () => {
      connected = true;
      this.attach(socket);
    });
    socket.on('error', (err) => {
      if (connected) return; // 'close' follows and ends the worker
      socket.destroy();
      if (this.stopping) return;
      if (Date.now() < deadline) setTimeout(() => this.connect(deadline), CONNECT_RETRY_MS);
      else this.fatal(`Can't connect to the control port 127.0.0.1:${port}: ${err.message}`);
    });
  }

  attach(socket) {
    this.socket = socket;
    socket.setNoDelay(true);
    const framer = new Framer((packet) => this.onPacket(packet));
    socket.on('data', (chunk) => {
      try {
        framer.push(chunk);
      } catch (err) {
        this.log(`Incorrect format message on the control link: ${errorText(err)}`);
        socket.destroy();
      }
    });
    socket.on('close', () => this.onLinkClosed());

    // Nothing else may go out before the server has accepted this.
    const { serverName, handlerName, processIndex } = this.config;
    const body = {
      name: 'zylserver_initiaize_connection',
      handler: handlerName,
      process_index: processIndex,
      server: serverName,
    };
    const id = newId();
    const packet = encodePacket({
      system: true,
      sequential: true,
      flagB1: true,
      id,
      server: serverName,
      handler: handlerName,
      processIndex,
      lockCounter: 0,
    }, body);
    this.pending.set(id.toString('latin1'), {
      name: body.name,
      timer: null,
      resolve: () => {
        this.linked = true;
        const queued = this.queue;
        this.queue = [];
        for (const p of queued) socket.write(p);
      },
      reject: (err) => {
        if (!this.linkLost) this.fatal(`The server refused the connection: ${err.message}`);
      },
    });
    socket.write(packet);
  }

  onLinkClosed() {
    this.linkLost = true;
    this.socket = null;
    this.queue = [];
    const pending = [...this.pending.values()];
    this.pending.clear();
    for (const entry of pending) {
      if (entry.timer) clearTimeout(entry.timer);
      entry.reject(new Error('Connection broken'));
    }
    if (this.stopping) return;
    if (!this.linked) {
      this.fatal('The control link closed before the server accepted the connection');
      return;
    }
    this.log('The control link to the server is lost; stopping');
    this.shutdown(0);
  }

  onPacket(packet) {
    const header = decodeHeader(packet);
    if (header.answer) this.onAnswer(packet, header);
    else this.onRequest(packet, header);
  }

  onAnswer(packet, header) {
    const key = header.id.toString('latin1');
    const entry = this.pending.get(key);
    if (!entry) return; // timed out meanwhile
    this.pending.delete(key);
    if (entry.timer) clearTimeout(entry.timer);
    const { blocks, body } = splitPayload(packet.subarray(HEADER_SIZE));
    if (header.error) {
      let message = 'Event error';
      try {
        const parsed = parseBody(body);
        if (parsed && parsed.message !== undefined) message = String(parsed.message);
      } catch (_) { /* keep the generic text */ }
      entry.reject(new Error(message));
      return;
    }
    let parsed;
    try {
      parsed = parseBody(body) ?? {};
    } catch (err) {
      entry.reject(new Error(`Incorrect format inner message: ${err.message}`));
      return;
    }
    entry.resolve({ body: parsed, blocks, header });
  }

  async onRequest(packet, header) {
    let body;
    let blocks;
    try {
      const split = splitPayload(packet.subarray(HEADER_SIZE));
      blocks = split.blocks;
      body = parseBody(split.body);
    } catch (err) {
      this.answer(packet, { message: `Incorrect format message: ${err.message}` }, [], true);
      return;
    }
    const name = body && body.name != null ? String(body.name) : '';
    try {
      switch (name) {
        case 'zyl_check_ready':
          await this.answer(packet, this.isReady ? { ready: true, pid: process.pid } : { ready: false, pid: 0 });
          return;
        case 'init_long_live_data':
          if (this.callbacks.init) await this.callbacks.init();
          await this.answer(packet, {});
          return;
        case 'get_long_live_data': {
          const data = this.callbacks.get ? await this.callbacks.get() : null;
          // The server forwards this body as is to the reserve process.
          await this.answer(packet, { name: 'accept_long_live_data', data: data === undefined ? null : data });
          return;
        }
        case 'accept_long_live_data':
          if (this.callbacks.accept) await this.callbacks.accept(body.data);
          await this.answer(packet, {});
          return;
        case 'zyl_exit':
          await this.exitRequested(packet);
          return;
        default: {
          const fn = this.events.get(name);
          if (!fn) {
            await this.answer(packet, { message: `Unknown event '${name}'` }, [], true);
            return;
          }
          const result = await fn(body, { header, blocks });
          if (result instanceof Reply) await this.answer(packet, result.body ?? {}, result.blocks);
          else await this.answer(packet, result ?? {});
        }
      }
    } catch (err) {
      await this.answer(packet, { message: errorText(err) }, [], true);
    }
  }

  async exitRequested(packet) {
    await this.answer(packet, {});
    let leave = true;
    if (this.callbacks.onExit) {
      try {
        leave = (await this.callbacks.onExit()) !== false;
      } catch (err) {
        this.log(`Exit callback failed: ${errorText(err)}`);
      }
    }
    if (leave) this.shutdown(0);
  }

  // An answer is the request's own header with the answer bit set.
  answer(request, body, blocks = [], isError = false) {
    let payload;
    try {
      payload = encodePayload(body, blocks);
    } catch (err) {
      if (isError) throw err;
      return this.answer(request, { message: errorText(err) }, [], true);
    }
    const out = Buffer.allocUnsafe(HEADER_SIZE + payload.length);
    request.copy(out, 0, 0, HEADER_SIZE);
    out.writeUInt32LE(payload.length, 0);
    let flags = out[4] | FLAG_ANSWER;
    flags = isError ? flags | FLAG_ERROR : flags & ~FLAG_ERROR;
    flags = blocks.length > 0 ? flags | FLAG_HAS_BLOCKS : flags & ~FLAG_HAS_BLOCKS;
    out[4] = flags;
    payload.copy(out, HEADER_SIZE);
    return new Promise((resolve) => {
      const socket = this.socket;
      if (!socket || socket.destroyed) {
        resolve(false);
        return;
      }
      socket.write(out, () => resolve(true));
    });
  }

  // --- App API -------------------------------------------------------------

  on(name, fn) {
    if (typeof fn !== 'function') throw new TypeError('The event handler must be a function');
    if (RESERVED_EVENTS.has(name)) throw new Error(`The event '${name}' is handled by the worker itself`);
    this.events.set(String(name), fn);
    return this;
  }

  off(name) {
    this.events.delete(String(name));
    return this;
  }

  requestPacket(body, options = {}) {
    if (!(this.config.innerControlPort > 0)) return Promise.reject(new Error('No control link'));
    if (this.linkLost || this.stopping) return Promise.reject(new Error('Connection broken'));
    let id;
    do id = newId(); while (this.pending.has(id.toString('latin1')));
    let packet;
    try {
      packet = encodePacket({
        system: !!options.system,
        sequential: options.sequential !== false,
        requireServers: !!options.requireServers,
        blocking: !!options.blocking,
        includeInactive: !!options.includeInactive,
        flagB1: true,
        bypassPause: !!options.bypassPause,
        lockMode: options.lockMode ?? 0,
        id,
        server: options.server ?? '',
        handler: options.handler ?? '',
        processIndex: options.processIndex ?? -1,
        lockCounter: options.lockCounter ?? 0,
      }, body, options.blocks);
    } catch (err) {
      return Promise.reject(err);
    }
    const name = body && typeof body === 'object' && !Buffer.isBuffer(body) ? String(body.name) : 'raw';
    return new Promise((resolve, reject) => {
      const key = id.toString('latin1');
      const entry = { name, resolve, reject, timer: null };
      if (options.timeout > 0) {
        entry.timer = setTimeout(() => {
          this.pending.delete(key);
          reject(new Error(`Timeout for server message '${name}'`));
        }, options.timeout);
      }
      this.pending.set(key, entry);
      if (this.linked) this.socket.write(packet);
      else this.queue.push(packet);
    });
  }

  request(body, options) {
    return this.requestPacket(body, options).then((answer) => answer.body);
  }

  restartProcesses(handler = '', cause = '') {
    return this.request({ name: 'zylserver_restart_processes', handler, cause }, { system: true });
  }

  // Stops serving, lets in-flight responses finish for a moment, and exits.
  shutdown(code = 0) {
    if (this.stopping) return;
    this.stopping = true;
    const server = this.httpServer;
    if (server.listening) server.close();
    if (typeof server.closeIdleConnections === 'function') server.closeIdleConnections();
    let linkDone = !this.socket;
    if (this.socket) this.socket.end(() => { linkDone = true; });
    const deadline = Date.now() + EXIT_GRACE_MS;
    const tick = () => {
      if ((linkDone && this.inflight === 0) || Date.now() >= deadline) process.exit(code);
      else setTimeout(tick, 10);
    };
    tick();
  }
}

function createWorker(handler, options) {
  try {
    return new Worker(handler, options);
  } catch (err) {
    process.stderr.write(`[worker] ${errorText(err).replace(/\s*[\r\n]+\s*/g, ' ')}\n`);
    process.exit(1);
  }
  return undefined;
}

module.exports = {
  createWorker,
  parseArgs,
  reply,
  Reply,
  Worker,
  codec: {
    HEADER_SIZE,
    ID_SIZE,
    encodeHeader,
    decodeHeader,
    encodePayload,
    encodePacket,
    splitPayload,
    parseBody,
    Framer,
  },
};
