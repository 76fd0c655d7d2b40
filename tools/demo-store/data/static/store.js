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

  // The client answers every command with a number (directly or as a promise): for
  // addbook 0 is success, -2 means the client has no download address, anything else
  // is a failure. Nothing but 0 counts as success.
  function ask(command) {
    if (typeof window.lexoraStore !== 'function') return Promise.reject(new Error('no client'));
    try {
      return Promise.resolve(window.lexoraStore(command));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function send(command, quiet) {
    if (typeof window.lexoraStore !== 'function') {
      if (!quiet) notice('请在客户端中打开书店页面后再下载', true);
      return;
    }
    ask(command).then(function (result) {
      if (quiet) return;
      var code = Number(result);
      if (code === 0 && result !== null && result !== '') notice('已加入下载列表');
      else if (code === -2) notice('客户端未配置下载地址', true);
      else notice('操作失败（' + result + '）', true);
    }, function () {
      if (!quiet) notice('无法把请求交给客户端', true);
    });
  }

  // Books the client already has (1) or is downloading (2), as checkbook answers.
  function markBooks() {
    if (typeof window.lexoraStore !== 'function') return;
    var items = document.querySelectorAll('.book[data-resid]');
    Array.prototype.forEach.call(items, function (item) {
      var id = item.getAttribute('data-resid').replace(/[&<>"]/g, function (c) {
        return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c];
      });
      ask('<cmd type="checkbook"><arguments id="' + id + '"/></cmd>').then(function (state) {
        var label = Number(state) === 1 ? '已在书架' : Number(state) === 2 ? '下载中' : '';
        if (!label) return;
        var mark = document.createElement('span');
        mark.className = 'owned';
        mark.textContent = label;
        item.querySelector('.info h3').appendChild(mark);
      }, function () {});
    });
    ask('<cmd type="getclientversion"/>').then(function (version) {
      var footer = document.querySelector('footer');
      if (footer && Number(version) > 0) footer.appendChild(document.createTextNode(' · 客户端版本 ' + Number(version)));
    }, function () {});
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
    markBooks();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', report);
  else report();
})();
