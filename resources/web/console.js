// Forwards the page's console output (and uncaught errors) to the native log
// through the "kvn" scheme's console channel, one request per line, in order.
(function () {
  'use strict';
  if (location.protocol !== 'kvn:' || !window.fetch) return;
  var queue = Promise.resolve();
  function text(args) {
    return Array.prototype.map.call(args, function (a) {
      if (typeof a === 'string') return a;
      if (a instanceof Error) return a.name + ': ' + a.message;
      try { return JSON.stringify(a); } catch (e) { return String(a); }
    }).join(' ');
  }
  function forward(level, message) {
    var url = '/__kvn_console__?l=' + encodeURIComponent(level) + '&m=' + encodeURIComponent(message.slice(0, 1500));
    queue = queue.then(function () { return fetch(url, { cache: 'no-store' }); }).catch(function () {});
  }
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      forward(level, text(arguments));
      if (original) original.apply(console, arguments);
    };
  });
  window.addEventListener('error', function (e) {
    forward('error', (e.message || 'script error') + (e.filename ? ' at ' + e.filename + ':' + e.lineno : ''));
  });
  window.addEventListener('unhandledrejection', function (e) {
    forward('error', 'unhandled rejection: ' + text([e.reason]));
  });
})();
