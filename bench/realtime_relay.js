// A plain fan-out relay for bench/realtime_sockets.py: every message a publisher sends on
// /pub goes unchanged to every socket connected on /sub. Needs the npm package `ws`
// (NODE_PATH). Prints {"port":P} when listening; ends when standard input closes.
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 64 << 20 });
const pages = new Set();

server.on('connection', (socket, request) => {
  if (request.url.startsWith('/sub')) {
    pages.add(socket);
    socket.on('close', () => pages.delete(socket));
    return;
  }
  socket.on('message', (data, isBinary) => {
    for (const page of pages) page.send(data, { binary: isBinary });
  });
});
server.on('listening', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
