'use strict';
// Names its handler, process index and the request target; echoes POST
// bodies. Query: close=1 asks for "Connection: close", size=N answers N
// bytes (written in pieces), sleep=ms delays the answer.
const { createWorker } = require('../../examples/worker');

const worker = createWorker((req, res) => {
  const query = new URL(req.url, 'http://localhost').searchParams;
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => setTimeout(() => {
    if (query.get('close') === '1') res.setHeader('Connection', 'close');
    if (req.method === 'POST') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(Buffer.concat(chunks));
    } else if (query.has('size')) {
      let left = Number(query.get('size'));
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      for (let piece = 0; left > 0; piece++) {
        const n = Math.min(left, 16384);
        res.write(Buffer.alloc(n, 97 + (piece % 26)));
        left -= n;
      }
      res.end();
    } else {
      res.setHeader('Content-Type', 'text/plain; charset=utf-8');
      const { handlerName, processIndex } = worker.config;
      res.end(`hello from ${handlerName} #${processIndex} at ${req.url}\n`);
    }
  }, Number(query.get('sleep')) || 0));
});
