// Store pages hand commands to the client through window.lexoraStore, which the
// client provides only in the store windows it opens itself. In any other browser
// the buttons say so instead.
(function () {
  'use strict';

  var timer = null;
  function notice(text, bad) {
    var box = document.getElementById('notice');
    if (!box) return;
    box.textContent = text;
    box.className = bad ? 'notice bad' : 'notice';
    box.hidden = false;
    clearTimeout(timer);
    timer = setTimeout(function () { box.hidden = true; }, 3000);
  }

  // The client may answer at once or with a promise; 0 (or no answer) is success.
  function send(command, quiet) {
    if (typeof window.lexoraStore !== 'function') {
      if (!quiet) notice('请在客户端中打开书店页面后再下载', true);
      return;
    }
    var answer;
    try {
      answer = window.lexoraStore(command);
    } catch (error) {
      if (!quiet) notice('无法把请求交给客户端', true);
      return;
    }
    Promise.resolve(answer).then(function (result) {
      if (quiet) return;
      var code = Number(result);
      if (result === undefined || result === null || code === 0) notice('已加入下载列表');
      else if (code === -2) notice('客户端未配置下载地址', true);
      else notice('操作失败（' + result + '）', true);
    }, function () {
      if (!quiet) notice('无法把请求交给客户端', true);
    });
  }

  document.addEventListener('click', function (event) {
    var button = event.target.closest ? event.target.closest('[data-cmd]') : null;
    if (!button) return;
    event.preventDefault();
    send(button.getAttribute('data-cmd'), false);
  });

  // Account pages carry the account state for the client in data-report.
  function report() {
    var command = document.body && document.body.getAttribute('data-report');
    if (command) send(command, true);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', report);
  else report();
})();
