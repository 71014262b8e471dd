'use strict';
// Its long-lived data cannot be handed over.
const { createWorker } = require('../../examples/worker');

createWorker((req, res) => res.end('fail_get\n'), {
  get: () => { throw new Error('fail_get refuses to hand over its data'); },
});
