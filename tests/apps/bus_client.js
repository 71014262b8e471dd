'use strict';
// Drives the worker's bus API over HTTP:
//   GET /request?body=<json>&options=<json>  -> {"body":...,"blocks":[...]} or {"error":...}
//   GET /restart?handler=H&cause=C
// and answers the bus events "echo", "boom" and "with_blocks". An app
// argument delays its start-up by that many milliseconds.
const { createWorker, reply } = require('../../examples/worker');

const worker = createWorker(async (req, res) => {
  const url = new URL(req.url, 'http://localhost');
  const q = url.searchParams;
  let result;
  try {
    if (url.pathname === '/restart') {
      result = { body: await worker.restartProcesses(q.get('handler') ?? '', q.get('cause') ?? '') };
    } else {
      const options = JSON.parse(q.get('options') || '{}');
      if (options.blocks) options.blocks = options.blocks.map((text) => Buffer.from(text));
      const answer = await worker.requestPacket(JSON.parse(q.get('body')), options);
      result = { body: answer.body, blocks: answer.blocks.map((b) => [b.tag, b.data.toString()]) };
    }
  } catch (err) {
    result = { error: err.message };
  }
  res.setHeader('Content-Type', 'application/json');
  res.end(JSON.stringify(result));
}, { startup: () => new Promise((resolve) => setTimeout(resolve, Number(worker.args[0]) || 0)) });
worker.on('echo', async (body, { header }) => ({ echo: body, handler: header.handler, pid: process.pid }));
worker.on('boom', () => { throw new Error('boom went the handler'); });
worker.on('with_blocks', () => reply({ ok: true }, [Buffer.from('first'), { tag: 7, data: Buffer.from('second') }]));
