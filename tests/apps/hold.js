'use strict';
// Answers at once, except a request with hold=1: that one is reported on
// stdout ("holding <target>") and answered only a moment after the worker
// was asked to exit, so it is still in flight while the worker leaves.
const { createWorker } = require('../../examples/worker');

const held = [];
createWorker(
  (req, res) => {
    const query = new URL(req.url, 'http://localhost').searchParams;
    if (query.get('hold') !== '1') {
      res.end(`answered ${req.url}\n`);
      return;
    }
    held.push({ req, res });
    process.stdout.write(`holding ${req.url}\n`);
  },
  {
    onExit: () => {
      setTimeout(() => {
        for (const { req, res } of held.splice(0)) res.end(`released ${req.url}\n`);
      }, 200);
      return true;
    },
  },
);
