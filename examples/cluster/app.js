// The example app of the cluster in examples/cluster: a main server and a
// secondary server, linked by their event buses.
//   "front" (both servers, every path) answers HTTP and asks the cluster:
//     /          says where it runs;
//     /count     takes the next number of one counter for the whole cluster,
//                kept by the main server's "counter" worker and taken under a
//                cluster-wide event lock;
//     /everyone  asks every "counter" and "front" worker of every server
//                where it runs, one after another.
//   "counter" (main server only) keeps the counter, which survives process
//   switches as long-lived data.
const { createWorker } = require('../worker');

let next = 0;

const worker = createWorker(async (req, res) => {
  const { serverName, handlerName, processIndex } = worker.config;
  const url = new URL(req.url, 'http://example');
  const json = (status, body) => {
    res.statusCode = status;
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(body) + '\n');
  };
  try {
    switch (url.pathname) {
      case '/count': {
        // Lock mode 4: one lock for the whole cluster, whichever server asks.
        const answer = await worker.request({ name: 'next', _zylLockKey: 'counter', _zylLockId: `${serverName}-${process.pid}-${Date.now()}` },
          { server: 'main', handler: 'counter', lockMode: 4, requireServers: true, timeout: 10000 });
        return json(200, { count: Number(answer.count), askedBy: serverName });
      }
      case '/everyone': {
        const answer = await worker.request({ name: 'where', trail: [] }, { timeout: 10000 });
        return json(200, { visited: answer.trail });
      }
      default:
        return json(200, { server: serverName, handler: handlerName, process: processIndex,
          try: ['/count', '/everyone'] });
    }
  } catch (err) {
    return json(502, { error: err.message });
  }
}, {
  init: () => { next = 0; },
  get: () => ({ next }),
  accept: (data) => { next = (data && Number(data.next)) || 0; },
});

worker.on('next', async () => {
  next += 1;
  return { count: String(next) };
});

worker.on('where', async (body) => {
  const { serverName, handlerName, processIndex } = worker.config;
  const trail = Array.isArray(body.trail) ? body.trail : [];
  return { ...body, trail: [...trail, `${serverName}/${handlerName}#${processIndex}`] };
});
