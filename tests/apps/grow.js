'use strict';
// Once ready, takes and holds memory steadily: app args [MB per second]
// [cap in MB], by default 20 and 2000.
const { createWorker } = require('../../examples/worker');

const held = [];
const worker = createWorker((req, res) => {
  res.end(`holding ${held.length * (held[0]?.length ?? 0)} bytes\n`);
});
const perSecond = Number(worker.args[0]) || 20;
const capMb = Number(worker.args[1]) || 2000;
const stepBytes = Math.round((perSecond * 1e6) / 10);
worker.whenReady().then(() => {
  const timer = setInterval(() => {
    if ((held.length + 1) * stepBytes > capMb * 1e6) clearInterval(timer);
    else held.push(Buffer.alloc(stepBytes, 1)); // filled, so the pages are resident
  }, 100);
});
