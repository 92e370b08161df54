// A loopback web server for the web tools' tests: pages of several types,
// and stand-ins for the two search services. Prints its port, then serves
// until killed.
const http = require('http');

const big = (() => {
  let s = '';
  while (s.length < 300000) s += 'x'.repeat(99) + '\n';
  return s.slice(0, 300000);
})();

function send(res, status, type, body) {
  const headers = {};
  if (type) headers['Content-Type'] = type;
  res.writeHead(status, headers);
  res.end(body);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    switch (url.pathname) {
      case '/page.html':
        return send(res, 200, 'text/html; charset=utf-8',
          '<html><head><title>T</title><script>alert(1)</script></head><body>' +
          '<h1>Hello</h1><p>Some <b>bold</b> text <a href="https://example.com/x" onclick="evil()">link</a>.</p>' +
          '<ul><li>one</li><li>two</li></ul><script>steal()</script></body></html>');
      case '/doc':
        return send(res, 200, null, '<!DOCTYPE html><p>untyped <i>page</i></p>');
      case '/data.json':
        return send(res, 200, 'application/json', '{"a":"<b>"}');
      case '/big.txt':
        return send(res, 200, 'text/plain', big);
      case '/missing':
        return send(res, 404, 'text/plain', 'gone');
      case '/moved':
        res.writeHead(302, { Location: '/data.json' });
        return res.end();
      case '/headers':
        return send(res, 200, 'text/plain', JSON.stringify(req.headers));
      case '/res/v1/web/search': {
        if (req.headers['x-subscription-token'] !== 'good') {
          return send(res, 401, 'application/json', 'denied:' + 'e'.repeat(2000));
        }
        return send(res, 200, 'application/json', JSON.stringify({
          query: { original: url.searchParams.get('q') },
          web: { results: [
            { title: 'First', url: 'https://a.example/1', description: 'count=' + url.searchParams.get('count') + ' q=' + url.searchParams.get('q') + ' accept=' + req.headers['accept'] + ' enc=' + req.headers['accept-encoding'] },
            { title: 'Second', url: 'https://a.example/2', description: '' },
          ] },
        }));
      }
      case '/mcp': {
        const call = JSON.parse(body);
        const q = call.params.arguments.query;
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        if (q === 'fail') {
          return res.end('event: message\ndata: {"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"quota"}}\n\n');
        }
        if (q === 'empty') {
          return res.end('event: message\ndata: {"jsonrpc":"2.0","id":1,"result":{"content":[]}}\n\n');
        }
        return res.end('event: message\ndata: not json\n\ndata: {"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":' +
          JSON.stringify('request=' + body + ' accept=' + req.headers['accept']) + '}]}}\n\n');
      }
      default:
        return send(res, 500, 'text/plain', 'no route');
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});
