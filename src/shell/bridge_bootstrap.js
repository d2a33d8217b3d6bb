// Defines the page's one bridge global, __MIRVEK_INTERNALS__, before any page script runs. Calls
// made before the channel is up wait in a queue. A rejection is always a plain string, never an Error. Besides the
// commands, the shell tells the page how each download ended (onDownload) and why the data folder
// could not be taken (dataFolderProblem, resolved once the channel is up; null when it was).
(function () {
  'use strict';
  if (window.__MIRVEK_INTERNALS__) return;
  var pending = new Map();
  var queued = [];
  var bridge = null;
  var nextId = 1;
  var downloadListeners = [];
  var folderProblem = null;
  var channelUp;
  var connected = new Promise(function (resolve) { channelUp = resolve; });

  function send(call) {
    bridge.invoke(call[0], call[1], call[2]);
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var argsJson;
      try {
        argsJson = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      var id = String(nextId++);
      pending.set(id, { resolve: resolve, reject: reject });
      var call = [id, String(name), argsJson === undefined ? '{}' : argsJson];
      if (bridge) send(call); else queued.push(call);
    });
  }

  function onReply(id, ok, json) {
    var waiter = pending.get(id);
    if (!waiter) return;
    pending.delete(id);
    var value;
    try { value = JSON.parse(json); } catch (e) { value = json; }
    if (ok) waiter.resolve(value);
    else waiter.reject(typeof value === 'string' ? value : String(value));
  }

  function onDownload(listener) {
    downloadListeners.push(listener);
    return function () {
      var i = downloadListeners.indexOf(listener);
      if (i >= 0) downloadListeners.splice(i, 1);
    };
  }

  function onDownloadSettled(outcome) {
    downloadListeners.slice().forEach(function (listener) {
      try { listener(String(outcome)); } catch (e) { /* one listener's fault stays its own */ }
    });
  }

  function dataFolderProblem() {
    return connected.then(function () { return folderProblem; });
  }

  var api = Object.freeze({ invoke: invoke, onDownload: onDownload, dataFolderProblem: dataFolderProblem });
  Object.defineProperty(window, '__MIRVEK_INTERNALS__', { value: api, writable: false, configurable: false });

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      setTimeout(connect, 10);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.bridge;
      bridge.reply.connect(onReply);
      if (bridge.downloadSettled) bridge.downloadSettled.connect(onDownloadSettled);
      folderProblem = typeof bridge.dataFolderProblem === 'string' && bridge.dataFolderProblem !== ''
        ? bridge.dataFolderProblem : null;
      channelUp();
      queued.splice(0).forEach(send);
    });
  }
  connect();
})();
