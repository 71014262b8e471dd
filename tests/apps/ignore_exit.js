'use strict';
// Answers "zyl_exit" but keeps running.
const { createWorker } = require('../../examples/worker');

createWorker((req, res) => res.end('still here\n'), { onExit: () => false });
