// A scripted MCP server for the stdio tests. Its behaviour comes from the JSON in FAKE_MCP:
//   banner              print a line that is not JSON before anything else
//   version             the protocolVersion it answers initialize with (default "2025-06-18")
//   silent              read requests, never answer any
//   fifo                on the first request, write "<pid> <grandchild pid or 0>\n" to this FIFO
//   slow_fifo           when the slow tool is called, write a line to this FIFO
//   grandchild          start a detached `sleep` that outlives this process unless its tree is killed
//   ignore_stdin_close  keep running after standard input ends
//   line_before_init    before answering initialize, send one notification line of exactly this many bytes
//   stderr_noise        bytes written to standard error before answering initialize
//   tool_pages          tools/list pages (cursor "1", "2", ... for the pages after the first)
//   resource_pages      resources/list pages, the same way
//   silent_resources    never answer resources/list
// Tools on tools/call: echo, fail (isError), slow (never answers), env (the named variables' values),
// binary (an image block), server_request (asks the client roots/list and ping, answers with its replies).
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');

const config = JSON.parse(process.env.FAKE_MCP || '{}');
let grandchild = 0;
if (config.grandchild) {
  const g = spawn('sleep', ['1000'], { detached: true, stdio: 'ignore' });
  g.unref();
  grandchild = g.pid;
}
if (config.banner) process.stdout.write('Starting the server...\n');
if (config.ignore_stdin_close) setInterval(() => {}, 1 << 30);

let reported = false;
const waiting = new Map();  // id of a request we sent -> resolve

function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

function page(pages, key, cursor) {
  const index = cursor ? Number(cursor) : 0;
  const result = {};
  result[key] = (pages && pages[index]) || [];
  if (pages && index + 1 < pages.length) result.nextCursor = String(index + 1);
  return result;
}

function text(t, isError) {
  const r = { content: [{ type: 'text', text: t }] };
  if (isError) r.isError = true;
  return r;
}

function call(id, params) {
  const args = params.arguments || {};
  switch (params.name) {
    case 'echo': return send({ jsonrpc: '2.0', id, result: text('Echo: ' + args.message) });
    case 'fail': return send({ jsonrpc: '2.0', id, result: text('it broke', true) });
    case 'slow':
      if (config.slow_fifo) fs.writeFileSync(config.slow_fifo, 'called\n');
      return;
    case 'env': {
      const values = {};
      for (const name of args.names || []) values[name] = process.env[name] === undefined ? null : process.env[name];
      return send({ jsonrpc: '2.0', id, result: text(JSON.stringify(values)) });
    }
    case 'binary':
      return send({ jsonrpc: '2.0', id, result: { content: [{ type: 'image', mimeType: 'image/png', data: 'AAAABBBB' }] } });
    case 'server_request': {
      const replies = [];
      const ask = (rid, method) => new Promise((resolve) => {
        waiting.set(rid, resolve);
        send({ jsonrpc: '2.0', id: rid, method });
      });
      return Promise.all([ask('s1', 'roots/list'), ask('s2', 'ping')]).then((r) => {
        send({ jsonrpc: '2.0', id, result: text(JSON.stringify(r)) });
      });
    }
    default:
      return send({ jsonrpc: '2.0', id, error: { code: -32602, message: 'no tool ' + params.name } });
  }
}

function handle(message) {
  if (!reported && config.fifo) {
    reported = true;
    fs.writeFileSync(config.fifo, process.pid + ' ' + grandchild + '\n');
  }
  if (message.method === undefined) {
    const resolve = waiting.get(message.id);
    if (resolve) {
      waiting.delete(message.id);
      resolve(message);
    }
    return;
  }
  if (config.silent || message.id === undefined) return;
  const id = message.id;
  const params = message.params || {};
  switch (message.method) {
    case 'initialize':
      if (config.stderr_noise) process.stderr.write('noise '.repeat(Math.ceil(config.stderr_noise / 6)) + '\n');
      if (config.line_before_init) {
        const head = '{"jsonrpc":"2.0","method":"notifications/message","params":{"data":"';
        const tail = '"}}';
        send_raw(head + 'x'.repeat(config.line_before_init - head.length - tail.length) + tail + '\n');
      }
      // A reply nobody asked for is dropped by the client.
      send({ jsonrpc: '2.0', id: 999, result: {} });
      return send({ jsonrpc: '2.0', id, result: {
        protocolVersion: config.version || '2025-06-18', capabilities: { tools: {}, resources: {} },
        serverInfo: { name: 'fake', version: '1.0.0' } } });
    case 'tools/list': return send({ jsonrpc: '2.0', id, result: page(config.tool_pages, 'tools', params.cursor) });
    case 'resources/list':
      if (config.silent_resources) return;
      return send({ jsonrpc: '2.0', id, result: page(config.resource_pages, 'resources', params.cursor) });
    case 'resources/read':
      return send({ jsonrpc: '2.0', id, result: { contents: [
        { uri: params.uri, mimeType: 'text/plain', text: 'hello from ' + params.uri },
        { uri: params.uri, mimeType: 'application/octet-stream', blob: 'AAAA' }] } });
    case 'tools/call': return call(id, params);
    default: return send({ jsonrpc: '2.0', id, error: { code: -32601, message: 'Method not found' } });
  }
}

function send_raw(bytes) {
  process.stdout.write(bytes);
}

let buffered = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buffered += chunk;
  let nl;
  while ((nl = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    if (line.length > 0) handle(JSON.parse(line));
  }
});
process.stdin.on('end', () => {
  if (!config.ignore_stdin_close) process.exit(0);
});
