'use strict';
// Worker for the relay tests. GET answers "<handler>#<index> conn=<port of
// the data connection> <url>"; POST echoes the body. Query: size=N answers N
// bytes, close=1 asks for "Connection: close", sleep=ms delays the answer,
// processing=1 sends "102 Processing" as soon as the request is in.
// A few paths answer the way a faulty or unusual worker would:
//   /head-length  HEAD answered with "Content-Length: 1000" and no body
//   /no-content   204 with "Content-Length: 5" and no body
//   /extra        "Content-Length: 2" followed by 9 body bytes
//   /drop         the data connection closed without an answer
//   /interim      "102 Processing" and "103 Early Hints" before the answer
//   /continue     its own "100 Continue" (as an app without the worker module
//                 would send it) before the answer
const http = require('http');
const { createWorker } = require('../../examples/worker');

// Bypasses the worker module's buffering, which always writes a matching
// Content-Length.
function rawAnswer(res, status, headers, body) {
  http.ServerResponse.prototype.writeHead.call(res, status, headers);
  http.ServerResponse.prototype.end.call(res, body);
}

const worker = createWorker((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  const query = url.searchParams;
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    if (query.get('processing') === '1') res.writeProcessing();
  });
  req.on('end', () => setTimeout(() => {
    switch (url.pathname) {
      case '/head-length': rawAnswer(res, 200, { 'Content-Length': '1000' }); return;
      case '/no-content': rawAnswer(res, 204, { 'Content-Length': '5' }); return;
      case '/extra': rawAnswer(res, 200, { 'Content-Length': '2' }, 'okGARBAGE'); return;
      case '/drop': req.socket.destroy(); return;
      case '/interim':
        res.writeProcessing();
        res.writeEarlyHints({ link: '</style.css>; rel=preload; as=style' });
        break;
      case '/continue': http.ServerResponse.prototype.writeContinue.call(res); break;
      default: break;
    }
    if (query.get('close') === '1') res.setHeader('Connection', 'close');
    res.setHeader('Content-Type', 'application/octet-stream');
    if (req.method === 'POST') {
      res.end(Buffer.concat(chunks));
    } else if (query.has('size')) {
      let left = Number(query.get('size'));
      for (let piece = 0; left > 0; piece++) {
        const n = Math.min(left, 65536);
        res.write(Buffer.alloc(n, 97 + (piece % 26)));
        left -= n;
      }
      res.end();
    } else {
      const { handlerName, processIndex } = worker.config;
      res.end(`${handlerName}#${processIndex} conn=${req.socket.remotePort} ${req.url}`);
    }
  }, Number(query.get('sleep')) || 0));
});
