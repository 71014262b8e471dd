'use strict';
// Holds a data string (first app argument, else set by init) that moves
// to the reserve process; GET /data shows it.
const { createWorker } = require('../../examples/worker');

let data = null;
const worker = createWorker((req, res) => {
  res.setHeader('Content-Type', 'text/plain; charset=utf-8');
  if (req.url === '/data') res.end(data ?? '');
  else res.end(`long live ${worker.config.handlerName} #${worker.config.processIndex}\n`);
}, {
  init: () => { data ??= `init ${worker.config.handlerName} #${worker.config.processIndex}`; },
  get: () => data,
  accept: (value) => { data = value; },
});
if (worker.args.length > 0) [data] = worker.args;
