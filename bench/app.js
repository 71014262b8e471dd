// The app every contestant of bench/http serves: GET answers the 13 bytes
// "Hello, World!", POST reads the whole body and answers its length.
const { createWorker } = require('../examples/worker');

createWorker((req, res) => {
  if (req.method === 'POST') {
    let length = 0;
    req.on('data', (chunk) => { length += chunk.length; });
    req.on('end', () => {
      res.setHeader('Content-Type', 'text/plain');
      res.end(String(length));
    });
    return;
  }
  res.setHeader('Content-Type', 'text/plain');
  res.end('Hello, World!');
});
