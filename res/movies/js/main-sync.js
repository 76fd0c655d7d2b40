// The reading-state sync card of the settings page (阅读同步). The host keeps the
// setting and runs the syncs; the page sends syncSet (address, user, password: an
// empty password keeps the saved one) and syncNow, and shows each syncResult
// (<sync state=".." .../>): the setting, the progress of a running sync, and the time
// and outcome of the last one.
(function () {
  'use strict';

  var $ = Main.$;
  var shown = null;  // the last payload's element

  function send(name, attrs) { Lexora.request(name, attrs ? Lexora.pxp(attrs) : undefined); }

  function statusText(sync) {
    var state = sync.getAttribute('state');
    var last = sync.getAttribute('last') || '';
    var error = sync.getAttribute('error') || '';
    if (state === 'off') return error ? '未开启：' + error : '未开启';
    if (state === 'running') {
      var done = sync.getAttribute('done'), total = sync.getAttribute('total');
      return total && total !== '0' ? '正在同步… ' + done + ' / ' + total + ' 本' : '正在同步…';
    }
    if (state === 'done') return '上次同步：' + last + '，成功（' + (sync.getAttribute('books') || '0') + ' 本书）';
    if (state === 'failed') return (last ? '上次同步：' + last + '，' : '') + '失败：' + error;
    return '已设置，尚未同步';
  }

  function render(sync) {
    var state = sync.getAttribute('state');
    // The fields keep what the user is typing; only a fresh page takes the stored values.
    if (!shown || document.activeElement && !document.activeElement.classList.contains('sync-field')) {
      $('sync-url').value = sync.getAttribute('url') || '';
      $('sync-user').value = sync.getAttribute('user') || '';
    }
    $('sync-password').placeholder = sync.getAttribute('password') === 'saved' ? '已保存（不改请留空）' : '';
    var warning = sync.getAttribute('warning') || '';
    $('sync-warning').textContent = warning;
    $('sync-warning').hidden = !warning;
    var status = $('sync-status');
    status.textContent = statusText(sync);
    status.classList.toggle('failed', state === 'failed');
    $('btn-sync-now').disabled = state === 'off' || state === 'running';
    shown = sync;
  }

  Lexora.on.syncResult = function (payload) {
    var sync = Lexora.parseXml(payload);
    if (sync && sync.nodeName === 'sync') render(sync);
  };

  Main.modules.push({
    start: function () {
      $('btn-sync-save').addEventListener('click', function () {
        send('syncSet', {
          url: $('sync-url').value.trim(),
          user: $('sync-user').value.trim(),
          password: $('sync-password').value,
        });
        $('sync-password').value = '';
      });
      // The host sends the state when the page is opened (toSetting) and every change
      // by itself.
      $('btn-sync-now').addEventListener('click', function () { send('syncNow'); });
    },
  });
})();
