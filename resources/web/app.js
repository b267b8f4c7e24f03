// Default Korvane web UI: connects to the native bridge with the port and token
// that the JavaScript application sets in window.__KVN_BRIDGE__ before this
// script runs, says hello and shows the connection state.
(function () {
  'use strict';

  var stateEl = document.getElementById('state');
  var details = document.getElementById('details');
  var retryDelay = 1000;

  // Console lines reach the native log through console.js.
  function nativeLog(level, message) {
    console[level](String(message));
  }

  function setState(state, text) {
    document.body.setAttribute('data-state', state);
    stateEl.textContent = text;
    window.__KVN_STATE__ = state;
  }

  function showDetails(info) {
    details.textContent = '';
    Object.keys(info).forEach(function (key) {
      var dt = document.createElement('dt');
      dt.textContent = key;
      var dd = document.createElement('dd');
      dd.textContent = String(info[key]);
      details.appendChild(dt);
      details.appendChild(dd);
    });
  }

  var bridge = window.__KVN_BRIDGE__;
  var port = bridge && Number(bridge.port);
  if (!bridge || !port || typeof bridge.token !== 'string') {
    setState('no-bridge', 'No native bridge');
    nativeLog('warn', 'no bridge port/token given to the page');
    return;
  }

  function connect() {
    setState('connecting', 'Connecting…');
    var ws;
    try {
      ws = new WebSocket('ws://127.0.0.1:' + port + '/');
    } catch (e) {
      setState('disconnected', 'Cannot connect');
      return;
    }
    var helloId = 'hello-' + Date.now();
    ws.onopen = function () {
      ws.send(JSON.stringify({ id: helloId, type: 'hello', payload: { token: bridge.token } }));
    };
    ws.onmessage = function (ev) {
      if (typeof ev.data !== 'string') return;
      var msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg && msg.id === helloId) {
        if (msg.error) {
          setState('disconnected', 'Hello refused');
          nativeLog('error', 'hello refused: ' + msg.error);
          return;
        }
        var data = msg.data || {};
        retryDelay = 1000;
        setState('connected', 'Connected');
        showDetails({ protocol: data.protocol, nativeVersion: data.nativeVersion, port: port });
        nativeLog('info', 'bridge connected, protocol ' + data.protocol);
      }
    };
    ws.onclose = function () {
      if (document.body.getAttribute('data-state') === 'connected') nativeLog('warn', 'bridge connection closed');
      setState('disconnected', 'Disconnected, retrying…');
      setTimeout(connect, retryDelay);
      retryDelay = Math.min(retryDelay * 2, 15000);
    };
  }

  connect();
})();
