// The example app behind examples/config.json. Both handlers run this script:
//   "api" (path /api/*) answers JSON and keeps a visit counter that survives
//   process switches as long-lived data;
//   "web" (every other path) answers a small text page.
const { createWorker } = require('../worker');

let visits = 0;

const worker = createWorker((req, res) => {
  const { handlerName, processIndex } = worker.config;
  const url = new URL(req.url, 'http://example');

  if (handlerName !== 'api') {
    res.setHeader('Content-Type', 'text/plain; charset=utf-8');
    res.end(`Hello from the "${handlerName}" handler, process ${processIndex} (pid ${process.pid}).\n` +
            `You asked for ${url.pathname}. Try /api/time, /api/visits or POST /api/echo.\n`);
    return;
  }

  const json = (status, body) => {
    res.statusCode = status;
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(body) + '\n');
  };

  switch (url.pathname) {
    case '/api/time':
      return json(200, { time: new Date().toISOString(), process: processIndex, pid: process.pid });
    case '/api/visits':
      visits += 1;
      return json(200, { visits, process: processIndex });
    case '/api/echo': {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        res.setHeader('Content-Type', req.headers['content-type'] || 'application/octet-stream');
        res.end(Buffer.concat(chunks));
      });
      return;
    }
    case '/api/restart':
      // Asks the server to switch every "web" worker to its reserve.
      worker.restartProcesses('web', 'requested through /api/restart')
        .then(() => json(202, { restarting: 'web' }))
        .catch((e) => json(500, { error: e.message }));
      return;
    default:
      return json(404, { error: `no route for ${url.pathname}` });
  }
}, {
  init: () => { visits = 0; },
  get: () => ({ visits }),
  accept: (data) => { visits = (data && Number(data.visits)) || 0; },
});
