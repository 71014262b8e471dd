'use strict';
// Worker for the cluster tests: sends bus requests when asked over HTTP and
// answers them on the other servers.
//
// Bus events it answers:
//   where   { server, handler, index }
//   trail   the body with "<server>/<handler>#<index>" appended to its "trail"
//           (a sequential request hands each answer on, so the last answer
//           holds the whole way)
//   fail    an error answer "failed at <server>/<handler>#<index>"
//   hold    prints "hold started: <lock id> at <server>/<handler>#<index>",
//           waits body.ms, then { server, handler, index, start, end } in ms
//
// HTTP: GET /ask?name=<event>&server=&handler=&sequential=0|1&require=1
// &lock=<mode>&key=<lock key>&lockId=<lock id>&ms=<hold time>&timeout=<ms>
// sends { name, trail: [], ms, _zylLockKey, _zylLockId } over the bus and
// answers 200 with the JSON of the answer, or 502 with { error }.
const { createWorker } = require('../../examples/worker');

const worker = createWorker(async (req, res) => {
  const query = new URL(req.url, 'http://localhost').searchParams;
  const body = { name: query.get('name') || 'where', trail: [] };
  if (query.has('ms')) body.ms = Number(query.get('ms'));
  if (query.has('key')) body._zylLockKey = query.get('key');
  if (query.has('lockId')) body._zylLockId = query.get('lockId');
  const options = {
    server: query.get('server') || '',
    handler: query.get('handler') || '',
    sequential: query.get('sequential') !== '0',
    requireServers: query.get('require') === '1',
    lockMode: Number(query.get('lock')) || 0,
    timeout: Number(query.get('timeout')) || 20000,
  };
  res.setHeader('Content-Type', 'application/json');
  try {
    const answer = await worker.request(body, options);
    res.end(JSON.stringify(answer));
  } catch (err) {
    res.statusCode = 502;
    res.end(JSON.stringify({ error: err.message }));
  }
});

function self() {
  const { serverName, handlerName, processIndex } = worker.config;
  return { server: serverName, handler: handlerName, index: String(processIndex) };
}

function place() {
  const me = self();
  return `${me.server}/${me.handler}#${me.index}`;
}

worker.on('where', async () => self());

worker.on('trail', async (body) => {
  const trail = Array.isArray(body.trail) ? body.trail : body.trail ? [body.trail] : [];
  return { ...body, trail: [...trail, place()] };
});

worker.on('fail', async () => {
  throw new Error(`failed at ${place()}`);
});

worker.on('hold', async (body) => {
  const start = Date.now();
  console.log(`hold started: ${body._zylLockId || ''} at ${place()}`);
  await new Promise((resolve) => setTimeout(resolve, Number(body.ms) || 0));
  return { ...self(), start: String(start), end: String(Date.now()) };
});
