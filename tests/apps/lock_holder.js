'use strict';
// Its long-lived data is the list of marks of the "guarded" events it has
// seen; GET /data shows it as JSON. GET /send sends two "guarded" events
// under the same event lock to its own pair: the first takes the lock and is
// held here unanswered, the second (blocking, carrying the mark "second")
// waits for the lock; the answer comes once the second waits. GET /release
// answers the held event. A worker asked for its data answers the held event
// too, right after it has taken the data: the lock then comes free in the
// middle of the hand-over.
const { createWorker } = require('../../examples/worker');

let seen = [];
let releaseHeld = null;
let heldArrived = () => {};

function release() {
  if (releaseHeld) releaseHeld({ released: true });
  releaseHeld = null;
}

const worker = createWorker(async (req, res) => {
  const { pathname } = new URL(req.url, 'http://localhost');
  res.setHeader('Content-Type', 'text/plain; charset=utf-8');
  if (pathname === '/send') {
    const held = new Promise((resolve) => { heldArrived = resolve; });
    const lock = {
      handler: worker.config.handlerName,
      processIndex: Math.floor(worker.config.processIndex / 2),
      lockMode: 2,
      // Reaches the sender too.
      lockCounter: 1,
    };
    worker.request({ name: 'guarded', _zylLockKey: 'ledger', _zylLockId: 'first', hold: true }, lock)
      .catch(() => {});
    worker.request({ name: 'guarded', _zylLockKey: 'ledger', _zylLockId: 'second', mark: 'second' },
      { ...lock, blocking: true })
      .catch(() => {});
    // Answered at once (no worker takes it), and only after the server has
    // taken the two before it as far as their lock.
    await worker.request({ name: 'sync' }, { handler: 'nobody' });
    await held;
    res.end('sent');
  } else if (pathname === '/release') {
    release();
    res.end('released');
  } else {
    res.end(JSON.stringify(seen));
  }
}, {
  get: async () => {
    const data = [...seen];
    release();
    // Its answer goes out before the data.
    await new Promise((resolve) => setImmediate(resolve));
    return data;
  },
  accept: (data) => { seen = data; },
});

worker.on('guarded', (body) => {
  if (body.hold) {
    heldArrived();
    return new Promise((resolve) => { releaseHeld = resolve; });
  }
  seen.push(body.mark);
  return { index: worker.config.processIndex };
});
