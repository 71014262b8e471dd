'use strict';
// Its long-lived data cannot be initialised.
const { createWorker } = require('../../examples/worker');

createWorker((req, res) => res.end('fail_init\n'), {
  init: () => { throw new Error('fail_init refuses to initialise'); },
});
