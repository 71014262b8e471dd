'use strict';
// Speaks the bus by hand, to answer "zyl_check_ready" in ways the worker
// module never does. App args: <log file> <number of "ready": false answers,
// -1 for never ready> <number of "ready": true, "pid": 0 answers after them>.
// The log file gets the pid, then one line per readiness check:
// "<ms since start> false|zero|ready". Every other request is answered {};
// "zyl_exit" ends the process. No HTTP side.
const fs = require('fs');
const net = require('net');
const crypto = require('crypto');
const { parseArgs, codec } = require('../../examples/worker');

const config = parseArgs(process.argv.slice(2));
const [logFile, notReadyArg, zeroPidArg] = config.args;
let notReady = Number(notReadyArg) || 0;
let zeroPid = Number(zeroPidArg) || 0;
const started = Date.now();
fs.writeFileSync(logFile, `${process.pid}\n`);

function newId() {
  const id = crypto.randomBytes(codec.ID_SIZE);
  for (let i = 0; i < id.length; i++) id[i] = (id[i] % 127) + 1;
  return id;
}

function readiness() {
  if (notReady !== 0) {
    if (notReady > 0) notReady--;
    return ['false', { ready: false, pid: 0 }];
  }
  if (zeroPid > 0) {
    zeroPid--;
    return ['zero', { ready: true, pid: 0 }];
  }
  return ['ready', { ready: true, pid: process.pid }];
}

const socket = net.connect({ host: '127.0.0.1', port: config.innerControlPort });
socket.on('error', () => process.exit(1));
socket.on('close', () => process.exit(0));
const framer = new codec.Framer((packet) => {
  const header = codec.decodeHeader(packet);
  if (header.answer) return; // the handshake's
  const { body } = codec.splitPayload(packet.subarray(codec.HEADER_SIZE));
  const name = String(codec.parseBody(body)?.name ?? '');
  let answer = {};
  if (name === 'zyl_check_ready') {
    const [kind, value] = readiness();
    answer = value;
    fs.appendFileSync(logFile, `${Date.now() - started} ${kind}\n`);
  }
  socket.write(codec.encodePacket({ ...header, answer: true, error: false }, answer));
  if (name === 'zyl_exit') socket.end();
});
socket.on('data', (chunk) => framer.push(chunk));
socket.on('connect', () => {
  const { serverName, handlerName, processIndex } = config;
  socket.write(codec.encodePacket({
    system: true,
    sequential: true,
    flagB1: true,
    id: newId(),
    server: serverName,
    handler: handlerName,
    processIndex,
  }, { name: 'zylserver_initiaize_connection', handler: handlerName, process_index: processIndex, server: serverName }));
});
